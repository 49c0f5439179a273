/*
 * Gives the dispatcher tests a job thread standing in for the main loop, a recorder of answers and
 * sample argument values. Jobs and answers each pass through a queue or list guarded by its own
 * mutex, with a condition variable to wake the waiting side.
 */
#include "dispatch_support.hpp"

#include <map>

namespace quillmar::app::ipc::testing {

LoopThread::LoopThread() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ || !jobs_.empty(); });
      // Woken with an empty queue, so `done_` must be set. Jobs posted before the destructor ran
      // are still carried out first.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // Released while the job runs, so that the job itself may call post().
      lock.unlock();
      job();
      lock.lock();
    }
  });
}

LoopThread::~LoopThread() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void LoopThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

shell::IpcReply Answers::reply(const std::string& command) {
  // The callback captures `this`, so the Answers object must outlive the replies it made.
  return shell::IpcReply(command, [this, command](shell::IpcAnswer answer) {
    // Notified under the lock: a test that sees its last answer may end and
    // destroy this object as soon as the lock is free.
    std::lock_guard lock(mu_);
    answers_.push_back({command, answer.ok, std::move(answer.json), std::this_thread::get_id()});
    cv_.notify_all();
  });
}

bool Answers::wait_for(std::size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_.size() >= n; });
}

std::vector<Answer> Answers::all() {
  std::lock_guard lock(mu_);
  return answers_;
}

namespace {

const std::map<std::string_view, std::string_view>& samples() {
  static const std::map<std::string_view, std::string_view> map = {
      {"SessionMode", R"("architect")"},
      {"EffortLevel", R"("high")"},
      {"Decision", R"("reject_always")"},
      {"FeedbackKind", R"("idea")"},
      {"View", R"("agent_settings")"},
      {"NotificationSettingsDto", R"({"turnFinished": true, "approvalNeeded": false})"},
  };
  return map;
}

}  // namespace

std::optional<std::string> sample_value(const TypeSpec& type) {
  // Checked before the kind, so a list of a payload type without a sample still gets a value.
  if (type.list) return "[]";
  switch (type.kind) {
    case ValueKind::Text:
      return R"("x")";
    case ValueKind::Flag:
      return "true";
    case ValueKind::Unit:
      return "null";
    case ValueKind::Payload: {
      auto it = samples().find(type.payload);
      if (it == samples().end()) return std::nullopt;
      return std::string(it->second);
    }
  }
  return std::nullopt;
}

bool is_known_enum(const TypeSpec& type) {
  if (type.kind != ValueKind::Payload || type.list) return false;
  auto sample = sample_value(type);
  // Enumerations travel as JSON strings, so a leading quote tells them from records, whose sample
  // starts with a brace.
  return sample && sample->front() == '"';
}

}  // namespace quillmar::app::ipc::testing
