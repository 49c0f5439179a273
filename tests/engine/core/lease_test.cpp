#include "engine/core/lease.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fs.hpp"
#include "support/subprocess.hpp"
#include "testing/child_process.hpp"
#include "testing/file_faults.hpp"
#include "testing/files.hpp"
#include "testing/manual_clock.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::ChildProcess;
using qm::testing::read_file;
using qm::testing::write_file;

constexpr auto kChildLimit = std::chrono::seconds(30);

constexpr int kRaceSessions = 300;

// The i-th session of a race: `base` with its last two bytes replaced.
qm::Uuid race_session(qm::Uuid base, int i) {
  base.bytes[14] = static_cast<std::uint8_t>(i >> 8);
  base.bytes[15] = static_cast<std::uint8_t>(i);
  return base;
}

// Child jobs: hold a lease until the parent lets go, try for one once, or
// race for many.
class LeaseChildJobs : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string action = qm::testing::child_action();
    if (action != "lease-hold" && action != "lease-try" && action != "lease-race") return;
    fs::path dir = qm::testing::child_env("QM_CHILD_DIR");
    auto id = qm::Uuid::parse(qm::testing::child_env("QM_CHILD_ID"));
    if (!id) ::_exit(3);
    (void)host_id();  // computed before the start, so that racers start even
    if (action == "lease-try") {
      auto lease = acquire_session_lease(dir, *id);
      if (lease) {
        qm::testing::child_report("acquired");
      } else if (const auto* holder = lease.error().lock_info()) {
        qm::testing::child_report("locked " + std::to_string(holder->pid) + " " + holder->host);
      } else {
        qm::testing::child_report("error " + lease.error().display());
      }
      ::_exit(0);
    }
    if (action == "lease-hold") {
      auto lease = acquire_session_lease(dir, *id);
      if (!lease) {
        qm::testing::child_report("error " + lease.error().display());
        ::_exit(1);
      }
      qm::testing::child_report("held");
      qm::testing::child_wait_for_stdin_close(kChildLimit);
      lease->release();
      ::_exit(0);
    }
    // Race for a run of sessions one after another: racers that keep pace
    // meet at the same missing lease again and again.
    qm::testing::child_wait_for_stdin_close(kChildLimit);  // the start signal
    std::vector<SessionLease> won;                         // never let go: _exit skips destructors
    for (int i = 0; i < kRaceSessions; ++i) {
      auto lease = acquire_session_lease(dir, race_session(*id, i));
      if (lease) {
        won.push_back(std::move(*lease));
        qm::testing::child_report("won " + std::to_string(i));
      } else if (lease.error().kind() != EngineErrorKind::SessionLocked) {
        qm::testing::child_report("error " + lease.error().display());
      }
    }
    // Alive until the parent has looked: the leases of a racer that has
    // ended would go to the slower racers, its pid being gone.
    qm::testing::child_report("done");
    std::this_thread::sleep_for(kChildLimit);
    ::_exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const kLeaseChildJobs =
    ::testing::AddGlobalTestEnvironment(new LeaseChildJobs);

// Sets the file's modification time to now + offset (negative: in the past).
void set_mtime(const fs::path& p, std::chrono::seconds offset) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = now;
  times[1].tv_sec += offset.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Moves the file's modification time `by` into the past from where it is:
// time passing for the file as other processes judge its age.
void age_by(const fs::path& p, std::chrono::seconds by) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = st.st_mtim;
  times[1].tv_sec -= by.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Seconds since the file's last modification.
std::int64_t age_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<std::int64_t>(::time(nullptr)) - st.st_mtim.tv_sec;
}

std::uint32_t my_pid() {
  return static_cast<std::uint32_t>(::getpid());
}
// Another process of this host, alive while the test runs: the one that
// started it. A holder that no longer exists would lose its lease at once.
std::uint32_t other_pid() {
  return static_cast<std::uint32_t>(::getppid());
}

// Later than the start of this process and of the one that started it, the
// live holders the tests name: the process_start that such a holder could
// have written.
const qm::Timestamp kTestsStarted = qm::Timestamp::now();

std::string record(std::uint32_t pid, std::string host,
                   qm::Timestamp at = qm::Timestamp{1'600'000'000, 0}) {
  return encode_lease_info(LeaseInfo{pid, std::move(host), at, kTestsStarted});
}

class LeaseTest : public ::testing::Test {
 protected:
  fs::path lock() const { return lease_path(dir_.path(), id_); }
  LeaseInfo stored() const { return parse_lease_info(read_file(lock())).value(); }
  void expect_locked(const EngineResult<SessionLease>& r, std::uint32_t pid,
                     const std::string& host) const {
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind(), EngineErrorKind::SessionLocked) << r.error().display();
    EXPECT_EQ(r.error().lock_info()->session_id, id_.to_string());
    EXPECT_EQ(r.error().lock_info()->pid, pid);
    EXPECT_EQ(r.error().lock_info()->host, host);
  }
  // A child of this test program doing `action` ("lease-hold", …) on this
  // fixture's chat, as a process of `host`.
  ChildProcess spawn_child(const char* action, const std::string& host) const {
    return ChildProcess::spawn_self({
        {qm::testing::kChildActionVar, action},
        {"QM_CHILD_DIR", dir_.path().string()},
        {"QM_CHILD_ID", id_.to_string()},
        {"COMPUTERNAME", host},
    });
  }
  void expect_taken_over(const EngineResult<SessionLease>& r) const {
    ASSERT_TRUE(r.has_value()) << r.error().display();
    LeaseInfo now = stored();
    EXPECT_EQ(now.pid, my_pid());
    EXPECT_EQ(now.hostname, host_id().host);
  }

  qm::testing::TempDir dir_;
  qm::Uuid id_ = qm::Uuid::parse("6f1c3a52-0d4b-4e8a-9c1e-2b7d5f3a9e10").value();
};

