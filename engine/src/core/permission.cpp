/*
 * Decides whether a tool call may run, asking a handler only when no earlier answer covers it.
 * PermissionPolicy first looks at the always-allowed tools, then at the remembered decisions, and
 * last asks its inner handler, storing the answers meant to last. SubagentPermissionHandler passes
 * a subagent's requests to its parent under the subagent's name. PermissionDecisions is the shared
 * state, guarded by its own mutex.
 */
#include "engine/core/permission.hpp"

#include "support/json_reader.hpp"

namespace quillmar {

std::string_view to_string(PermissionDecision d) noexcept {
  switch (d) {
    case PermissionDecision::AllowOnce:
      return "allow_once";
    case PermissionDecision::AllowAlways:
      return "allow_always";
    case PermissionDecision::RejectOnce:
      return "reject_once";
    case PermissionDecision::RejectAlways:
      return "reject_always";
  }
  // Reached only by a value outside the enumerators, which is then named as a refusal.
  return "reject_once";
}

std::optional<PermissionDecision> PermissionDecisions::find(const std::string& key) const {
  qm::MutexLock lk(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// A later decision for the same key replaces the earlier one.
void PermissionDecisions::store(std::string key, PermissionDecision decision) {
  qm::MutexLock lk(mu_);
  map_.insert_or_assign(std::move(key), decision);
}

std::size_t PermissionDecisions::size() const {
  qm::MutexLock lk(mu_);
  return map_.size();
}

// Gives equal arguments one spelling: {"b": 1, "a": 2} becomes {"a":2,"b":1}. Invalid UTF-8 is
// replaced instead of making dump throw.
std::string canonical_json(const nlohmann::json& value) {
  // nlohmann::json keeps object members in a std::map<std::string, ...>,
  // whose ordering compares the keys' bytes as unsigned values: exactly the
  // canonical member order, applied at every level.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

PermissionPolicy::PermissionPolicy(std::shared_ptr<const PermissionHandler> inner,
                                   std::shared_ptr<PermissionDecisions> decisions,
                                   std::shared_ptr<const AlwaysAllowedTools> always_allowed_tools,
                                   std::shared_ptr<const ToolExecutor> executor)
    : inner_(std::move(inner)),
      decisions_(std::move(decisions)),
      always_allowed_tools_(std::move(always_allowed_tools)),
      executor_(std::move(executor)) {}

// For a tool that is not a shell, the key is its name alone, so a lasting answer covers it
// whatever the arguments. A shell tool's key adds the arguments, so the answer holds for that one
// command.
std::string PermissionPolicy::key_of(const PermissionRequest& request) const {
  if (!executor_ || !executor_->traits(request.tool_name).shell) return request.tool_name;
  auto doc = qm::json::read(request.arguments);
  if (!doc) return request.tool_name + ":unparsed:" + request.arguments;
  // A repeated member keeps its last value, as the value the tool itself
  // will read does.
  return request.tool_name + ":" + canonical_json(doc->root().to_json());
}

PermissionDecision PermissionPolicy::request(const PermissionRequest& request,
                                             std::stop_token stop) const {
  // Comes before the remembered decisions, so a tool in this set is allowed without consulting or
  // storing anything.
  if (always_allowed_tools_ && always_allowed_tools_->contains(request.tool_name)) {
    return PermissionDecision::AllowOnce;
  }
  std::string key = key_of(request);
  if (auto remembered = decisions_->find(key)) return *remembered;

  PermissionDecision decision = inner_->request(request, stop);
  // The "once" answers are not stored, so the same call asks again next time.
  if (decision == PermissionDecision::AllowAlways || decision == PermissionDecision::RejectAlways) {
    decisions_->store(std::move(key), decision);
  }
  return decision;
}

SubagentPermissionHandler::SubagentPermissionHandler(
    std::string name, std::shared_ptr<const PermissionHandler> parent)
    : name_(std::move(name)), parent_(std::move(parent)) {}

PermissionDecision SubagentPermissionHandler::request(const PermissionRequest& request,
                                                      std::stop_token stop) const {
  // With nobody to ask, the call is refused.
  if (!parent_) return PermissionDecision::RejectOnce;
  // The request is const, so the name goes on a copy and the caller's request stays unmarked.
  PermissionRequest marked = request;
  marked.subagent = name_;
  return parent_->request(marked, stop);
}

}  // namespace quillmar
