#include "support/duplex_pipe.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "support/concurrency.hpp"

namespace qm {

const char* to_string(PipeError e) noexcept {
  switch (e) {
    case PipeError::kClosed:
      return "pipe closed";
    case PipeError::kStopped:
      return "stopped";
  }
  return "unknown pipe error";
}

namespace detail {

// One direction: a ring buffer with the flags of its two sides.
struct PipeHalf {
  Mutex mu;
  std::condition_variable_any cv;
  // Its length is fixed at construction; its bytes are touched under mu only.
  std::vector<char> ring;
  std::size_t head QM_GUARDED_BY(mu) = 0;  // next byte to read
  std::size_t size QM_GUARDED_BY(mu) = 0;
  bool writer_closed QM_GUARDED_BY(mu) = false;
  bool reader_closed QM_GUARDED_BY(mu) = false;

  explicit PipeHalf(std::size_t capacity) : ring(capacity) {}
};

struct DuplexPipeState {
  // half[i] carries the bytes that end i writes.
  PipeHalf half[2];
  explicit DuplexPipeState(std::size_t capacity) : half{PipeHalf(capacity), PipeHalf(capacity)} {}
};

}  // namespace detail

PipeEnd& PipeEnd::operator=(PipeEnd&& o) noexcept {
  if (this != &o) {
    close();
    state_ = std::move(o.state_);
    side_ = o.side_;
  }
  return *this;
}

Result<std::size_t, PipeError> PipeEnd::read(std::span<char> buf, std::stop_token stop) {
  if (!state_) return Unexpected{PipeError::kClosed};
  auto& h = state_->half[1 - side_];
  MutexLock lk(h.mu);
  h.cv.wait(lk, stop,
            [&]() QM_REQUIRES(h.mu) { return h.size > 0 || h.writer_closed || h.reader_closed; });
  if (h.reader_closed) return Unexpected{PipeError::kClosed};
  if (h.size == 0) {
    if (h.writer_closed) return std::size_t{0};
    return Unexpected{PipeError::kStopped};
  }
  // Data that is there is handed out even when a stop raced with it: the
  // caller learns about the stop on its next call.
  std::size_t n = std::min(buf.size(), h.size);
  std::size_t cap = h.ring.size();
  std::size_t first = std::min(n, cap - h.head);
  std::memcpy(buf.data(), h.ring.data() + h.head, first);
  std::memcpy(buf.data() + first, h.ring.data(), n - first);
  h.head = (h.head + n) % cap;
  h.size -= n;
  lk.unlock();
  h.cv.notify_all();
  return n;
}

Result<void, PipeError> PipeEnd::write(std::string_view bytes, std::stop_token stop) {
  if (!state_) return Unexpected{PipeError::kClosed};
  auto& h = state_->half[side_];
  std::size_t cap = h.ring.size();
  while (!bytes.empty()) {
    MutexLock lk(h.mu);
    h.cv.wait(lk, stop, [&]() QM_REQUIRES(h.mu) {
      return h.size < cap || h.writer_closed || h.reader_closed;
    });
    if (h.writer_closed || h.reader_closed) return Unexpected{PipeError::kClosed};
    if (h.size == cap) return Unexpected{PipeError::kStopped};
    std::size_t n = std::min(bytes.size(), cap - h.size);
    std::size_t tail = (h.head + h.size) % cap;
    std::size_t first = std::min(n, cap - tail);
    std::memcpy(h.ring.data() + tail, bytes.data(), first);
    std::memcpy(h.ring.data(), bytes.data() + first, n - first);
    h.size += n;
    bytes.remove_prefix(n);
    lk.unlock();
    h.cv.notify_all();
    if (!bytes.empty() && stop.stop_requested()) return Unexpected{PipeError::kStopped};
  }
  return {};
}

void PipeEnd::close_write() noexcept {
  if (!state_) return;
  auto& h = state_->half[side_];
  {
    MutexLock lk(h.mu);
    h.writer_closed = true;
  }
  h.cv.notify_all();
}

void PipeEnd::close() noexcept {
  if (!state_) return;
  close_write();
  auto& h = state_->half[1 - side_];
  {
    MutexLock lk(h.mu);
    h.reader_closed = true;
    // Nobody will read these bytes; a writer waiting for room must not wait.
    h.size = 0;
  }
  h.cv.notify_all();
  // state_ stays: another thread may still be inside read() or write() of
  // this end, and the flags now make those return at once.
}

bool PipeEnd::is_open() const noexcept {
  if (!state_) return false;
  auto& h = state_->half[1 - side_];
  MutexLock lk(h.mu);
  return !h.reader_closed;
}

std::pair<PipeEnd, PipeEnd> make_duplex_pipe(std::size_t capacity) {
  auto s = std::make_shared<detail::DuplexPipeState>(std::max<std::size_t>(capacity, 1));
  return {PipeEnd(s, 0), PipeEnd(s, 1)};
}

}  // namespace qm