TEST_F(LeaseTest, CreatesTheLeaseFileAndReleasesItOnDestruction) {
  qm::Timestamp before = qm::Timestamp::now();
  {
    auto lease = acquire_session_lease(dir_.path(), id_);
    ASSERT_TRUE(lease.has_value()) << lease.error().display();
    EXPECT_EQ(lease->path(), dir_.path() / (id_.to_string() + ".lock"));
    std::string text = read_file(lock());
    EXPECT_TRUE(
        text.starts_with("{\n  \"pid\": " + std::to_string(::getpid()) + ",\n  \"hostname\": \""));
    auto at = [&](const char* key) { return text.find(key); };
    EXPECT_LT(at("\"hostname\""), at("\"acquired_at\""));
    EXPECT_LT(at("\"acquired_at\""), at("\"process_start\""));
    EXPECT_LT(at("\"process_start\""), at("\"process_start_ticks\""));
    EXPECT_LT(at("\"process_start_ticks\""), at("\"boot_id\""));
    EXPECT_NE(text.back(), '\n');
    LeaseInfo info = stored();
    EXPECT_EQ(info.hostname, host_id().host);
    EXPECT_EQ(info.process_start, host_id().process_start);
    // What the kernel counts as this process's start, and in which boot.
    EXPECT_EQ(info.process_start_ticks, qm::process_start_ticks(::getpid()));
    EXPECT_EQ(info.boot_id, qm::current_boot_id());
    EXPECT_TRUE(info.process_start_ticks.has_value());
    EXPECT_EQ(info.process_start_ticks, host_id().process_start_ticks);
    EXPECT_EQ(info.boot_id, host_id().boot_id);
    EXPECT_GE(info.acquired_at, before);
  }
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_TRUE(fs::is_empty(dir_.path()));  // no temporary files either
}

TEST_F(LeaseTest, OwnLeaseIsTakenOverWhateverItsAge) {
  write_file(lock(), record(my_pid(), host_id().host));
  set_mtime(lock(), -1s);
  auto lease = acquire_session_lease(dir_.path(), id_);
  expect_taken_over(lease);
  EXPECT_GT(stored().acquired_at, (qm::Timestamp{1'600'000'000, 0}));
}

TEST_F(LeaseTest, AnotherHoldersLeaseIsFreshFor1800Seconds) {
  struct Holder {
    std::uint32_t pid;
    std::string host;
  };
  for (const Holder& h : {Holder{other_pid(), host_id().host}, Holder{my_pid(), "elsewhere"}}) {
    SCOPED_TRACE(h.host + " " + std::to_string(h.pid));
    for (auto [age, fresh] : {std::pair{1799s, true}, std::pair{-3600s, true},  // future: fresh
                              std::pair{1801s, false}}) {
      SCOPED_TRACE(age.count());
      write_file(lock(), record(h.pid, h.host));
      set_mtime(lock(), -age);
      auto lease = acquire_session_lease(dir_.path(), id_);
      if (fresh) {
        expect_locked(lease, h.pid, h.host);
        EXPECT_EQ(read_file(lock()), record(h.pid, h.host));
      } else {
        expect_taken_over(lease);
      }
    }
  }
}

TEST_F(LeaseTest, LockedErrorNamesTheHolder) {
  write_file(lock(), record(4242, "host-1"));
  auto lease = acquire_session_lease(dir_.path(), id_);
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().display(),
            "session " + id_.to_string() + " is active in another process (pid 4242 on host-1)");
}

TEST_F(LeaseTest, UndecodableLeaseIsFreshFor10Seconds) {
  const std::string good = record(other_pid(), "h");
  const std::vector<std::string> contents = {
      "",         good.substr(0, good.size() / 2),
      "not json", R"({"pid": 1, "hostname": "h", "acquired_at": "2024-01-01T00:00:00Z"})",
      "\xff\xfe",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    for (auto [age, fresh] : {std::pair{5s, true}, std::pair{-60s, true}, std::pair{11s, false}}) {
      SCOPED_TRACE(age.count());
      write_file(lock(), content);
      set_mtime(lock(), -age);
      auto lease = acquire_session_lease(dir_.path(), id_);
      if (fresh) {
        expect_locked(lease, 0, "unknown");
        EXPECT_EQ(read_file(lock()), content);
      } else {
        expect_taken_over(lease);
      }
    }
  }
}

TEST_F(LeaseTest, ExtraMembersStillMakeAValidLease) {
  write_file(lock(), R"({"pid": 77, "note": [1, {"x": null}], "hostname": "h2",
    "acquired_at": "2024-01-01T00:00:00Z", "process_start": "2024-01-01T00:00:00Z"})");
  expect_locked(acquire_session_lease(dir_.path(), id_), 77, "h2");
}

TEST_F(LeaseTest, CreationFailureIsIo) {
  auto lease = acquire_session_lease(dir_.path() / "missing", id_);
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().kind(), EngineErrorKind::Io);
}

TEST_F(LeaseTest, ReleaseDeletesOnlyOurOwnLease) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"ours", record(my_pid(), host_id().host), true},
      {"other pid", record(other_pid(), host_id().host), false},
      {"other host", record(my_pid(), host_id().host + "x"), false},
      {"not a lease", std::string("{}"), false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(lock());
    if (c.content) write_file(lock(), *c.content);
    release_session_lease(lock());
    EXPECT_EQ(fs::exists(lock()), c.content && !c.deleted);
  }
}

