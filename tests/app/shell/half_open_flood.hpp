// Many connections to a local port that send at most part of a request head
// and then sit there, as any local process without the token could. They
// are held by a child process, so that they count against its descriptor
// limit and not against the test's (which may be the server's own).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quillmar::app::shell::testing {

class HalfOpenFlood {
 public:
  // Forks the child that opens `count` connections to `address`:`port`
  // (an IPv4 address in host byte order, 127.0.0.1 unless given); every
  // other one sends the start of a request head and stops there.
  static std::unique_ptr<HalfOpenFlood> start(std::uint16_t port, int count,
                                              std::uint32_t address = INADDR_LOOPBACK) {
    auto flood = std::unique_ptr<HalfOpenFlood>(new HalfOpenFlood(count));
    flood->address_ = address;
    int ready[2], control[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(control, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return nullptr;
    }
    // The child only makes system calls: everything it needs is allocated
    // here, before the fork.
    flood->pid_ = ::fork();
    if (flood->pid_ == 0) {
      ::close(ready[0]);
      ::close(control[1]);
      flood->run_child(port, ready[1], control[0]);
    }
    ::close(ready[1]);
    ::close(control[0]);
    flood->ready_ = ready[0];
    flood->control_ = control[1];
    if (flood->pid_ < 0) return nullptr;
    return flood;
  }

  // How many connections were established, once the child has tried them
  // all; -1 when the child cannot hold that many descriptors; nullopt when
  // it did not report within `limit`.
  std::optional<int> wait_ready(std::chrono::milliseconds limit) {
    pollfd p{ready_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    int connected = 0;
    if (::read(ready_, &connected, sizeof connected) != sizeof connected) return std::nullopt;
    return connected;
  }

  // The child closes every connection and ends.
  ~HalfOpenFlood() {
    ::close(control_);
    ::close(ready_);
    if (pid_ <= 0) return;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(50'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  explicit HalfOpenFlood(int count) : fds_(count, -1), polls_(count) {}

  std::uint32_t address_ = INADDR_LOOPBACK;

  [[noreturn]] void run_child(std::uint16_t port, int ready, int control) {
    // Nothing of the parent's is kept: a server's sockets inherited here
    // would stay open after the server closed them.
    const int lo = ready < control ? ready : control, hi = ready < control ? control : ready;
    ::syscall(SYS_close_range, 3u, static_cast<unsigned>(lo - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(lo + 1), static_cast<unsigned>(hi - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(hi + 1), ~0u, 0u);
    const int count = static_cast<int>(fds_.size());
    int connected = -1;
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t needed = static_cast<rlim_t>(count) + 16;
    if (lim.rlim_cur < needed && lim.rlim_max >= needed) {
      lim.rlim_cur = needed;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur >= needed) connected = connect_all(port);
    (void)!::write(ready, &connected, sizeof connected);
    char byte;
    while (::read(control, &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }

  int connect_all(std::uint16_t port) {
    static constexpr char kPartialHead[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(address_);
    const int count = static_cast<int>(fds_.size());
    int connected = 0, pending = 0;
    for (int i = 0; i < count; ++i) {
      polls_[i] = {-1, POLLOUT, 0};
      fds_[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fds_[i] < 0) continue;
      ::connect(fds_[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      polls_[i].fd = fds_[i];
      ++pending;
    }
    timespec start{}, now{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (pending > 0) {
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec > 60) break;
      if (::poll(polls_.data(), polls_.size(), 200) <= 0) continue;
      for (int i = 0; i < count; ++i) {
        if (polls_[i].fd < 0 || polls_[i].revents == 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(polls_[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
          ++connected;
          if (i % 2 == 1) ::send(fds_[i], kPartialHead, sizeof kPartialHead - 1, MSG_NOSIGNAL);
        }
        polls_[i].fd = -1;
        --pending;
      }
    }
    return connected;
  }

  pid_t pid_ = -1;
  int ready_ = -1;
  int control_ = -1;
  std::vector<int> fds_;
  std::vector<pollfd> polls_;
};

}  // namespace quillmar::app::shell::testing
