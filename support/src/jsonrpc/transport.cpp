#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "support/jsonrpc_transport.hpp"

namespace qm::jsonrpc {

std::string TransportError::display() const {
  switch (kind) {
    case Kind::kEndOfInput:
      return "the peer closed the connection";
    case Kind::kPeerStoppedReading:
      return "the peer closed its input";
    case Kind::kClosed:
      return "the connection was closed";
    case Kind::kStopped:
      return "stopped";
    case Kind::kIo:
      return "I/O error: " + detail;
    case Kind::kTooLong:
      return "message too long: " + detail;
  }
  return "transport error";
}

namespace {

TransportError make_error(TransportError::Kind kind, std::string detail = {}) {
  return TransportError{kind, std::move(detail)};
}

// Runs `f` with a token that fires when either `a` or `b` does.
template <class F>
auto with_either(std::stop_token a, std::stop_token b, F&& f) {
  std::stop_source both;
  auto fire = [&both] { both.request_stop(); };
  std::stop_callback ca(a, fire);
  std::stop_callback cb(b, fire);
  return f(both.get_token());
}

// --- File descriptors ---------------------------------------------------------

// write(2) that reports a peer that has gone as EPIPE without raising
// SIGPIPE, whose default action would end the whole process: a child agent
// or server that dies must not take its client down with it. The signal is
// blocked on this thread for the call and, if the call raised it, taken
// while still blocked; one that was already pending is left alone.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_only;
  sigset_t old;
  sigset_t pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int error = errno;
  if (n < 0 && error == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) sigtimedwait(&pipe_only, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return n;
}

class FdStream final : public ByteStream {
 public:
  FdStream(int rfd, int wfd, FdOwnership own, int read_wake, int write_wake)
      : rfd_(rfd), wfd_(wfd), own_(own), read_wake_(read_wake), write_wake_(write_wake) {}
  ~FdStream() override {
    ::close(read_wake_);
    ::close(write_wake_);
    if (own_ == FdOwnership::kOwned) {
      ::close(rfd_);
      if (wfd_ != rfd_) ::close(wfd_);
    }
  }

  Result<std::size_t, TransportError> read(std::span<char> buf, std::stop_token stop) override {
    // A peer that closed its input (a pipe's read end) hears nothing more
    // from us, whatever it still says: waiting for its answers would wait
    // for the answer to a request it never read. Its descriptor says so at
    // once, where a write would learn it only when there is one to make.
    const int peer_input = wfd_ != rfd_ ? wfd_ : -1;
    TRY(wait_ready(rfd_, POLLIN, read_wake_, stop, peer_input));
    for (;;) {
      ssize_t n = ::read(rfd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        TRY(wait_ready(rfd_, POLLIN, read_wake_, stop, peer_input));
        continue;
      }
      return Unexpected{make_error(TransportError::Kind::kIo, std::strerror(errno))};
    }
  }

