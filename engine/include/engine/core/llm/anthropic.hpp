// The provider client for the Anthropic Messages API: the request body built
// from a conversation, the streaming request, and the decoder that turns the
// typed stream events into increments and one final reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "engine/core/llm/provider.hpp"
#include "engine/core/models.hpp"
#include "engine/core/tool_definition.hpp"
#include "engine/error.hpp"
#include "support/http.hpp"

namespace quillmar {

// The API version every request announces.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
// The reply budget when the configuration names none (the API requires one).
inline constexpr std::uint32_t kAnthropicDefaultMaxTokens = 16000;
// Content-block indexes from this value on are ignored: a hostile or broken
// stream must not make the decoder keep an unbounded number of blocks.
inline constexpr std::uint64_t kMaxAnthropicBlockIndex = 1024;

// Immutable after construction; share it between threads like every
// provider. Each request posts to `api_base` (trailing "/" removed) +
// "/messages" with the headers "x-api-key" and "anthropic-version", streams
// the reply and decodes it.
class AnthropicProvider : public LlmProvider {
 public:
  // `max_tokens` is sent as given; the factory applies
  // kAnthropicDefaultMaxTokens when nothing is configured. `max_reply_bytes`
  // bounds what one reply may hold (see kMaxReplyBytes); smaller only in
  // tests.
  AnthropicProvider(std::string api_base, std::string api_key, std::string model,
                    std::shared_ptr<const qm::HttpClient> client, std::uint32_t max_tokens,
                    Effort effort, std::size_t max_reply_bytes = kMaxReplyBytes);

  // The streaming request with its increments dropped (complete_by_streaming).
  EngineResult<LlmResponse> complete(std::span<const Message> messages,
                                     std::span<const ToolDefinition> tools,
                                     std::stop_token stop) const override;
  // Blocks until "message_stop" arrives (the rest of the body is not read),
  // the body ends, or an error. Errors: those of post_json (Request, Http,
  // ContextWindowExceeded) and of SseReader (Request, Parse); Api for an
  // "error" event; IncompleteResponse when the body ends before
  // "message_stop"; reply_too_large once the reply passes its limit (the
  // rest of the body is not read). Whatever was gathered before an error is
  // discarded.
  EngineResult<LlmResponse> stream(std::span<const Message> messages,
                                   std::span<const ToolDefinition> tools, ChunkSender chunks,
                                   std::stop_token stop) const override;

  const std::string& api_base() const noexcept { return api_base_; }
  const std::string& model() const noexcept { return model_; }
  std::uint32_t max_tokens() const noexcept { return max_tokens_; }
  Effort effort() const noexcept { return effort_; }
  const std::shared_ptr<const qm::HttpClient>& client() const noexcept { return client_; }

  // The endpoint: `api_base` with every trailing "/" removed, then "/messages".
  std::string messages_url() const;
  // ("x-api-key", key), ("anthropic-version", kAnthropicVersion), in that order.
  qm::HttpHeaders request_headers() const;

 private:
  std::string api_base_;
  std::string api_key_;
  std::string model_;
  std::shared_ptr<const qm::HttpClient> client_;
  std::uint32_t max_tokens_;
  Effort effort_;
  std::size_t max_reply_bytes_;
};

// The request body, members in wire order: model, max_tokens, stream,
// system (when any system text), messages, tools (when any), thinking and
// output_config (when effort is not default). System messages are joined
// into `system`; tool results are gathered into user messages; thinking
// blocks are replayed only with a signature. Never fails.
nlohmann::ordered_json build_anthropic_request(const AnthropicProvider& provider,
                                               std::span<const Message> messages,
                                               std::span<const ToolDefinition> tools);

// --- Stream decoding ----------------------------------------------------------

struct PartialAnthropicText {
  std::string text;
};
struct PartialAnthropicThinking {
  std::string thinking;
  std::string signature;
};
struct PartialAnthropicRedacted {
  std::string data;
};
struct PartialAnthropicToolUse {
  std::string id;
  std::string name;
  std::string json;  // the input fragments, joined
};
struct PartialAnthropicOther {};

using PartialAnthropicBlock =
    std::variant<PartialAnthropicText, PartialAnthropicThinking, PartialAnthropicRedacted,
                 PartialAnthropicToolUse, PartialAnthropicOther>;

// What one request attempt has gathered so far. Owned by the thread that
// reads the response; never shared.
struct AnthropicStreamState {
  std::optional<std::string> stop_reason;                 // the latest one received, as sent
  std::map<std::uint64_t, PartialAnthropicBlock> blocks;  // by content-block index
  Usage usage;
  ReplyBudget budget;  // what the blocks took in, replaced ones included
  bool message_stop = false;
};

// Feeds one data payload to the decoder. Text and thinking increments are
// sent through `chunks` as they come (a gone receiver is ignored). Returns
// true once "message_stop" arrived, false otherwise; an "error" event fails
// with Api "Anthropic streaming error: <message>", and an event whose text
// would take the reply past `state.budget` with reply_too_large (nothing of
// it kept or sent). A payload that does not decode (not JSON, wrong types,
// missing or duplicate keys) is skipped.
EngineResult<bool> handle_anthropic_event(AnthropicStreamState& state, std::string_view payload,
                                          const ChunkSender& chunks);

// Builds the reply from the gathered blocks in ascending index order, with
// the stop reason and a usage that is always present. Without
// "message_stop" fails with IncompleteResponse "Anthropic stream ended before
// message_stop".
EngineResult<LlmResponse> finish_anthropic_stream(AnthropicStreamState state);

}  // namespace quillmar
