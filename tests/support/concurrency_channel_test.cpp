#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/concurrency.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ManyProducersDeliverEverythingInPerProducerOrderThenClose) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(tx.send({p, i}));
    });
  }
  { auto drop = std::move(tx); }  // the producers hold the remaining senders

  std::map<int, int> next;
  int received = 0;
  std::stop_source never;
  for (;;) {
    auto r = rx.receive(never.get_token());
    if (!r) {
      EXPECT_EQ(r.error(), RecvError::kClosed);
      break;
    }
    auto [p, i] = *r;
    EXPECT_EQ(next[p], i) << "producer " << p << " out of order";
    next[p] = i + 1;
    ++received;
  }
  EXPECT_EQ(received, kProducers * kPerProducer);
}

TEST(Channel, DroppedReceiverMakesSendsFailWithoutBlocking) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_TRUE(tx.send("kept"));
  EXPECT_FALSE(tx.is_closed());
  { auto drop = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("lost"));
  ChannelSender<std::string> copy = tx;
  EXPECT_FALSE(copy.send("lost too"));
}

TEST(Channel, SendCountCoversEverySenderDeliveredOrNot) {
  auto [tx, rx] = make_channel<int>();
  ChannelSender<int> copy = tx;
  EXPECT_EQ(tx.send_count(), 0u);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(copy.send(2));
  EXPECT_EQ(tx.send_count(), 2u);
  EXPECT_EQ(copy.send_count(), 2u);
  { auto drop = std::move(rx); }
  EXPECT_FALSE(copy.send(3));
  EXPECT_EQ(tx.send_count(), 3u);
  EXPECT_EQ(ChannelSender<int>().send_count(), 0u);
}

// Sends under a hold queue at once but wake a blocked receiver only at a
// flush or at the hold's end; neither may lose that wake-up. A lost one
// leaves the receiver to the watchdog, which fails the receive.
TEST(Channel, HeldWakesReachABlockedReceiverAtFlushAndRelease) {
  auto [tx, rx] = make_channel<int>();
  std::stop_source watchdog;
  std::jthread timer([&watchdog](std::stop_token done) {
    if (sleep_for(10s, done)) watchdog.request_stop();
  });
  std::vector<Result<int, RecvError>> got;
  std::atomic<int> received{0};
  std::jthread receiver([&, rx = std::move(rx)]() mutable {
    for (int i = 0; i < 4; ++i) {
      got.push_back(rx.receive(watchdog.get_token()));
      ++received;
    }
  });
  {
    auto hold = tx.hold_wakes();
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    hold.flush();
    while (received < 2 && !watchdog.stop_requested()) std::this_thread::yield();
    ASSERT_TRUE(tx.send(3));
    ASSERT_TRUE(tx.send(4));
  }
  receiver.join();
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(got[i].has_value()) << "item " << i + 1 << ": " << to_string(got[i].error());
    EXPECT_EQ(*got[i], i + 1);
  }
}

TEST(Channel, CloseRefusesNewItemsButDrainsQueuedOnes) {
  for (bool close_from_receiver : {false, true}) {
    SCOPED_TRACE(close_from_receiver ? "receiver closes" : "sender closes");
    auto [tx, rx] = make_channel<int>();
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    if (close_from_receiver) {
      rx.close();
    } else {
      tx.close();
    }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(3));
    std::stop_source never;
    EXPECT_EQ(rx.receive(never.get_token()).value(), 1);
    EXPECT_EQ(rx.try_receive().value(), 2);
    EXPECT_EQ(rx.receive(never.get_token()).error(), RecvError::kClosed);
    EXPECT_EQ(rx.try_receive().error(), RecvError::kClosed);
  }
}

TEST(Channel, ReceiveEndsOnStopOrDeadlineWhileSendersLive) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.try_receive().error(), RecvError::kEmpty);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(rx.receive(stop.get_token()).error(), RecvError::kStopped);

  std::stop_source never;
  EXPECT_EQ(rx.receive_until(SteadyClock::now() + 10ms, never.get_token()).error(),
            RecvError::kTimedOut);

  // A stopped token wins over a queued item: a cancelled consumer stops
  // consuming; try_receive still drains.
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(rx.receive(stop.get_token()).error(), RecvError::kStopped);
  EXPECT_EQ(rx.try_receive().value(), 7);
}

// The receiver takes every queued item at once and hands them out one by
// one; those already taken must behave as if still queued: in order before
// later sends, refused to a stopped consumer, kept by a moved receiver and
// released with a dropped one.
TEST(Channel, ItemsTakenInOneGoStillBehaveAsQueued) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto tracked = std::make_shared<int>(5);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(tx.send(std::make_shared<int>(i)));
  ASSERT_TRUE(tx.send(tracked));
  std::stop_source never;
  EXPECT_EQ(*rx.receive(never.get_token()).value(), 1);
  ASSERT_TRUE(tx.send(std::make_shared<int>(6)));
  EXPECT_EQ(*rx.try_receive().value(), 2);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(rx.receive(stopped.get_token()).error(), RecvError::kStopped);
  EXPECT_EQ(rx.receive_until(SteadyClock::now() + 10s, stopped.get_token()).error(),
            RecvError::kStopped);

  ChannelReceiver<std::shared_ptr<int>> moved;
  moved = std::move(rx);
  EXPECT_EQ(*moved.receive_until(SteadyClock::now() + 10s, never.get_token()).value(), 3);
  ChannelReceiver<std::shared_ptr<int>> constructed(std::move(moved));
  EXPECT_EQ(*constructed.receive(never.get_token()).value(), 4);

  EXPECT_EQ(tracked.use_count(), 2);  // still queued
  { auto dropped = std::move(constructed); }
  EXPECT_EQ(tracked.use_count(), 1);
  EXPECT_FALSE(tx.send(std::make_shared<int>(7)));
}

