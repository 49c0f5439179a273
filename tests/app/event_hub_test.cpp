#include "app/event_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillmar::app::shell {
namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name + " " + e.data);
  return out;
}

TEST(EventHub, EverySubscriberGetsTheEventsAfterItSubscribedInEmitOrder) {
  EventHub hub;
  hub.emit("before", Json::object());
  auto a = hub.subscribe([] {});
  hub.emit("one", Json{{"n", 1}});
  auto b = hub.subscribe([] {});
  hub.emit("two", Json{{"n", 2}});

  auto ba = a->take();
  EXPECT_EQ(names(ba.events), (std::vector<std::string>{"one {\"n\":1}", "two {\"n\":2}"}));
  EXPECT_EQ(ba.state, EventSubscription::State::kOpen);
  ASSERT_EQ(ba.events.size(), 2u);
  EXPECT_LT(ba.events[0].seq, ba.events[1].seq);
  EXPECT_EQ(names(b->take().events), (std::vector<std::string>{"two {\"n\":2}"}));
  EXPECT_TRUE(a->take().events.empty());
}

TEST(EventHub, WakesOnlyWhenTheQueueTurnsNonEmpty) {
  EventHub hub;
  int wakes = 0;
  auto s = hub.subscribe([&] { ++wakes; });
  hub.emit("a", 1);
  hub.emit("b", 2);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(s->take().events.size(), 2u);
  hub.emit("c", 3);
  EXPECT_EQ(wakes, 2);
}

TEST(EventHub, PayloadIsOneLineWithInvalidUtf8Replaced) {
  EventHub hub;
  auto s = hub.subscribe([] {});
  hub.emit("x", Json{{"text", "a\nb\xff"}});
  auto batch = s->take();
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0].data, "{\"text\":\"a\\nb\xEF\xBF\xBD\"}");
}

// Every listener gets the one serialized payload, so a large event costs
// its size once however many listeners have yet to pass it on.
TEST(EventHub, AnEventIsHeldOnceHoweverManyListenersWait) {
  EventHub hub;
  std::vector<std::unique_ptr<EventSubscription>> subs;
  for (int i = 0; i < 20; ++i) subs.push_back(hub.subscribe([] {}));
  hub.emit("stream:tool_call", Json{{"input", std::string(1 << 20, 'x')}});
  std::vector<std::shared_ptr<const std::string>> taken;
  for (auto& s : subs) {
    auto batch = s->take_shared();
    ASSERT_EQ(batch.events.size(), 1u);
    taken.push_back(batch.events[0].data);
  }
  for (const auto& t : taken) EXPECT_EQ(t.get(), taken[0].get());
  EXPECT_EQ(taken[0].use_count(), 20);
}

TEST(EventHub, NameWithALineBreakIsDropped) {
  EventHub hub;
  auto s = hub.subscribe([] {});
  hub.emit("bad\nevent: forged", 1);
  hub.emit("bad\r", 1);
  hub.emit("good", 1);
  EXPECT_EQ(names(s->take().events), (std::vector<std::string>{"good 1"}));
}

struct DropCase {
  const char* label;
  EventHubOptions options;
  int emits_before_drop;  // the emit that overflows is this one plus one
};

