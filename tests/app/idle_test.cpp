/*
 * Tests the check that drops project connections once they have been idle for 900 s, and the
 * background task that repeats it every 60 s. Fake connections answer with an idle-since instant
 * set by the test, or none while busy. A check takes stale ones out of the registry, returns their
 * ids and emits an event for each, which Recorder collects from the hub. The direct tests pass a
 * fixed instant. The IdleWatcherTask fixture moves a manual clock and waits until the task sleeps
 * again before it looks at the result.
 */
#include "app/idle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/event_hub.hpp"
#include "fake_connection.hpp"
#include "testing/eventually.hpp"
#include "testing/manual_clock.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

using namespace std::chrono_literals;
using fakes::FakeConnection;

// The events the hub delivered, as "name data" lines.
struct Recorder {
  std::shared_ptr<shell::EventHub> hub = std::make_shared<shell::EventHub>();
  // The wake-up callback does nothing because the tests fetch events themselves through events().
  std::unique_ptr<shell::EventSubscription> sub = hub->subscribe([] {});
  std::vector<std::string> seen;

  // Returns the whole history, not just what is new, so a later expectation has to list the
  // earlier events again.
  std::vector<std::string> events() {
    for (auto& e : sub->take().events) seen.push_back(e.name + " " + e.data);
    return seen;
  }
};

// Must match the emitted text byte for byte. The id is pasted in without JSON escaping, which
// holds for the plain ids used here.
std::string stopped_event(const std::string& id) {
  return "project:stopped {\"connectionId\":\"" + id + "\"}";
}

bool registered(const ConnectionRegistry& registry, const std::string& id) {
  return find_connection(registry, id) != nullptr;
}

// Far enough from the default instant that even `kNow - 5000s` stays after it.
const qm::Deadline kNow = qm::Deadline{} + 48h;

TEST(ProjectStoppedPayload, HoldsTheConnectionIdOnly) {
  EXPECT_EQ(project_stopped_payload("local:A/P").dump(), R"({"connectionId":"local:A/P"})");
}

// The limit is 900 whole seconds: 899.9 s counts as 899 and stays, 900 s is stopped. An id
// qualifies when it starts with `local:` and has a `/`, which is why `local:a` stays however long
// it is idle.
TEST(IdleCheck, StopsOnlyProjectConnectionsIdleLongEnough) {
  struct Case {
    std::string id;
    std::optional<std::chrono::nanoseconds> idle_for;  // nullopt: busy
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"local:a/p899", 899s, false},
      {"local:a/p899.9", 899s + 900ms, false},  // whole seconds count
      {"local:a/p900", 900s, true},
      {"local:a/p5000", 5000s, true},
      {"local:a/busy", std::nullopt, false},  // a turn running or a permission waiting
      {"local:a/future", -30s, false},        // a clock that stepped back
      {"local:a", 5000s, false},              // an agent's own connection
      {"remote:s", 5000s, false},
      {"locale:a/p", 5000s, false},  // not the "local:" prefix
      {"local:/p", 5000s, true},     // only the prefix and the "/" are looked at
  };
  ConnectionRegistry registry;
  // Extra references, so that a connection taken out of the registry still exists while the
  // outcome is checked.
  std::vector<std::shared_ptr<FakeConnection>> held;
  for (const auto& c : cases) {
    std::optional<ConnectionInstant> since;
    // A negative idle time gives an instant in the future: -30 s becomes `kNow + 30s`. A busy
    // connection keeps `since` empty.
    if (c.idle_for) since = kNow - *c.idle_for;
    held.push_back(FakeConnection::make(c.id, since));
    register_connection(registry, held.back());
  }
  Recorder recorder;

  const std::vector<std::string> stopped = check_idle_connections(registry, *recorder.hub, kNow);

  std::vector<std::string> expected_stopped;
  std::vector<std::string> expected_events;
  for (const auto& c : cases) {
    EXPECT_EQ(registered(registry, c.id), !c.stopped) << c.id;
    if (c.stopped) expected_stopped.push_back(c.id);
  }
  // The ids come back in byte order, not in order of registration: `local:/p`, `local:a/p5000`,
  // `local:a/p900`. The events are expected in the same order.
  std::sort(expected_stopped.begin(), expected_stopped.end());
  for (const auto& id : expected_stopped) expected_events.push_back(stopped_event(id));
  EXPECT_EQ(stopped, expected_stopped);
  // One event per stopped connection.
  EXPECT_EQ(recorder.events(), expected_events);
}