// A holder killed while it replaced the conversation's files left their
// temporaries; the next holder of that conversation, and only it, clears
// them.
TEST_F(LeaseTest, TakingTheLeaseClearsTheConversationsLeftTemporaries) {
  const std::string stem = id_.to_string();
  const qm::Uuid other = qm::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
  const fs::path dir = dir_.path();
  const std::vector<fs::path> ours = {dir / (stem + ".json.tmp"), dir / (stem + ".jsonl.tmp")};
  const std::vector<fs::path> kept = {
      dir / (stem + ".json"),
      dir / (stem + ".jsonl"),
      dir / (other.to_string() + ".json.tmp"),
      dir / (other.to_string() + ".jsonl.tmp"),
      dir / (stem + ".json.tmp.bak"),
  };
  for (const auto& path : ours) write_file(path, "{\"cut");
  for (const auto& path : kept) write_file(path, "{}");

  // Refused while another live process holds it: its holder may be writing.
  write_file(lock(), record(other_pid(), host_id().host));
  expect_locked(acquire_session_lease(dir, id_), other_pid(), host_id().host);
  for (const auto& path : ours) EXPECT_TRUE(fs::exists(path)) << path;

  fs::remove(lock());
  auto lease = acquire_session_lease(dir, id_);
  ASSERT_TRUE(lease.has_value()) << lease.error().display();
  for (const auto& path : ours) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(LeaseTest, LettingGoAfterATakeOverLeavesTheNewHoldersFile) {
  auto lease = acquire_session_lease(dir_.path(), id_);
  ASSERT_TRUE(lease.has_value());
  write_file(lock(), record(other_pid(), "newer"));
  lease->release();
  EXPECT_FALSE(lease->held());
  EXPECT_EQ(stored().hostname, "newer");
}

TEST_F(LeaseTest, MovingALeaseMovesTheHold) {
  auto first = acquire_session_lease(dir_.path(), id_);
  ASSERT_TRUE(first.has_value());
  SessionLease moved = std::move(*first);
  EXPECT_FALSE(first->held());
  first = EngineResult<SessionLease>(SessionLease{});  // the moved-from value lets go of nothing
  EXPECT_TRUE(fs::exists(lock()));
  moved = SessionLease{};  // assignment lets go of the old hold
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(LeaseTest, AnotherProcessHoldingTheLeaseLocksUsOut) {
  auto child = spawn_child("lease-hold", "  child-host \t");
  ASSERT_EQ(child.read_line(kChildLimit), "held");
  expect_locked(acquire_session_lease(dir_.path(), id_), static_cast<std::uint32_t>(child.pid()),
                "child-host");

  child.close_stdin();
  ASSERT_EQ(child.wait(kChildLimit), 0);
  EXPECT_FALSE(fs::exists(lock()));  // released by its holder
  auto lease = acquire_session_lease(dir_.path(), id_);
  expect_taken_over(lease);
}

// A crashed or killed holder never lets go. When it was a process of this
// host that no longer exists, its lease is taken over at once instead of
// after kLeaseStaleAfter.
TEST_F(LeaseTest, AKilledHolderOfThisHostIsTakenOverAtOnce) {
  auto child = spawn_child("lease-hold", host_id().host);
  ASSERT_EQ(child.read_line(kChildLimit), "held");
  const auto pid = static_cast<std::uint32_t>(child.pid());
  // Alive, a holder of this host keeps its lease.
  expect_locked(acquire_session_lease(dir_.path(), id_), pid, host_id().host);

  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  ASSERT_FALSE(child.wait(kChildLimit).has_value());  // killed, and reaped
  ASSERT_EQ(stored().pid, pid);                       // its lease stays behind
  expect_taken_over(acquire_session_lease(dir_.path(), id_));

  // Only this host's process ids say anything about a holder, and only ids
  // that name one process: past pid_t's range they would name a whole
  // process group (here one that does not exist either).
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"the dead pid on another host", pid, host_id().host + "-other"},
      {"an id beyond pid_t", 0x8000'0001u, host_id().host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(lock(), record(c.pid, c.host));
    set_mtime(lock(), -60s);
    expect_locked(acquire_session_lease(dir_.path(), id_), c.pid, c.host);
  }
}

// After a restart of the machine, or once process ids wrap, a killed
// holder's id may name another process. Of a lease that records no start
// ticks (one written before they were), a process that started after the
// lease's process_start is not its holder: the lease is taken over at once, fresh
// as it is. One that started when the lease says is the holder, whatever
// the rounding of start times; so is one that started before it (a holder
// takes its process_start after its own start).
TEST_F(LeaseTest, AnIdNowHeldByAProcessStartedAfterTheLeaseIsTakenOverAtOnce) {
  qm::SpawnOptions options;
  options.argv = {"sleep", "60"};
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  auto sleeper = qm::Subprocess::spawn(options);
  ASSERT_TRUE(sleeper.has_value()) << sleeper.error().message();
  const auto pid = static_cast<std::uint32_t>(sleeper->pid());
  const std::optional<qm::Timestamp> started = qm::process_start_time(sleeper->pid());
  ASSERT_TRUE(started.has_value());
  auto shifted = [&](std::chrono::seconds by) {
    return qm::Timestamp{started->secs + by.count(), started->nanos};
  };
  struct Case {
    const char* name;
    std::string host;
    qm::Timestamp process_start;
    bool taken_over;
  };
  const std::vector<Case> cases = {
      {"a holder that started a minute earlier", host_id().host, shifted(-60s), true},
      {"a holder that started an hour earlier", host_id().host, shifted(-3600s), true},
      {"the process itself", host_id().host, *started, false},
      {"the process, its start rounded", host_id().host, shifted(-1s), false},
      {"a holder that took its start later", host_id().host, shifted(600s), false},
      {"another host's holder", host_id().host + "-other", shifted(-60s), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string held =
        encode_lease_info(LeaseInfo{pid, c.host, qm::Timestamp::now(), c.process_start});
    write_file(lock(), held);
    auto lease = acquire_session_lease(dir_.path(), id_);
    if (c.taken_over) {
      expect_taken_over(lease);
    } else {
      expect_locked(lease, pid, c.host);
      EXPECT_EQ(read_file(lock()), held);
    }
  }
}

// The kernel's readings of processes, but the real-time reading of their
// starts moved by `step`: what setting the clock by `step` after they started
// makes of it (the boot time that reading counts from moves with the clock).
class ClockSetBy : public qm::ProcessTableWrapper {
 public:
  explicit ClockSetBy(std::chrono::seconds step)
      : qm::ProcessTableWrapper(qm::system_process_table()), step_(step) {}
  std::optional<qm::Timestamp> start_time(pid_t pid) override {
    std::optional<qm::Timestamp> start = qm::ProcessTableWrapper::start_time(pid);
    if (start) start->secs += step_.count();
    return start;
  }

 private:
  std::chrono::seconds step_;
};

// A clock set forward after a holder started (by the network after a
// resume, a restored virtual machine) makes it look like a later process by
// its real-time start, and its file older; set back, the other way. Neither
// hands a live holder's lease to another process, by any amount, because the
// holder is known by the kernel's count of its start within the boot. Once
// it is killed, its lease is free at once whatever the clock says.
TEST_F(LeaseTest, ALiveHolderKeepsItsLeaseWhateverTheClockIsSetTo) {
  auto child = spawn_child("lease-hold", host_id().host);
  ASSERT_EQ(child.read_line(kChildLimit), "held");
  const auto pid = static_cast<std::uint32_t>(child.pid());
  const std::string held = read_file(lock());
  ASSERT_EQ(stored().process_start_ticks, qm::process_start_ticks(child.pid()));
  ASSERT_TRUE(stored().process_start_ticks.has_value());
  ASSERT_EQ(stored().boot_id, qm::current_boot_id());

  for (std::chrono::seconds step : {3s, 60s, 3600s, 5 * 3600s, -3s, -60s, -3600s, -5 * 3600s}) {
    SCOPED_TRACE(step.count());
    set_mtime(lock(), -step);  // as old as the set clock makes it
    ClockSetBy clock(step);
    ASSERT_NO_FATAL_FAILURE(
        expect_locked(acquire_session_lease(dir_.path(), id_, qm::system_file_ops(), clock), pid,
                      host_id().host));
    EXPECT_EQ(read_file(lock()), held);
  }

  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  ASSERT_FALSE(child.wait(kChildLimit).has_value());
  ClockSetBy clock(-3600s);
  expect_taken_over(acquire_session_lease(dir_.path(), id_, qm::system_file_ops(), clock));
}

// A holder killed right after it took its lease may have its id given to a
// new process within the same second. The start ticks and boot that the
// lease records tell the two apart, where the real-time start, read in
// whole seconds of a boot time that moves with the clock, cannot; they also
// keep the holder's lease whatever real-time start it recorded. A lease
// with ticks but no boot is judged as one without either.
TEST_F(LeaseTest, AnIdGivenToAnotherProcessIsToldByTheStartTicksAndBootTheLeaseRecords) {
  qm::SpawnOptions options;
  options.argv = {"sleep", "60"};
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  auto sleeper = qm::Subprocess::spawn(options);
  ASSERT_TRUE(sleeper.has_value()) << sleeper.error().message();
  const auto pid = static_cast<std::uint32_t>(sleeper->pid());
  const std::optional<std::uint64_t> ticks = qm::process_start_ticks(sleeper->pid());
  const std::optional<qm::Timestamp> started = qm::process_start_time(sleeper->pid());
  const std::optional<std::string> boot = qm::current_boot_id();
  ASSERT_TRUE(ticks && started && boot);
  ASSERT_GT(*ticks, 100u);
  const std::string other_boot = qm::Uuid::new_v4().to_string();
  const std::string other_host = host_id().host + "-other";
  struct Case {
    const char* name;
    std::string host;
    std::optional<std::uint64_t> ticks;
    std::optional<std::string> boot;
    std::chrono::seconds recorded_start;  // the lease's process_start, from the sleeper's
    bool taken_over;
  };
  const std::vector<Case> cases = {
      {"a holder half a second older than the process with its id", host_id().host, *ticks - 50,
       boot, 0s, true},
      {"a holder one tick older than the process with its id", host_id().host, *ticks - 1, boot, 0s,
       true},
      {"the holder, its real-time start an hour before the reading", host_id().host, ticks, boot,
       -3600s, false},
      {"the holder, its real-time start an hour after the reading", host_id().host, ticks, boot,
       3600s, false},
      {"a holder of an earlier boot", host_id().host, ticks, other_boot, 0s, true},
      {"another host's holder", other_host, *ticks - 50, boot, 0s, false},
      {"another host's holder of another boot", other_host, *ticks - 50, other_boot, 0s, false},
      {"ticks without a boot", host_id().host, *ticks - 50, std::nullopt, 0s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string held = encode_lease_info(LeaseInfo{
        pid, c.host, qm::Timestamp::now(),
        qm::Timestamp{started->secs + c.recorded_start.count(), started->nanos}, c.ticks, c.boot});
    write_file(lock(), held);
    auto lease = acquire_session_lease(dir_.path(), id_);
    if (c.taken_over) {
      expect_taken_over(lease);
    } else {
      expect_locked(lease, pid, c.host);
      EXPECT_EQ(read_file(lock()), held);
    }
  }
}

// A machine that restarts after a holder was killed (or a user who logs out
// and in) starts with an empty runtime folder. Its next process is still
// the same host, so the killed holder's lease is taken over at once rather
// than after kLeaseStaleAfter. So is one that a process of the earlier kind
// wrote, naming the identity that the runtime folder's host-id file held.
TEST_F(LeaseTest, AKilledHoldersLeaseIsTakenOverAtOnceAfterTheRuntimeFolderIsEmptied) {
  if (!read_machine_id()) {
    GTEST_SKIP() << "this machine has no machine id (/etc/machine-id), from which the host's "
                    "identity lasts; the runtime folder's host-id file then decides, as before";
  }
  auto child_env = [&](const fs::path& runtime) {
    return std::vector<qm::testing::EnvChange>{{"QM_CHILD_DIR", dir_.path().string()},
                                               {"QM_CHILD_ID", id_.to_string()},
                                               {"COMPUTERNAME", std::nullopt},
                                               {"XDG_RUNTIME_DIR", runtime.string()}};
  };
  auto spawn = [&](const char* action, const fs::path& runtime) {
    auto env = child_env(runtime);
    env.push_back({qm::testing::kChildActionVar, action});
    return ChildProcess::spawn_self(env);
  };
  // A process killed before the restart: its lease stays, fresh.
  std::uint32_t killed = 0;
  {
    qm::testing::TempDir before;
    auto holder = spawn("lease-hold", before.path());
    ASSERT_EQ(holder.read_line(kChildLimit), "held");
    killed = static_cast<std::uint32_t>(holder.pid());
    ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
    ASSERT_FALSE(holder.wait(kChildLimit).has_value());
  }
  ASSERT_EQ(stored().pid, killed);
  ASSERT_LT(age_of(lock()), 60);

  qm::testing::TempDir after;  // the restarted machine's runtime folder
  auto next = spawn("lease-try", after.path());
  EXPECT_EQ(next.read_line(kChildLimit), "acquired");
  EXPECT_EQ(next.wait(kChildLimit), 0);
  EXPECT_FALSE(fs::exists(after / std::string(kHostIdFileName)));  // nothing to keep there

  // A lease of the earlier kind: the dead process's pid and the identity in
  // the host-id file that was written for this user since the start.
  qm::testing::TempDir earlier;
  const std::string earlier_host = "host-" + qm::Uuid::new_v4().to_string();
  write_file(earlier / std::string(kHostIdFileName), earlier_host);
  ASSERT_EQ(::chmod((earlier / std::string(kHostIdFileName)).c_str(), 0600), 0);
  write_file(lock(), record(killed, earlier_host, qm::Timestamp::now()));
  auto again = spawn("lease-try", earlier.path());
  EXPECT_EQ(again.read_line(kChildLimit), "acquired");
  EXPECT_EQ(again.wait(kChildLimit), 0);
  EXPECT_EQ(read_file(earlier / std::string(kHostIdFileName)), earlier_host);  // left as it was

  // A fresh lease of another host stays its holder's, as before.
  write_file(lock(), record(killed, "host-" + qm::Uuid::new_v4().to_string()));
  const std::string other_host = stored().hostname;
  auto refused = spawn("lease-try", after.path());
  EXPECT_EQ(refused.read_line(kChildLimit), "locked " + std::to_string(killed) + " " + other_host);
  EXPECT_EQ(refused.wait(kChildLimit), 0);
}

// A turn longer than kLeaseStaleAfter: its hold touches the file every
// kLeaseRefreshEvery, so another process still finds the lease fresh. The
// clock is moved by hand; each step ages the file by as much as a real
// minute would.
TEST_F(LeaseTest, AFreshKeptLeaseOutlivesTheStaleAgeAndStopsWithTheHold) {
  auto clock = std::make_shared<qm::testing::ManualClock>();
  auto lease = acquire_session_lease(dir_.path(), id_);
  ASSERT_TRUE(lease.has_value()) << lease.error().display();
  lease->keep_fresh(clock);
  ASSERT_TRUE(clock->wait_for_sleeper());
  for (int minute = 1; minute <= 31; ++minute) {
    SCOPED_TRACE(minute);
    ASSERT_NO_FATAL_FAILURE(age_by(lock(), kLeaseRefreshEvery));
    clock->advance(kLeaseRefreshEvery);
    ASSERT_TRUE(clock->wait_for_sleeper());
  }
  EXPECT_LT(age_of(lock()), kLeaseRefreshEvery.count());

  auto other = spawn_child("lease-try", host_id().host);
  EXPECT_EQ(other.read_line(kChildLimit),
            "locked " + std::to_string(my_pid()) + " " + host_id().host);
  EXPECT_EQ(other.wait(kChildLimit), 0);

  // A lease that another process has taken meanwhile is not ours to refresh.
  write_file(lock(), record(other_pid(), "newer"));
  set_mtime(lock(), -600s);
  clock->advance(kLeaseRefreshEvery);
  ASSERT_TRUE(clock->wait_for_sleeper());
  EXPECT_GE(age_of(lock()), 599);

  // Letting go stops the refresher before anything else.
  lease->release();
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_EQ(stored().hostname, "newer");
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A full disk can stop the creation of a lease file after it exists, empty.
// The creator takes its file away again, so the session is free at once; an
// empty file that another process left reads like one still being written:
// fresh for kUnreadableLeaseStaleAfter.
TEST_F(LeaseTest, AFullDiskLeavesNoLeaseAndAnEmptyOneCountsAsUnreadable) {
  {
    qm::testing::FullDisk full(0);
    auto lease = acquire_session_lease(dir_.path(), id_, full);
    ASSERT_FALSE(lease.has_value());
    EXPECT_EQ(lease.error().kind(), EngineErrorKind::Io);
    EXPECT_THAT(lease.error().display(), ::testing::HasSubstr("No space left on device"));
    EXPECT_EQ(full.failed_writes(), 1u);
  }
  EXPECT_THAT(names_in(dir_.path()), ::testing::IsEmpty());
  {
    auto lease = acquire_session_lease(dir_.path(), id_);
    expect_taken_over(lease);
  }

  write_file(lock(), "");
  expect_locked(acquire_session_lease(dir_.path(), id_), 0, "unknown");
  set_mtime(lock(), -11s);
  expect_taken_over(acquire_session_lease(dir_.path(), id_));
}

// A call that fails while a lease is taken: the caller gets the error, the
// lease file holds the old record whole (or, when it was being created,
// whatever the disk took of the new one, which counts as unreadable), no
// claim stays behind and nothing is left to release.
TEST_F(LeaseTest, AFailingFileCallWhileTakingALeaseLeavesTheOldRecordWhole) {
  using qm::testing::FileOp;
  enum class Before { Nothing, StaleOther, Ours };
  struct Case {
    FileOp op;
    std::size_t n;
    Before before;
  };
  const Case cases[] = {
      {FileOp::Open, 1, Before::Nothing},    {FileOp::Write, 1, Before::Nothing},
      {FileOp::Open, 1, Before::StaleOther}, {FileOp::Write, 1, Before::StaleOther},
      {FileOp::Sync, 1, Before::StaleOther}, {FileOp::Rename, 1, Before::StaleOther},
      {FileOp::Write, 1, Before::Ours},      {FileOp::Rename, 1, Before::Ours},
  };
  const qm::Timestamp then = qm::Timestamp::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(qm::testing::to_string(c.op)) + " #" + std::to_string(c.n) +
                 " before: " + std::to_string(static_cast<int>(c.before)));
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    std::string old;
    if (c.before == Before::StaleOther) {
      old = encode_lease_info(LeaseInfo{4242, "elsewhere", then, then});
      write_file(lock(), old);
      set_mtime(lock(), -(kLeaseStaleAfter + 1s));
    } else if (c.before == Before::Ours) {
      old = encode_lease_info(LeaseInfo{my_pid(), host_id().host, then, then});
      write_file(lock(), old);
    }
    qm::testing::FailNthCall fault(c.op, c.n);
    auto lease = acquire_session_lease(dir_.path(), id_, fault);
    ASSERT_FALSE(lease.has_value());
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(lease.error().kind(), EngineErrorKind::Io) << lease.error().display();
    // Nothing of the failed write is left: no cut-off lease, no temporary
    // file beside it.
    if (c.before != Before::Nothing) {
      EXPECT_EQ(read_file(lock()), old);
      EXPECT_THAT(names_in(dir_.path()), ::testing::ElementsAre(lock().filename().string()));
    } else {
      EXPECT_THAT(names_in(dir_.path()), ::testing::IsEmpty());
    }
    // The failure left no claim behind: without the fault the lease is taken.
    expect_taken_over(acquire_session_lease(dir_.path(), id_));
  }
}

TEST_F(LeaseTest, ProcessesRacingForAMissingLeaseHaveOneWinner) {
  constexpr int kRacers = 6;
  std::vector<ChildProcess> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.push_back(spawn_child("lease-race", "race-host"));
  }
  for (auto& r : racers) r.close_stdin();

  std::vector<std::vector<pid_t>> winners(kRaceSessions);
  for (auto& r : racers) {
    bool done = false;
    while (auto line = r.read_line(kChildLimit)) {
      if (*line == "done") {
        done = true;
        break;
      }
      ASSERT_TRUE(line->starts_with("won ")) << *line;
      winners.at(std::stoi(line->substr(4))).push_back(r.pid());
    }
    ASSERT_TRUE(done);
  }
  for (int i = 0; i < kRaceSessions; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(winners[i].size(), 1u);
    LeaseInfo held =
        parse_lease_info(read_file(lease_path(dir_.path(), race_session(id_, i)))).value();
    EXPECT_EQ(held.pid, static_cast<std::uint32_t>(winners[i][0]));
    EXPECT_EQ(held.hostname, "race-host");
  }
}

class HostIdTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / std::string(kHostIdFileName); }
  static bool generated(const std::string& id) {
    return id.size() == 41 && id.starts_with("host-") && qm::Uuid::parse(id.substr(5)).has_value();
  }
  qm::testing::TempDir dir_;
};

