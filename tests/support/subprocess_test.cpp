#include "support/subprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace qm {
namespace {

using namespace std::chrono_literals;
using qm::testing::eventually;

constexpr auto kBound = 10s;  // a safety bound, never the expected duration

Deadline bound() {
  return SteadyClock::now() + kBound;
}

Subprocess spawn_sh(const std::string& script, SpawnOptions options = {}) {
  options.argv = {"/bin/sh", "-c", script};
  auto child = Subprocess::spawn(options);
  if (!child) ADD_FAILURE() << "spawn: " << child.error().message();
  return std::move(child).value();
}

struct Finished {
  std::string out;
  std::string err;
  ExitStatus status;
};

// Runs a script to its end, both pipes read concurrently.
Finished run_sh(const std::string& script, SpawnOptions options = {}) {
  Subprocess child = spawn_sh(script, std::move(options));
  CappedCapture out(child.take_stdout(), 1 << 20);
  CappedCapture err(child.take_stderr(), 1 << 20);
  EXPECT_TRUE(out.wait(bound()));
  EXPECT_TRUE(err.wait(bound()));
  auto status = child.wait(bound());
  EXPECT_TRUE(status.has_value());
  return {out.bytes(), err.bytes(), status ? *status : ExitStatus{-1, -1}};
}

// Whether a process has ended: gone, or a zombie waiting for a parent that
// is not us (a container's first process may never reap).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Subprocess, CollectsBothStreamsAndTheExitStatus) {
  auto r = run_sh("echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.status, (ExitStatus{3, 0}));
  EXPECT_FALSE(r.status.success());

  auto killed = run_sh("kill -TERM $$");
  EXPECT_EQ(killed.status.signal, SIGTERM);
  EXPECT_FALSE(killed.status.success());

  EXPECT_TRUE(run_sh("true").status.success());
}

TEST(Subprocess, AppliesEnvironmentChangesAndWorkingDirectory) {
  qm::testing::TempDir dir;
  ::setenv("QM_SUBPROCESS_GONE", "still here", 1);
  SpawnOptions options;
  options.env = {{"QM_SUBPROCESS_SET", "first"},
                 {"QM_SUBPROCESS_GONE", std::nullopt},
                 {"QM_SUBPROCESS_SET", "second"}};
  options.cwd = dir.path();
  auto r = run_sh("echo \"$QM_SUBPROCESS_SET|${QM_SUBPROCESS_GONE-unset}|$(pwd -P)\"", options);
  ::unsetenv("QM_SUBPROCESS_GONE");
  EXPECT_EQ(r.out, "second|unset|" + std::filesystem::canonical(dir.path()).string() + "\n");
}

std::set<std::string> environment_in(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::set<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.insert(entry);
  return entries;
}

// What is set for a child reaches the child only: the guard in front of it
// (the child's parent) runs with none of it, so that a preloaded library, a
// library path or allocator settings meant for a server never load into
// the guard. The child gets exactly the environment asked for, a large one
// included.
TEST(Subprocess, TheGuardRunsWithoutTheChildsEnvironment) {
  ::setenv("QM_SUBPROCESS_INHERITED", "kept", 1);
  const std::vector<std::pair<std::string, std::optional<std::string>>> for_server = {
      {"LD_PRELOAD", "/nonexistent/qm-preload.so"},
      {"LD_LIBRARY_PATH", "/nonexistent"},
      {"MALLOC_ARENA_MAX", "1"},
      {"QM_SUBPROCESS_LARGE", std::string(100000, 'x')},
      {"QM_SUBPROCESS_INHERITED", std::nullopt}};
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "with changes" : "inherited");
    qm::testing::TempDir dir;
    SpawnOptions options;
    if (changed) options.env = for_server;
    auto r = run_sh("cat /proc/$PPID/comm; cat /proc/$PPID/environ > '" + (dir / "guard").string() +
                        "'; cat /proc/$$/environ > '" + (dir / "child").string() + "'",
                    options);
    ASSERT_TRUE(r.status.success()) << r.err;
    EXPECT_EQ(r.out, "qm-child-guard\n");

    std::set<std::string> expected;
    for (char** e = environ; *e != nullptr; ++e) expected.insert(*e);
    for (const auto& [name, value] : options.env) {
      std::erase_if(expected, [&name = name](const std::string& entry) {
        return entry.starts_with(name + "=");
      });
      if (value) expected.insert(name + "=" + *value);
    }
    EXPECT_EQ(environment_in(dir / "child"), expected);
    for (const std::string& entry : environment_in(dir / "guard")) {
      EXPECT_TRUE(entry.find("SAN_OPTIONS=") != std::string::npos) << entry;
    }
  }
  ::unsetenv("QM_SUBPROCESS_INHERITED");
}