// The old connection has been idle for 1000 s and would qualify, but by the time it answers, its
// id belongs to `fresh`. Removing by id alone would stop the reopened project, so the check has to
// see that the entry is still the connection it asked.
TEST(IdleCheck, LeavesAConnectionReplacedMeanwhileUnderTheSameId) {
  ConnectionRegistry registry;
  auto old_connection = FakeConnection::make("local:a/p", kNow - 1000s);
  auto fresh = FakeConnection::make("local:a/p", kNow);
  register_connection(registry, old_connection);
  // The project is reopened between the collection and the check.
  old_connection->on_next_idle_since([&] { register_connection(registry, fresh); });
  Recorder recorder;

  EXPECT_TRUE(check_idle_connections(registry, *recorder.hub, kNow).empty());

  EXPECT_EQ(find_connection(registry, "local:a/p"), fresh);
  EXPECT_TRUE(recorder.events().empty());
}

// Here the registry entry stays the same object, so what saves the connection is its answer during
// the check, not the 1000 s it was registered with.
TEST(IdleCheck, JudgesAConnectionByItsAnswerAtTheCheck) {
  ConnectionRegistry registry;
  auto connection = FakeConnection::make("local:a/p", kNow - 1000s);
  register_connection(registry, connection);
  // A prompt starts after the collection: the connection now answers busy.
  connection->on_next_idle_since([&] { connection->set_idle_since(std::nullopt); });
  Recorder recorder;

  EXPECT_TRUE(check_idle_connections(registry, *recorder.hub, kNow).empty());
  EXPECT_TRUE(registered(registry, "local:a/p"));
}

