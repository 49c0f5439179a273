#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/llm/anthropic.hpp"

namespace quillmar {
namespace {

// Feeds payloads to one decoder state and keeps what it sent.
struct Decoder {
  AnthropicStreamState state;
  ChunkSender tx;
  ChunkReceiver rx;

  Decoder() { std::tie(tx, rx) = make_chunk_channel(); }

  // Every payload must be accepted without an error and without ending.
  void feed(std::initializer_list<std::string_view> payloads) {
    for (auto p : payloads) {
      auto r = handle_anthropic_event(state, p, tx);
      ASSERT_TRUE(r.has_value()) << p << ": " << r.error().display();
      ASSERT_FALSE(*r) << p;
    }
  }
  std::vector<StreamChunk> chunks() {
    std::vector<StreamChunk> out;
    while (auto c = rx.try_receive()) out.push_back(std::move(*c));
    return out;
  }
  LlmResponse finish() {
    EXPECT_TRUE(handle_anthropic_event(state, R"({"type":"message_stop"})", tx).value());
    auto r = finish_anthropic_stream(std::move(state));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.has_value() ? *r : LlmResponse{};
  }
};

std::string start(int index, std::string_view block) {
  return R"({"type":"content_block_start","index":)" + std::to_string(index) +
         R"(,"content_block":)" + std::string(block) + "}";
}
std::string delta(int index, std::string_view d) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" +
         std::string(d) + "}";
}
std::string text_delta(int index, std::string_view text) {
  return delta(index, R"({"type":"text_delta","text":")" + std::string(text) + R"("})");
}
constexpr std::string_view kText = R"({"type":"text","text":"ignored"})";
constexpr std::string_view kThinking = R"({"type":"thinking","thinking":"","signature":""})";

Usage usage(std::uint64_t in, std::uint64_t out, std::uint64_t create = 0, std::uint64_t read = 0) {
  return Usage{in, out, create, read};
}

TEST(AnthropicStream, BlocksComeOutByIndexNotArrival) {
  Decoder d;
  d.feed({start(1, kText), start(0, kThinking), text_delta(1, "second"),
          delta(0, R"({"type":"thinking_delta","thinking":"first"})"),
          delta(0, R"({"type":"signature_delta","signature":"si"})"),
          delta(0, R"({"type":"signature_delta","signature":"g"})")});
  EXPECT_EQ(d.chunks(),
            (std::vector{StreamChunk::text_chunk("second"), StreamChunk::thinking_chunk("first")}));
  const auto r = d.finish();
  EXPECT_EQ(r.message.role, Role::Assistant);
  EXPECT_EQ(r.message.content,
            (std::vector<ContentBlock>{ThinkingBlock{"first", "sig"}, TextBlock{"second"}}));
}

TEST(AnthropicStream, DeltasThatFitNoBlockAreIgnored) {
  Decoder d;
  d.feed({start(0, kThinking), start(1, R"({"type":"tool_use","id":"t","name":"n"})"),
          start(2, R"({"type":"server_tool_use","id":"s","name":"web"})"),
          text_delta(0, "text into thinking"), text_delta(7, "never started"),
          delta(1, R"({"type":"thinking_delta","thinking":"x"})"),
          delta(2, R"({"type":"input_json_delta","partial_json":"{}"})"),
          delta(1, R"({"type":"citations_delta","citation":{}})"), text_delta(2, "x")});
  EXPECT_TRUE(d.chunks().empty());
  // The thinking block got nothing and is dropped; the unknown block too.
  EXPECT_EQ(d.finish().message.content,
            (std::vector<ContentBlock>{ToolUseBlock{"t", "n", "{}", std::nullopt}}));
}

// A call is the model's even without a usable name: dropped, a reply that
// stopped for it would end the turn with nothing to show.
TEST(AnthropicStream, AToolUseWithoutANameIsStillACall) {
  for (std::string_view name : {"", R"(,"name":null)", R"(,"name":"")"}) {
    Decoder d;
    d.feed({start(0, R"({"type":"tool_use","id":"toolu_1")" + std::string(name) + "}"),
            delta(0, R"({"type":"input_json_delta","partial_json":"{\"a\":1}"})"),
            R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})"});
    const auto r = d.finish();
    EXPECT_EQ(r.message.content,
              (std::vector<ContentBlock>{ToolUseBlock{"toolu_1", "", R"({"a":1})", {}}}))
        << name;
    EXPECT_EQ(r.stop_reason, StopReason::tool_use()) << name;
  }
}

TEST(AnthropicStream, ToolUseArguments) {
  struct Case {
    std::vector<std::string> fragments;  // JSON string literals
    std::string arguments;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{R"("")"}, "{}"},
      {{R"(" \n\t")", R"("\u00a0\u3000")"}, "{}"},  // Unicode white space only
      {{R"("{\"a\":")", R"("1}")"}, R"({"a":1})"},
      {{R"(" {\"a\": [1, ")", R"("2]} ")"}, R"( {"a": [1, 2]} )"},  // passed on untrimmed
      {{R"("{\"a\":")"}, R"({"a":)"},                               // invalid JSON, as it came
  };
  for (const auto& c : cases) {
    Decoder d;
    d.feed({start(0, R"({"type":"tool_use","id":"toolu_1","name":"grep","input":{"x":1}})")});
    for (const auto& f : c.fragments) {
      d.feed({delta(0, R"({"type":"input_json_delta","partial_json":)" + f + "}")});
    }
    EXPECT_TRUE(d.chunks().empty());
    EXPECT_EQ(d.finish().message.content,
              (std::vector<ContentBlock>{ToolUseBlock{"toolu_1", "grep", c.arguments, {}}}))
        << c.arguments;
  }
}

TEST(AnthropicStream, FinishingEachBlockKind) {
  Decoder d;
  d.feed({start(0, kText),      // empty text: dropped
          start(1, kThinking),  // nothing at all: dropped
          start(2, kThinking),  // signature only: kept
          delta(2, R"({"type":"signature_delta","signature":"S"})"),
          start(3, kThinking),  // no signature: none
          delta(3, R"({"type":"thinking_delta","thinking":"t"})"),
          start(4, R"({"type":"redacted_thinking","data":""})"),  // kept, even empty
          start(5, R"({"type":"redacted_thinking","data":"opaque"})"),
          start(6, R"({"type":"image"})"),  // unknown kind: dropped
          start(7, kText), text_delta(7, ""), text_delta(7, "")});
  // Empty increments are forwarded as they came.
  EXPECT_EQ(d.chunks(), (std::vector{StreamChunk::thinking_chunk("t"), StreamChunk::text_chunk(""),
                                     StreamChunk::text_chunk("")}));
  EXPECT_EQ(
      d.finish().message.content,
      (std::vector<ContentBlock>{ThinkingBlock{"", "S"}, ThinkingBlock{"t", std::nullopt},
                                 RedactedThinkingBlock{""}, RedactedThinkingBlock{"opaque"}}));
}

TEST(AnthropicStream, RestartedBlockLosesItsText) {
  Decoder d;
  d.feed({start(0, kText), text_delta(0, "lost"), start(0, kText), text_delta(0, "kept")});
  EXPECT_EQ(d.chunks(),
            (std::vector{StreamChunk::text_chunk("lost"), StreamChunk::text_chunk("kept")}));
  EXPECT_EQ(d.finish().message.content, (std::vector<ContentBlock>{TextBlock{"kept"}}));
}

TEST(AnthropicStream, UsageIsReplacedNeverSummed) {
  {
    Decoder d;
    d.feed({R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1,)"
            R"("cache_creation_input_tokens":7,"cache_read_input_tokens":8}}})",
            // Only output_tokens is taken from a message_delta.
            R"({"type":"message_delta","delta":{},"usage":{"output_tokens":50,"input_tokens":99,)"
            R"("cache_read_input_tokens":99}})",
            R"({"type":"message_delta","delta":{},"usage":{"output_tokens":60}})",
            R"({"type":"message_delta","delta":{},"usage":{}})",
            R"({"type":"message_delta","delta":{}})"});
    EXPECT_EQ(d.finish().usage, usage(10, 60, 7, 8));
  }
  {
    Decoder d;  // a second message_start replaces every count, absent ones by 0
    d.feed({R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1,)"
            R"("cache_read_input_tokens":8}}})",
            R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})"});
    EXPECT_EQ(d.finish().usage, usage(3, 0, 0, 0));
  }
  {
    Decoder d;  // no usage at all: four zeros, still present
    d.feed({R"({"type":"message_start","message":{"id":"m"}})"});
    EXPECT_EQ(d.finish().usage, usage(0, 0));
  }
  {
    Decoder d;
    EXPECT_EQ(d.finish().usage, usage(0, 0));
  }
}

TEST(AnthropicStream, StopReasons) {
  struct Case {
    std::string sent;  // JSON value of stop_reason
    std::optional<StopReason> expected;
  };
  const Case cases[] = {
      {R"("end_turn")", StopReason::end_turn()},
      {R"("tool_use")", StopReason::tool_use()},
      {R"("max_tokens")", StopReason::max_tokens()},
      {R"("model_context_window_exceeded")", StopReason::max_tokens()},
      {R"("refusal")", StopReason::refusal()},
      {R"("pause_turn")", StopReason::pause_turn()},
      {R"("stop_sequence")", StopReason::other_reason("stop_sequence")},
      {R"("End_Turn")", StopReason::other_reason("End_Turn")},
      {R"(" end_turn")", StopReason::other_reason(" end_turn")},
      {R"("")", StopReason::other_reason("")},
  };
  for (const auto& c : cases) {
    Decoder d;
    d.feed({R"({"type":"message_delta","delta":{"stop_reason":)" + c.sent + "}}"});
    EXPECT_EQ(d.finish().stop_reason, c.expected) << c.sent;
  }
  Decoder none;
  EXPECT_EQ(none.finish().stop_reason, std::nullopt);

  Decoder kept;  // null and absent keep the earlier reason
  kept.feed({R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})",
             R"({"type":"message_delta","delta":{"stop_reason":null}})",
             R"({"type":"message_delta","delta":{"stop_sequence":null}})"});
  EXPECT_EQ(kept.finish().stop_reason, StopReason::tool_use());
}

TEST(AnthropicStream, ErrorEvent) {
  struct Case {
    std::string payload;
    std::string text;
  };
  const Case cases[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "Anthropic streaming error: Overloaded"},
      {R"({"type":"error","error":{"type":"api_error"}})",
       "Anthropic streaming error: unknown streaming error"},
      {R"({"type":"error","error":{"message":null}})",
       "Anthropic streaming error: unknown streaming error"},
  };
  for (const auto& c : cases) {
    Decoder d;
    d.feed({start(0, kText), text_delta(0, "partial")});
    auto r = handle_anthropic_event(d.state, c.payload, d.tx);
    ASSERT_FALSE(r.has_value()) << c.payload;
    EXPECT_TRUE(r.error().is(EngineErrorKind::Api));
    EXPECT_EQ(r.error().display(), "API error: " + c.text);
  }
}

TEST(AnthropicStream, EndWithoutMessageStopIsIncomplete) {
  Decoder d;
  d.feed({start(0, kText), text_delta(0, "streamed"),
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", "[DONE]", ""});
  auto r = finish_anthropic_stream(std::move(d.state));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(EngineErrorKind::IncompleteResponse));
  EXPECT_EQ(r.error().display(), "Incomplete response: Anthropic stream ended before message_stop");
}

TEST(AnthropicStream, MessageStopEndsTheStream) {
  Decoder d;
  auto r = handle_anthropic_event(d.state, R"({"message":{},"type":"message_stop"})", d.tx);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_TRUE(d.state.message_stop);
}

// A payload that is not one decodable event is skipped as a whole: nothing is
// sent and nothing in the state changes, not even the parts that decoded.
TEST(AnthropicStream, UndecodablePayloadsChangeNothing) {
  const std::string payloads[] = {
      "not json",
      "{",
      R"({"type":"message_stop"} x)",
      R"([{"type":"message_stop"}])",
      R"(["content_block_delta",0,{"type":"text_delta","text":"x"}])",
      R"("message_stop")",
      R"({})",
      R"({"type":7})",
      R"({"type":null})",
      R"({"type":"message_stop","type":"message_stop"})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":0.5,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":"0","delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":0,"index":0,"delta":{"type":"text_delta","text":"x"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":null}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":1}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a","text":"b"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"text":"x"}})",
      R"({"type":"content_block_delta","index":0,"delta":null})",
      R"({"type":"content_block_delta","index":0,"delta":["text_delta","x"]})",
      R"({"type":"content_block_start","index":0})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":7}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking"}})",
      R"({"type":"message_start"})",
      R"({"type":"message_start","message":null})",
      R"({"type":"message_start","message":{"usage":null}})",
      R"({"type":"message_start","message":{"usage":{"input_tokens":null}}})",
      R"({"type":"message_start","message":{"usage":{"input_tokens":-5}}})",
      R"({"type":"message_start","message":{"usage":{"input_tokens":1.5}}})",
      R"({"type":"message_start","message":{"usage":{"input_tokens":18446744073709551616}}})",
      R"({"type":"message_start","message":{"usage":{"input_tokens":1,"input_tokens":2}}})",
      R"({"type":"message_delta"})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":-1}})",
      R"({"type":"message_delta","delta":{"stop_reason":5}})",
      R"({"type":"error"})",
      R"({"type":"error","error":"Overloaded"})",
      R"({"type":"error","error":{"message":42}})",
  };
  for (const auto& payload : payloads) {
    Decoder d;
    d.feed({R"({"type":"message_start","message":{"usage":{"input_tokens":4,"output_tokens":2}}})",
            start(0, kText), text_delta(0, "kept"),
            R"({"type":"message_delta","delta":{"stop_reason":"pause_turn"}})"});
    d.chunks();
    auto r = handle_anthropic_event(d.state, payload, d.tx);
    ASSERT_TRUE(r.has_value()) << payload;
    EXPECT_FALSE(*r) << payload;
    EXPECT_TRUE(d.chunks().empty()) << payload;
    const auto response = d.finish();
    EXPECT_EQ(response.message.content, (std::vector<ContentBlock>{TextBlock{"kept"}})) << payload;
    EXPECT_EQ(response.usage, usage(4, 2)) << payload;
    EXPECT_EQ(response.stop_reason, StopReason::pause_turn()) << payload;
  }
}