TEST(Subprocess, StdinIsTheNullDeviceOrAPipe) {
  // A command reading its input meets the end at once instead of hanging.
  auto null_in = run_sh("cat; echo done");
  EXPECT_EQ(null_in.out, "done\n");

  SpawnOptions options;
  options.pipe_stdin = true;
  Subprocess child = spawn_sh("tr a-z A-Z", options);
  CappedCapture out(child.take_stdout(), 1024);
  UniqueFd in = child.take_stdin();
  ASSERT_TRUE(write_all(in.get(), "hello\n").has_value());
  in.reset();
  EXPECT_TRUE(out.wait(bound()));
  EXPECT_EQ(out.bytes(), "HELLO\n");
  EXPECT_TRUE(child.wait(bound())->success());
}

TEST(Subprocess, ChildInheritsOnlyTheStandardDescriptors) {
  // A descriptor opened without close-on-exec, as a careless library might.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // `ls` lists the shell's descriptors, not its own.
  auto r = run_sh("ls /proc/$$/fd");
  ::close(leaky);
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(Subprocess, SpawnFailuresAreErrors) {
  SpawnOptions missing_program;
  missing_program.argv = {"qm-no-such-program-anywhere"};
  auto a = Subprocess::spawn(missing_program);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), std::errc::no_such_file_or_directory);

  qm::testing::TempDir dir;
  SpawnOptions missing_dir;
  missing_dir.argv = {"/bin/sh", "-c", "true"};
  missing_dir.cwd = dir.path() / "gone";
  auto b = Subprocess::spawn(missing_dir);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), std::errc::no_such_file_or_directory);

  SpawnOptions empty;
  EXPECT_FALSE(Subprocess::spawn(empty).has_value());
}

TEST(Subprocess, WaitEndsAtTheDeadlineOrOnStopWithTheChildStillRunning) {
  Subprocess child = spawn_sh("exec sleep 300");

  auto timed = child.wait(SteadyClock::now() + 20ms);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().kind, WaitError::Kind::kTimedOut);

  std::stop_source stop;
  auto waiter =
      std::async(std::launch::async, [&] { return child.wait(bound(), stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
  auto stopped = waiter.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, WaitError::Kind::kStopped);

  auto running = child.try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());

  child.kill_and_reap(kBound);
  auto ended = child.try_wait();
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGKILL);
  // Reaped: the id is no longer our child, and a later wait repeats the status.
  EXPECT_EQ(::waitpid(child.pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(child.wait()->signal, SIGKILL);
}

// Starts a shell that leaves a background process in its group and reports
// that process's id.
std::pair<Subprocess, pid_t> shell_with_background_child(SpawnOptions options = {}) {
  Subprocess child = spawn_sh("sleep 300 & echo $!; wait", std::move(options));
  std::string line;
  std::mutex mu;
  PipeReader reader(child.take_stdout(), [&](std::string_view chunk) {
    std::lock_guard lk(mu);
    line.append(chunk);
    return true;
  });
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return line.find('\n') != std::string::npos;
  }));
  reader.stop();
  return {std::move(child), static_cast<pid_t>(std::atoi(line.c_str()))};
}

TEST(Subprocess, KillingReachesTheWholeProcessGroup) {
  for (bool new_session : {false, true}) {
    SCOPED_TRACE(new_session ? "new session" : "process group");
    SpawnOptions options;
    options.new_session = new_session;
    auto [child, background] = shell_with_background_child(options);
    ASSERT_GT(background, 0);
    EXPECT_EQ(::getpgid(background), child.pid());
    child.kill_and_reap(kBound);
    EXPECT_TRUE(eventually([pid = background] { return process_ended(pid); }));
  }
}

TEST(Subprocess, DestructionKillsTheGroupAndReapsTheChild) {
  pid_t leader = -1;
  pid_t background = -1;
  {
    auto [child, bg] = shell_with_background_child();
    leader = child.pid();
    background = bg;
  }
  ASSERT_GT(background, 0);
  EXPECT_TRUE(eventually([&] { return process_ended(background); }));
  // Not a zombie of ours: reaped, here or by the hand-off thread.
  EXPECT_TRUE(
      eventually([&] { return ::waitpid(leader, nullptr, WNOHANG) == -1 && errno == ECHILD; }));
  EXPECT_TRUE(
      eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(leader)); }));
}

