#include "engine/core/llm/retry.hpp"

#include "engine/core/llm/http.hpp"

namespace quillmar {

bool is_retryable(const EngineError& error) {
  switch (error.kind()) {
    case EngineErrorKind::Http: {
      const auto* http = error.http_info();
      switch (http->status) {
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
        case 529:
          break;
        default:
          return false;
      }
      return !http->retry_after || *http->retry_after <= std::chrono::seconds(kMaxRetryAfterSecs);
    }
    case EngineErrorKind::IncompleteResponse:
      return true;
    case EngineErrorKind::Request:
      return is_transient_request_error(error);
    default:
      return false;
  }
}

std::chrono::nanoseconds retry_delay(const EngineError& error, int attempt) {
  if (const auto* http = error.http_info(); http && http->retry_after) return *http->retry_after;
  return std::chrono::milliseconds(kBaseRetryDelayMs << attempt);
}

RetryProvider::RetryProvider(std::shared_ptr<const LlmProvider> inner, RetrySleep sleep)
    : inner_(std::move(inner)), sleep_(std::move(sleep)) {
  if (!sleep_) {
    sleep_ = [](std::chrono::nanoseconds d, std::stop_token stop) {
      return qm::sleep_for(d, stop);
    };
  }
}

bool RetryProvider::pause_before_retry(const EngineError& error, int attempt,
                                       std::stop_token stop) const {
  if (attempt >= kMaxRetries || !is_retryable(error) || stop.stop_requested()) return false;
  return sleep_(retry_delay(error, attempt), stop);
}

EngineResult<LlmResponse> RetryProvider::complete(std::span<const Message> messages,
                                                  std::span<const ToolDefinition> tools,
                                                  std::stop_token stop) const {
  for (int attempt = 0;; ++attempt) {
    auto result = inner_->complete(messages, tools, stop);
    if (result.has_value() || !pause_before_retry(result.error(), attempt, stop)) return result;
  }
}

EngineResult<LlmResponse> RetryProvider::stream(std::span<const Message> messages,
                                                std::span<const ToolDefinition> tools,
                                                ChunkSender chunks, std::stop_token stop) const {
  // Each attempt sends straight into the caller's channel: a relay thread
  // per attempt would cost a hand-over per increment. The channel's count
  // of sends tells whether an attempt produced output (delivered or not, as
  // the receiver may be gone); such an attempt is never repeated. The inner
  // provider releases its sender when it returns, so nothing of an attempt
  // arrives after it.
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t sent_before = chunks.send_count();
    auto result = inner_->stream(messages, tools, chunks, stop);
    if (result.has_value()) return result;
    if (chunks.send_count() != sent_before || !pause_before_retry(result.error(), attempt, stop)) {
      return result;
    }
  }
}

}  // namespace quillmar
