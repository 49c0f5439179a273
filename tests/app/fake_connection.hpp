// A scripted agent connection for the tests of the registry, the idle
// watcher and the commands: its id is fixed, its idleness is whatever the
// test sets, restart() counts its calls and answers what the test chose, and
// the other agent operations fail with kNotScripted.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/connection/agent_connection.hpp"

namespace quillmar::app::fakes {

// Everything a test can change after construction is guarded by mu_, so a test may adjust the fake
// while another thread, such as a watcher's, is calling it.
class FakeConnection final : public AgentConnection {
 public:
  FakeConnection(std::string id, std::optional<ConnectionInstant> idle_since)
      : id_(std::move(id)), idle_since_(idle_since) {}

  // Without a second argument, idle_since() answers nullopt until set_idle_since() gives it a
  // value.
  static std::shared_ptr<FakeConnection> make(std::string id,
                                              std::optional<ConnectionInstant> idle_since = {}) {
    return std::make_shared<FakeConnection>(std::move(id), idle_since);
  }

  // Public so that a test can compare an error's text with it and tell an unscripted call from a
  // failure it set up itself.
  static constexpr std::string_view kNotScripted = "not scripted in this fake";

  std::string id() const override { return id_; }
  std::string name() const override { return "Fake"; }
  dto::ConnectionKind kind() const override { return dto::ConnectionKind::Embedded; }
  ConnectionCapabilities capabilities() const override { return {true, true}; }
  std::optional<std::string> url() const override { return std::nullopt; }
  // Id, name and kind come from the accessors and follow them. The flags, the status and the
  // absent url are literals, so a change to capabilities() or url() does not reach this
  // descriptor.
  dto::ConnectionDescriptor descriptor() const override {
    return dto::ConnectionDescriptor{id(), name(), kind(), true, true, "connected", std::nullopt};
  }
  EngineResult<std::string> work_dir(std::stop_token) const override {
    return std::string("/fake");
  }

  EngineResult<std::vector<dto::ConversationMetaDto>> list_sessions(std::stop_token) override {
    return not_scripted();
  }
  EngineResult<dto::ConversationDto> get_session(const std::string&, std::stop_token) override {
    return not_scripted();
  }
  EngineResult<dto::NewSessionDto> new_session(std::optional<ModelChoice>, std::vector<std::string>,
                                               std::stop_token) override {
    return not_scripted();
  }
  EngineResult<std::optional<dto::SessionSettingsDto>> activate_session(const std::string&,
                                                                        std::stop_token) override {
    return not_scripted();
  }
  EngineResult<void> switch_model(const std::string&, const std::string&, const std::string&,
                                  std::stop_token) override {
    return not_scripted();
  }
  EngineResult<void> set_mode(const std::string&, dto::SessionMode, std::stop_token) override {
    return not_scripted();
  }
  EngineResult<void> set_effort(const std::string&, dto::EffortLevel, std::stop_token) override {
    return not_scripted();
  }
  EngineResult<dto::EffortLevel> provider_effort(const std::string&,
                                                 std::stop_token) const override {
    return not_scripted();
  }
  // Fails at once without calling the sink or the PromptStopped argument, so a test that waits for
  // either would wait in vain.
  EngineResult<std::optional<std::string>> prompt(const std::string&, std::string,
                                                  std::vector<dto::ImagePayload>, StreamSink,
                                                  PromptStopped) override {
    return not_scripted();
  }
  EngineResult<void> cancel(const std::string&) override { return not_scripted(); }
  EngineResult<void> respond_permission(const std::string&, dto::Decision) override {
    return not_scripted();
  }
  EngineResult<void> delete_session(const std::string&) override { return not_scripted(); }
  // This and the next two listings succeed with empty results, so callers that merely gather them
  // get past this fake. list_skills() fails instead.
  EngineResult<dto::ModelsDto> list_models(std::stop_token) const override {
    return dto::ModelsDto{};
  }
  EngineResult<std::vector<dto::ToolSummaryDto>> list_tools(std::stop_token) const override {
    return std::vector<dto::ToolSummaryDto>{};
  }
  EngineResult<std::vector<dto::McpStatusDto>> mcp_statuses(std::stop_token) const override {
    return std::vector<dto::McpStatusDto>{};
  }
  EngineResult<std::vector<std::string>> list_skills(std::stop_token) const override {
    return not_scripted();
  }
  // The call is counted before the error is looked at, so failed restarts show in restarts() too.
  // The error is copied, not consumed: it answers each later call until
  // fail_restarts_with(std::nullopt) clears it.
  EngineResult<void> restart(std::stop_token) override {
    std::lock_guard lock(mu_);
    ++restarts_;
    if (restart_error_) return qm::Unexpected{*restart_error_};
    return {};
  }

  // Works in three steps: take the hook under the lock, run it unlocked, then lock again and read
  // the value. Reading last lets the hook's changes count: if the value is T and the hook calls
  // set_idle_since(std::nullopt), this same call answers nullopt.
  std::optional<ConnectionInstant> idle_since() const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = std::move(on_idle_since_);
      // A moved-from std::function is left in an unspecified state, so only this reset makes sure
      // that the hook runs once.
      on_idle_since_ = nullptr;
    }
    // Must run without mu_: the mutex is not recursive, and a hook that calls set_idle_since() or
    // restarts() on this fake would otherwise deadlock. A hook calling idle_since() does not
    // recurse, as it has already been taken out.
    if (hook) hook();
    std::lock_guard lock(mu_);
    return idle_since_;
  }

  void set_idle_since(std::optional<ConnectionInstant> since) {
    std::lock_guard lock(mu_);
    idle_since_ = since;
  }
  // Runs once, inside the next idle_since() call, before it answers: the
  // moment between the watcher's collection and its removal.
  void on_next_idle_since(std::function<void()> hook) {
    // Holds one hook at a time; setting another before the next idle_since() call replaces the
    // first.
    std::lock_guard lock(mu_);
    on_idle_since_ = std::move(hook);
  }

  // How many times restart() ran; the error it answers (nothing: success).
  int restarts() const {
    std::lock_guard lock(mu_);
    return restarts_;
  }
  void fail_restarts_with(std::optional<EngineError> error) {
    std::lock_guard lock(mu_);
    restart_error_ = std::move(error);
  }

 private:
  // Returns the bare Unexpected rather than an EngineResult, so one helper serves methods with
  // different result types, each converting it to its own.
  static qm::Unexpected<EngineError> not_scripted() {
    return qm::Unexpected{EngineError::other(std::string(kNotScripted))};
  }

  // Const after construction, which is why id() reads it without the lock.
  const std::string id_;
  // Mutable because const methods such as idle_since() and restarts() lock it.
  mutable std::mutex mu_;
  std::optional<ConnectionInstant> idle_since_;  // guarded by mu_
  // Mutable because idle_since() is const and yet uses the hook up.
  mutable std::function<void()> on_idle_since_;  // guarded by mu_
  int restarts_ = 0;                             // guarded by mu_
  std::optional<EngineError> restart_error_;     // guarded by mu_
};

}  // namespace quillmar::app::fakes