// Child job: start a shell that ignores SIGTERM, SIGHUP and the end of its
// input, with a child of its own that does the same, report the ids and
// wait to be killed.
class SubprocessChildJobs : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qm::testing::child_action() != "subprocess-stubborn-shell") return;
    SpawnOptions options;
    options.pipe_stdin = true;
    options.argv = {"/bin/sh", "-c", "trap '' TERM HUP INT; sleep 300 & echo $$ $!; wait; wait"};
    auto child = Subprocess::spawn(options);
    if (!child) ::_exit(3);
    std::string line;
    std::mutex mu;
    PipeReader reader(child->take_stdout(), [&](std::string_view chunk) {
      std::lock_guard lk(mu);
      line.append(chunk);
      return true;
    });
    if (!eventually([&] {
          std::lock_guard lk(mu);
          return line.find('\n') != std::string::npos;
        }))
      ::_exit(4);
    std::lock_guard lk(mu);
    qm::testing::child_report(std::to_string(child->pid()) + " " + line.substr(0, line.find('\n')));
    qm::testing::child_wait_for_stdin_close(std::chrono::seconds(60));
    ::_exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const kSubprocessChildJobs =
    ::testing::AddGlobalTestEnvironment(new SubprocessChildJobs);

// A program killed with SIGKILL runs none of its clean-up, yet its child,
// and what the child started in its group, end with it: even a shell that
// ignores SIGTERM and the end of its input, and its own child.
TEST(Subprocess, ChildrenEndWhenTheProgramIsKilled) {
  auto program = qm::testing::ChildProcess::spawn_self(
      {{qm::testing::kChildActionVar, "subprocess-stubborn-shell"}});
  auto line = program.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(line.has_value());
  std::istringstream ids(*line);
  pid_t child = 0, shell = 0, background = 0;
  ids >> child >> shell >> background;
  ASSERT_GT(child, 0);
  ASSERT_GT(shell, 0);
  ASSERT_GT(background, 0);
  ASSERT_FALSE(process_ended(shell));
  ASSERT_FALSE(process_ended(background));

  ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
  EXPECT_FALSE(program.wait(std::chrono::seconds(60)).has_value());
  bool ended = eventually(
      [&] { return process_ended(child) && process_ended(shell) && process_ended(background); });
  EXPECT_TRUE(ended);
  if (!ended) {
    // Left running by a failure: not by this test run.
    for (pid_t pid : {background, shell, child}) ::kill(pid, SIGKILL);
  }
}

TEST(CappedCapture, StopsAtTheCapAndClosesThePipe) {
  // The writer is told that nobody reads any more: `yes` dies of SIGPIPE,
  // even though this process ignores that signal (the child starts clean).
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  Subprocess child = spawn_sh("exec yes");
  CappedCapture out(child.take_stdout(), 10, CappedCapture::AtCap::kClose, 4);
  EXPECT_TRUE(out.wait(bound()));
  EXPECT_EQ(out.bytes(), "y\ny\ny\ny\ny\n");
  EXPECT_TRUE(out.full());
  auto status = child.wait(bound());
  ::signal(SIGPIPE, previous);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGPIPE);
}

TEST(CappedCapture, DiscardingPastTheCapLetsTheWriterFinish) {
  Subprocess child = spawn_sh("head -c 200000 /dev/zero | tr '\\000' y; echo end >&2");
  CappedCapture out(child.take_stdout(), 10, CappedCapture::AtCap::kDiscard);
  CappedCapture err(child.take_stderr(), 10);
  EXPECT_TRUE(out.wait(bound()));
  EXPECT_TRUE(err.wait(bound()));
  EXPECT_EQ(out.bytes(), "yyyyyyyyyy");
  EXPECT_TRUE(out.full());
  EXPECT_EQ(err.bytes(), "end\n");
  EXPECT_TRUE(child.wait(bound())->success());
}

TEST(CappedCapture, ExactlyTheCapCountsAsFull) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd write_end(fds[1]);
  ASSERT_TRUE(write_all(write_end.get(), "0123456789abcdef").has_value());
  // The write end stays open: only the cap can end the reader.
  CappedCapture exact(UniqueFd(fds[0]), 16);
  EXPECT_TRUE(exact.wait(bound()));
  EXPECT_TRUE(exact.full());
  EXPECT_EQ(exact.bytes(), "0123456789abcdef");

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd second_write(fds[1]);
  ASSERT_TRUE(write_all(second_write.get(), "0123456789abcde").has_value());
  CappedCapture below(UniqueFd(fds[0]), 16);
  second_write.reset();
  EXPECT_TRUE(below.wait(bound()));
  EXPECT_FALSE(below.full());
  EXPECT_EQ(below.bytes(), "0123456789abcde");
}

TEST(PipeReader, StopEndsTheReaderWhileTheWriterLivesOn) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd write_end(fds[1]);
  std::mutex mu;
  std::string seen;
  PipeReader reader(UniqueFd(fds[0]), [&](std::string_view chunk) {
    std::lock_guard lk(mu);
    seen.append(chunk);
    return true;
  });
  ASSERT_TRUE(write_all(write_end.get(), "abc").has_value());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return seen == "abc";
  }));
  EXPECT_FALSE(reader.wait(SteadyClock::now() + 10ms));
  reader.stop();
  EXPECT_TRUE(reader.finished());
  EXPECT_FALSE(reader.error().has_value());
}

}  // namespace
}  // namespace qm
