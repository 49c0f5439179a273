// The provider clients for OpenAI-style chat completions: the request body
// built from a conversation, the streamed request with its one re-send
// without stream options, and the decoder that turns the event-stream
// payloads into increments and one final reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/llm/provider.hpp"
#include "engine/core/models.hpp"
#include "engine/core/tool_definition.hpp"
#include "engine/error.hpp"
#include "support/http.hpp"

namespace quillmar {

// Tool-call increments whose `index` is at or beyond this bound are skipped:
// the decoder keeps one entry per index up to the highest one seen, so an
// unbounded index from a broken or hostile stream would be an unbounded
// allocation. Real replies stay far below it.
inline constexpr std::uint64_t kMaxOpenAiToolCallIndex = 1024;

// What one request is built from. `compatible` selects the token-limit
// member: "max_completion_tokens" (OpenAI itself) or "max_tokens" (the
// OpenAI-compatible servers, which mostly know only the older name).
struct OpenAiSettings {
  std::string api_base;  // trailing "/" ignored when the URL is built
  std::string api_key;   // may be empty; still sent as "Bearer "
  std::string model;
  std::optional<std::uint32_t> max_tokens;
  bool compatible = false;
  bool replay_thinking = false;  // send back the thinking of the current turn
  Effort effort = Effort::Default;
  // What one reply may hold (see kMaxReplyBytes); smaller only in tests.
  std::size_t max_reply_bytes = kMaxReplyBytes;
};

// The chat-completions client. Immutable after construction; any number of
// requests may run on one provider at once, each on its caller's thread.
class OpenAiProvider : public LlmProvider {
 public:
  OpenAiProvider(OpenAiSettings settings, std::shared_ptr<const qm::HttpClient> client);

  // stream() with the increments discarded; the reply is the same.
  EngineResult<LlmResponse> complete(std::span<const Message> messages,
                                     std::span<const ToolDefinition> tools,
                                     std::stop_token stop) const override;

  // Posts the request (once more without "stream_options" when the server
  // rejects them with a 400) and decodes the reply until "[DONE]" or the end
  // of the body; the rest of the body after "[DONE]" is not waited for (the
  // body is read one network read ahead of decoding, and a read still under
  // way then is cancelled). Reasoning and text increments are sent as they
  // are decoded. Errors: those of
  // post_json (Request, Http, ContextWindowExceeded) and of SseReader
  // (Request, Parse); Api for an error object in the stream, and
  // reply_too_large once the reply passes `max_reply_bytes` (the rest of the
  // body is not read); IncompleteResponse when the body ends before "[DONE]" and without a
  // finish reason. Whatever was gathered before an error is discarded.
  EngineResult<LlmResponse> stream(std::span<const Message> messages,
                                   std::span<const ToolDefinition> tools, ChunkSender chunks,
                                   std::stop_token stop) const override;

  const OpenAiSettings& settings() const noexcept { return settings_; }
  const std::shared_ptr<const qm::HttpClient>& client() const noexcept { return client_; }

  // `api_base` with every trailing "/" removed, then "/chat/completions".
  std::string url() const;
  // The one header of its own: ("Authorization", "Bearer " + key).
  qm::HttpHeaders request_headers() const;
  // The request body, members in wire order (see build_openai_request).
  nlohmann::ordered_json build_request(std::span<const Message> messages,
                                       std::span<const ToolDefinition> tools) const;

 private:
  OpenAiSettings settings_;
  std::shared_ptr<const qm::HttpClient> client_;
};

// The same requests for OpenAI-compatible endpoints: an OpenAiProvider with
// its compatibility switch on, to which both operations forward.
class OpenAiCompatibleProvider : public LlmProvider {
 public:
  // `settings.compatible` is forced on.
  OpenAiCompatibleProvider(OpenAiSettings settings, std::shared_ptr<const qm::HttpClient> client);

  EngineResult<LlmResponse> complete(std::span<const Message> messages,
                                     std::span<const ToolDefinition> tools,
                                     std::stop_token stop) const override;
  EngineResult<LlmResponse> stream(std::span<const Message> messages,
                                   std::span<const ToolDefinition> tools, ChunkSender chunks,
                                   std::stop_token stop) const override;

  const OpenAiProvider& inner() const noexcept { return inner_; }

 private:
  OpenAiProvider inner_;
};

// The request body, members in this order: "model", "messages", "tools"
// (only with tools), "max_completion_tokens" or "max_tokens" (only when a
// limit is set, by `compatible`), "reasoning_effort" (only for low, medium,
// high), "stream" true, "stream_options" {"include_usage": true}.
//
// Messages: system texts joined (none when empty); a user message always
// gives one message, its content a string, or an array of parts when it has
// an image; an assistant message gives one message when it has text or tool
// calls; each tool result gives its own "tool" message. Assistant messages
// after the last user message carry their signed and redacted thinking as
// "thinking_blocks" when `replay_thinking` is set. Never fails.
//
// write_openai_request gives the compact text that is sent (without the
// last member when `stream_options` is false); build_openai_request the
// same body as a JSON value.
std::string write_openai_request(const OpenAiSettings& settings, std::span<const Message> messages,
                                 std::span<const ToolDefinition> tools, bool stream_options);
nlohmann::ordered_json build_openai_request(const OpenAiSettings& settings,
                                            std::span<const Message> messages,
                                            std::span<const ToolDefinition> tools);

// A thinking block as the chat-completions wire carries it. Other stands for
// any type this system does not know; it is only ever decoded.
struct OpenAiThinkingBlock {
  enum class Kind { Thinking, RedactedThinking, Other };
  Kind kind = Kind::Thinking;
  std::string thinking;                  // Thinking
  std::optional<std::string> signature;  // Thinking
  std::string data;                      // RedactedThinking
  friend bool operator==(const OpenAiThinkingBlock&, const OpenAiThinkingBlock&) = default;
};

// The block as a request writes it. Other has no wire form: Parse "the enum
// variant OpenAiThinkingBlock::Other cannot be serialized".
EngineResult<nlohmann::ordered_json> encode_openai_thinking_block(const OpenAiThinkingBlock& block);

// --- Stream decoding ----------------------------------------------------------

// One tool call being assembled from its increments.
struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const PartialToolCall&, const PartialToolCall&) = default;
};

