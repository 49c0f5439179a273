// The names and ids under which a request sends its tool calls and results.
//
// A conversation keeps each call as the model sent it: a name such as
// "functions.list_dir", "default_api:list_dir" or " list_dir ", a name of
// 70 characters, an id that is empty. Such a call is answered as a call of
// a tool not offered, and the conversation must go on; but each API refuses
// a whole request, and so every later one, whose history holds a name or an
// id it does not take. So a request sends every name and id that its API
// does not take under a stand-in, made the same way for a call and for the
// result that answers it, so that the two still pair: by id for OpenAI and
// Anthropic, by name for Gemini. The stored conversation is never changed;
// a stand-in exists in requests only, and is made again for each one.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/models.hpp"

namespace quillmar::llm_detail {

// The rules an API holds the function names and call ids of a request to.
enum class CallRules {
  // Names of 1 to 64 ASCII letters, digits, '_' and '-'; ids of 1 to 40
  // bytes (an id that another API made may be longer). OpenAI's API and the
  // servers compatible with it, some of which pass requests on to it.
  OpenAi,
  // Names as OpenAi; ids of ASCII letters, digits, '_' and '-' only.
  Anthropic,
  // Names of at most 64 characters: an ASCII letter or '_', then ASCII
  // letters, digits, '_', '.', ':' and '-'; any id but an empty one.
  Gemini,
};

// What a call whose name is missing or blank is called in a request: a
// name every API takes.
inline constexpr std::string_view kUnnamedToolName = "unnamed_tool";

// The name a call (or the result that answers it) goes back under: `name`
// itself when the API takes it; kUnnamedToolName for a blank one; otherwise
// what it can keep of the name (what the API does not take replaced by '_',
// the ends trimmed, cut to fit) followed by '_' and eight hex digits of a
// hash of the whole name, so that two names that differ go back different,
// and differ from the name they were made from. The same name always gives
// the same stand-in.
std::string wire_tool_name(std::string_view name, CallRules rules);

// The ids the calls and results of one request go back under. An id the API
// takes goes back as it is; each other one under a stand-in made from it
// like a name's, within the API's length (for an empty id: "call_" and the
// hash). Within the
// conversation the stand-ins are distinct from each other and from every id
// that goes back as it is, so calls apart stay apart and none pairs with a
// result that is not its own.
//
// Immutable once made; reads the messages only while it is being made.
class WireCallIds {
 public:
  WireCallIds(std::span<const Message> messages, CallRules rules);

  // What `id` goes back as; a view of `id` or of a stand-in held here, valid
  // while both live.
  std::string_view operator()(std::string_view id) const;

 private:
  std::map<std::string, std::string, std::less<>> stand_ins_;
};

}  // namespace quillmar::llm_detail