TEST(IdleCheck, PoisonedRegistryStopsNothing) {
  ConnectionRegistry registry;
  auto connection = FakeConnection::make("local:a/p", kNow - 1000s);
  register_connection(registry, connection);
  // An exception that leaves write() poisons the registry. The check must then return an empty
  // list instead of throwing or removing entries.
  EXPECT_THROW((void)registry.write([](ConnectionMap&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  const std::weak_ptr<FakeConnection> watch = connection;
  // Leaves the registry as the owner, so the weak pointer tells whether the entry survived without
  // having to read the poisoned registry.
  connection.reset();
  Recorder recorder;

  EXPECT_TRUE(check_idle_connections(registry, *recorder.hub, kNow).empty());

  EXPECT_FALSE(watch.expired());  // the registry still holds it
  EXPECT_TRUE(recorder.events().empty());
}

TEST(IdleCheck, AHolderKeepsAStoppedConnectionUsable) {
  ConnectionRegistry registry;
  auto connection = FakeConnection::make("local:a/p", kNow - 900s);
  register_connection(registry, connection);
  Recorder recorder;

  ASSERT_EQ(check_idle_connections(registry, *recorder.hub, kNow).size(), 1u);
  // Also shows that the check keeps no reference of its own once it has returned.
  EXPECT_EQ(connection.use_count(), 1);  // the registry's reference is gone, the holder's stays
  EXPECT_EQ(connection->id(), "local:a/p");
}

// The task on a clock the test moves: a check at once, then one per period.
class IdleWatcherTask : public ::testing::Test {
 protected:
  // Builds an AppState on a database in the temporary directory, with default analytics settings
  // and no profiles. The tests use it for its connection registry.
  void SetUp() override {
    auto db = open_app_db(dir_.path());
    ASSERT_TRUE(db.has_value()) << db.error().message;
    auto app_db = std::make_shared<AppDb>(std::move(*db));
    auto analytics = init_analytics(*app_db, AnalyticsSettings{});
    ASSERT_TRUE(analytics.has_value()) << analytics.error();
    state_ = std::make_shared<AppState>(dir_.path(), app_db, nullptr, *analytics,
                                        std::vector<std::shared_ptr<ProfileRuntime>>{},
                                        std::nullopt, std::nullopt);
  }

  // Connections meant for the first check must be registered before this call. The watcher checks
  // first and sleeps afterwards, so a sleeper on the clock marks the end of that check.
  void start() {
    IdleWatcherOptions options;
    options.clock = clock_;
    spawn_idle_watcher(tasks_, state_, recorder_.hub, options);
    ASSERT_TRUE(clock_->wait_for_sleeper());  // the first check is done
  }
  // Moves the clock on and waits until the watcher is asleep again.
  void advance(std::chrono::seconds by) {
    clock_->advance(by);
    ASSERT_TRUE(clock_->wait_for_sleeper());
  }

  // The limit uses the real clock, since the manual one no longer moves. Waiting here ends the
  // task before the fixture's state, recorder and clock are destroyed.
  void TearDown() override {
    tasks_.request_stop();
    EXPECT_TRUE(tasks_.wait_until(qm::SteadyClock::now() + 10s, {}));
  }

  qm::testing::TempDir dir_;
  std::shared_ptr<qm::testing::ManualClock> clock_ = std::make_shared<qm::testing::ManualClock>();
  std::shared_ptr<AppState> state_;
  Recorder recorder_;
  qm::TaskGroup tasks_;
};

TEST_F(IdleWatcherTask, FirstCheckRunsAtOnceThenEveryPeriod) {
  auto stale = FakeConnection::make("local:a/stale", clock_->now() - 2000s);
  auto recent = FakeConnection::make("local:a/recent", clock_->now() - 899s);
  register_connection(state_->connections(), stale);
  register_connection(state_->connections(), recent);
  stale.reset();
  recent.reset();

  start();
  EXPECT_EQ(recorder_.events(), std::vector<std::string>{stopped_event("local:a/stale")});
  EXPECT_TRUE(registered(state_->connections(), "local:a/recent"));

  // At 899 + 59 = 958 s the connection is already over the limit, so finding it still registered
  // shows that no check has run.
  advance(59s);  // no check yet
  EXPECT_TRUE(registered(state_->connections(), "local:a/recent"));

  advance(1s);  // the second check, 959 s after the last activity
  EXPECT_FALSE(registered(state_->connections(), "local:a/recent"));
  EXPECT_EQ(recorder_.events(), (std::vector<std::string>{stopped_event("local:a/stale"),
                                                          stopped_event("local:a/recent")}));
}

TEST_F(IdleWatcherTask, KeepsCheckingWhileABusyConnectionStaysBusy) {
  auto busy = FakeConnection::make("local:a/p", std::nullopt);
  register_connection(state_->connections(), busy);
  start();
  // Twenty minutes pass, more than the 900 s limit, so time spent busy is shown not to count as
  // idle.
  for (int tick = 0; tick < 20; ++tick) advance(60s);
  EXPECT_TRUE(registered(state_->connections(), "local:a/p"));

  // The turn ends; the connection is stopped 900 s after that.
  busy->set_idle_since(clock_->now());
  // 15 × 60 s is exactly 900 s, so it is the last of these checks that stops the connection; the
  // one before sees 840 s.
  for (int tick = 0; tick < 15; ++tick) advance(60s);
  EXPECT_FALSE(registered(state_->connections(), "local:a/p"));
  EXPECT_EQ(recorder_.events(), std::vector<std::string>{stopped_event("local:a/p")});
}

}  // namespace
}  // namespace quillmar::app
