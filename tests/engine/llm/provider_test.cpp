/*
 * Exercises what provider clients share: picking tool calls out of content blocks, the text type
 * that stream increments carry, parsing of tool arguments, and building a whole reply from a
 * streaming call. Most checks compare plain values. The last one uses an in-memory client whose
 * stream() pushes increments into a channel and then returns the finished reply, while its
 * complete() goes through the same stream(), so both paths can be compared.
 */
#include "engine/core/llm/provider.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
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
  // The second call's arguments keep their inner spaces, so the text has to be passed on as it
  // came and not parsed and written again.
  EXPECT_EQ(calls, (std::vector<ToolCall>{{"call_1", "read_file", R"({"path":"a.txt"})"},
                                          {"call_2", "grep", R"({ "pattern" : "x" })"}}));
  EXPECT_TRUE(collect_tool_calls(std::vector<ContentBlock>{TextBlock{"no tools"}}).empty());
}

// An increment's text reads the same whether it owns its string or borrows
// from a shared block: compared, converted, copied, moved and printed.
TEST(ChunkText, OwnedAndBorrowedTextBehaveAlike) {
  auto block = std::make_shared<const std::string>("..hello world..");
  // Skips the two leading dots and takes 11 characters, leaving two dots behind the view. A
  // conversion that ran on to the end of the block would show them.
  const ChunkText borrowed(block, std::string_view(*block).substr(2, 11));
  const ChunkText owned(std::string("hello world"));
  const ChunkText from_view(std::string_view("hello world!").substr(0, 11));
  for (const ChunkText* t : {&borrowed, &owned, &from_view}) {
    EXPECT_EQ(*t, "hello world");
    EXPECT_EQ(t->view(), "hello world");
    EXPECT_EQ(t->size(), 11u);
    EXPECT_FALSE(t->empty());
    EXPECT_EQ(std::string(*t), "hello world");
    EXPECT_EQ(t->str(), "hello world");
    // The copy is emptied by the move, so comparing with *t also shows that the original keeps its
    // text.
    ChunkText copy = *t;
    ChunkText moved = std::move(copy);
    EXPECT_EQ(moved, *t);
    std::ostringstream printed;
    printed << *t;
    EXPECT_EQ(printed.str(), "hello world");
  }
  EXPECT_EQ(borrowed, owned);
  EXPECT_NE(borrowed, ChunkText("hello"));
  EXPECT_TRUE(ChunkText().empty());
  // Equality goes by the text alone: an empty view into a live block equals a text that has no
  // block.
  EXPECT_EQ(ChunkText(block, {}), ChunkText());
  EXPECT_EQ(StreamChunk::text_chunk(borrowed), StreamChunk::text_chunk("hello world"));
  EXPECT_NE(StreamChunk::text_chunk(borrowed), StreamChunk::thinking_chunk("hello world"));

  // A borrowed text keeps its block alive; an owned one hands its string over.
  std::weak_ptr<const std::string> watch = block;
  // After this, borrowed is the one remaining owner of the block; the copies made in the loop and
  // in the comparisons are gone.
  block.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(borrowed, "hello world");
  // 100 characters are too many for the in-place buffer of the usual std::string implementations,
  // so the text sits on the heap and a move keeps its address. A short string would change address
  // even when moved.
  std::string big(100, 'x');
  const char* storage = big.data();
  std::string taken = ChunkText(std::move(big));
  EXPECT_EQ(taken.data(), storage);
}

TEST(ParseToolArguments, ObjectsOnlyInTextOrder) {
  struct Case {
    std::string text;
    std::string json;
  };
  // Members keep the order of the text: "b" stays before "a". Whatever is not exactly one JSON
  // object gives {}, be it another JSON value, empty or cut-off input, text after the object or a
  // byte order mark before it.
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
    // Starts afresh on each call, so the count describes the latest stream() only. The member is
    // mutable because stream() is const.
    sends_failed = 0;
    for (const auto& c : {StreamChunk::thinking_chunk("plan"), StreamChunk::text_chunk("Hel"),
                          StreamChunk::text_chunk("lo")}) {
      // A failed send is counted but does not stop the reply, which is returned in full either
      // way.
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

  // The receiver stays in scope while stream() runs, and nothing reads until it has returned, so
  // the channel has to hold all three increments by itself.
  auto [tx, rx] = make_chunk_channel();
  auto streamed = provider.stream(messages, {}, std::move(tx), never.get_token());
  ASSERT_TRUE(streamed.has_value());
  std::vector<StreamChunk> got;
  while (auto c = rx.try_receive()) got.push_back(*c);
  EXPECT_EQ(got.size(), 3u);

  // Runs stream() a second time. The count goes back to 0, all three sends fail, and the reply
  // must still equal the streamed one.
  auto completed = provider.complete(messages, {}, never.get_token());
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(*completed, *streamed);
  EXPECT_EQ(provider.sends_failed, 3) << "nobody receives the increments of complete()";
}

}  // namespace
}  // namespace quillmar
