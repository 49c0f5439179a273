// Reading the data payloads of a streamed event-stream (server-sent events)
// response body, one at a time, with a bound on line length.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "support/http.hpp"

namespace quillmar {

// The most bytes a line may reach while its line feed has not arrived: the
// size of the largest message the engine accepts anywhere else (a JSON-RPC
// message), since one event may carry a whole tool call's arguments. The
// bound is per line; complete lines never accumulate.
inline constexpr std::size_t kMaxSseLineBytes = 64 * 1024 * 1024;

// Received bytes not yet handed out. Lines are taken off the front by
// advancing an offset (the storage is compacted as it is refilled), so a
// chunk holding many short lines is consumed in linear time.
class SseBuffer {
 public:
  void append(std::string_view bytes) { append_target().append(bytes); }
  // The storage to append received bytes to directly (only appending is
  // allowed); compacts it first. Invalidates views handed out before.
  std::string& append_target();
  // Takes over the received bytes in `piece` after its first `headroom`
  // bytes (free space, whatever they hold), as append would: the bytes
  // waiting here move into that space and the storage is swapped, so the
  // new bytes are not copied when what waits fits. `piece` is left empty,
  // holding storage for reuse. Invalidates views handed out before.
  void take_piece(std::string& piece, std::size_t headroom);
  // Bytes waiting (everything after the lines already taken).
  std::size_t size() const noexcept { return data_.size() - start_; }
  std::string_view view() const noexcept { return std::string_view(data_).substr(start_); }

  // Takes complete lines off the front until one is a data line and returns
  // its payload: after "data: " (or "data:"), trimmed of Unicode white
  // space, invalid UTF-8 replaced by U+FFFD; possibly empty. Comments (":"),
  // other fields and blank lines are skipped. nullopt, leaving the
  // incomplete rest in place, when no complete data line is left. Only a
  // line feed ends a line; field names are case-sensitive; data lines are
  // never joined. The view stays valid until the next call of next_data or
  // append.
  std::optional<std::string_view> next_data();
  // As next_data, but the payload is handed out as the line holds it: not
  // trimmed, its UTF-8 neither checked nor repaired. For a decoder that
  // checks the encoding as it reads anyway; sse_clean_payload turns it into
  // what next_data would have given.
  std::optional<std::string_view> next_data_unchecked();
  // As next_data_unchecked, also telling whether the payload is known to be
  // valid UTF-8: the complete lines waiting are checked in one go (lines
  // end in an ASCII byte, so they can be checked together) and the answer
  // is kept for each line among them. `valid_utf8` false means only "not
  // known": a payload in a run of lines that holds an invalid byte anywhere.
  std::optional<std::string_view> next_data_unchecked(bool& valid_utf8);

 private:
  template <bool kCheck>
  std::optional<std::string_view> next_line_data(bool* valid_utf8);

  std::string data_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  // Whole lines after start_ checked in one go: the first `valid_` bytes
  // are valid UTF-8, the first `suspect_` bytes a run that was not (at most
  // one of the two is non-zero).
  std::size_t valid_ = 0;
  std::size_t suspect_ = 0;
  std::string repaired_;  // the last payload, when its UTF-8 needed repair
};

// What next_data makes of a payload that next_data_unchecked handed out:
// invalid UTF-8 replaced by U+FFFD (into `storage` when needed), then
// trimmed of Unicode white space. The view points into `payload` or
// `storage`.
std::string_view sse_clean_payload(std::string_view payload, std::string& storage);

// buffer.next_data(), copied.
std::optional<std::string> next_sse_data(SseBuffer& buffer);

// Owns a successful streamed response and hands out its data payloads. Used
// by one thread at a time. Dropping it closes the response without reading
// the rest.
class SseReader {
 public:
  explicit SseReader(qm::HttpResponse response, std::size_t max_line_bytes = kMaxSseLineBytes);
  SseReader(SseReader&&) noexcept;
  SseReader& operator=(SseReader&&) noexcept;
  // With read-ahead on: stops the reading thread and waits for it (promptly:
  // a read in progress is cancelled).
  ~SseReader();

  // From now on, the body is read on a thread of its own, ahead of the
  // payloads handed out, so reading and decoding overlap. next_data gives
  // the same payloads and the same errors (a stop still gives "request
  // cancelled"), with the same idle time-out per network read; only more
  // of the body may arrive at once, as it may from a fast network. The
  // thread reads at most once ahead, so memory stays bounded. Call before
  // the first next_data.
  void read_ahead();

  // The next data payload, or nullopt once the body has ended and every line
  // has been handed out (a last line without its line feed included). The
  // view stays valid until the next call.
  // Errors: Parse "stream line longer than <max_line_bytes> bytes" when more
  // than that many bytes wait without a line feed; Request when reading the
  // body fails (connection lost, idle time-out, `stop`). After nullopt or an
  // error the reader is not used again.
  EngineResult<std::optional<std::string_view>> next_data(const std::stop_token& stop);
  // The same with the payload as SseBuffer::next_data_unchecked gives it.
  EngineResult<std::optional<std::string_view>> next_data_unchecked(const std::stop_token& stop);
  // The same, also telling (as SseBuffer::next_data_unchecked(bool&) does)
  // whether the payload is known to be valid UTF-8.
  EngineResult<std::optional<std::string_view>> next_data_unchecked(const std::stop_token& stop,
                                                                    bool& valid_utf8);

  // Called by next_data right before it waits for more of the body (with
  // read-ahead: before it takes the next piece read), when every payload
  // received so far has been handed out. A decoder that holds back its
  // consumer's wake-ups while it works through received bytes flushes them
  // here (see qm::ChannelSender::hold_wakes).
  void set_before_read(std::function<void()> hook) { before_read_ = std::move(hook); }

 private:
  struct ReadAhead;
  // Appends the next piece of the body to buffer_: true, or false at its end.
  EngineResult<bool> read_more(const std::stop_token& stop);
  template <class Take>
  EngineResult<std::optional<std::string_view>> next(const std::stop_token& stop, Take take);

  std::optional<qm::HttpResponse> response_;  // empty once handed to read_ahead_
  std::unique_ptr<ReadAhead> read_ahead_;
  std::function<void()> before_read_;
  std::size_t max_line_bytes_;
  SseBuffer buffer_;
  bool ended_ = false;
};

}  // namespace quillmar