TEST_F(HostIdTest, ComputernameWinsWhenItHoldsText) {
  write_file(file(), "host-from-file");
  EXPECT_EQ(compute_host_id("  my box \t\n", file()).host, "my box");
  EXPECT_EQ(compute_host_id("\xE3\x80\x80name\xE3\x80\x80", file()).host, "name");
  // Blank, unset or not UTF-8: the file decides.
  for (std::optional<std::string_view> v :
       {std::optional<std::string_view>{"   "}, std::optional<std::string_view>{},
        std::optional<std::string_view>{""}, std::optional<std::string_view>{"bad\xff"}}) {
    EXPECT_EQ(compute_host_id(v, file()).host, "host-from-file");
  }
}

TEST_F(HostIdTest, FirstProcessStoresAGeneratedIdentityForTheNext) {
  qm::Timestamp before = qm::Timestamp::now();
  HostId first = compute_host_id(std::nullopt, file());
  EXPECT_TRUE(generated(first.host)) << first.host;
  EXPECT_GE(first.process_start, before);
  EXPECT_LE(first.process_start, qm::Timestamp::now());
  EXPECT_EQ(read_file(file()), first.host);  // no line feed
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(compute_host_id(std::nullopt, file()).host, first.host);
  write_file(file(), first.host + "\n");
  EXPECT_EQ(compute_host_id(std::nullopt, file()).host, first.host);
}

