/*
 * Drives a task queue that runs its work on the GLib default main context, with the test thread
 * standing in for the application's loop. Posting alone runs nothing in these tests: a task runs
 * when run_loop_until or a direct g_main_context_iteration call turns the loop. The tests cover
 * order within and across tasks, which thread runs them, and what closing does to tasks still
 * waiting.
 */
#include "app/shell/ui_queue.hpp"

#include <glib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quillmar::app::shell {
namespace {

// Iterates the default main context, as the application's loop does, until
// `done` holds; false when it does not within the bound.
template <typename F>
bool run_loop_until(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // FALSE keeps the call from blocking when nothing is ready, so the condition and the deadline
    // are looked at again each round.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  return true;
}

TEST(UiQueue, RunsTasksOnTheLoopInPostingOrderOfEachThread) {
  auto queue = UiQueue::create();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::vector<int>> seen(kThreads);  // touched by the loop thread only
  int ran = 0;
  bool off_thread = false;
  std::vector<std::jthread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        queue->post([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) off_thread = true;
          seen[t].push_back(i);
          ++ran;
        });
      }
    });
  }
  // Tasks run inside this call on the test thread, so plain variables are enough. All 4 * 5000 =
  // 20000 must have run.
  ASSERT_TRUE(run_loop_until([&] { return ran == kThreads * kPerThread; }));
  posters.clear();
  EXPECT_FALSE(off_thread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(UiQueue, ATaskPostedByATaskRunsAfterEverythingQueuedBeforeIt) {
  auto queue = UiQueue::create();
  std::vector<std::string> order;
  queue->post([&] {
    order.push_back("a");
    queue->post([&] { order.push_back("c"); });
  });
  queue->post([&] { order.push_back("b"); });
  ASSERT_TRUE(run_loop_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(UiQueue, CloseDropsWhatHasNotRunAndRefusesLaterPosts) {
  auto queue = UiQueue::create();
  auto captured = std::make_shared<int>(0);
  bool ran = false;
  EXPECT_TRUE(queue->post([&ran, captured] { ran = true; }));
  queue->close();
  // One owner left means the queue destroyed its copy in close, not at its own destruction.
  EXPECT_EQ(captured.use_count(), 1) << "a dropped task keeps what it captured";
  EXPECT_FALSE(queue->post([&ran] { ran = true; }));
  // Let the already scheduled wake-up run: it finds nothing to do.
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quillmar::app::shell
