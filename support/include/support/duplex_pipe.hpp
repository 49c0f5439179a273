// An in-memory, bounded byte pipe pair: the socket pair of two components
// that live in one process (the embedded agent and the application's client).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <utility>

#include "support/result.hpp"

namespace qm {

// Bytes each direction buffers before a writer has to wait for the reader.
inline constexpr std::size_t kDuplexPipeCapacity = 64 * 1024;

enum class PipeError {
  kClosed,   // write: the other end stopped reading (closed or destroyed);
             // read/write: this end was closed
  kStopped,  // the caller's stop token was triggered
};
// "pipe closed", "stopped"
const char* to_string(PipeError e) noexcept;

namespace detail {
struct DuplexPipeState;
}

// One end of a duplex pipe: it reads what the other end writes and writes
// what the other end reads. Move-only. Destroying an end closes it.
//
// Thread-safety: one thread may read while another writes (each direction
// has its own lock); two concurrent readers (or writers) of one end are safe
// but their bytes interleave unpredictably. close() may be called from any
// thread and wakes blocked calls of this end.
class PipeEnd {
 public:
  PipeEnd() = default;
  PipeEnd(PipeEnd&&) noexcept = default;
  PipeEnd& operator=(PipeEnd&& o) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { close(); }

  // Blocks until at least one byte is available, then copies up to
  // buf.size() bytes. Returns 0 at end of file: the other end closed its
  // writing side and everything it wrote has been read. kClosed once this
  // end was closed; kStopped when `stop` fired first (nothing is consumed).
  Result<std::size_t, PipeError> read(std::span<char> buf, std::stop_token stop);

  // Blocks until every byte is buffered (waiting for the reader whenever the
  // buffer is full). kClosed when the other end can no longer read: bytes
  // written before that may or may not have been read. kStopped when `stop`
  // fired first; a prefix of `bytes` may already be buffered then.
  Result<void, PipeError> write(std::string_view bytes, std::stop_token stop);

  // The other end reads end of file after draining; this end can still read.
  void close_write() noexcept;
  // Both directions: the other end reads end of file and its writes fail;
  // blocked calls on this end return kClosed. Idempotent.
  void close() noexcept;

  // False once this end was closed (or moved from).
  bool is_open() const noexcept;

 private:
  friend std::pair<PipeEnd, PipeEnd> make_duplex_pipe(std::size_t capacity);
  PipeEnd(std::shared_ptr<detail::DuplexPipeState> s, int side)
      : state_(std::move(s)), side_(side) {}

  std::shared_ptr<detail::DuplexPipeState> state_;
  int side_ = 0;
};

// Two connected ends, each buffering at most `capacity` bytes towards the
// other.
std::pair<PipeEnd, PipeEnd> make_duplex_pipe(std::size_t capacity = kDuplexPipeCapacity);

}  // namespace qm
