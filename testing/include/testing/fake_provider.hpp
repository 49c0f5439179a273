// A scripted LlmProvider for tests of everything that drives a model: each
// request takes the next scripted step, and every request is recorded.
//
// Header-only on purpose: the testing library is built below the engine, so
// only test binaries that link the engine include this.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/llm/provider.hpp"

namespace qm::testing {

// What one request was given.
struct FakeRequest {
  std::vector<quillmar::Message> messages;
  std::vector<quillmar::ToolDefinition> tools;
};

// A reply message of the assistant made of the given blocks.
inline quillmar::LlmResponse fake_reply(
    std::vector<quillmar::ContentBlock> blocks,
    std::optional<quillmar::StopReason> stop_reason = quillmar::StopReason::end_turn(),
    std::optional<quillmar::Usage> usage = std::nullopt) {
  quillmar::LlmResponse r;
  r.message = quillmar::Message{quillmar::Role::Assistant, std::move(blocks)};
  r.stop_reason = std::move(stop_reason);
  r.usage = usage;
  return r;
}

inline quillmar::ContentBlock tool_use(std::string id, std::string name, std::string arguments) {
  return quillmar::ToolUseBlock{std::move(id), std::move(name), std::move(arguments), std::nullopt};
}

class FakeProvider : public quillmar::LlmProvider {
 public:
  // The general step: runs on the requesting thread with the request, the
  // chunk sender and the stop token, and gives the reply.
  using Step = std::function<quillmar::EngineResult<quillmar::LlmResponse>(
      const FakeRequest&, const quillmar::ChunkSender&, std::stop_token)>;

  // Longest time a held request waits for its stop before it gives up, so a
  // test that forgets to stop it still ends.
  static constexpr std::chrono::seconds kHoldLimit{20};

  FakeProvider& push(Step step) {
    std::lock_guard lk(mu_);
    script_.push_back(std::move(step));
    return *this;
  }

  // Streams `chunks` in order, then answers `reply`.
  FakeProvider& push_reply(quillmar::LlmResponse reply,
                           std::vector<quillmar::StreamChunk> chunks = {}) {
    return push([reply = std::move(reply), chunks = std::move(chunks)](
                    const FakeRequest&, const quillmar::ChunkSender& tx, std::stop_token) {
      for (const auto& c : chunks) tx.send(c);
      return quillmar::EngineResult<quillmar::LlmResponse>(reply);
    });
  }

  // A text-only reply, streamed as one text chunk.
  FakeProvider& push_text(std::string text,
                          quillmar::StopReason stop_reason = quillmar::StopReason::end_turn(),
                          std::optional<quillmar::Usage> usage = std::nullopt) {
    std::vector<quillmar::StreamChunk> chunks;
    if (!text.empty()) chunks.push_back(quillmar::StreamChunk::text_chunk(text));
    return push_reply(fake_reply({quillmar::TextBlock{std::move(text)}}, stop_reason, usage),
                      std::move(chunks));
  }

  // A reply holding these tool-use blocks (and nothing else).
  FakeProvider& push_tool_calls(std::vector<quillmar::ContentBlock> calls,
                                quillmar::StopReason stop_reason = quillmar::StopReason::tool_use(),
                                std::optional<quillmar::Usage> usage = std::nullopt) {
    return push_reply(fake_reply(std::move(calls), stop_reason, usage));
  }

  FakeProvider& push_error(quillmar::EngineError error) {
    return push([error = std::move(error)](const FakeRequest&, const quillmar::ChunkSender&,
                                           std::stop_token) {
      return quillmar::EngineResult<quillmar::LlmResponse>(qm::Unexpected{error});
    });
  }

  // Streams `chunks`, then blocks until the request is stopped (or
  // kHoldLimit passes) and fails as an abandoned request does.
  FakeProvider& push_hold(std::vector<quillmar::StreamChunk> chunks = {}) {
    return push([this, chunks = std::move(chunks)](
                    const FakeRequest&, const quillmar::ChunkSender& tx, std::stop_token stop) {
      for (const auto& c : chunks) tx.send(c);
      std::unique_lock lk(mu_);
      cv_.wait_until(lk, stop, std::chrono::steady_clock::now() + kHoldLimit, [] { return false; });
      return quillmar::EngineResult<quillmar::LlmResponse>(
          qm::Unexpected{quillmar::EngineError::request("request abandoned")});
    });
  }

  quillmar::EngineResult<quillmar::LlmResponse> complete(
      std::span<const quillmar::Message> messages, std::span<const quillmar::ToolDefinition> tools,
      std::stop_token stop) const override {
    return quillmar::complete_by_streaming(*this, messages, tools, stop);
  }

  quillmar::EngineResult<quillmar::LlmResponse> stream(
      std::span<const quillmar::Message> messages, std::span<const quillmar::ToolDefinition> tools,
      quillmar::ChunkSender chunks, std::stop_token stop) const override {
    FakeRequest request{{messages.begin(), messages.end()}, {tools.begin(), tools.end()}};
    Step step;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(request);
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (!step) {
      return qm::Unexpected{quillmar::EngineError::other("fake provider: no scripted reply left")};
    }
    return step(request, chunks, stop);
  }

  std::vector<FakeRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lk(mu_);
    return requests_.size();
  }
  std::size_t remaining() const {
    std::lock_guard lk(mu_);
    return script_.size();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  mutable std::deque<Step> script_;
  mutable std::vector<FakeRequest> requests_;
};

}  // namespace qm::testing
