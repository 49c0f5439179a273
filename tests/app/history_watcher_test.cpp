/*
 * Exercises the history watcher on real directories, with its events coming back through a real
 * event hub. A test subscribes a Listener, starts a watcher, changes entries under `history`, then
 * polls or sleeps before counting what the subscription has queued. Files that must already exist
 * when watching begins are made before the watcher starts. The quiet period chosen in a test
 * decides its timing: long where a burst must merge, short where a table of cases runs through,
 * and an hour where an event must stay pending. The last tests cover the slot function that starts
 * a watcher on demand.
 */
#include "app/history_watcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/event_hub.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm::testing::eventually;
using qm::testing::TempDir;

// Appends, so a second call on the same file adds a line instead of replacing the content. The
// stream is a temporary that is flushed and closed at the end of the statement, so the change has
// been made when this returns. An empty text still creates the file, which the "create" case
// needs.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// A hub with one listener that notes when its queue turned non-empty.
struct Listener {
  // Shared with the wake-up callback, which the hub may still run while the
  // listener goes away.
  struct Wakes {
    std::mutex mu;
    std::vector<Clock::time_point> times;
  };
  std::shared_ptr<shell::EventHub> hub = std::make_shared<shell::EventHub>();
  std::shared_ptr<Wakes> wakes = std::make_shared<Wakes>();
  std::vector<shell::Event> events;
  // Initialised after `hub` and `wakes`, which it uses, and destroyed before them, because members
  // go in reverse order. The lambda copies the `wakes` pointer and does not capture the Listener
  // itself.
  std::unique_ptr<shell::EventSubscription> sub = hub->subscribe([w = wakes] {
    std::lock_guard lk(w->mu);
    w->times.push_back(Clock::now());
  });

  // Events so far; called on the test's thread only.
  std::size_t count() {
    // Adds what has queued up since the last call, so the count is cumulative: after one event
    // from each of two bursts it returns 2, however often it was polled in between.
    for (auto& e : sub->take().events) events.push_back(std::move(e));
    return events.size();
  }
  std::vector<Clock::time_point> wake_times() {
    std::lock_guard lk(wakes->mu);
    return wakes->times;
  }
};

// Long enough that a loaded machine never splits one burst into two events,
// short enough to keep the tests quick.
constexpr auto kTestQuiet = 300ms;

// Member order matters: the watcher is destroyed first, then the listener and its hub, and last
// the directory that was being watched.
struct WatchedDir {
  TempDir dir;
  Listener listener;
  std::unique_ptr<HistoryWatcher> watcher;

  explicit WatchedDir(std::chrono::milliseconds quiet = kTestQuiet) {
    auto started = HistoryWatcher::start("A", dir.path(), listener.hub, {quiet});
    // EXPECT instead of ASSERT, since gtest's ASSERT macros return from the enclosing function and
    // cannot be used in a constructor. After a failed start the test is marked failed and
    // `watcher` stays null.
    EXPECT_TRUE(started.has_value()) << started.error();
    if (started.has_value()) watcher = std::move(started.value());
  }
  fs::path history() const { return dir / "history"; }
};

TEST(SessionsChangedPayload, IsAnObjectWithTheProfileIdOnly) {
  EXPECT_EQ(sessions_changed_payload("A").dump(), R"({"profileId":"A"})");
}

TEST(HistoryWatcher, CreatesTheHistoryDirectory) {
  TempDir dir;
  auto hub = std::make_shared<shell::EventHub>();
  // Neither `agents` nor `agents/p` exists yet, so start() has to create the parents as well as
  // `history`.
  auto watcher = HistoryWatcher::start("p", dir / "agents" / "p", hub);
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  EXPECT_TRUE(fs::is_directory(dir / "agents" / "p" / "history"));
  EXPECT_EQ(watcher.value()->directory(), dir / "agents" / "p" / "history");
}

