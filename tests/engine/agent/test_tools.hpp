// Small fakes shared by the tool, permission, loop and subagent tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/core/permission.hpp"
#include "engine/tools/tool.hpp"

namespace quillmar::test {

inline constexpr auto kWaitLimit = std::chrono::seconds(10);

// A tool whose definition, traits and behaviour are given.
class FakeTool final : public Tool {
 public:
  using Body = std::function<EngineResult<std::string>(std::string_view, const ToolContext&)>;

  FakeTool(std::string name, ToolTraits traits, Body body = nullptr,
           std::string description = "fake")
      : name_(std::move(name)),
        traits_(traits),
        body_(std::move(body)),
        description_(std::move(description)) {}

  ToolDefinition definition() const override {
    return new_tool_definition(
        name_, description_,
        {{"type", "object"}, {"properties", nlohmann::ordered_json::object()}});
  }
  EngineResult<std::string> execute(std::string_view arguments,
                                    const ToolContext& ctx) const override {
    if (body_) return body_(arguments, ctx);
    return name_ + " ran with " + std::string(arguments);
  }
  ToolTraits traits() const override { return traits_; }

 private:
  std::string name_;
  ToolTraits traits_;
  Body body_;
  std::string description_;
};

inline std::shared_ptr<const Tool> fake_tool(std::string name,
                                             ToolTraits traits = other_tool_traits(),
                                             FakeTool::Body body = nullptr) {
  return std::make_shared<const FakeTool>(std::move(name), traits, std::move(body));
}

inline constexpr ToolTraits kReadTraits{true, false, ToolKind::Read};
inline constexpr ToolTraits kShellTraits{false, true, ToolKind::Execute};

// Answers every request with `answer` (by default AllowOnce) and records it.
class RecordingHandler final : public PermissionHandler {
 public:
  using Answer = std::function<PermissionDecision(const PermissionRequest&, std::stop_token)>;

  explicit RecordingHandler(Answer answer = nullptr) : answer_(std::move(answer)) {}

  PermissionDecision request(const PermissionRequest& request,
                             std::stop_token stop) const override {
    {
      std::lock_guard lk(mu_);
      requests_.push_back(request);
    }
    return answer_ ? answer_(request, stop) : PermissionDecision::AllowOnce;
  }

  std::vector<PermissionRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  mutable std::vector<PermissionRequest> requests_;
};

// A count-down latch whose waits are bounded (and may be cut short by a
// stop token). wait() returns false when the limit passed first.
class Latch {
 public:
  explicit Latch(std::size_t count) : count_(count) {}
  void count_down() {
    std::lock_guard lk(mu_);
    if (count_ > 0) --count_;
    cv_.notify_all();
  }
  bool wait(std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, stop, std::chrono::steady_clock::now() + kWaitLimit,
                          [&] { return count_ == 0; });
  }
  bool ready() const {
    std::lock_guard lk(mu_);
    return count_ == 0;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t count_;
};

// Blocks until `stop` is requested or the limit passes; true when stopped.
inline bool wait_for_stop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_until(lk, stop, std::chrono::steady_clock::now() + kWaitLimit, [] { return false; });
  return stop.stop_requested();
}

}  // namespace quillmar::test
