// A scripted agent connection for the tests of the registry and the idle
// watcher: its id is fixed, its idleness is whatever the test sets.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/connection/agent_connection.hpp"

namespace quillmar::app::fakes {

class FakeConnection final : public AgentConnection {
 public:
  FakeConnection(std::string id, std::optional<ConnectionInstant> idle_since)
      : id_(std::move(id)), idle_since_(idle_since) {}

  static std::shared_ptr<FakeConnection> make(std::string id,
                                              std::optional<ConnectionInstant> idle_since = {}) {
    return std::make_shared<FakeConnection>(std::move(id), idle_since);
  }

  std::string id() const override { return id_; }

  std::optional<ConnectionInstant> idle_since() const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = std::move(on_idle_since_);
      on_idle_since_ = nullptr;
    }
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
    std::lock_guard lock(mu_);
    on_idle_since_ = std::move(hook);
  }

 private:
  const std::string id_;
  mutable std::mutex mu_;
  std::optional<ConnectionInstant> idle_since_;  // guarded by mu_
  mutable std::function<void()> on_idle_since_;  // guarded by mu_
};

}  // namespace quillmar::app::fakes
