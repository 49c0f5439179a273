// Whether a tool call may run: the question, its answers, the interface that
// answers it, the session's policy in front of the user, and the wrapper that
// marks a subagent's questions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/tools/tool.hpp"
#include "support/concurrency.hpp"

namespace quillmar {

struct PermissionRequest {
  std::string tool_call_id;  // as the model gave it
  std::string tool_name;
  std::string arguments;  // exactly as the model produced them
  // The subagent whose call this is; absent for the agent's own calls.
  std::optional<std::string> subagent;
  // The call's place among the calls of its turn (or subagent run), from 0,
  // as its ToolCallStarted event gives it: it tells apart calls the model
  // gave one id.
  std::uint64_t position = 0;

  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;
};

enum class PermissionDecision : std::uint8_t {
  AllowOnce,
  AllowAlways,
  RejectOnce,
  RejectAlways,
};

std::string_view to_string(PermissionDecision d) noexcept;
// AllowOnce and AllowAlways.
constexpr bool is_allowed(PermissionDecision d) noexcept {
  return d == PermissionDecision::AllowOnce || d == PermissionDecision::AllowAlways;
}

// Decides whether a tool call may run. Shared by std::shared_ptr; several
// requests of one handler may be in flight at once (the calls of one reply
// ask concurrently), so implementations are thread-safe.
class PermissionHandler {
 public:
  virtual ~PermissionHandler() = default;

  // Blocks until the decision is known. There is no error outcome: an
  // implementation turns each of its failures into a decision. When `stop`
  // is requested the call returns promptly; its answer is then ignored by
  // the caller (RejectOnce is the one to give).
  virtual PermissionDecision request(const PermissionRequest& request,
                                     std::stop_token stop) const = 0;
};

// The session's remembered answers for always: one map per session record,
// shared by every turn's policy and by the subagents of those turns.
class PermissionDecisions {
 public:
  std::optional<PermissionDecision> find(const std::string& key) const;
  void store(std::string key, PermissionDecision decision);
  std::size_t size() const;

 private:
  mutable qm::Mutex mu_;
  std::map<std::string, PermissionDecision> map_ QM_GUARDED_BY(mu_);
};

// Tool names allowed without a question; fixed when the engine is built.
using AlwaysAllowedTools = std::set<std::string, std::less<>>;

// The canonical JSON text of a value: object members ordered by key (bytes
// of the UTF-8 keys, ascending), recursively; arrays in order; compact.
// Two texts that differ only in spacing or key order give the same text.
std::string canonical_json(const nlohmann::json& value);

// The engine's policy in front of the user for one turn.
//
// request(): a tool in `always_allowed_tools` is allowed outright (nothing
// remembered). Otherwise the decision remembered under the call's key is
// answered; failing that `inner` is asked and an answer for always is
// remembered. The key is the tool name, or for a shell tool the name, ":"
// and the canonical arguments ("<name>:unparsed:<text>" when they are not
// JSON), so an answer for always covers the same command only.
//
// Thread-safe; the decisions lock is never held while `inner` is asked.
class PermissionPolicy final : public PermissionHandler {
 public:
  PermissionPolicy(std::shared_ptr<const PermissionHandler> inner,
                   std::shared_ptr<PermissionDecisions> decisions,
                   std::shared_ptr<const AlwaysAllowedTools> always_allowed_tools,
                   std::shared_ptr<const ToolExecutor> executor);

  PermissionDecision request(const PermissionRequest& request, std::stop_token stop) const override;

  // The key under which an answer for always to `request` is remembered.
  std::string key_of(const PermissionRequest& request) const;

 private:
  std::shared_ptr<const PermissionHandler> inner_;
  std::shared_ptr<PermissionDecisions> decisions_;
  std::shared_ptr<const AlwaysAllowedTools> always_allowed_tools_;
  std::shared_ptr<const ToolExecutor> executor_;
};

// Puts a subagent's name on its requests and passes them to the parent
// turn's handler, answering with the parent's decision unchanged.
class SubagentPermissionHandler final : public PermissionHandler {
 public:
  SubagentPermissionHandler(std::string name, std::shared_ptr<const PermissionHandler> parent);

  PermissionDecision request(const PermissionRequest& request, std::stop_token stop) const override;

 private:
  std::string name_;
  std::shared_ptr<const PermissionHandler> parent_;
};

}  // namespace quillmar
