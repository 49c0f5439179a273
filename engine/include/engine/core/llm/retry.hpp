// The retry wrapper around a provider: transient failures (throttling,
// overload, dropped connections, streams cut short) are repeated a few times
// with growing pauses, or the pause the provider asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/core/llm/provider.hpp"

namespace quillmar {

// Retries after the first attempt: at most 4 attempts in all.
inline constexpr int kMaxRetries = 3;
// The pause after attempt n is this shifted left by n milliseconds.
inline constexpr std::uint64_t kBaseRetryDelayMs = 1000;
// A Retry-After longer than this makes an HTTP error final.
inline constexpr std::uint64_t kMaxRetryAfterSecs = 10;

// Http with status 429, 500, 502, 503, 504 or 529 and a Retry-After that is
// absent or at most kMaxRetryAfterSecs; IncompleteResponse; Request errors
// that are time-outs or failures to connect. Everything else is final.
bool is_retryable(const EngineError& error);

// The pause before the attempt after failed attempt `attempt` (0-based): the
// Retry-After of an Http error when it has one, else 1 s, 2 s, 4 s.
std::chrono::nanoseconds retry_delay(const EngineError& error, int attempt);

// Sleeps for the pause; returns false when `stop` cut it short.
using RetrySleep = std::function<bool(std::chrono::nanoseconds, std::stop_token)>;

// Wraps one provider. Stateless and shared like every provider.
//
// stream(): each attempt sends its increments straight to the caller's
// channel; an attempt that sent anything is never repeated, so the caller
// sees the increments of at most one attempt, never repeated and never
// mixed. "Sent" is told from the channel's count of sends, so nothing else
// may send on that channel while the request runs.
//
// A stop request ends the pause at once and returns the last error; the
// request in flight is stopped by the inner provider itself.
class RetryProvider : public LlmProvider {
 public:
  // `sleep` defaults to a real, stoppable sleep; tests pass a recorder.
  explicit RetryProvider(std::shared_ptr<const LlmProvider> inner, RetrySleep sleep = {});

  EngineResult<LlmResponse> complete(std::span<const Message> messages,
                                     std::span<const ToolDefinition> tools,
                                     std::stop_token stop) const override;
  EngineResult<LlmResponse> stream(std::span<const Message> messages,
                                   std::span<const ToolDefinition> tools, ChunkSender chunks,
                                   std::stop_token stop) const override;

  const std::shared_ptr<const LlmProvider>& inner() const noexcept { return inner_; }

 private:
  // Whether to go on after failed attempt `attempt`; pauses when so.
  bool pause_before_retry(const EngineError& error, int attempt, std::stop_token stop) const;

  std::shared_ptr<const LlmProvider> inner_;
  RetrySleep sleep_;
};

}  // namespace quillmar
