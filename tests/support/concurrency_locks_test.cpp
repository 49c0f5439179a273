#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/concurrency.hpp"
#include "testing/eventually.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using qm::testing::eventually;

struct EventLog {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return events;
  }
};

TEST(FairRwLock, ReadersShareWritersExclude) {
  FairRwLock lock;
  std::stop_source never;
  auto r1 = lock.read(never.get_token());
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  r1->unlock();
  r2->unlock();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
}

// A reader that arrives while a writer waits must not overtake it.
TEST(FairRwLock, LateReaderQueuesBehindWaitingWriter) {
  FairRwLock lock;
  std::stop_source never;
  EventLog log;
  auto first = lock.read(never.get_token());
  std::jthread writer([&] {
    auto w = lock.write(never.get_token());
    log.add("writer");
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  EXPECT_FALSE(lock.try_read()) << "try_read must respect the queue";
  std::jthread reader([&] {
    auto r = lock.read(never.get_token());
    log.add("reader");
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
  first.reset();
  writer.join();
  reader.join();
  EXPECT_EQ(log.get(), (std::vector<std::string>{"writer", "reader"}));
}

// A queued writer that gives up must let the readers queued behind it in
// while the current readers still hold the lock.
TEST(FairRwLock, StoppedWriterUnblocksReadersBehindIt) {
  FairRwLock lock;
  std::stop_source never, writer_stop;
  auto holder = lock.read(never.get_token());
  std::atomic<bool> writer_done{false}, writer_got{true};
  std::jthread writer([&] {
    writer_got = lock.write(writer_stop.get_token()).has_value();
    writer_done = true;
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  std::atomic<bool> reader_in{false};
  std::jthread reader([&] {
    auto r = lock.read(never.get_token());
    reader_in = true;
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
  writer_stop.request_stop();
  EXPECT_TRUE(eventually([&] { return writer_done.load() && reader_in.load(); }));
  EXPECT_FALSE(writer_got.load());
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(FairRwLock, ConcurrentReadersAndWritersKeepInvariant) {
  FairRwLock lock;
  long a = 0, b = 0;  // writers keep a == b; readers check it
  std::atomic<int> violations{0};
  std::stop_source never;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (t % 2 == 0) {
          auto w = lock.write(never.get_token());
          ++a;
          ++b;
        } else {
          auto r = lock.read(never.get_token());
          if (a != b) ++violations;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(a, 1500);
}

TEST(TurnLock, OnePermitHeldByGuardThatOutlivesOwner) {
  auto lock = TurnLock::create();
  auto guard = lock->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(lock->is_locked());
  EXPECT_FALSE(lock->try_lock());

  std::weak_ptr<TurnLock> weak = lock;
  lock.reset();  // the owner forgets the lock; the guard keeps it alive
  auto still = weak.lock();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->try_lock());
  guard.reset();
  EXPECT_FALSE(still->is_locked());
  EXPECT_TRUE(still->try_lock());
}

TEST(TurnLock, BlockingLockWaitsForReleaseOrStop) {
  auto lock = TurnLock::create();
  auto guard = lock->try_lock();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_FALSE(lock->lock(stop.get_token()));

  std::jthread releaser([&] {
    std::this_thread::sleep_for(10ms);
    guard.reset();
  });
  std::stop_source never;
  EXPECT_TRUE(lock->lock(never.get_token()));
}

TEST(PoisonableMutex, HolderThatThrowsPoisonsIt) {
  PoisonableMutex m;
  std::stop_source never;
  {
    auto g = m.lock(never.get_token());
    ASSERT_TRUE(g.has_value());
  }
  EXPECT_FALSE(m.is_poisoned()) << "a normal release must not poison";

  try {
    auto g = m.lock(never.get_token());
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock(never.get_token());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), LockError::kPoisoned);
  EXPECT_STREQ(to_string(again.error()), "poisoned lock: another task failed inside");
  EXPECT_EQ(m.try_lock().error(), LockError::kPoisoned);

  // The refused lock() released the mutex again: ignoring the poison works.
  auto ignoring = m.lock_ignoring_poison(never.get_token());
  ASSERT_TRUE(ignoring);
  EXPECT_EQ(m.try_lock().error(), LockError::kBusy);
  ignoring.reset();
  m.clear_poison();
  EXPECT_TRUE(m.lock(never.get_token()).has_value());
}

TEST(PoisonableMutex, ThrowOutsideTheHoldDoesNotPoison) {
  PoisonableMutex m;
  std::stop_source never;
  try {
    { auto g = m.lock(never.get_token()); }
    throw std::runtime_error("after release");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonableSharedMutex, OnlyWritersPoison) {
  PoisonableSharedMutex m;
  std::stop_source never;
  try {
    auto r = m.read(never.get_token());
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  try {
    auto w = m.write(never.get_token());
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_EQ(m.read(never.get_token()).error(), LockError::kPoisoned);
  EXPECT_EQ(m.write(never.get_token()).error(), LockError::kPoisoned);
}

}  // namespace
}  // namespace qm