TEST(EventHub, SubscriberThatFallsBehindIsDroppedNotTheEmitterBlocked) {
  const DropCase cases[] = {
      {"by count", {.max_queued_events = 3, .max_queued_bytes = 1 << 20}, 3},
      // each event costs its name and data: "e" + "1234567" = 8 bytes
      {"by bytes", {.max_queued_events = 1000, .max_queued_bytes = 20}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EventHub hub(c.options);
    int wakes = 0;
    auto slow = hub.subscribe([&] { ++wakes; });
    auto fast = hub.subscribe([] {});
    for (int i = 0; i < c.emits_before_drop; ++i) hub.emit("e", 1234567);
    EXPECT_EQ(fast->take().events.size(), static_cast<std::size_t>(c.emits_before_drop));
    hub.emit("e", 1234567);  // overflows `slow` only
    EXPECT_EQ(wakes, 2);     // queue turned non-empty, then the drop
    auto dropped = slow->take();
    EXPECT_EQ(dropped.state, EventSubscription::State::kDropped);
    EXPECT_TRUE(dropped.events.empty());
    hub.emit("after", 1);
    EXPECT_EQ(slow->take().state, EventSubscription::State::kDropped);
    EXPECT_TRUE(slow->take().events.empty());
    EXPECT_EQ(names(fast->take().events), (std::vector<std::string>{"e 1234567", "after 1"}));
  }
}

// A listener's own backlog bound counts what waits in its queue, with room
// for its largest event beyond it: one large event, or a few of them that a
// listener takes as they come, never drop it; a queue that keeps growing
// behind them does.
TEST(EventHub, BacklogBoundCountsWhatWaitsWithRoomForTheLargestEvent) {
  // 'e' emits 8 bytes ("e" + "1234567"), 'E' 30 bytes, 't' takes; the bound is 20.
  struct Case {
    const char* label;
    std::vector<char> steps;
    bool dropped;
  };
  const Case cases[] = {
      {"small events within the bound and one more", {'e', 'e', 'e'}, false},
      {"small events past the bound and one more", {'e', 'e', 'e', 'e'}, true},
      {"a batch taken no longer waits", {'e', 'e', 'e', 't', 'e', 'e', 'e'}, false},
      {"a large event into an empty queue", {'E'}, false},
      {"large events taken as they come", {'E', 't', 'E', 't', 'E'}, false},
      {"a small event behind a large one", {'E', 'e'}, false},
      {"a large event behind a small one", {'e', 'E'}, false},
      {"two large events waiting", {'E', 'E'}, true},
      {"a queue growing behind a large event", {'E', 'e', 'e', 'e'}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EventHub hub;
    auto bounded = hub.subscribe([] {}, {.max_backlog_bytes = 20});
    auto unbounded = hub.subscribe([] {});
    for (char step : c.steps) {
      if (step == 'e') hub.emit("e", 1234567);
      if (step == 'E') hub.emit("E", std::string(27, 'x'));  // 1 + 29 with the quotes
      if (step == 't') bounded->take();
    }
    const auto expected =
        c.dropped ? EventSubscription::State::kDropped : EventSubscription::State::kOpen;
    EXPECT_EQ(bounded->state(), expected);
    EXPECT_EQ(bounded->take().state, expected);
    EXPECT_EQ(unbounded->take().state, EventSubscription::State::kOpen);
  }
}

// The hub's own byte bound never refuses the one event of an empty queue.
TEST(EventHub, AnEventLargerThanTheHubsBoundReachesAListenerThatKeepsUp) {
  EventHub hub({.max_queued_events = 1000, .max_queued_bytes = 20});
  auto listener = hub.subscribe([] {});
  for (int i = 0; i < 2; ++i) {
    hub.emit("E", std::string(27, 'x'));
    auto batch = listener->take();
    EXPECT_EQ(batch.state, EventSubscription::State::kOpen);
    EXPECT_EQ(batch.events.size(), 1u);
  }
  hub.emit("E", std::string(27, 'x'));
  hub.emit("e", 1234567);
  EXPECT_EQ(listener->take().state, EventSubscription::State::kDropped);
}

TEST(EventHub, CancelAndCloseEndSubscriptions) {
  EventHub hub;
  auto cancelled = hub.subscribe([] {});
  int wakes = 0;
  auto open = hub.subscribe([&] { ++wakes; });
  cancelled->cancel();
  hub.emit("a", 1);
  EXPECT_EQ(cancelled->take().state, EventSubscription::State::kCancelled);
  EXPECT_TRUE(cancelled->take().events.empty());
  EXPECT_EQ(open->take().events.size(), 1u);

  hub.close();
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(open->take().state, EventSubscription::State::kCancelled);
  hub.emit("b", 1);
  EXPECT_TRUE(open->take().events.empty());
  auto late = hub.subscribe([&] { ++wakes; });
  EXPECT_EQ(late->take().state, EventSubscription::State::kCancelled);
  EXPECT_EQ(wakes, 3);
}

// A subscription that meets the hub's close, before or after it got in,
// ends cancelled and wakes its listener exactly once (the close's wake-up
// and the subscriber's own must not both fire). TSan also watches the
// subscription's state here, which the close writes while subscribe returns.
TEST(EventHub, SubscribingWhileTheHubClosesWakesOnce) {
  for (int round = 0; round < 300; ++round) {
    EventHub hub;
    std::atomic<bool> go{false};
    std::thread closer([&] {
      while (!go) std::this_thread::yield();
      hub.close();
    });
    std::atomic<int> wakes{0};
    go = true;
    auto sub = hub.subscribe([&] { ++wakes; });
    closer.join();
    EXPECT_EQ(sub->take().state, EventSubscription::State::kCancelled);
    ASSERT_EQ(wakes.load(), 1) << "round " << round;
  }
}

// Events of one emitting thread keep their order, whatever other threads
// emit at the same time; the sequence numbers give one total order.
TEST(EventHub, ConcurrentEmittersKeepEachThreadsOrder) {
  EventHub hub;
  auto s = hub.subscribe([] {});
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) hub.emit("t" + std::to_string(t), i);
    });
  for (auto& t : threads) t.join();
  auto batch = s->take();
  ASSERT_EQ(batch.events.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  std::uint64_t last_seq = 0;
  for (const auto& e : batch.events) {
    int t = e.name[1] - '0';
    EXPECT_EQ(e.data, std::to_string(next[t]));
    ++next[t];
    EXPECT_GT(e.seq, last_seq);
    last_seq = e.seq;
  }
}

// A wake-up that an emitter started must be over when the listener's
// cancel returns: the listener frees what its callback uses right after.
TEST(EventHub, NoWakeUpRunsAfterCancelReturns) {
  EventHub hub;
  std::atomic<bool> stop{false};
  std::thread emitter([&] {
    while (!stop) hub.emit("tick", Json::object());
  });
  std::atomic<int> late_wakes{0};
  for (int i = 0; i < 2000; ++i) {
    auto owned = std::make_shared<std::atomic<bool>>(true);
    auto sub = hub.subscribe([owned, &late_wakes] {
      if (!owned->load()) ++late_wakes;
      std::this_thread::yield();
      if (!owned->load()) ++late_wakes;
    });
    // Until the first event arrives, or the listener is dropped: on a busy
    // machine the emitter can fill the whole queue before this loop runs.
    for (;;) {
      auto batch = sub->take();
      if (!batch.events.empty() || batch.state != EventSubscription::State::kOpen) break;
      std::this_thread::yield();
    }
    sub->cancel();
    owned->store(false);
    std::this_thread::yield();
  }
  stop = true;
  emitter.join();
  EXPECT_EQ(late_wakes.load(), 0);
}

}  // namespace
}  // namespace quillmar::app::shell
