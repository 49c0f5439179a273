#include "mcp/bounded.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/manual_clock.hpp"

namespace quillmar::mcp_detail {
namespace {

using namespace std::chrono_literals;

TEST(SteadyDeadlines, ANearerDeadlineArmedAfterAFartherOneStillFires) {
  auto& timers = SteadyDeadlines::instance();
  std::atomic<int> far{0}, near{0};
  const auto far_id = timers.arm(qm::SteadyClock::now() + 10min, [&] { ++far; });
  const auto near_id = timers.arm(qm::SteadyClock::now() + 5ms, [&] { ++near; });
  EXPECT_TRUE(qm::testing::eventually([&] { return near.load() == 1; }));
  timers.cancel(near_id);  // already fired: returns at once
  timers.cancel(far_id);
  EXPECT_EQ(far.load(), 0);
}

TEST(RunBounded, TellsADeadlineFromTheCallersStop) {
  const auto& steady = *qm::steady_wait_clock();
  auto waits = [](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return cv.wait_until(lock, stop, qm::SteadyClock::now() + 1min, [] { return false; });
  };
  auto passed = run_bounded(steady, qm::SteadyClock::now() + 5ms, {}, waits);
  EXPECT_TRUE(passed.timed_out);

  std::stop_source caller;
  caller.request_stop();
  auto stopped = run_bounded(steady, qm::SteadyClock::now() + 1min, caller.get_token(), waits);
  EXPECT_FALSE(stopped.timed_out);

  // Another clock moves only when told to.
  qm::testing::ManualClock manual;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    auto r = run_bounded(manual, manual.now() + 30s, {}, waits);
    EXPECT_TRUE(r.timed_out);
    done = true;
  });
  ASSERT_TRUE(manual.wait_for_sleeper());
  manual.advance(30s);
  EXPECT_TRUE(qm::testing::eventually([&] { return done.load(); }));
  runner.join();
}

TEST(DeadlineAfter, CapsWhatCannotBeRepresented) {
  const auto now = qm::SteadyClock::now();
  EXPECT_EQ(deadline_after(now, 600), now + 600s);
  EXPECT_EQ(deadline_after(now, UINT64_MAX), now + std::chrono::seconds(946'080'000));
}

}  // namespace
}  // namespace quillmar::mcp_detail
