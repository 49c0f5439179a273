// A child process that runs as another user of this computer (user and
// group 65534, "nobody"), for tests of what such a process can reach. Only
// root can make one, as CI runs the tests; elsewhere the tests that need it
// skip, saying why.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillmar::app::shell::testing {

class OtherUser {
 public:
  static constexpr uid_t kUid = 65534;

  // Why this process cannot run a child as another user, or nullopt.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0)
      return "needs root to run a process as another user (uid 65534); CI runs the tests as root";
    return std::nullopt;
  }

  // Forks a child that becomes kUid and exits with body(report): what it
  // writes to `report` is read by read_report(). Every other descriptor of
  // the parent is closed in the child first. The parent has other threads,
  // so body may only make system calls: no allocation, no lock (prepare
  // everything it needs before calling start()). Nullptr when the fork or
  // the pipe fails. The child is killed after 30 s at the latest.
  static std::unique_ptr<OtherUser> start(std::function<int(int report)> body) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return nullptr;
    auto child = std::unique_ptr<OtherUser>(new OtherUser);
    child->pid_ = ::fork();
    if (child->pid_ == 0) {
      // The report pipe is moved to descriptor 3, and everything above it
      // closed: a server's sockets kept here would outlive their closing.
      if (report[1] != 3 && ::dup2(report[1], 3) != 3) ::_exit(kCannotStart);
      ::syscall(SYS_close_range, 4u, ~0u, 0u);
      ::alarm(30);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kUid) != 0 || ::setuid(kUid) != 0 ||
          ::geteuid() != kUid || ::getegid() != kUid)
        ::_exit(kCannotStart);
      const char started = kStarted;
      if (::write(3, &started, 1) != 1) ::_exit(kCannotStart);
      ::_exit(body(3));
    }
    ::close(report[1]);
    child->report_ = report[0];
    if (child->pid_ < 0) return nullptr;
    return child;
  }

  // Whether the child became the other user, within `limit`.
  bool started(std::chrono::milliseconds limit) {
    char byte = 0;
    return read_report(&byte, 1, limit) == 1 && byte == kStarted;
  }

  // Up to `size` bytes the child wrote to its report, waiting at most
  // `limit` for them all (or, unless `all`, for the first that come): how
  // many came. 0 once the child has ended.
  std::size_t read_report(void* into, std::size_t size, std::chrono::milliseconds limit,
                          bool all = true) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t got = 0;
    while (got < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{report_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      const ssize_t n = ::read(report_, static_cast<char*>(into) + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (!all) break;
    }
    return got;
  }

  // Everything else the child reports, until it ends or `limit` passes
  // (then it is killed).
  std::string finish(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const std::size_t n = read_report(buffer, sizeof buffer, left, /*all=*/false);
      if (n == 0) break;
      text.append(buffer, n);
    }
    stop();
    return text;
  }

  ~OtherUser() {
    stop();
    ::close(report_);
  }

 private:
  static constexpr int kCannotStart = 97;
  static constexpr char kStarted = 'U';

  OtherUser() = default;

  void stop() {
    if (pid_ <= 0) return;
    // Whatever it still does is of no use once the test has moved on.
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int report_ = -1;
};

// A connection to 127.0.0.1:`port` whose every read and write gives up
// after `seconds`, or -1.
inline int connect_loopback(std::uint16_t port, long seconds = 10) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// For a child's body: sends all of `size` bytes on a socket, or fails.
inline bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// For a child's body: milliseconds since some fixed point.
inline long long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// For a child's body: writes all of `size` bytes to a pipe, or fails.
inline bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// For a child's body: copies what the socket `from` sends to the pipe `to`
// until `from` closes or `limit_ms` pass.
inline void copy_until_closed(int from, int to, long long limit_ms) {
  const long long deadline = monotonic_ms() + limit_ms;
  char buffer[4096];
  for (long long left; (left = deadline - monotonic_ms()) > 0;) {
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) continue;
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0 || !write_all(to, buffer, static_cast<std::size_t>(n))) return;
  }
}

// For a child's body: passes bytes both ways between `a` and `b` until
// either closes or `limit_ms` pass.
inline void relay(int a, int b, long long limit_ms) {
  const long long deadline = monotonic_ms() + limit_ms;
  char buffer[4096];
  for (long long left; (left = deadline - monotonic_ms()) > 0;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !send_all(p[1 - i].fd, buffer, static_cast<std::size_t>(n))) return;
    }
  }
}

}  // namespace quillmar::app::shell::testing