// Ten writes about 100 ms apart put the last one roughly 900 ms after the first. A quiet period
// counted from the first change would end at 1000 ms, about 100 ms after the last write, and fail
// the final comparison; counted from the last change it ends at about 1900 ms.
TEST(HistoryWatcher, ABurstOfChangesGivesOneEventAQuietPeriodAfterTheLast) {
  // Changes 100 ms apart, each inside the quiet period of the one before.
  constexpr auto quiet = 1000ms;
  WatchedDir w(quiet);
  Clock::time_point last_change;
  for (int i = 0; i < 10; ++i) {
    // Taken before the write: the watcher may see the change (and start its
    // quiet period) before this thread runs again after the write.
    last_change = Clock::now();
    write_text(w.history() / "s1.jsonl", "line\n");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(eventually([&] { return w.listener.count() >= 1; }));
  // Waits a further 1500 ms after the first event, longer than a whole quiet period, so that a
  // second event for the same burst would show up in the count.
  std::this_thread::sleep_for(quiet + 500ms);
  ASSERT_EQ(w.listener.count(), 1u);
  EXPECT_EQ(w.listener.events[0].name, "sessions:changed");
  EXPECT_EQ(w.listener.events[0].data, R"({"profileId":"A"})");
  const auto wakes = w.listener.wake_times();
  // One wake-up means the queue turned non-empty once; its time stands for the moment the event
  // was emitted.
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_GE(wakes[0] - last_change, quiet);
}

TEST(HistoryWatcher, SeparateBurstsGiveOneEventEach) {
  WatchedDir w;
  write_text(w.history() / "s1.jsonl", "a\n");
  ASSERT_TRUE(eventually([&] { return w.listener.count() == 1; }));
  // Written after the first event has arrived, so this change begins a new burst and cannot merge
  // with the first.
  write_text(w.history() / "s2.jsonl", "b\n");
  ASSERT_TRUE(eventually([&] { return w.listener.count() == 2; }));
}

// Each case prepares the directory (not watched yet: no event), then acts
// on it while watched.
struct ChangeCase {
  const char* name;
  std::function<void(const fs::path&)> prepare;
  std::function<void(const fs::path&)> act;
};

void no_preparation(const fs::path&) {}
void make_file(const fs::path& h) {
  write_text(h / "f.jsonl", "x\n");
}
// The file inside makes the subdirectory non-empty, so deleting it takes more than one removal.
void make_subdir_with_file(const fs::path& h) {
  fs::create_directory(h / "sub");
  write_text(h / "sub" / "f.jsonl", "x\n");
}

// A rename touches two names and remove_all() deletes a file and then its directory, yet one event
// is expected, as the steps of a case fall within one 50 ms quiet period.
TEST(HistoryWatcher, ChangesOfEntriesInTheDirectoryAreReported) {
  const std::vector<ChangeCase> cases = {
      {"create", no_preparation, [](const fs::path& h) { write_text(h / "n.jsonl", ""); }},
      {"write", make_file, [](const fs::path& h) { write_text(h / "f.jsonl", "more\n"); }},
      {"delete", make_file, [](const fs::path& h) { fs::remove(h / "f.jsonl"); }},
      {"rename", make_file, [](const fs::path& h) { fs::rename(h / "f.jsonl", h / "g.jsonl"); }},
      {"create subdirectory", no_preparation,
       [](const fs::path& h) { fs::create_directory(h / "sub"); }},
      {"rename subdirectory", make_subdir_with_file,
       [](const fs::path& h) { fs::rename(h / "sub", h / "sub2"); }},
      {"delete subdirectory", make_subdir_with_file,
       [](const fs::path& h) { fs::remove_all(h / "sub"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Created ahead of start(), which must therefore accept a `history` directory that already
    // exists.
    fs::create_directories(dir / "history");
    c.prepare(dir / "history");
    Listener listener;
    auto watcher = HistoryWatcher::start("A", dir.path(), listener.hub, {50ms});
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    c.act(dir / "history");
    EXPECT_TRUE(eventually([&] { return listener.count() == 1; }));
  }
}

TEST(HistoryWatcher, ReadsAndChangesInsideSubdirectoriesAreNotReported) {
  const std::vector<ChangeCase> cases = {
      {"open, read, close", make_file,
       [](const fs::path& h) {
         int fd = ::open((h / "f.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
         // ASSERT returns from the lambda alone; the loop below goes on with its sleep and count.
         ASSERT_GE(fd, 0);
         char buf[16];
         // make_file() wrote two bytes, so a read greater than 0 shows that file content was
         // really read.
         ASSERT_GT(::read(fd, buf, sizeof buf), 0);
         ::close(fd);
       }},
      {"list the directory", make_file,
       [](const fs::path& h) {
         for ([[maybe_unused]] auto& e : fs::directory_iterator(h)) {
         }
       }},
      {"create in subdirectory", make_subdir_with_file,
       [](const fs::path& h) { write_text(h / "sub" / "new.jsonl", "x\n"); }},
      {"write in subdirectory", make_subdir_with_file,
       [](const fs::path& h) { write_text(h / "sub" / "f.jsonl", "more\n"); }},
      {"delete in subdirectory", make_subdir_with_file,
       [](const fs::path& h) { fs::remove(h / "sub" / "f.jsonl"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "history");
    c.prepare(dir / "history");
    Listener listener;
    auto watcher = HistoryWatcher::start("A", dir.path(), listener.hub, {50ms});
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    c.act(dir / "history");
    // Six times the 50 ms quiet period, so an event wrongly started by the action would have been
    // emitted by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(listener.count(), 0u);
  }
}

// With a quiet period of an hour the event is still pending when the watcher is dropped. Waiting
// for the period to end would overrun the 10 s limit, and flushing the event on the way out would
// make the count 1.
TEST(HistoryWatcher, DroppingEndsTheThreadPromptlyWithoutEmittingAPendingEvent) {
  WatchedDir w(std::chrono::hours(1));
  write_text(w.history() / "s1.jsonl", "a\n");
  std::this_thread::sleep_for(50ms);  // let the watcher see the change
  auto dropped = std::async(std::launch::async, [&] { w.watcher.reset(); });
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(w.listener.count(), 0u);
  // The thread let go of the hub.
  EXPECT_EQ(w.listener.hub.use_count(), 1);
}

// No change has been made, so no quiet period is running whose end could wake the thread; the drop
// itself has to end its wait.
TEST(HistoryWatcher, DroppingAnIdleWatcherReturns) {
  WatchedDir w;
  auto dropped = std::async(std::launch::async, [&] { w.watcher.reset(); });
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(w.listener.hub.use_count(), 1);
}

TEST(EnsureHistoryWatcher, StartsOneWatcherPerSlot) {
  TempDir dir;
  auto hub = std::make_shared<shell::EventHub>();
  HistoryWatcherSlot slot;
  std::ostringstream err;
  ensure_history_watcher(slot, "A", dir.path(), hub, err);
  ASSERT_NE(slot.watcher, nullptr);
  // Kept to compare identity: the later calls must leave the same object in the slot, not an equal
  // new one.
  const HistoryWatcher* first = slot.watcher.get();
  ensure_history_watcher(slot, "A", dir.path(), hub, err);
  ensure_history_watcher(slot, "A", dir.path(), hub, err);
  EXPECT_EQ(slot.watcher.get(), first);
  EXPECT_EQ(err.str(), "");
}

TEST(EnsureHistoryWatcher, AFailureIsOneLineOnTheErrorStreamAndLeavesTheSlotEmpty) {
  TempDir dir;
  // A file where the profile directory should be: nothing can be created.
  write_text(dir / "agent", "not a directory");
  Listener listener;
  HistoryWatcherSlot slot;
  std::ostringstream err;
  ensure_history_watcher(slot, "A", dir / "agent", listener.hub, err);
  EXPECT_EQ(slot.watcher, nullptr);
  const std::string text = err.str();
  // rfind() with position 0 can match at the very start alone, so a result of 0 means the text
  // begins with this prefix. The reason after it is left open.
  EXPECT_EQ(text.rfind("history watcher unavailable for profile 'A': ", 0), 0u) << text;
  // One newline in total, and the next check finds it at the end, so the message is a single
  // finished line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.back(), '\n');

  // The next attempt tries again and succeeds once the path is usable.
  fs::remove(dir / "agent");
  ensure_history_watcher(slot, "A", dir / "agent", listener.hub, err);
  EXPECT_NE(slot.watcher, nullptr);
  // Creating the profile directory and its `history` is the watcher's own work and is not reported
  // as a change.
  EXPECT_EQ(listener.count(), 0u);
}

}  // namespace
}  // namespace quillmar::app
