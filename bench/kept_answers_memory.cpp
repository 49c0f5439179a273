// Resident memory of the served page's transport over long calls with large
// answers: a loopback server whose handler answers `send_prompt` with a JSON
// string of --mib MiB (a whole session read, say), built afresh for each call
// on a worker thread, called --calls times as a long call ("X-Quillmar-Call") one after another,
// with an event stream open that reads every answer as the page does.
//
//   build/bench/bench_kept_answers_memory [--calls=N] [--mib=M] [--after=SECONDS]
//
// Prints the process's resident memory (VmRSS) before the first call, once
// every answer has come on the event stream, and --after seconds later
// (default 5), with the peak (VmHWM). Defaults: 40 calls of 10 MiB. The
// allocator is tuned as the program's start tunes it. The client side holds
// nothing of the answers, so what grows is the server's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/event_hub.hpp"
#include "app/shell/allocator.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/ipc.hpp"
#include "app/shell/loopback_server.hpp"
#include "support/http.hpp"

namespace {

using namespace quillmar::app::shell;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_kept_answers_memory: %s\n", what.c_str());
  std::exit(1);
}

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(std::string(field) + ":", 0) == 0)
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  return -1;
}

// Answers on one worker thread of its own, as the program's commands answer
// on its pool's threads rather than on the server's.
class LargeAnswers final : public IpcHandler {
 public:
  explicit LargeAnswers(std::size_t bytes) : bytes_(bytes), worker_([this] { work(); }) {}
  ~LargeAnswers() override {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }

  void invoke(std::string command, IpcArgs, IpcReply reply) override {
    if (command != "send_prompt") return (void)reply.resolve(nullptr);
    {
      std::lock_guard lk(mu_);
      waiting_.push_back(std::move(reply));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return done_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      IpcReply reply = std::move(waiting_.front());
      waiting_.pop_front();
      lk.unlock();
      reply.resolve(Json(std::string(bytes_, 'x')));
      lk.lock();
    }
  }

  std::size_t bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<IpcReply> waiting_;
  bool done_ = false;
  std::thread worker_;
};

long flag(int argc, char** argv, std::string_view name, long fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.rfind(prefix, 0) == 0) return std::strtol(arg.data() + prefix.size(), nullptr, 10);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = flag(argc, argv, "calls", 40);
  const long mib = flag(argc, argv, "mib", 10);
  const long after = flag(argc, argv, "after", 5);
  tune_allocator();  // as the program does at start

  auto hub = std::make_shared<EventHub>();
  auto started = LoopbackServer::start(std::make_shared<LargeAnswers>(std::size_t(mib) << 20), hub,
                                       placeholder_assets(), {});
  if (!started) fail(started.error());
  auto server = std::move(started).value();
  auto client = qm::HttpClient::create({.idle_timeout = std::chrono::seconds(60)});
  if (!client) fail(client.error().display());
  const qm::HttpHeaders auth = {{"Authorization", "Bearer " + server->token()}};

  auto events = (*client)->get(server->origin() + "/events", auth, {});
  if (!events || events->status() != 200) fail("no event stream");
  std::atomic<long> answered{0};
  std::thread reader([&] {
    constexpr std::string_view kAnswer = "event: ipc:answer\n";
    std::string tail;
    while (answered.load() < calls) {
      auto chunk = events->read_chunk({});
      if (!chunk || !chunk->has_value()) fail("the event stream ended");
      std::string text = tail + **chunk;
      for (auto at = text.find(kAnswer); at != std::string::npos;
           at = text.find(kAnswer, at + kAnswer.size()))
        answered.fetch_add(1);
      // Enough to find an event name cut between two pieces, never one
      // already counted.
      const std::size_t keep = std::min(text.size(), kAnswer.size() - 1);
      tail = text.substr(text.size() - keep);
    }
  });

  std::printf("%ld long calls, each answered with %ld MiB\n", calls, mib);
  std::printf("before:          VmRSS %8.1f MiB\n", status_mib("VmRSS"));
  for (long i = 0; i < calls; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032lx", static_cast<unsigned long>(i + 1));
    auto headers = auth;
    headers.push_back({"X-Quillmar-Call", id});
    auto r = (*client)->post(server->origin() + "/ipc/send_prompt", headers, "{}", {});
    if (!r) fail(r.error().display());
    (void)r->read_all({});
    if (r->status() != 202) fail("call not taken: " + std::to_string(r->status()));
    // One at a time, as a user reads one session after another.
    while (answered.load() <= i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  std::printf("after %3ld calls: VmRSS %8.1f MiB\n", calls, status_mib("VmRSS"));
  std::this_thread::sleep_for(std::chrono::seconds(after));
  std::printf("%2ld s later:      VmRSS %8.1f MiB (peak VmHWM %.1f MiB)\n", after,
              status_mib("VmRSS"), status_mib("VmHWM"));
  server->stop();
  return 0;
}