// Text gathered from many small increments. It is kept in pieces of bounded
// size and joined once, at the end: a single growing string copies itself
// at every doubling and takes fresh pages for each larger buffer, which for a
// long reply costs more than decoding it. A short text stays in one piece and
// is handed over without a copy. Not thread safe; one owner.
class PiecedText {
 public:
  // Pieces grow to this size; a larger increment makes a piece of its own.
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  void append(std::string_view more);
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // The whole text as one string, leaving this unchanged.
  std::string str() const;
  // The whole text as one string, leaving this empty.
  std::string take();

 private:
  std::vector<std::string> full_;  // pieces before `last_`, in order
  std::string last_;               // the piece being filled
  std::size_t size_ = 0;
};

// Storage for the text of increments: each is copied into a block shared
// with its neighbours (ChunkText), so that an increment costs no allocation
// of its own. A block is released once the store has moved on to the next
// one (or is gone) and so are the increments in it. Not thread safe; one
// owner (the increments it made may go to any thread).
class IncrementText {
 public:
  static constexpr std::size_t kBlockBytes = 32 * 1024;
  // Text longer than this gets a string of its own rather than a block's room.
  static constexpr std::size_t kLargest = kBlockBytes / 8;

  ChunkText copy(std::string_view text);

 private:
  std::shared_ptr<char[]> block_;
  std::size_t used_ = 0;
};

// What one request attempt has gathered so far. Owned by the thread that
// reads the response; never shared.
struct OpenAiStreamState {
  std::optional<Usage> usage;               // the latest report, never summed
  PiecedText text;                          // the visible answer so far
  std::vector<ContentBlock> content;        // thinking blocks finished while streaming
  std::string reasoning;                    // reasoning not yet claimed by a signed block
  std::vector<PartialToolCall> tool_calls;  // position = the stream's `index`
  std::optional<StopReason> stop_reason;    // the latest finish reason
  IncrementText increment_text;             // where the increments' text is kept
  ReplyBudget budget;                       // what the fields above took in
  bool refused = false;                     // the model sent refusal text
  bool done = false;                        // "[DONE]" arrived
};

// Feeds one data payload (already stripped of "data:" and trimmed) to the
// decoder and sends its reasoning, then its text increments through
// `chunks` (a gone receiver is ignored). Returns true for exactly "[DONE]",
// after which nothing more is to be read, and false otherwise. A payload
// that is not one decodable chunk (not JSON, a wrong type, a repeated known
// key, a tool-call increment without `index`) is skipped whole and changes
// nothing. A payload holding an "error" object fails with Api
// "OpenAI streaming error: " + its message, so that a server's report of a
// failure is never taken for an (empty) answer. A payload that would take
// the reply past `state.budget` fails with reply_too_large; the increments
// of its pieces that still fitted may have gone out.
EngineResult<bool> handle_openai_chunk(OpenAiStreamState& state, std::string_view payload,
                                       const ChunkSender& chunks);
// The same for a payload the caller knows to be valid UTF-8, as every
// payload SseBuffer hands out is: the encoding is not checked a second time.
// Given anything else, strings may come out with the invalid bytes in them.
EngineResult<bool> handle_openai_chunk_valid_utf8(OpenAiStreamState& state,
                                                  std::string_view payload,
                                                  const ChunkSender& chunks);

// The same for a data line's payload as SseBuffer::next_data_unchecked hands
// it out: the result is that of handle_openai_chunk_valid_utf8 on
// sse_clean_payload(payload), with the encoding checked while the payload
// is read rather than in a pass of its own.
EngineResult<bool> handle_openai_sse_payload(OpenAiStreamState& state, std::string_view payload,
                                             const ChunkSender& chunks);
// The same, appending the increments to `increments` (in the order they
// would have been sent) instead of sending them: for a reader that hands
// the increments of one network read to the channel together
// (qm::ChannelSender::send_batch). Nothing is appended for a payload that
// is skipped or fails. `valid_utf8` says the payload is known to be valid
// UTF-8 (SseBuffer::next_data_unchecked tells), so its encoding is not
// checked again; given anything else, strings may keep invalid bytes.
EngineResult<bool> handle_openai_sse_payload(OpenAiStreamState& state, std::string_view payload,
                                             bool valid_utf8, std::vector<StreamChunk>& increments);

// Builds the reply: streamed thinking blocks, the unclaimed reasoning as an
// unsigned thinking block, the text, then one tool use per named tool call
// in index order (a missing id made up as "call_" + 32 hex digits, blank
// arguments sent as "{}"). Fails with IncompleteResponse "OpenAI stream
// ended before a finish_reason or [DONE]" when neither arrived.
EngineResult<LlmResponse> finish_openai_stream(OpenAiStreamState state);

}  // namespace quillmar
