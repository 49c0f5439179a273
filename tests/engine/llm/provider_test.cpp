#include "engine/core/llm/provider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_writer.hpp"

namespace quillmar {
namespace {

TEST(CollectToolCalls, OnlyToolUseBlocksInOrder) {
  std::vector<ContentBlock> blocks = {
      TextBlock{"let me look"},
      ThinkingBlock{"hmm", std::string("sig")},
      ToolUseBlock{"call_1", "read_file", R"({"path":"a.txt"})", std::string("s1")},
      ImageBlock{"AAAA", "image/png"},
      ToolUseBlock{"call_2", "grep", R"({ "pattern" : "x" })", std::nullopt},
  };
  auto calls = collect_tool_calls(blocks);
  EXPECT_EQ(calls, (std::vector<ToolCall>{{"call_1", "read_file", R"({"path":"a.txt"})"},
                                          {"call_2", "grep", R"({ "pattern" : "x" })"}}));
  EXPECT_TRUE(collect_tool_calls(std::vector<ContentBlock>{TextBlock{"no tools"}}).empty());
}

TEST(ParseToolArguments, ObjectsOnlyInTextOrder) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {R"({"b":1,"a":{"z":[1,2],"y":null}})", R"({"b":1,"a":{"z":[1,2],"y":null}})"},
      {R"(  {"path": "x"}  )", R"({"path":"x"})"},
      {R"({"k":1,"j":2,"k":3})", R"({"k":3,"j":2})"},  // repeated member: first place, last value
      {"{}", "{}"},
      {"[1,2]", "{}"},
      {"\"text\"", "{}"},
      {"42", "{}"},
      {"true", "{}"},
      {"null", "{}"},
      {"", "{}"},
      {"{\"unterminated\":", "{}"},
      {"{\"a\":1} trailing", "{}"},
      {"\xEF\xBB\xBF{\"a\":1}", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::json::dump(parse_tool_arguments(c.text)), c.json) << c.text;
  }
}

// A client that streams a fixed reply.
class FixedStreamProvider : public LlmProvider {
 public:
  EngineResult<LlmResponse> complete(std::span<const Message> messages,
                                     std::span<const ToolDefinition> tools,
                                     std::stop_token stop) const override {
    return complete_by_streaming(*this, messages, tools, stop);
  }
  EngineResult<LlmResponse> stream(std::span<const Message>, std::span<const ToolDefinition>,
                                   ChunkSender chunks, std::stop_token) const override {
    sends_failed = 0;
    for (const auto& c : {StreamChunk::thinking_chunk("plan"), StreamChunk::text_chunk("Hel"),
                          StreamChunk::text_chunk("lo")}) {
      if (!chunks.send(c)) ++sends_failed;
    }
    LlmResponse r;
    r.message.content = {ThinkingBlock{"plan", std::nullopt}, TextBlock{"Hello"}};
    r.usage = Usage{10, 2, 0, 0};
    r.stop_reason = StopReason::end_turn();
    return r;
  }
  mutable int sends_failed = 0;
};

TEST(CompleteByStreaming, SameReplyWithoutIncrements) {
  FixedStreamProvider provider;
  std::vector<Message> messages = {Message::text(Role::User, "hi")};
  std::stop_source never;

  auto [tx, rx] = make_chunk_channel();
  auto streamed = provider.stream(messages, {}, std::move(tx), never.get_token());
  ASSERT_TRUE(streamed.has_value());
  std::vector<StreamChunk> got;
  while (auto c = rx.try_receive()) got.push_back(*c);
  EXPECT_EQ(got.size(), 3u);

  auto completed = provider.complete(messages, {}, never.get_token());
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(*completed, *streamed);
  EXPECT_EQ(provider.sends_failed, 3) << "nobody receives the increments of complete()";
}

}  // namespace
}  // namespace quillmar
