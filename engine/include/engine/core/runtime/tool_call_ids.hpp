// The ids under which a turn shows its tool calls to a client. A provider's
// ids need only be unique within one of its replies: some number the calls
// of each reply "call_0", "call_1", ..., some give one id to several calls
// of one reply. A client tells calls apart by id alone (a tool card takes
// every update under its id, a permission request is answered by its id),
// so every call a turn shows gets an id of its own: the provider's id while
// it is free, else the same id numbered on ("call_0#2", "call_0#3", ...).
//
// The stored conversation keeps the provider's ids (the model is answered
// under them). A replay of a stored turn, or a transcript made from it,
// finds the ids the turn showed again by the same rule (show_tool_call_ids).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/models.hpp"
#include "support/concurrency.hpp"

namespace quillmar {

// The one numbering scheme for ids shown twice: `id` itself when `taken`
// says it is free; otherwise `base#N` for the first free N above the number
// `id` already carries, where `id` reads as `base#M` when it ends in "#"
// and a number M >= 2 (so "call_0" goes on as "call_0#2", and "call_0#2" as
// "call_0#3", never "call_0#2#2"); any other id is its own base, numbered
// from 2. Every caller that must show a call apart from one under the same
// id numbers it here, so two renamings never stack.
std::string free_tool_call_id(std::string_view id,
                              const std::function<bool(std::string_view)>& taken);

// The ids one running turn shows. Beyond the turn's own calls, an id is
// also taken while a call of another running turn (of any session, on any
// connection of this process) shows it, so that two chats waiting for an
// answer at once never wait under one id. The turn keeps each id it was
// given until it ends.
//
// Each of the turn's own calls is known by its place among the turn's
// calls (`position`, as the agent loop numbers them), not by the provider's
// id, which may name several of them: its start, its result and its
// permission request then all carry the id it was first shown under.
// Positions are to be asked about first in their order (the loop reports
// every call of a reply started before any of them asks), so a turn that
// no other turn crowds shows what show_tool_call_ids finds again.
//
// Thread-safe: the turn's updates and its permission requests (from
// concurrent tool calls) both ask.
class TurnToolCallIds {
 public:
  TurnToolCallIds() = default;
  // Gives back every id the turn was given.
  ~TurnToolCallIds();
  TurnToolCallIds(const TurnToolCallIds&) = delete;
  TurnToolCallIds& operator=(const TurnToolCallIds&) = delete;

  // The id shown for the turn's call at `position`, which the provider
  // named `id`: given on the first ask, the same on every later one.
  std::string shown(const std::string& id, std::uint64_t position);
  // An id for something shown once and never looked up again (a subagent's
  // permission request, under its prefixed id): a new one every time.
  std::string started(const std::string& id);

 private:
  std::string take(const std::string& id) QM_REQUIRES(mu_);

  qm::Mutex mu_;
  // The turn's calls by position, to the id each is shown under.
  std::map<std::uint64_t, std::string> by_position_ QM_GUARDED_BY(mu_);
  // Every id given to this turn, to give back at its end.
  std::vector<std::string> taken_ QM_GUARDED_BY(mu_);
};

// Rewrites the ids of the calls and results of stored `messages` to the ids
// their turns showed: a turn begins at each user message, its calls are
// numbered in order with free_tool_call_id against the ids the turn showed
// before, and each result takes the id of the first call of its turn under
// the same provider id that has no result yet (the agent stores the results
// of a reply's calls under one id in the order of those calls). A result
// that names no such call keeps its id. Ids another running turn crowded out
// at the time cannot be known afterwards: such a call is found under the id
// it would have had.
void show_tool_call_ids(std::vector<Message>& messages);

}  // namespace quillmar