  Result<void, TransportError> write(std::string_view bytes, std::stop_token stop) override {
    // A blocking descriptor would let write() wait for the whole chunk with
    // no way to interrupt it; a pipe that polls writable takes PIPE_BUF bytes
    // without blocking, so chunks that small keep close() effective.
    int flags = ::fcntl(wfd_, F_GETFL);
    std::size_t chunk = (flags >= 0 && (flags & O_NONBLOCK)) ? 64 * 1024 : PIPE_BUF;
    while (!bytes.empty()) {
      TRY(wait_ready(wfd_, POLLOUT, write_wake_, stop));
      ssize_t n = write_without_sigpipe(wfd_, bytes.substr(0, chunk));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return Unexpected{make_error(TransportError::Kind::kIo, std::strerror(errno))};
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  void close() override {
    closed_.store(true, std::memory_order_release);
    std::uint64_t one = 1;
    (void)!::write(read_wake_, &one, sizeof one);
    (void)!::write(write_wake_, &one, sizeof one);
  }

 private:
  // Waits until `fd` is ready for `events` (or fails), or, with nothing
  // ready there, until `peer_input` (when not negative) reports that its
  // reader has gone.
  Result<void, TransportError> wait_ready(int fd, short events, int wake, std::stop_token stop,
                                          int peer_input = -1) {
    // A wake-up left over from an earlier call's stop token must not spin
    // this one; close() is sticky through closed_, checked after draining.
    std::uint64_t drained;
    while (::read(wake, &drained, sizeof drained) > 0) {
    }
    std::stop_callback on_stop(stop, [wake] {
      std::uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    for (;;) {
      const bool closed = closed_.load(std::memory_order_acquire);
      if (closed || stop.stop_requested()) {
        // The connection stops its reading and closes the stream when a
        // write fails: the peer stopped reading, which a read that got
        // there first would have said. It says so all the same.
        if (peer_input >= 0 && stopped_reading(peer_input))
          return Unexpected{make_error(TransportError::Kind::kPeerStoppedReading)};
        return Unexpected{
            make_error(closed ? TransportError::Kind::kClosed : TransportError::Kind::kStopped)};
      }
      // No events asked of `peer_input`: a pipe's write end reports POLLERR
      // once its read end is closed (POLLHUP for some other kinds), whatever
      // is asked. A negative descriptor is skipped by poll().
      pollfd p[3] = {{fd, events, 0}, {wake, POLLIN, 0}, {peer_input, 0, 0}};
      int r = ::poll(p, 3, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Unexpected{make_error(TransportError::Kind::kIo, std::strerror(errno))};
      }
      if (p[1].revents) {
        if (::read(wake, &drained, sizeof drained) > 0) continue;  // re-check the flags
      }
      // Errors and hang-ups are reported by the read() or write() that follows.
      if (p[0].revents & (events | POLLHUP | POLLERR | POLLNVAL)) {
        if (p[0].revents & POLLNVAL)
          return Unexpected{make_error(TransportError::Kind::kIo, "invalid file descriptor")};
        return {};
      }
      // What the peer wrote before it stopped reading is read first, above.
      if (p[2].revents & POLLNVAL)
        return Unexpected{make_error(TransportError::Kind::kIo, "invalid file descriptor")};
      if (p[2].revents & (POLLERR | POLLHUP))
        return Unexpected{make_error(TransportError::Kind::kPeerStoppedReading)};
    }
  }

  // Whether the reader of the pipe whose write end is `fd` has gone; does
  // not wait.
  static bool stopped_reading(int fd) {
    pollfd p{fd, 0, 0};
    int r;
    do {
      r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
  }

  int rfd_;
  int wfd_;
  FdOwnership own_;
  int read_wake_;
  int write_wake_;
  std::atomic<bool> closed_{false};
};

// --- In-memory pipe ---------------------------------------------------------------

class PipeStream final : public ByteStream {
 public:
  explicit PipeStream(PipeEnd end) : end_(std::move(end)) {}

  Result<std::size_t, TransportError> read(std::span<char> buf, std::stop_token stop) override {
    auto r = end_.read(buf, stop);
    if (r) return *r;
    return Unexpected{convert(r.error())};
  }
  Result<void, TransportError> write(std::string_view bytes, std::stop_token stop) override {
    auto r = end_.write(bytes, stop);
    if (r) return {};
    PipeError e = r.error();
    // Our end is open, so a closed pipe on write means the peer went away.
    if (e == PipeError::kClosed && end_.is_open())
      return Unexpected{make_error(TransportError::Kind::kEndOfInput)};
    return Unexpected{convert(e)};
  }
  void close() override { end_.close(); }

 private:
  static TransportError convert(PipeError e) {
    return make_error(e == PipeError::kStopped ? TransportError::Kind::kStopped
                                               : TransportError::Kind::kClosed);
  }
  PipeEnd end_;
};

// --- Line framing -------------------------------------------------------------------

class LineTransport final : public MessageTransport {
 public:
  LineTransport(std::shared_ptr<ByteStream> stream, LineTransportOptions options)
      : stream_(std::move(stream)), options_(options) {}

  Result<std::string, TransportError> receive(std::stop_token stop) override {
    for (;;) {
      if (ended_) return Unexpected{*ended_};
      if (skipping_) {
        // The rest of an oversized line: dropped as it arrives, so a peer
        // cannot make us hold more than the limit and one read.
        std::size_t nl = buf_.find('\n', start_);
        if (nl == std::string::npos) {
          drop(buf_.size());
        } else {
          drop(nl + 1);
          skipping_ = false;
          continue;
        }
      } else {
        // Look for a line feed only in bytes not searched before: a message
        // of many megabytes arrives in many reads.
        std::size_t nl = buf_.find('\n', scanned_);
        if (nl != std::string::npos) {
          if (too_long(nl)) {
            drop(nl + 1);
            return Unexpected{too_long_error()};
          }
          std::string line = take(nl, nl + 1);
          if (!is_blank(line)) return line;
          continue;
        }
        scanned_ = buf_.size();
        if (too_long(buf_.size())) {
          // Nothing of it is kept, not even the room it took.
          std::string().swap(buf_);
          start_ = scanned_ = 0;
          skipping_ = true;
          return Unexpected{too_long_error()};
        }
      }
      char chunk[64 * 1024];
      auto n = stream_->read(chunk, stop);
      if (!n) {
        if (n.error().kind != TransportError::Kind::kStopped) ended_ = n.error();
        return Unexpected{n.error()};
      }
      if (*n == 0) {
        ended_ = make_error(TransportError::Kind::kEndOfInput);
        if (skipping_) return Unexpected{*ended_};
        std::string rest = take(buf_.size(), buf_.size());
        if (!is_blank(rest)) return rest;
        return Unexpected{*ended_};
      }
      if (start_ > 0 && start_ >= buf_.size() / 2) {
        buf_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
      }
      buf_.append(chunk, *n);
    }
  }

  Result<void, TransportError> send(std::string_view message, std::stop_token stop) override {
    // One write per message keeps the line whole even on a stream that other
    // writers share between messages.
    out_.assign(message);
    out_.push_back('\n');
    auto r = stream_->write(out_, stop);
    if (out_.capacity() > 1024 * 1024) std::string().swap(out_);
    return r;
  }

  Result<void, TransportError> send_owned(std::string message, std::stop_token stop) override {
    // Small messages reuse out_; a large one gets its line feed in place.
    if (message.size() < kOwnedFramingBytes) return send(message, stop);
    message.push_back('\n');
    return stream_->write(message, stop);
  }

  void close() override { stream_->close(); }

 private:
  // From this size on, a message is framed and taken in its own buffer
  // rather than copied to or from the shared ones.
  static constexpr std::size_t kOwnedFramingBytes = 64 * 1024;

  // The text from start_ to `end` (a trailing '\r' dropped); the buffer then
  // continues at `next`.
  std::string take(std::size_t end, std::size_t next) {
    std::size_t len = end - start_;
    if (len > 0 && buf_[start_ + len - 1] == '\r') --len;
    if (start_ == 0 && len >= kOwnedFramingBytes) {
      // A large message leaves with the buffer; what follows it (at most
      // one read) moves to a fresh one.
      std::string rest = buf_.substr(next);
      std::string line = std::move(buf_);
      line.resize(len);
      buf_ = std::move(rest);
      start_ = scanned_ = 0;
      return line;
    }
    std::string line = buf_.substr(start_, len);
    drop(next);
    return line;
  }
  // Whether the message from start_ to `end` (a trailing '\r' not counted)
  // is over the limit.
  bool too_long(std::size_t end) const {
    std::size_t len = end - start_;
    if (len > 0 && buf_[end - 1] == '\r') --len;
    return len > options_.max_message_bytes;
  }
  TransportError too_long_error() const {
    return make_error(TransportError::Kind::kTooLong,
                      fmt::format("more than {} bytes", options_.max_message_bytes));
  }
  // Forgets the buffer up to `next`.
  void drop(std::size_t next) {
    start_ = scanned_ = next;
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = scanned_ = 0;
    }
  }
  static bool is_blank(std::string_view s) {
    return s.find_first_not_of(" \t\r") == std::string_view::npos;
  }

  std::shared_ptr<ByteStream> stream_;
  LineTransportOptions options_;
  std::string buf_;
  std::size_t start_ = 0;    // where the current message begins in buf_
  std::size_t scanned_ = 0;  // buf_ holds no line feed in [start_, scanned_)
  // Inside a line over the limit: its bytes are dropped up to its line feed.
  bool skipping_ = false;
  std::optional<TransportError> ended_;
  std::string out_;
};

// --- Message channel -----------------------------------------------------------------

class ChannelTransport final : public MessageTransport {
 public:
  ChannelTransport(ChannelReceiver<std::string> in, ChannelSender<std::string> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  Result<std::string, TransportError> receive(std::stop_token stop) override {
    if (closed_.stop_requested()) return Unexpected{make_error(TransportError::Kind::kClosed)};
    auto r = with_either(stop, closed_.get_token(),
                         [&](std::stop_token either) { return in_.receive(either); });
    if (r) return std::move(r).value();
    if (closed_.stop_requested()) return Unexpected{make_error(TransportError::Kind::kClosed)};
    if (r.error() == RecvError::kStopped)
      return Unexpected{make_error(TransportError::Kind::kStopped)};
    return Unexpected{make_error(TransportError::Kind::kEndOfInput)};
  }

  Result<void, TransportError> send(std::string_view message, std::stop_token stop) override {
    return send_owned(std::string(message), stop);
  }

  Result<void, TransportError> send_owned(std::string message, std::stop_token) override {
    if (closed_.stop_requested()) return Unexpected{make_error(TransportError::Kind::kClosed)};
    if (!out_.send(std::move(message)))
      return Unexpected{make_error(TransportError::Kind::kEndOfInput)};
    return {};
  }

  void close() override {
    closed_.request_stop();
    out_.close();
  }

 private:
  ChannelReceiver<std::string> in_;
  ChannelSender<std::string> out_;
  std::stop_source closed_;
};

}  // namespace

Result<std::shared_ptr<ByteStream>, TransportError> make_fd_stream(int read_fd, int write_fd,
                                                                   FdOwnership ownership) {
  int rw = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int ww = rw >= 0 ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (rw < 0 || ww < 0) {
    std::string text = std::strerror(errno);
    if (rw >= 0) ::close(rw);
    if (ownership == FdOwnership::kOwned) {
      ::close(read_fd);
      if (write_fd != read_fd) ::close(write_fd);
    }
    return Unexpected{make_error(TransportError::Kind::kIo, text)};
  }
  return std::shared_ptr<ByteStream>(
      std::make_shared<FdStream>(read_fd, write_fd, ownership, rw, ww));
}

std::shared_ptr<ByteStream> make_pipe_stream(PipeEnd end) {
  return std::make_shared<PipeStream>(std::move(end));
}

std::shared_ptr<MessageTransport> make_line_transport(std::shared_ptr<ByteStream> stream,
                                                      LineTransportOptions options) {
  return std::make_shared<LineTransport>(std::move(stream), options);
}

std::shared_ptr<MessageTransport> make_channel_transport(ChannelReceiver<std::string> incoming,
                                                         ChannelSender<std::string> outgoing) {
  return std::make_shared<ChannelTransport>(std::move(incoming), std::move(outgoing));
}

std::pair<std::shared_ptr<MessageTransport>, std::shared_ptr<MessageTransport>>
make_channel_transport_pair() {
  auto [a_tx, b_rx] = make_channel<std::string>();
  auto [b_tx, a_rx] = make_channel<std::string>();
  return {make_channel_transport(std::move(a_rx), std::move(a_tx)),
          make_channel_transport(std::move(b_rx), std::move(b_tx))};
}

}  // namespace qm::jsonrpc
