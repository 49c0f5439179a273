// Running a blocking operation under a deadline measured on a WaitClock: the
// operation gets a stop token that fires when the deadline passes or the
// caller's own token fires, and the caller learns which of the two it was.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

#include "support/concurrency.hpp"

namespace quillmar::mcp_detail {

// One thread for the whole process that fires steady-clock deadlines, so a
// bounded call does not start a thread of its own: on a busy machine every
// extra runnable thread on the path of a call costs a scheduling slice.
//
// Thread-safe. `fire` runs on the timer's thread and must be short.
class SteadyDeadlines {
 public:
  static SteadyDeadlines& instance();
  // Arranges for `fire` to run once `at` has passed.
  std::uint64_t arm(qm::Deadline at, std::function<void()> fire);
  // Cancels it; once this returns, `fire` is not running and never will.
  void cancel(std::uint64_t id);

 private:
  struct State;
  SteadyDeadlines();
  State* s_;
};

template <class R>
struct Bounded {
  R result;
  // The deadline passed before the operation ended.
  bool timed_out = false;
};

// `op(std::stop_token)` on the calling thread; stop is requested at
// `deadline`. The timer is cancelled before returning, so nothing outlives
// the call.
template <class F>
auto run_bounded(const qm::WaitClock& clock, qm::Deadline deadline, std::stop_token outer, F&& op)
    -> Bounded<decltype(op(std::stop_token{}))> {
  std::stop_source source;
  std::stop_callback forward(outer, [&source] { source.request_stop(); });
  std::atomic<bool> fired{false};
  auto fire = [&source, &fired] {
    fired.store(true);
    source.request_stop();
  };
  if (&clock == qm::steady_wait_clock().get()) {
    auto& timers = SteadyDeadlines::instance();
    const auto id = timers.arm(deadline, fire);
    auto result = op(source.get_token());
    timers.cancel(id);
    return {std::move(result), fired.load()};
  }
  // Another clock (a test's): a timer thread that sleeps on it.
  std::jthread timer([&clock, deadline, &fire](std::stop_token timer_stop) {
    if (clock.sleep_until(deadline, timer_stop) && !timer_stop.stop_requested()) fire();
  });
  auto result = op(source.get_token());
  timer.request_stop();
  timer.join();
  return {std::move(result), fired.load()};
}

// now + `secs`, or now + 30 years when that cannot be represented (a huge
// configured limit must not overflow the arithmetic).
inline qm::Deadline deadline_after(qm::Deadline now, std::uint64_t secs) {
  constexpr std::uint64_t kFallbackSecs = 946'080'000;
  auto room = std::chrono::duration_cast<std::chrono::seconds>(qm::Deadline::max() - now).count();
  if (room < 0 || secs >= static_cast<std::uint64_t>(room)) {
    return now + std::chrono::seconds(kFallbackSecs);
  }
  return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

}  // namespace quillmar::mcp_detail
