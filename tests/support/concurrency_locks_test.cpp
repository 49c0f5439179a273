#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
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

// The scoped holds the lock analysis sees: each holds for its scope (or
// until unlock()), an adopted hold is not taken twice, and a bare lock whose
// stop fires while it waits holds nothing.
TEST(FairRwLock, ScopedHoldsReleaseAndAStoppedBareLockHoldsNothing) {
  FairRwLock lock;
  {
    FairReadLock a(lock);
    ASSERT_TRUE(lock.lock_shared({}));
    FairReadLock b(lock, std::adopt_lock);
    EXPECT_FALSE(lock.try_write());
  }
  EXPECT_TRUE(lock.try_write().has_value());
  {
    ASSERT_TRUE(lock.lock({}));
    FairWriteLock w(lock, std::adopt_lock);
    EXPECT_FALSE(lock.try_read());
    w.unlock();
    EXPECT_TRUE(lock.try_read().has_value());
  }
  {
    FairReadLock holder(lock);
    std::stop_source stop;
    std::atomic<int> got{-1};
    std::jthread writer([&] { got = lock.lock(stop.get_token()) ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    stop.request_stop();
    writer.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(lock.waiting(), 0u);
    EXPECT_TRUE(lock.try_read().has_value()) << "the stopped writer must hold nothing";
  }
  EXPECT_TRUE(lock.try_write().has_value());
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
  {
    PoisonableLock g(m);
    EXPECT_FALSE(g.poisoned());
  }
  EXPECT_FALSE(m.is_poisoned()) << "a normal release must not poison";

  try {
    PoisonableLock g(m);
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  {
    PoisonableLock again(m);
    EXPECT_TRUE(again.poisoned());
  }
  EXPECT_STREQ(to_string(LockError::kPoisoned), "poisoned lock: another task failed inside");
  ASSERT_TRUE(m.try_lock());
  {
    PoisonableLock adopted(m, std::adopt_lock);
    EXPECT_TRUE(adopted.poisoned());
    EXPECT_FALSE(m.try_lock()) << "held by the adopting guard";
  }

  // A checked-and-refused hold released the mutex again, and a movable hold
  // reports the poison the same way.
  std::stop_source never;
  auto moved = m.hold(never.get_token());
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->poisoned());
  EXPECT_FALSE(m.try_lock());
  moved.reset();
  m.clear_poison();
  PoisonableLock clean(m);
  EXPECT_FALSE(clean.poisoned());
}

TEST(PoisonableMutex, ThrowOutsideTheHoldDoesNotPoison) {
  PoisonableMutex m;
  try {
    { PoisonableLock g(m); }
    throw std::runtime_error("after release");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

// A hold that outlives its scope poisons only when the unwinding began while
// it held the mutex, wherever it was taken.
TEST(PoisonableMutex, MovedHoldPoisonsOnlyWhenItsHolderUnwinds) {
  PoisonableMutex m;
  std::stop_source never;
  try {
    auto g = m.hold(never.get_token());
    ASSERT_TRUE(g);
    auto moved = std::move(*g);
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  m.clear_poison();

  std::optional<PoisonableMutex::Guard> kept;
  try {
    kept = m.hold(never.get_token());
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  kept.reset();
  EXPECT_FALSE(m.is_poisoned());

  // A stop requested while the mutex is held ends the wait without a hold.
  auto held = m.hold(never.get_token());
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(m.hold(stop.get_token()));
}

TEST(PoisonableSharedMutex, OnlyWritersPoison) {
  PoisonableSharedMutex m;
  try {
    PoisonableReadLock r(m);
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  try {
    PoisonableWriteLock w(m);
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  { EXPECT_TRUE(PoisonableReadLock(m).poisoned()); }
  { EXPECT_TRUE(PoisonableWriteLock(m).poisoned()); }
  m.clear_poison();
  { EXPECT_FALSE(PoisonableWriteLock(m).poisoned()); }
}

// Readers share the lock; a writer waits for them and shuts them out.
TEST(PoisonableSharedMutex, ReadersShareWritersExclude) {
  PoisonableSharedMutex m;
  std::jthread reader, writer;  // declared first: joined after `first` lets go
  std::optional<PoisonableReadLock> first(std::in_place, m);
  std::atomic<bool> second_read{false};
  reader = std::jthread([&] {
    PoisonableReadLock second(m);
    second_read = true;
  });
  ASSERT_TRUE(eventually([&] { return second_read.load(); })) << "readers excluded each other";
  reader.join();

  std::atomic<bool> wrote{false};
  writer = std::jthread([&] {
    PoisonableWriteLock w(m);
    wrote = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(wrote.load()) << "a writer got in beside a reader";
  first.reset();
  writer.join();
  EXPECT_TRUE(wrote.load());
}

}  // namespace
}  // namespace qm
