// Real second processes for tests: the test program runs itself again with a
// few extra environment variables, and the child does one small job (take a
// lease, append a line) instead of running tests.
//
// Child side: a test file registers a GoogleTest global environment whose
// SetUp() calls child_action(); when that names one of its jobs it does the
// job and ends the process with _exit(), before any test runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qm::testing {

// "Suite.Name" of the running test.
inline std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("*");
}

// Environment variable that names the child's job.
inline constexpr const char* kChildActionVar = "QM_TEST_CHILD_ACTION";
// The descriptor a child's reports go to (child_report()).
inline constexpr int kChildReportFd = 3;

// One change to the child's environment: set `name` to `value`, or remove it
// when `value` is nullopt.
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

// A child process running this executable. Its stdin is a pipe from the
// parent (close_stdin() sends end-of-file), its descriptor 3 a pipe to the
// parent for report lines; its stdout goes to /dev/null, stderr is shared.
// Move-only; the destructor kills (SIGKILL, by pid) and reaps a child that is
// still running, so no test leaves a process behind.
class ChildProcess {
 public:
  // Starts /proc/self/exe with `env` applied on top of this process's
  // environment and --gtest_filter=`test_filter`. The filter must match a
  // test (GoogleTest sets up no environment when nothing would run); the
  // child's job ends the process before that test starts. Aborts when the
  // process cannot be started: the test could not run at all.
  static ChildProcess spawn_self(const std::vector<EnvChange>& env,
                                 std::string_view test_filter = current_test_name());

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }

  // The next report line without its line feed; nullopt at end-of-file or
  // when none arrives within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  void close_stdin();
  // The exit status (0..255) once the child ends within `timeout`; otherwise
  // (or when it died from a signal) nullopt, and the child is killed.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int report_fd_ = -1;
  std::string buffer_;
};

// Child side. The job named by kChildActionVar, or empty in a normal run.
std::string child_action();
// Text of an environment variable ("" when unset).
std::string child_env(const char* name);
// Sends one line to the parent's read_line().
void child_report(std::string_view line);
// Blocks until the parent closes our stdin, at most `timeout`.
void child_wait_for_stdin_close(std::chrono::milliseconds timeout);

}  // namespace qm::testing
