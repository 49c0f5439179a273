// What a stdio server prints during its start that is not a protocol
// message (a banner, a log line, garbage), kept so that a start that fails
// can say what the server said instead of reading like a silent one.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/mcp/client.hpp"

namespace quillmar::mcp_detail {

// At most this many characters of the line are quoted.
inline constexpr std::size_t kExcerptChars = 120;

// `text` as one quotable line: invalid UTF-8 repaired, control characters
// written as \xNN / \uNNNN escapes, cut after `max_chars` characters with
// an ellipsis.
std::string printable_excerpt(std::string_view text, std::size_t max_chars);

// Thread-safe: lines and bytes arrive on the connection's reader, the start
// reads the result on its own thread.
class StrayOutput {
 public:
  // Looks at one received line; the first one that is not a JSON-RPC
  // message (a JSON object with "jsonrpc") is kept, as printable_excerpt.
  void see(std::string_view line);
  // Looks at the bytes as they are read, before they make up lines: what
  // follows the last line feed is kept (its first kTailBytes), so that a
  // line the server never ended can still be quoted.
  void see_bytes(std::string_view bytes);
  // Bytes the reader never got to (still in the pipe when reading ended):
  // the lines they finish are looked at as received lines are, and what
  // follows the last line feed as see_bytes keeps it. At the output's end
  // (`ended`), an unended last line is a line as well, as the line
  // transport makes it.
  void see_unread(std::string_view bytes, bool ended);
  // Lines seen from now on are not looked at.
  void stop_watching();
  std::optional<std::string> first() const;
  // "; instead of a protocol message it printed: \"<excerpt>\"", the same
  // with " (and no line end)" after it for an unended line that is all
  // there was, or empty when every line was a protocol message.
  std::string explain() const;

 private:
  // Enough bytes for kExcerptChars characters of four bytes and the
  // ellipsis that says there was more.
  static constexpr std::size_t kTailBytes = 4 * kExcerptChars + 4;

  void see_locked(std::string_view line);
  void keep_tail_locked(std::string_view bytes);

  mutable std::mutex mu_;
  bool watching_ = true;
  std::optional<std::string> first_;
  std::string tail_;
};

// connect_mcp_server, with every line a stdio server prints shown to
// `stray` (when not null) and its excerpt added to a failed handshake's
// message.
EngineResult<std::shared_ptr<McpSession>> connect_watched(
    const std::string& name, const McpServerConfig& config, const McpClientOptions& options,
    std::stop_token stop, const std::shared_ptr<StrayOutput>& stray);

}  // namespace quillmar::mcp_detail