TEST_F(HostIdTest, UnusableFileGivesAnIdentityOfThisProcessOnly) {
  write_file(dir_ / "planted", "chosen-by-someone-else");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  std::vector<Case> cases = {
      {"empty file", [](const fs::path& p) { write_file(p, ""); }},
      {"white space only", [](const fs::path& p) { write_file(p, " \n\t"); }},
      {"too long", [](const fs::path& p) { write_file(p, std::string(300, 'h')); }},
      {"not UTF-8", [](const fs::path& p) { write_file(p, "host-\xff"); }},
      {"link", [&](const fs::path& p) { fs::create_symlink(dir_ / "planted", p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's file", [](const fs::path& p) {
                       write_file(p, "chosen-by-someone-else");
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file());
    c.plant(file());
    EXPECT_FALSE(read_host_id_file(file()).has_value());
    HostId one = compute_host_id(std::nullopt, file());
    HostId two = compute_host_id(std::nullopt, file());
    EXPECT_TRUE(generated(one.host)) << one.host;
    EXPECT_NE(one.host, two.host);  // nothing was stored
  }
  EXPECT_EQ(read_file(dir_ / "planted"), "chosen-by-someone-else");
  EXPECT_TRUE(generated(compute_host_id(std::nullopt, std::nullopt).host));
}

// Where the machine has an id, the identity comes from it and the pid
// namespace: the same for every process of the machine, whatever the
// runtime folder holds, and written nowhere. What the host-id file holds is
// kept as the host's earlier identity. COMPUTERNAME still decides first.
TEST_F(HostIdTest, TheMachinesIdGivesALastingIdentity) {
  const MachineInputs machine{"3d1219c7c4c5404aaa1f6d2a48adfda4", "pid:[4026531836]"};
  const HostId first = compute_host_id(std::nullopt, machine, file());
  EXPECT_TRUE(generated(first.host)) << first.host;
  EXPECT_EQ(first.earlier_host, "");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(compute_host_id(std::nullopt, machine, std::nullopt).host, first.host);
  EXPECT_EQ(machine_host_id(machine).value(), first.host);
  // Not the machine's id in another spelling: that is not to be shown.
  EXPECT_EQ(first.host.find("3d1219c7"), std::string::npos);

  write_file(file(), "host-written-before\n");
  const HostId with_file = compute_host_id(std::optional<std::string_view>{"  "}, machine, file());
  EXPECT_EQ(with_file.host, first.host);
  EXPECT_EQ(with_file.earlier_host, "host-written-before");
  EXPECT_EQ(read_file(file()), "host-written-before\n");

  EXPECT_EQ(compute_host_id("my box", machine, file()).host, "my box");
  EXPECT_EQ(compute_host_id("my box", machine, file()).earlier_host, "");

  // Another machine, or a container with a pid namespace of its own on
  // this one, is another host.
  for (const MachineInputs& other :
       {MachineInputs{"3d1219c7c4c5404aaa1f6d2a48adfda5", machine.pid_namespace},
        MachineInputs{machine.machine_id, "pid:[4026532201]"}}) {
    EXPECT_NE(machine_host_id(other).value(), first.host);
    EXPECT_TRUE(generated(machine_host_id(other).value()));
  }
}

TEST_F(HostIdTest, MachineIdIsReadFromTheFirstFileThatHoldsOne) {
  struct Case {
    const char* name;
    std::optional<std::string> first;  // nullopt: no such file
    std::optional<std::string> second;
    std::optional<std::string> expected;
  };
  const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  const std::vector<Case> cases = {
      {"the first", id + "\n", "0123456789abcdef0123456789abcdef", id},
      {"upper case", "3D1219C7C4C5404AAA1F6D2A48ADFDA4", std::nullopt, id},
      {"the first missing", std::nullopt, id, id},
      {"the first empty", "", id, id},
      {"not yet set (systemd's first boot)", "uninitialized\n", std::nullopt, std::nullopt},
      {"all zeros", std::string(32, '0'), std::nullopt, std::nullopt},
      {"too short", "3d1219c7", std::nullopt, std::nullopt},
      {"not hex", "3d1219c7c4c5404aaa1f6d2a48adfdzz", std::nullopt, std::nullopt},
      {"none", std::nullopt, std::nullopt, std::nullopt},
  };
  const std::string first = (dir_ / "machine-id").string();
  const std::string second = (dir_ / "dbus-machine-id").string();
  const std::string_view files[] = {first, second};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(first);
    fs::remove(second);
    if (c.first) write_file(first, *c.first);
    if (c.second) write_file(second, *c.second);
    EXPECT_EQ(read_machine_id(files), c.expected);
  }
}

TEST(HostIdDefaults, FileLivesInThePerUserRuntimeDirectory) {
  auto file = default_host_id_file();
  auto dir = qm::runtime_directory();
  ASSERT_EQ(file.has_value(), dir.has_value());
  if (file) {
    EXPECT_EQ(*file, *dir / "quillmar-host-id");
  }
}

TEST(HostIdDefaults, ComputedOnceForAllThreads) {
  std::vector<const HostId*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &host_id(); });
  }
  for (auto& t : threads) t.join();
  for (const HostId* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_FALSE(seen[0]->host.empty());
}