// Members the decoder does not read are ignored, repeated or not, and so are
// events of kinds it does not know.
TEST(AnthropicStream, UnknownMembersAndEventsAreIgnored) {
  Decoder d;
  d.feed(
      {R"({"type":"ping"})", R"({"type":"ping","x":1,"x":2})",
       R"({"type":"content_block_stop","index":0})",
       R"({"index":0,"content_block":{"text":"ignored","type":"text","id":1,"id":2},"type":"content_block_start","extra":[1]})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a","thinking":1,"thinking":2}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":null}})",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":3,"server_tool_use":{}}})"});
  EXPECT_EQ(d.chunks(), (std::vector{StreamChunk::text_chunk("a")}));
  const auto r = d.finish();
  EXPECT_EQ(r.message.content, (std::vector<ContentBlock>{TextBlock{"a"}}));
  EXPECT_EQ(r.stop_reason, StopReason::end_turn());
  EXPECT_EQ(r.usage, usage(0, 3));
}

// A stream that names ever new block indexes must not grow the state without
// bound: indexes from kMaxAnthropicBlockIndex on are ignored.
TEST(AnthropicStream, BlockIndexesAreCapped) {
  Decoder d;
  for (std::uint64_t i = 0; i < 3 * kMaxAnthropicBlockIndex; ++i) {
    ASSERT_TRUE(handle_anthropic_event(d.state,
                                       R"({"type":"content_block_start","index":)" +
                                           std::to_string(i) +
                                           R"(,"content_block":{"type":"text"}})",
                                       d.tx)
                    .has_value());
  }
  EXPECT_EQ(d.state.blocks.size(), kMaxAnthropicBlockIndex);

  Decoder far;
  const std::string last = std::to_string(kMaxAnthropicBlockIndex - 1);
  far.feed(
      {R"({"type":"content_block_start","index":18446744073709551615,"content_block":{"type":"text"}})",
       R"({"type":"content_block_delta","index":18446744073709551615,"delta":{"type":"text_delta","text":"x"}})",
       R"({"type":"content_block_start","index":1024,"content_block":{"type":"text"}})",
       R"({"type":"content_block_delta","index":1024,"delta":{"type":"text_delta","text":"x"}})",
       R"({"type":"content_block_start","index":)" + last + R"(,"content_block":{"type":"text"}})",
       R"({"type":"content_block_delta","index":)" + last +
           R"(,"delta":{"type":"text_delta","text":"y"}})"});
  EXPECT_EQ(far.chunks(), (std::vector{StreamChunk::text_chunk("y")}));
  EXPECT_EQ(far.finish().message.content, (std::vector<ContentBlock>{TextBlock{"y"}}));
}

TEST(AnthropicStream, DroppedReceiverDoesNotChangeTheReply) {
  Decoder d;
  { auto gone = std::move(d.rx); }
  d.feed({start(0, kText), text_delta(0, "still "), text_delta(0, "here")});
  EXPECT_EQ(d.finish().message.content, (std::vector<ContentBlock>{TextBlock{"still here"}}));
}

}  // namespace
}  // namespace quillmar
