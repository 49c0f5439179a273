// The engine's one abstraction of a large-language-model API, the reply
// model, and the increments a streaming request forwards while the reply
// arrives.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/core/models.hpp"
#include "engine/core/tool_definition.hpp"
#include "engine/error.hpp"
#include "support/concurrency.hpp"

namespace quillmar {

// The text of one increment: either a string of its own or a slice of a
// block of memory shared with other increments, which stays alive while any
// of them does. A decoder turning one network read into hundreds of small
// increments writes them all into one block rather than giving each its own
// allocation (made on the decoding thread, freed on the receiving one).
// Reads like a string: compares, converts and prints by its characters. An
// immutable value once made; copies may be used on different threads.
class ChunkText {
 public:
  ChunkText() = default;
  ChunkText(std::string text) : own_(std::move(text)) {}
  ChunkText(std::string_view text) : own_(text) {}
  ChunkText(const char* text) : own_(text) {}
  // `text` lies in memory that `keep` keeps alive and nobody changes.
  ChunkText(std::shared_ptr<const void> keep, std::string_view text)
      : keep_(std::move(keep)), view_(text) {}

  std::string_view view() const { return keep_ ? view_ : std::string_view(own_); }
  operator std::string_view() const { return view(); }
  operator std::string() const& { return std::string(view()); }
  // An owned string is handed over rather than copied.
  operator std::string() && { return keep_ ? std::string(view_) : std::move(own_); }
  std::string str() const { return std::string(view()); }
  const char* data() const { return view().data(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }

  friend bool operator==(const ChunkText& a, const ChunkText& b) { return a.view() == b.view(); }
  friend std::ostream& operator<<(std::ostream& os, const ChunkText& text);

 private:
  std::string own_;
  std::shared_ptr<const void> keep_;  // set: the text is `view_`
  std::string_view view_;
};

// One increment of a reply in progress. Tool calls, usage and stop reasons
// reach the caller only in the final LlmResponse.
struct StreamChunk {
  enum class Kind { Text, Thinking };
  Kind kind = Kind::Text;
  ChunkText text;

  static StreamChunk text_chunk(ChunkText t) { return {Kind::Text, std::move(t)}; }
  static StreamChunk thinking_chunk(ChunkText t) { return {Kind::Thinking, std::move(t)}; }
  friend bool operator==(const StreamChunk&, const StreamChunk&) = default;
};

// Unbounded multi-producer channel of increments. A send never waits; a send
// after the receiver was dropped fails and every sender in the engine ignores
// that (the increment is simply lost).
using ChunkSender = qm::ChannelSender<StreamChunk>;
using ChunkReceiver = qm::ChannelReceiver<StreamChunk>;

inline std::pair<ChunkSender, ChunkReceiver> make_chunk_channel() {
  return qm::make_channel<StreamChunk>();
}

// Why a reply ended.
struct StopReason {
  enum class Kind { EndTurn, ToolUse, MaxTokens, Refusal, PauseTurn, Other };
  Kind kind = Kind::EndTurn;
  std::string other;  // the provider's own stop text, for Kind::Other only

  static StopReason end_turn() { return {Kind::EndTurn, {}}; }
  static StopReason tool_use() { return {Kind::ToolUse, {}}; }
  static StopReason max_tokens() { return {Kind::MaxTokens, {}}; }
  static StopReason refusal() { return {Kind::Refusal, {}}; }
  static StopReason pause_turn() { return {Kind::PauseTurn, {}}; }
  static StopReason other_reason(std::string text) { return {Kind::Other, std::move(text)}; }
  friend bool operator==(const StopReason&, const StopReason&) = default;
};

// The final result of one request.
struct LlmResponse {
  Message message{Role::Assistant, {}};  // role assistant, the decoded blocks
  std::optional<Usage> usage;
  std::optional<StopReason> stop_reason;
  friend bool operator==(const LlmResponse&, const LlmResponse&) = default;
};

// A model provider. Implementations are immutable after construction, keep
// no per-request state and are shared by std::shared_ptr between threads;
// requests on one provider may run at the same time.
//
// Both operations block the calling thread until the reply is complete. The
// messages and tools are borrowed for the duration of the call only. `stop`
// abandons the request: the call then returns promptly with an error (the
// caller that stopped it is expected to ignore the result).
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  virtual EngineResult<LlmResponse> complete(std::span<const Message> messages,
                                             std::span<const ToolDefinition> tools,
                                             std::stop_token stop) const = 0;

  // Sends each text or reasoning increment through `chunks` as soon as it is
  // decoded, in arrival order, and still returns the complete reply. A
  // dropped receiver is no failure: the request runs to its end. Every copy
  // of `chunks` the call made is released before it returns.
  virtual EngineResult<LlmResponse> stream(std::span<const Message> messages,
                                           std::span<const ToolDefinition> tools,
                                           ChunkSender chunks, std::stop_token stop) const = 0;
};

// The non-streaming request of a provider client that only speaks streaming:
// `stream` with a fresh channel whose receiver is dropped at once, so the
// reply is identical to the streamed one and the increments are lost.
EngineResult<LlmResponse> complete_by_streaming(const LlmProvider& provider,
                                                std::span<const Message> messages,
                                                std::span<const ToolDefinition> tools,
                                                std::stop_token stop);

// The most one model reply may hold: its text, its thinking (signatures and
// redacted thinking included) and its tool calls, counted in bytes as they
// arrive. Far above anything a model writes in one reply; a server that
// streams on past it is broken or hostile, and what it sent could neither be
// kept in memory for long nor written to a conversation that must still read
// back.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

// Api "model reply exceeds the <limit> limit", the limit written in MiB or
// KiB when it is a whole number of them and in bytes otherwise.
EngineError reply_too_large(std::size_t limit);

// The count of what one reply holds so far, against its limit. A decoder
// takes each piece before it keeps or forwards it, so past the limit nothing
// more is kept and the request ends with reply_too_large. One per request
// attempt; owned by the thread that decodes the reply.
class ReplyBudget {
 public:
  explicit ReplyBudget(std::size_t limit = kMaxReplyBytes) noexcept : limit_(limit) {}

  // Counts `bytes` more. reply_too_large, counting nothing, when the total
  // would pass the limit.
  EngineResult<void> take(std::size_t bytes) {
    if (bytes > limit_ - used_) return qm::Unexpected{reply_too_large(limit_)};
    used_ += bytes;
    return {};
  }

  std::size_t limit() const noexcept { return limit_; }
  std::size_t used() const noexcept { return used_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;  // never above limit_
};

// One call the model asked for.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, exactly as the tool-use block holds it
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// One ToolCall per tool-use block, in order; other blocks are skipped and the
// block's signature is not copied.
std::vector<ToolCall> collect_tool_calls(std::span<const ContentBlock> blocks);

// The arguments text of a tool-use block as a JSON object for a request body:
// the parsed object, members in text order, when the text is a JSON object;
// {} for anything else (invalid JSON, arrays, scalars). Never fails.
nlohmann::ordered_json parse_tool_arguments(std::string_view arguments);

}  // namespace quillmar
