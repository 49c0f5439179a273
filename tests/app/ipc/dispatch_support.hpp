// Shared by the dispatcher tests: a stand-in event loop, a recorder of the
// answers calls get, and argument values that fit catalogue types.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ipc/catalogue.hpp"
#include "app/shell/ipc.hpp"

namespace quillmar::app::ipc::testing {

// A thread that runs posted jobs in order, as the GTK main loop does.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  void post(std::function<void()> job);
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::thread thread_;
};

struct Answer {
  std::string command;
  bool ok = false;
  std::string json;
  std::thread::id thread;
};

// Collects every answer delivered to the replies it makes.
class Answers {
 public:
  shell::IpcReply reply(const std::string& command);
  // Blocks until `n` answers have arrived or 10 s passed; false on time-out.
  bool wait_for(std::size_t n);
  std::vector<Answer> all();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

// A JSON text that fits `type`, or nullopt for a record type the tests have
// no sample of.
std::optional<std::string> sample_value(const TypeSpec& type);

// Whether `type` is one of the enumerations the tests know the names of.
bool is_known_enum(const TypeSpec& type);

}  // namespace quillmar::app::ipc::testing
