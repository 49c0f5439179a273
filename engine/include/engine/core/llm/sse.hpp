// Reading the data payloads of a streamed event-stream (server-sent events)
// response body, one at a time, with a bound on line length.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "support/http.hpp"

namespace quillmar {

// The most bytes a line may reach while its line feed has not arrived.
inline constexpr std::size_t kMaxSseLineBytes = 1048576;

// Received bytes not yet handed out. Lines are taken off the front by
// advancing an offset (the storage is compacted as it is refilled), so a
// chunk holding many short lines is consumed in linear time.
class SseBuffer {
 public:
  void append(std::string_view bytes);
  // Bytes waiting (everything after the lines already taken).
  std::size_t size() const noexcept { return data_.size() - start_; }
  std::string_view view() const noexcept { return std::string_view(data_).substr(start_); }

 private:
  friend std::optional<std::string> next_sse_data(SseBuffer& buffer);
  std::string data_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
};

// Takes complete lines off the front of `buffer` until one is a data line and
// returns its payload: after "data: " (or "data:"), trimmed of Unicode white
// space, invalid UTF-8 replaced by U+FFFD; possibly empty. Comments (":"),
// other fields and blank lines are skipped. nullopt, leaving the incomplete
// rest in place, when no complete data line is left. Only a line feed ends a
// line; field names are case-sensitive; data lines are never joined.
std::optional<std::string> next_sse_data(SseBuffer& buffer);

// Owns a successful streamed response and hands out its data payloads. Used
// by one thread at a time. Dropping it closes the response without reading
// the rest.
class SseReader {
 public:
  explicit SseReader(qm::HttpResponse response) : response_(std::move(response)) {}

  // The next data payload, or nullopt once the body has ended and every line
  // has been handed out (a last line without its line feed included).
  // Errors: Parse "stream line longer than 1048576 bytes" when more than
  // kMaxSseLineBytes bytes wait without a line feed; Request when reading
  // the body fails (connection lost, idle time-out, `stop`). After nullopt
  // or an error the reader is not used again.
  EngineResult<std::optional<std::string>> next_data(std::stop_token stop);

 private:
  qm::HttpResponse response_;
  SseBuffer buffer_;
  bool ended_ = false;
};

}  // namespace quillmar