// A batch is that many sends under one lock: in order among single sends,
// counted per item, refused whole once nothing can be delivered, and left
// empty for reuse either way (its storage may have been the queue's).
TEST(Channel, SendBatchQueuesItemsInOrderAmongSingleSends) {
  auto [tx, rx] = make_channel<std::string>();
  std::vector<std::string> batch = {"b1", "b2 is longer than any small string", "b3"};
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(tx.send_batch(batch));
  EXPECT_TRUE(batch.empty());
  std::vector<std::string> empty;
  ASSERT_TRUE(tx.send_batch(empty));
  EXPECT_EQ(tx.send_count(), 4u);

  // Taken in one go, then a batch into the now empty queue: the swap path.
  EXPECT_EQ(rx.try_receive().value(), "a");
  batch = {"c1", "c2"};
  ASSERT_TRUE(tx.send_batch(batch));
  ASSERT_TRUE(tx.send("d"));
  std::vector<std::string> got;
  while (auto item = rx.try_receive()) got.push_back(*item);
  EXPECT_EQ(got, (std::vector<std::string>{"b1", "b2 is longer than any small string", "b3", "c1",
                                           "c2", "d"}));
  EXPECT_EQ(rx.try_receive().error(), RecvError::kEmpty);

  for (int round = 0; round < 3; ++round) {  // the storage goes back and forth
    batch = {"r" + std::to_string(round)};
    ASSERT_TRUE(tx.send_batch(batch));
    EXPECT_EQ(rx.try_receive().value(), "r" + std::to_string(round));
  }

  tx.close();
  batch = {"lost", "lost too"};
  EXPECT_FALSE(tx.send_batch(batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(tx.send_count(), 12u);
  EXPECT_EQ(rx.try_receive().error(), RecvError::kClosed);
  EXPECT_FALSE(ChannelSender<std::string>().send_batch(batch));
}

// A producer that sends everything in batches while the consumer blocks
// between them: every item arrives once, in order, and no wake-up is lost
// (the watchdog would fail the receive).
TEST(Channel, BatchesReachABlockedReceiverInOrder) {
  constexpr int kBatches = 500;
  constexpr int kPerBatch = 7;
  auto [tx, rx] = make_channel<int>();
  std::jthread producer([tx = std::move(tx)] {
    std::vector<int> batch;
    for (int b = 0; b < kBatches; ++b) {
      for (int i = 0; i < kPerBatch; ++i) batch.push_back(b * kPerBatch + i);
      EXPECT_TRUE(tx.send_batch(batch));
      if (b % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::stop_source watchdog;
  std::jthread timer([&watchdog](std::stop_token done) {
    if (sleep_for(20s, done)) watchdog.request_stop();
  });
  int expected = 0;
  for (;;) {
    auto item = rx.receive(watchdog.get_token());
    if (!item) {
      EXPECT_EQ(item.error(), RecvError::kClosed);
      break;
    }
    ASSERT_EQ(*item, expected);
    ++expected;
  }
  EXPECT_EQ(expected, kBatches * kPerBatch);
}

TEST(Channel, BlockedReceiverWakesForLateItem) {
  auto [tx, rx] = make_channel<int>();
  std::jthread sender([tx = std::move(tx)] {
    std::this_thread::sleep_for(10ms);
    tx.send(42);
  });
  std::stop_source never;
  EXPECT_EQ(rx.receive_until(SteadyClock::now() + 10s, never.get_token()).value(), 42);
}

TEST(OneShot, DeliversValueAcrossThreads) {
  auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
  EXPECT_EQ(rx.try_take().error(), RecvError::kEmpty);
  std::jthread t(
      [tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(std::make_unique<int>(5))); });
  std::stop_source never;
  auto v = rx.wait(never.get_token());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 5);
  EXPECT_EQ(rx.wait(never.get_token()).error(), RecvError::kClosed);  // taken once
}

TEST(OneShot, SenderDroppedWithoutValueIsObservable) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(rx.ready());
  std::jthread t([tx = std::move(tx)] { std::this_thread::sleep_for(10ms); });
  std::stop_source never;
  EXPECT_EQ(rx.wait(never.get_token()).error(), RecvError::kClosed);
}

TEST(OneShot, ReceiverDroppedMakesSendFail) {
  auto [tx, rx] = make_oneshot<int>();
  { auto drop = std::move(rx); }
  EXPECT_TRUE(tx.receiver_dropped());
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, StopAndDeadlineEndTheWaitButNeverHideAValue) {
  auto [tx, rx] = make_oneshot<int>();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_EQ(rx.wait(stop.get_token()).error(), RecvError::kStopped);
  std::stop_source never;
  EXPECT_EQ(rx.wait_until(SteadyClock::now() + 5ms, never.get_token()).error(),
            RecvError::kTimedOut);
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(rx.wait(stop.get_token()).value(), 3);
}

TEST(Sleep, StopCutsSleepShort) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  auto start = SteadyClock::now();
  EXPECT_FALSE(sleep_for(60s, stop.get_token()));
  EXPECT_LT(SteadyClock::now() - start, 10s);
  std::stop_source never;
  EXPECT_TRUE(sleep_for(1ms, never.get_token()));
}

}  // namespace
}  // namespace qm
