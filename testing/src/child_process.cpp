/*
 * Runs the test program a second time as a child process and lets the two sides talk. The parent
 * calls spawn_self, which starts its own executable with a filter for one test and keeps the write
 * end of the child's stdin and the read end of a report pipe. In the child, child_env and
 * child_action read what to do from the environment, child_report sends lines that read_line picks
 * up, and child_wait_for_stdin_close blocks until the parent calls close_stdin. wait or the
 * destructor then reaps the child.
 */
#include "testing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace qm::testing {

namespace {

constexpr int kReportFd = kChildReportFd;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

// Gives the child the parent's variables with the changes applied. With A=1 inherited, a change of
// A to 2 drops the old entry and appends A=2; a change of A without a value only drops it.
std::vector<std::string> build_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    // The parent may run as one shard of its binary; the child runs the one
    // test its filter names, whichever shard that test falls in.
    if (name.starts_with("GTEST_SHARD_") || name == "GTEST_TOTAL_SHARDS") continue;
    bool replaced = false;
    for (const auto& c : changes) replaced = replaced || c.name == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& c : changes) {
    if (c.value) out.push_back(c.name + "=" + *c.value);
  }
  return out;
}

}  // namespace

ChildProcess ChildProcess::spawn_self(const std::vector<EnvChange>& env,
                                      std::string_view test_filter) {
  int in_pipe[2];
  int report_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(report_pipe, O_CLOEXEC) != 0) die("pipe2");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the new descriptor, so only these survive.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  // Stdout is discarded, so the child's own test output does not mix with the parent's. Stderr is
  // not redirected and stays shared with the parent.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, report_pipe[1], kReportFd);

  std::vector<std::string> env_strings = build_environment(env);
  std::vector<char*> envp;
  // These pointers lead into env_strings, which must stay alive and unchanged until posix_spawn
  // has returned.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Resolved here, not in the child: /proc/self means the child there.
  char exe_buf[4096];
  ssize_t len = ::readlink("/proc/self/exe", exe_buf, sizeof exe_buf - 1);
  if (len <= 0) die("readlink /proc/self/exe");
  // readlink does not terminate its result, so the length has to be passed along.
  std::string exe(exe_buf, static_cast<std::size_t>(len));
  std::string filter = "--gtest_filter=" + std::string(test_filter);
  char* argv[] = {exe.data(), filter.data(), nullptr};

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  // The parent also drops the child's pipe ends here. If it kept the report pipe's write end,
  // read_line would see no end of file after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(report_pipe[1]);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, while die prints errno.
    errno = rc;
    die("posix_spawn");
  }
  ChildProcess child;
  child.pid_ = pid;
  child.stdin_fd_ = in_pipe[1];
  child.report_fd_ = report_pipe[0];
  return child;
}

// The source is left with -1 in all three fields, so its destructor neither kills the child nor
// closes the descriptors that moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      report_fd_(std::exchange(other.report_fd_, -1)),
      buffer_(std::move(other.buffer_)) {}

ChildProcess::~ChildProcess() {
  // The check matters beyond a moved-from object: kill with -1 would signal all processes the user
  // may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (report_fd_ >= 0) ::close(report_fd_);
}

// Returns the next line without its newline, or nullopt on time-out or end of input. Lines that
// arrived together stay in buffer_ and are served first, even with a timeout of zero or after the
// pipe has closed. A last piece without a newline is not returned.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (report_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left counts as expired; poll thus
    // gets no negative value, which would mean waiting forever.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{report_fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buf[512];
    ssize_t got = ::read(report_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(report_fd_);
      report_fd_ = -1;
      continue;
    }
    buffer_.append(buf, static_cast<std::size_t>(got));
  }
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

// Gives the exit code only for a child that exited by itself in time. Death by a signal, a
// time-out, a failed waitpid and a child already waited for all give nullopt.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the pid may be reused by the system; forgetting it keeps the destructor from
      // killing a stranger.
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      return std::nullopt;
    }
    // waitpid takes no time limit, hence the polling with WNOHANG.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string child_action() {
  return child_env(kChildActionVar);
}

std::string child_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Loops because write may take only part of the data. A failed write ends the report silently, so
// the parent notices it only as a missing line.
void child_report(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(kReportFd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Bytes that arrive are read and thrown away; only end of file, an error or the time-out ends the
// wait, and the caller is not told which.
void child_wait_for_stdin_close(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{0, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    char buf[64];
    ssize_t got = ::read(0, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // end-of-file: the parent let go
  }
}

}  // namespace qm::testing
