// Increments that pile up while the turn passes them on slowly.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "engine/core/agent.hpp"
#include "engine/tools/registry.hpp"
#include "test_tools.hpp"
#include "testing/fake_provider.hpp"

namespace quillmar {
namespace {

using qm::testing::fake_reply;
using qm::testing::FakeProvider;

// The client takes the first increment slowly, and meanwhile the provider
// sends the whole reply: a thousand text increments, then a thousand of
// thinking. What waits is passed on joined, after the first few hundred,
// so that a long reply of small increments does not pile up many times its
// size; the text and its order stay exactly as sent.
TEST(IncrementBacklog, WaitingIncrementsArePassedOnJoinedInOrder) {
  constexpr int kEach = 1000;
  std::string text, thinking;
  for (int i = 0; i < kEach; ++i) {
    text += "t" + std::to_string(i) + " ";
    thinking += "h" + std::to_string(i) + " ";
  }
  auto all_sent = std::make_shared<std::promise<void>>();
  std::shared_future<void> sent = all_sent->get_future().share();
  auto provider = std::make_shared<FakeProvider>();
  provider->push([&, all_sent](const qm::testing::FakeRequest&, const ChunkSender& tx,
                               std::stop_token) -> EngineResult<LlmResponse> {
    for (int i = 0; i < kEach; ++i) tx.send(StreamChunk::text_chunk("t" + std::to_string(i) + " "));
    for (int i = 0; i < kEach; ++i) {
      tx.send(StreamChunk::thinking_chunk("h" + std::to_string(i) + " "));
    }
    all_sent->set_value();
    return fake_reply({ThinkingBlock{thinking, std::nullopt}, TextBlock{text}});
  });

  std::vector<Message> conversation{Message::text(Role::User, "hi")};
  std::stop_source cancel;
  ToolContext ctx{cancel.get_token(), std::make_shared<test::RecordingHandler>(), "/work",
                  std::filesystem::path("/work"), local_only_file_system()};
  ResolvedProvider settings;
  settings.max_iterations = 1;
  std::vector<std::pair<bool, std::string>> deltas;  // (thinking, text)
  auto result = run_agent_loop(
      provider, std::make_shared<ToolRegistry>(), settings, conversation, ctx, std::nullopt,
      [&](const AgentEvent& e) {
        if (const auto* t = std::get_if<agent_event::TextDelta>(&e)) {
          if (deltas.empty()) {
            EXPECT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready);
          }
          deltas.emplace_back(false, t->text);
        } else if (const auto* h = std::get_if<agent_event::ThinkingDelta>(&e)) {
          deltas.emplace_back(true, h->text);
        }
      });
  ASSERT_TRUE(result.has_value()) << result.error().display();

  std::string got_text, got_thinking;
  std::size_t text_events = 0;
  for (const auto& [is_thinking, piece] : deltas) {
    if (is_thinking) {
      got_thinking += piece;
    } else {
      EXPECT_TRUE(got_thinking.empty()) << "text after thinking";
      got_text += piece;
      ++text_events;
    }
  }
  EXPECT_EQ(got_text, text);
  EXPECT_EQ(got_thinking, thinking);
  // The first increment, the next 256 as they were, then one joined event
  // for the rest of the text and one for the thinking.
  EXPECT_EQ(text_events, 1u + 256u + 1u);
  EXPECT_EQ(deltas.size(), text_events + 1u);
}

}  // namespace
}  // namespace quillmar