TEST_F(LeaseTest, ASecondHoldInThisProcessIsBusyUntilTheFirstLetsGo) {
  auto first = acquire_session_lease(dir_.path(), id_);
  ASSERT_TRUE(first.has_value());
  // Another spelling of the same directory is the same conversation.
  for (const fs::path& dir : {dir_.path(), dir_.path() / "." / ""}) {
    auto second = acquire_session_lease(dir, id_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), EngineErrorKind::SessionBusy);
    EXPECT_EQ(second.error().text(), id_.to_string());
  }
  EXPECT_TRUE(fs::exists(lock()));  // the refused attempts left the holder's file alone
  first->release();
  auto again = acquire_session_lease(dir_.path(), id_);
  EXPECT_TRUE(again.has_value());
}

TEST_F(LeaseTest, AFailedAcquisitionLeavesNoClaimBehind) {
  write_file(lock(), record(4242, "host-1"));
  ASSERT_FALSE(acquire_session_lease(dir_.path(), id_).has_value());
  fs::remove(lock());
  EXPECT_TRUE(acquire_session_lease(dir_.path(), id_).has_value());
}

// A program killed while new chats wrote for the first time leaves a lease
// and temporaries of chats that were never stored. A start clears those,
// and chats made long ago and never prompted, and nothing that a stored
// chat or a live holder still has.
TEST_F(LeaseTest, ClearingLeftoversTakesOnlyWhatBelongsToNoChatAndNoLiveHolder) {
  const fs::path dir = dir_.path();
  auto child = spawn_child("lease-hold", host_id().host);
  ASSERT_EQ(child.read_line(kChildLimit), "held");
  const auto dead = static_cast<std::uint32_t>(child.pid());
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  ASSERT_FALSE(child.wait(kChildLimit).has_value());

  auto id = [](int n) {
    qm::Uuid u = qm::Uuid::parse("6f1c3a52-0d4b-4e8a-9c1e-2b7d5f3a9e00").value();
    u.bytes[15] = static_cast<std::uint8_t>(n);
    return u.to_string();
  };
  const std::string dead_record = record(dead, host_id().host);
  const std::string live_record = record(other_pid(), host_id().host);
  struct Planted {
    std::string name;
    std::string content;
    bool kept;
  };
  const std::vector<Planted> planted = {
      // The killed child's first write: its lease (the file it held) and
      // an empty temporary; then a lease alone, and temporaries alone.
      {id_.to_string() + ".jsonl.tmp", "", false},
      {id(1) + ".lock", dead_record, false},
      {id(2) + ".jsonl.tmp", "", false},
      {id(3) + ".json.tmp", "{\"cut", false},
      {id(4) + ".lock", "", false},  // never written: a lease that does not decode
      // A stored chat keeps all its files, whatever its lease says.
      {id(5) + ".json", "{}", true},
      {id(5) + ".jsonl", "", true},
      {id(5) + ".lock", dead_record, true},
      {id(5) + ".jsonl.tmp", "", true},
      {id(6) + ".jsonl", "{}\n", true},
      {id(6) + ".lock", dead_record, true},
      // A first write under way in another live process of this host,
      // whose lease has not been touched for long.
      {id(7) + ".lock", live_record, true},
      {id(7) + ".jsonl.tmp", "", true},
      // Another host's fresh lease: its holder may be at work.
      {id(8) + ".lock", record(dead, "elsewhere"), true},
      {id(8) + ".json.tmp", "", true},
      // A chat stored when it was made and never prompted: kept for as long
      // as an idle session is, then it goes with its leftovers.
      {id(12) + ".json", "{}", false},
      {id(12) + ".lock", dead_record, false},
      {id(13) + ".json", "{}", true},
      {id(13) + ".json.tmp", "", true},
      // Not in the writers' spelling, or not theirs at all.
      {"6F1C3A52-0D4B-4E8A-9C1E-2B7D5F3A9E09.lock", dead_record, true},
      {id(10) + ".lock.bak", dead_record, true},
      {"notes.jsonl.tmp", "", true},
  };
  for (const auto& p : planted) write_file(dir / p.name, p.content);
  for (const auto& p : planted) set_mtime(dir / p.name, -3600s);
  set_mtime(dir / (id(8) + ".lock"), 0s);
  set_mtime(dir / (id(12) + ".json"), -kUnpromptedConversationKeptFor - 60s);
  // The child's own lease stays as the kill left it.
  ASSERT_EQ(stored().pid, dead);

  // A chat whose first turn runs in this process right now.
  const qm::Uuid mine = qm::Uuid::parse(id(11)).value();
  auto held = acquire_session_lease(dir, mine);
  ASSERT_TRUE(held.has_value()) << held.error().display();
  set_mtime(lease_path(dir, mine), -3600s);
  write_file(dir / (id(11) + ".jsonl.tmp"), "");

  remove_unowned_session_files(dir);

  for (const auto& p : planted) EXPECT_EQ(fs::exists(dir / p.name), p.kept) << p.name;
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_TRUE(fs::exists(lease_path(dir, mine)));
  EXPECT_TRUE(fs::exists(dir / (id(11) + ".jsonl.tmp")));
  EXPECT_EQ(parse_lease_info(read_file(dir / (id(7) + ".lock"))).value().pid, other_pid());
  // Nothing of what was kept changed hands.
  EXPECT_EQ(read_file(dir / (id(5) + ".lock")), dead_record);
  // Its holder still lets go of it as usual.
  held->release();
  EXPECT_FALSE(fs::exists(lease_path(dir, mine)));
}

}  // namespace
}  // namespace quillmar
