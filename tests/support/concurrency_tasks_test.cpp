/*
 * Exercises stoppable task groups, the handles that deliver their results, a pool with a fixed
 * number of workers, and a process exit beside a detached thread. Tasks report progress through
 * atomics, which the tests poll with eventually() before they go on to stop or destroy anything.
 * Joins and waits take a stop token of their own, separate from the one a task sees, so giving up
 * on a wait does not disturb the task. The last test runs this same program again as a child,
 * where a registered environment does the work before any test starts.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/concurrency.hpp"
#include "support/fs.hpp"
#include "testing/child_process.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using qm::testing::eventually;

TEST(TaskGroup, JoinsResultsAndReportsPanics) {
  TaskGroup group;
  // The closure shares ownership of the vector, so the data lives as long as the task needs it.
  auto input = std::make_shared<std::vector<int>>(std::vector<int>{1, 2, 3});
  auto sum = group.spawn([input] {
    int s = 0;
    for (int v : *input) s += v;
    return s;
  });
  auto unit = group.spawn([](std::stop_token) {});
  auto boom = group.spawn([]() -> int { throw std::runtime_error("kaput"); });

  std::stop_source never;
  // The result has two layers: the outer says whether the join ended with an outcome, the inner
  // holds the value or a TaskError. Here 1 + 2 + 3 gives 6.
  EXPECT_EQ(sum.join(never.get_token())->value(), 6);
  EXPECT_TRUE(unit.join(never.get_token())->has_value());
  // A throwing task still joins normally: the outer layer is set, and the exception's what() text
  // arrives inside the inner error.
  auto failed = boom.join(never.get_token());
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().kind, TaskError::Kind::kPanicked);
  EXPECT_EQ(failed->error().display(), "task panicked: kaput");
  EXPECT_TRUE(group.wait(never.get_token()));
  EXPECT_EQ(group.active(), 0u);
}

TEST(TaskGroup, StopReachesTasksAndWaitIsStoppable) {
  std::stop_source parent;
  TaskGroup group(parent.get_token());
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    group.spawn([&started](std::stop_token stop) {
      ++started;
      sleep_for(60s, stop);
    });
  }
  // Each body must have begun, so that the later stop has to reach tasks already running.
  ASSERT_TRUE(eventually([&] { return started == 3; }));

  // The waiter gives up on its own stop token without stopping the tasks.
  std::stop_source waiter;
  waiter.request_stop();
  EXPECT_FALSE(group.wait(waiter.get_token()));
  std::stop_source never;
  // Here the 5 ms deadline ends the wait, as this token never fires.
  EXPECT_FALSE(group.wait_until(SteadyClock::now() + 5ms, never.get_token()));
  EXPECT_EQ(group.active(), 3u);

  parent.request_stop();  // linked: stops every task of the group
  // Fits in 10 s only if the stop cuts the 60 s sleeps short.
  EXPECT_TRUE(group.wait_until(SteadyClock::now() + 10s, never.get_token()));
}

TEST(TaskGroup, DestructorDoesNotWaitForRunningTask) {
  // Shared, since the task outlives the group and could outlive this test body if the final check
  // timed out.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto saw_stop = std::make_shared<std::atomic<bool>>(false);
  {
    TaskGroup group;
    group.spawn([release, saw_stop](std::stop_token stop) {
      // Ignores the stop at first, as a task stuck in a blocking call would.
      while (!release->load()) std::this_thread::sleep_for(1ms);
      // Reached only after the group is gone, so true means that its destruction requested the
      // stop and the task's token still reports it.
      saw_stop->store(stop.stop_requested());
    });
  }  // returns although the task is still running
  release->store(true);
  EXPECT_TRUE(eventually([&] { return saw_stop->load(); }));
}

TEST(JoinHandle, WaitOnUnfinishedTaskIsBounded) {
  TaskGroup group;
  auto h = group.spawn([](std::stop_token stop) { sleep_for(60s, stop); });
  std::stop_source never;
  // An empty outer result means that time ran out; the handle stays usable and is joined again
  // below.
  EXPECT_FALSE(h.join_until(SteadyClock::now() + 5ms, never.get_token()).has_value());
  EXPECT_FALSE(h.finished());
  group.request_stop();
  auto r = h.join_until(SteadyClock::now() + 10s, never.get_token());
  ASSERT_TRUE(r.has_value());
  // A task that returns early because of a stop counts as completed, not as cancelled.
  EXPECT_TRUE(r->has_value());
}

TEST(BlockingPool, RunsJobsInOrderWithBoundedParallelism) {
  BlockingPool pool(2);
  std::atomic<int> running{0}, peak{0};
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < 20; ++i) {
    handles.push_back(pool.submit([&, i] {
      int now = ++running;
      int p = peak.load();
      // A failed exchange reloads p, so the loop ends once the stored peak is at least now. With
      // peak 1 and now 2 it stores 2, or leaves if another job did so first.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(1ms);
      --running;
      return i * i;
    }));
  }
  std::stop_source never;
  // Joining all the handles also ends the jobs' use of running and peak, which they hold by
  // reference.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(handles[i].join(never.get_token())->value(), i * i);
  // Only an upper bound, since scheduling may keep the jobs from overlapping.
  EXPECT_LE(peak.load(), 2);

  BlockingPool serial(1);
  auto order = std::make_shared<std::vector<int>>();
  std::vector<JoinHandle<void>> steps;
  // With one worker no two jobs touch the vector at once, so it needs no lock and records the
  // order they ran in.
  for (int i = 0; i < 10; ++i) steps.push_back(serial.submit([order, i] { order->push_back(i); }));
  for (auto& s : steps) ASSERT_TRUE(s.join(never.get_token()).has_value());
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(BlockingPool, DestructionCancelsQueuedJobsAndStopsRunningOnes) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto saw_stop = std::make_shared<std::atomic<bool>>(false);
  // Declared outside the pool's scope, because the handles must still deliver an outcome after the
  // pool is destroyed.
  JoinHandle<void> running, queued;
  {
    BlockingPool pool(1);
    running = pool.submit([started, saw_stop](std::stop_token stop) {
      started->store(true);
      // sleep_for() gives false when a stop cuts it short, hence the negation.
      saw_stop->store(!sleep_for(60s, stop));
    });
    queued = pool.submit([] { ADD_FAILURE() << "a cancelled job ran"; });
    // Without this wait the pool could go away before the first job began, and both jobs would be
    // merely queued.
    ASSERT_TRUE(eventually([&] { return started->load(); }));
  }
  std::stop_source never;
  auto q = queued.join_until(SteadyClock::now() + 10s, never.get_token());
  ASSERT_TRUE(q.has_value());
  ASSERT_FALSE(q->has_value());
  EXPECT_EQ(q->error().kind, TaskError::Kind::kCancelled);
  auto r = running.join_until(SteadyClock::now() + 10s, never.get_token());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_TRUE(saw_stop->load());
}

// Child job: a task left running on a detached thread goes on writing a
// file, and using a static object of its own, while the program ends
// through end_process(). That object says when it is destroyed and then
// takes a while, as the rest of what exit() tears down would: a task that
// sees it gone ends the process with 4.
class TasksChildJobs : public ::testing::Environment {
 public:
  void SetUp() override {
    // In an ordinary run the action differs and the tests proceed.
    if (qm::testing::child_action() != "tasks-end-while-writing") return;
    struct Used {
      std::atomic<bool> alive{true};
      ~Used() {
        alive.store(false);
        // The flag falls before this pause, which gives the looping thread time to notice it
        // before the process is gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    };
    static Used used;
    static std::atomic<bool> wrote{false};
    const std::filesystem::path file = std::filesystem::path(std::getenv("QM_TEST_DIR")) / "f";
    std::thread([file] {
      for (;;) {
        // _exit() skips static destructors, so the code reaches the parent even while another
        // thread is tearing statics down.
        if (!used.alive.load()) ::_exit(4);
        if (!write_file_durable(file, "x", {})) ::_exit(3);
        wrote.store(true);
      }
    }).detach();
    while (!wrote.load()) std::this_thread::yield();
    end_process(0);
  }
};
// Registered during static initialization, before the tests run; GoogleTest owns and deletes the
// object.
[[maybe_unused]] ::testing::Environment* const kTasksChildJobs =
    ::testing::AddGlobalTestEnvironment(new TasksChildJobs);

TEST(EndProcess, LeavesWhatADetachedTaskStillUsesInPlace) {
  qm::testing::TempDir dir("qm-end");
  auto child = qm::testing::ChildProcess::spawn_self(
      {{qm::testing::kChildActionVar, "tasks-end-while-writing"},
       {"QM_TEST_DIR", dir.path().string()}});
  // Nullopt: killed by a signal (a pure virtual call aborts).
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace qm
