#include "engine/core/llm/retry.hpp"

#include <atomic>
#include <thread>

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
  for (int attempt = 0;; ++attempt) {
    auto [attempt_tx, attempt_rx] = make_chunk_channel();
    auto forwarded = std::make_shared<std::atomic<bool>>(false);
    // The forwarder owns its inputs; it ends when the attempt channel is
    // drained and every sender of it is gone, or at the first increment the
    // caller can no longer receive.
    std::jthread forwarder([rx = std::move(attempt_rx), forwarded, out = chunks]() mutable {
      std::stop_source never;
      for (;;) {
        auto chunk = rx.receive(never.get_token());
        if (!chunk) return;
        forwarded->store(true, std::memory_order_release);
        if (!out.send(std::move(chunk).value())) return;
      }
    });
    auto result = inner_->stream(messages, tools, std::move(attempt_tx), stop);
    // The inner provider released its sender on return, so the forwarder
    // finishes once it has passed on what is queued; joining it first keeps
    // every increment of this attempt ahead of whatever happens next.
    forwarder.join();
    if (result.has_value()) return result;
    if (forwarded->load(std::memory_order_acquire) ||
        !pause_before_retry(result.error(), attempt, stop)) {
      return result;
    }
  }
}

}  // namespace quillmar
