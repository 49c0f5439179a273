// The provider client for the Gemini API: one streamed
// ":streamGenerateContent?alt=sse" request per reply, and the decoder that
// turns its event-stream payloads into increments and one final reply.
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

// Immutable after construction; any number of requests may run on one
// provider at the same time, each on its caller's thread.
class GeminiProvider final : public LlmProvider {
 public:
  // `api_base` as configured (trailing "/" allowed); `max_tokens` unset sends
  // no output limit; `effort` default sends no thinking level.
  // `max_reply_bytes` bounds what one reply may hold (see kMaxReplyBytes);
  // smaller only in tests.
  GeminiProvider(std::string api_base, std::string api_key, std::string model,
                 std::optional<std::uint32_t> max_tokens,
                 std::shared_ptr<const qm::HttpClient> client, Effort effort,
                 std::size_t max_reply_bytes = kMaxReplyBytes);

  // stream() with the increments discarded; the reply is the same.
  EngineResult<LlmResponse> complete(std::span<const Message> messages,
                                     std::span<const ToolDefinition> tools,
                                     std::stop_token stop) const override;

  // Sends every non-empty text part as a Text increment as it arrives (no
  // Thinking increments: the API marks no part as reasoning here). Errors:
  // Request (transport, unreadable body, `stop`), Http or
  // ContextWindowExceeded (non-2xx answer), Parse (an event-stream line over
  // the length limit), IncompleteResponse (the body ended before any
  // finishReason), Api reply_too_large (the reply passed its limit; the
  // rest of the body is not read).
  EngineResult<LlmResponse> stream(std::span<const Message> messages,
                                   std::span<const ToolDefinition> tools, ChunkSender chunks,
                                   std::stop_token stop) const override;

  // The endpoint: api_base without its trailing "/"s + "/models/" + the model
  // percent-encoded as one path segment + ":streamGenerateContent?alt=sse".
  std::string url() const;

  // The request body, members in wire order: contents, tools,
  // generationConfig, systemInstruction. Never fails.
  nlohmann::ordered_json build_request(std::span<const Message> messages,
                                       std::span<const ToolDefinition> tools) const;

  const std::string& api_base() const noexcept { return api_base_; }
  const std::string& api_key() const noexcept { return api_key_; }
  const std::string& model() const noexcept { return model_; }
  std::optional<std::uint32_t> max_tokens() const noexcept { return max_tokens_; }
  Effort effort() const noexcept { return effort_; }

 private:
  std::string api_base_;
  std::string api_key_;
  std::string model_;
  std::optional<std::uint32_t> max_tokens_;
  std::shared_ptr<const qm::HttpClient> client_;
  Effort effort_;
  std::size_t max_reply_bytes_;
};

// What the decoder has gathered of one reply; one per request attempt,
// owned by the thread reading the response.
struct GeminiStreamState {
  std::optional<Usage> usage;             // from the latest usageMetadata
  std::string text;                       // every non-empty text part, joined
  std::vector<ToolUseBlock> tool_uses;    // one per functionCall, in order
  std::optional<StopReason> stop_reason;  // from the latest finishReason
  ReplyBudget budget;                     // what the text and calls took in
};

// Feeds one data payload (the event-stream prefix already removed) into
// `state`, sending each non-empty text part through `chunks`. A payload that
// is not one decodable response is skipped whole, silently; one whose parts
// would take the reply past `state.budget` fails with reply_too_large and
// is not applied either. A gone receiver only loses the increment.
EngineResult<void> handle_gemini_payload(GeminiStreamState& state, std::string_view payload,
                                         const ChunkSender& chunks);

// The reply once the body has ended: one text block (when any text came),
// then the tool-use blocks in arrival order, the latest usage and stop
// reason. IncompleteResponse "Gemini stream ended before a finishReason"
// when no finish reason was recorded.
EngineResult<LlmResponse> finish_gemini_stream(GeminiStreamState state);

// A finishReason as a StopReason (exact, case-sensitive): "STOP" EndTurn,
// "MAX_TOKENS" MaxTokens, the safety and recitation blocks Refusal, anything
// else Other carrying the text.
StopReason gemini_stop_reason(std::string_view finish_reason);

}  // namespace quillmar
