/*
 * Feeds hand-written JSON payloads to the OpenAI stream decoder and checks three results: the
 * increments sent down the channel, the state gathered between payloads, and the reply built at
 * the end. Most tests go through a small fixture that owns one decoder state and both channel
 * ends. They feed payloads in order, may look at the state or drain the channel on the way, and
 * finish last, because finishing moves the state away. Further tests drive the text stores
 * directly, at sizes around their piece and block bounds and across threads, and the last one
 * checks how thinking blocks are encoded.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/core/llm/openai.hpp"

namespace quillmar {
namespace {

// Feeds payloads to one decoder state and keeps every increment it sent.
struct Decoder {
  // Open to the tests, which read it between payloads to see what was gathered. finish() moves it
  // away, so read it before that call.
  OpenAiStreamState state;
  ChunkSender tx;
  // Kept here so that the receiving end lives as long as the decoder; GoneReceiverChangesNothing
  // covers the case where it does not.
  ChunkReceiver rx;
  Decoder() {
    auto [t, r] = make_chunk_channel();
    tx = std::move(t);
    rx = std::move(r);
  }

  // Returns true only for the end marker. A skipped payload and a decoded one both give false, so
  // tests tell them apart by the state or the increments. An error fails the test here, which is
  // why tests that expect one call handle_openai_chunk themselves. The failure message is
  // evaluated only when the check fails, so error() is not touched on a result that holds a value.
  bool feed(std::string_view payload) {
    auto r = handle_openai_chunk(state, payload, tx);
    EXPECT_TRUE(r.has_value()) << payload << ": " << r.error().display();
    return r.has_value() && *r;
  }
  // Drains the channel without waiting, so a second call returns only what was sent since the
  // first.
  std::vector<StreamChunk> sent() {
    std::vector<StreamChunk> out;
    while (auto c = rx.try_receive()) out.push_back(std::move(*c));
    return out;
  }
  // Call this last: it hands the state over to build the reply. It does not touch the channel, so
  // sent() still works afterwards. On an error the test is marked failed and an empty reply comes
  // back, which lets the remaining checks run.
  LlmResponse finish() {
    auto r = finish_openai_stream(std::move(state));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.has_value() ? *r : LlmResponse{};
  }
};

// Both arguments are pasted in as raw JSON. A finish reason must therefore bring its own quotes,
// as in R"("stop")", while the default null stands for no reason yet.
std::string delta(std::string_view body, std::string_view finish = "null") {
  return std::string(R"({"choices":[{"index":0,"delta":)") + std::string(body) +
         R"(,"finish_reason":)" + std::string(finish) + "}]}";
}

// Takes the whole JSON array, brackets included, so one payload can carry several calls or repeat
// an index.
std::string tool_delta(std::string_view calls) {
  return delta(std::string(R"({"tool_calls":)") + std::string(calls) + "}");
}

// Gives null when the block holds another kind.
const ToolUseBlock* tool_use(const ContentBlock& block) {
  return std::get_if<ToolUseBlock>(&block);
}

TEST(OpenAiStream, DoneMarkerMatchesOnlyTheExactSixBytes) {
  // The three near misses are neither the marker nor JSON, so they are skipped like any
  // undecodable payload: no error, and the stream stays open.
  Decoder d;
  EXPECT_FALSE(d.feed(" [DONE]"));
  EXPECT_FALSE(d.feed("[DONE] "));
  EXPECT_FALSE(d.feed("[done]"));
  EXPECT_FALSE(d.state.done);
  EXPECT_TRUE(d.feed("[DONE]"));
  EXPECT_TRUE(d.state.done);
}

// Each payload would add text if it decoded; none may change anything.
TEST(OpenAiStream, UndecodablePayloadIsSkippedWhole) {
  // In many of these the good text "x" stands before the fault, so a reader that applied members
  // as it met them would already have sent it. The fault may even sit in a second choice, whose
  // content would not be used. Others break only on a type, such as an index of 1.0 or a count of
  // 18446744073709551616, one more than 64 bits can hold.
  const char* cases[] = {
      "not json",
      R"({"choices":[{"delta":{"content":"x"}}]} trailing)",
      R"({"choices":null,"usage":{"prompt_tokens":5}})",
      R"({"choices":{"delta":{"content":"x"}}})",
      R"({"choices":[{"delta":null}]})",
      R"({"choices":[{"delta":{"content":"x","content":"y"}}]})",
      R"({"choices":[{"delta":{"content":"x"}}],"choices":[]})",
      R"({"choices":[{"delta":{"content":7}}]})",
      R"({"choices":[{"delta":{"content":"x"},"finish_reason":1}]})",
      R"({"choices":[{"delta":{"content":"x","tool_calls":[{"id":"a"}]}}]})",
      R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":null}]}}]})",
      R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":-1}]}}]})",
      R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":1.0}]}}]})",
      R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":0,"function":{"name":3}}]}}]})",
      R"({"choices":[{"delta":{"content":"x","tool_calls":{"index":0}}}]})",
      R"({"choices":[{"delta":{"content":"x"}},{"delta":null}]})",
      R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":null}})",
      R"({"choices":[{"delta":{"content":"x"}}],"usage":{"completion_tokens":-2}})",
      R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens_details":{"cached_tokens":null}}})",
      R"(["choices"])",
      // Not JSON, in the ways a hand-written reader could let slip.
      R"({"choices":[{"delta":{"content":"x"}},]})",
      R"({"choices":[{"delta":{"content":"x"}}],})",
      R"({"choices":[{"delta":{"content":"\ud800"}}]})",
      R"({"choices":[{"delta":{"content":"\udc00\ud800"}}]})",
      R"({"choices":[{"delta":{"content":"\ud83d\u0041"}}]})",
      R"({"choices":[{"delta":{"content":"\x41"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}",
      "\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"\xC3\x28\"}}]}",
      R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":01}]}}]})",
      R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":1e0}]}}]})",
      R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":18446744073709551616}})",
      R"({"choices":[{"delta":{"content":"x"}}],"id":tru})",
      R"({"choices":[{"delta":{"content":"x"}}],"id":-})",
      R"({"choices":[{"delta":{"content":"x"}}],"id":1.})",
      R"({"choices":[{"delta":{"content":"x"}}] "id":1})",
      R"({"choices":[{"delta":{"content":"x"}}],'id':1})",
      R"({"choices":[{"delta":{"content":"x"}}]})"
      R"({})",
      "",
  };
  for (const char* payload : cases) {
    // A fresh decoder for each payload, so that nothing left by one case can hide or cause a
    // failure in the next.
    Decoder d;
    EXPECT_FALSE(d.feed(payload));
    EXPECT_TRUE(d.sent().empty()) << payload;
    EXPECT_EQ(d.state.text.str(), "") << payload;
    EXPECT_FALSE(d.state.usage) << payload;
    EXPECT_TRUE(d.state.tool_calls.empty()) << payload;
    // Decoding goes on with the next payload.
    d.feed(delta(R"({"content":"ok"})", R"("stop")"));
    // Exactly "ok", with no "x" in front: the skipped payload left no text behind that only shows
    // later.
    EXPECT_EQ(d.state.text.str(), "ok") << payload;
  }
}

TEST(OpenAiStream, NestingBeyondTheDepthLimitIsSkipped) {
  // Builds a valid chunk followed by an unknown member holding that many nested arrays. The
  // content comes first, so skipping the payload must also discard text that was already read.
  auto nested = [](int depth) {
    return R"({"choices":[{"delta":{"content":"x"}}],"extra":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  // The limit lies somewhere between the two depths: 100 arrays pass and 100000 do not. Without a
  // limit, a reader that recurses once per level could run out of stack on the second.
  Decoder shallow;
  shallow.feed(nested(100));
  EXPECT_EQ(shallow.state.text.str(), "x");
  Decoder deep;
  deep.feed(nested(100000));
  EXPECT_EQ(deep.state.text.str(), "");
}

TEST(OpenAiStream, EscapesAndUnknownMembersDecode) {
  Decoder d;
  d.feed(R"( {"id":"c","object":"chat.completion.chunk","created":-1,"x":[1.5e-3,true,false,{}],)"
         R"("choices":[{"index":0,"logprobs":null,"delta":{"role":"assistant",)"
         R"("content":"\"q\" \\ \/ \b\f\n\r\t \u00e9 \ud83d\ude00 naïve"}}]} )");
  EXPECT_EQ(d.state.text.str(), "\"q\" \\ / \b\f\n\r\t \u00e9 \U0001F600 naïve");
}

TEST(OpenAiStream, NullCountsAsAbsentWhereTheWireAllowsIt) {
  Decoder d;
  // Null is accepted for these members but not everywhere: a null prompt_tokens, cached_tokens,
  // tool call index or delta makes the whole payload undecodable, as
  // UndecodablePayloadIsSkippedWhole shows.
  d.feed(R"({"choices":[{"delta":{"content":null,"reasoning_content":null,"tool_calls":null,)"
         R"("refusal":null},"finish_reason":null}],"usage":null})");
  d.feed(R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":3,)"
         R"("prompt_tokens_details":null}})");
  d.feed(R"({"choices":[{"finish_reason":"stop"}]})");  // delta absent: an empty delta
  EXPECT_EQ(d.state.text.str(), "a");
  ASSERT_TRUE(d.state.usage);
  EXPECT_EQ(d.state.usage->input_tokens, 3u);
  EXPECT_EQ(d.state.stop_reason, StopReason::end_turn());
}

TEST(OpenAiStream, UsageArithmeticAndReplacement) {
  // The expected values are, in order, input, output, a count that stays 0 in these cases, and
  // cached input.
  struct Case {
    const char* usage;
    Usage expected;
  };
  // Cached tokens are taken out of the prompt count: 100 with 30 cached gives 70 and 30. When more
  // are cached than were prompted, as with 150 of 100, the input stops at 0 instead of wrapping
  // around to a huge unsigned number. Counts left out read as 0. The last case,
  // 18446744073709551615 less 1, loses its final digits if a count passes through a double or a
  // signed type.
  const Case cases[] = {
      {R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}})",
       {70, 20, 0, 30}},
      {R"({"prompt_tokens":100,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":150}})",
       {0, 1, 0, 150}},
      {R"({"prompt_tokens":100,"completion_tokens":5})", {100, 5, 0, 0}},
      {R"({"prompt_tokens":100,"prompt_tokens_details":{}})", {100, 0, 0, 0}},
      {R"({"total_tokens":9})", {0, 0, 0, 0}},
      {R"({"prompt_tokens":18446744073709551615,"completion_tokens":0,)"
       R"("prompt_tokens_details":{"cached_tokens":1}})",
       {18446744073709551614u, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    Decoder d;
    d.feed(std::string(R"({"choices":[],"usage":)") + c.usage + "}");
    ASSERT_TRUE(d.state.usage) << c.usage;
    EXPECT_EQ(*d.state.usage, c.expected) << c.usage;
    // A report with an empty choices array still sets the usage, but it is not news for the
    // receiver and does not end the reply.
    EXPECT_TRUE(d.sent().empty());
    EXPECT_FALSE(d.state.stop_reason);
  }

  Decoder d;
  d.feed(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":10}})");
  d.feed(R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2}})");
  EXPECT_EQ(*d.state.usage, (Usage{4, 2, 0, 0})) << "the latest report wins, never a sum";
}

TEST(OpenAiStream, FinishReasonMapping) {
  struct Case {
    const char* reason;
    StopReason expected;
  };
  // Known reasons match by exact spelling, so "STOP" is kept as an unknown reason with its text.
  // An empty string is a reason too, unlike null, which sets none.
  const Case cases[] = {
      {R"("stop")", StopReason::end_turn()},
      {R"("tool_calls")", StopReason::tool_use()},
      {R"("length")", StopReason::max_tokens()},
      {R"("content_filter")", StopReason::refusal()},
      {R"("function_call")", StopReason::other_reason("function_call")},
      {R"("")", StopReason::other_reason("")},
      {R"("STOP")", StopReason::other_reason("STOP")},
  };
  for (const auto& c : cases) {
    Decoder d;
    d.feed(delta("{}", c.reason));
    EXPECT_EQ(d.finish().stop_reason, c.expected) << c.reason;
  }

  Decoder d;
  d.feed(delta("{}", R"("length")"));
  d.feed(delta("{}", R"("stop")"));
  EXPECT_EQ(d.finish().stop_reason, StopReason::end_turn()) << "a later reason replaces";
}

TEST(OpenAiStream, OnlyTheFirstChoiceCounts) {
  Decoder d;
  // The second choice's finish reason must be dropped along with its text; otherwise this reply
  // would seem to have stopped at "length".
  d.feed(R"({"choices":[{"delta":{"content":"first"}},)"
         R"({"delta":{"content":"second"},"finish_reason":"length"}]})");
  EXPECT_EQ(d.state.text.str(), "first");
  EXPECT_FALSE(d.state.stop_reason);
}

TEST(OpenAiStream, EmptyIncrementsSendNothing) {
  Decoder d;
  // Empty strings are present but carry no news, so they must not wake the receiver with empty
  // increments.
  d.feed(delta(R"({"content":"","reasoning_content":""})"));
  EXPECT_TRUE(d.sent().empty());
  d.feed(delta(R"({"reasoning_content":"think","content":"say"})"));
  EXPECT_EQ(d.sent(), (std::vector<StreamChunk>{StreamChunk::thinking_chunk("think"),
                                                StreamChunk::text_chunk("say")}))
      << "reasoning first, text second within one payload";
}

TEST(OpenAiStream, ToolCallsAssembleByIndex) {
  Decoder d;
  // Index 0 arrives in two parts with index 1 in between. Names and arguments are appended per
  // index: "read_" and "file" give read_file, and {"p with ":1} gives {"p":1}. An id is replaced
  // instead of appended.
  d.feed(
      tool_delta(R"([{"index":0,"id":"call_a","function":{"name":"read_","arguments":"{\"p"}}])"));
  d.feed(tool_delta(R"([{"index":1,"id":"call_b","function":{"name":"ls"}}])"));
  d.feed(tool_delta(R"([{"index":0,"function":{"name":"file","arguments":"\":1}"}}])"));
  // Index 1 twice in one payload: the first entry changes the id, the second adds arguments of
  // blanks only, which the reply turns into {}.
  d.feed(tool_delta(R"([{"index":1,"id":"call_b2"},{"index":1,"function":{"arguments":"  "}}])"));
  d.feed(delta("{}", R"("tool_calls")"));
  LlmResponse r = d.finish();
  ASSERT_EQ(r.message.content.size(), 2u);
  EXPECT_EQ(*tool_use(r.message.content[0]),
            (ToolUseBlock{"call_a", "read_file", R"({"p":1})", std::nullopt}));
  EXPECT_EQ(*tool_use(r.message.content[1]), (ToolUseBlock{"call_b2", "ls", "{}", std::nullopt}))
      << "the later id wins; blank arguments become {}";
  EXPECT_TRUE(d.sent().empty()) << "tool calls reach the caller only in the reply";
}

TEST(OpenAiStream, ToolCallGapsMissingIdsAndRawArguments) {
  Decoder d;
  // Starting at index 2 leaves entries 0 and 1 empty in the list. This call never gets an id, so
  // one must be made up when the reply is built.
  d.feed(tool_delta(R"([{"index":2,"function":{"name":"now","arguments":"not json"}}])"));
  d.feed(tool_delta(R"([{"index":3,"id":"call_nameless","function":{"arguments":"{}"}}])"));
  d.feed(tool_delta(R"([{"index":4,"id":"","function":{"name":"x","arguments":" {\"a\": 1} "}}])"));
  d.feed("[DONE]");
  LlmResponse r = d.finish();
  ASSERT_EQ(r.message.content.size(), 3u) << "entries 0 and 1, never given anything, drop";
  const ToolUseBlock* now = tool_use(r.message.content[0]);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->name, "now");
  EXPECT_EQ(now->arguments, "not json") << "passed on unchanged";
  // A made-up id is "call_" and 32 lower-case hexadecimal digits, 37 characters in all. The search
  // below starts at position 5 to pass over the prefix.
  ASSERT_EQ(now->id.size(), 5u + 32u);
  EXPECT_TRUE(now->id.starts_with("call_"));
  EXPECT_EQ(now->id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << now->id;
  EXPECT_EQ(*tool_use(r.message.content[1]),
            (ToolUseBlock{"call_nameless", "", "{}", std::nullopt}))
      << "a call without a name is kept, to be answered as a tool not offered";
  const ToolUseBlock* x = tool_use(r.message.content[2]);
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->id.starts_with("call_")) << "an empty id is made up too";
  // Two calls without an id must get different ones, since the id is what ties a tool's result to
  // its call.
  EXPECT_NE(x->id, now->id);
  EXPECT_EQ(x->arguments, R"( {"a": 1} )") << "neither trimmed nor rewritten";
  EXPECT_FALSE(r.stop_reason) << "[DONE] without a finish reason";
}

// The index sizes a vector; a stream must not be able to ask for an
// arbitrary allocation with it.
TEST(OpenAiStream, ToolCallIndexBeyondTheBoundIsSkipped) {
  Decoder d;
  // The two indices that are out of bounds come before the good one, so skipping them must not end
  // the loop over the calls. The largest is 2^64 - 1, where a size worked out as index + 1 would
  // wrap to 0 and slip past a check made on the sum.
  d.feed(delta(R"({"content":"still here","tool_calls":[)"
               R"({"index":18446744073709551615,"id":"x","function":{"name":"huge"}},)"
               R"({"index":1024,"id":"y","function":{"name":"edge"}},)"
               R"({"index":1023,"id":"z","function":{"name":"last"}}]})",
               R"("tool_calls")"));
  // Index 1023 is the last one allowed and makes the list 1024 long. The 1023 empty entries before
  // it vanish from the reply.
  EXPECT_EQ(d.state.tool_calls.size(), 1024u);
  LlmResponse r = d.finish();
  ASSERT_EQ(r.message.content.size(), 2u);
  EXPECT_EQ(r.message.content[0], ContentBlock(TextBlock{"still here"}))
      << "only the out-of-bound increments are lost";
  EXPECT_EQ(*tool_use(r.message.content[1]), (ToolUseBlock{"z", "last", "{}", std::nullopt}));
}

TEST(OpenAiStream, ToolCallWithoutIndexLosesTheWholeChunk) {
  Decoder d;
  // A missing index is treated more strictly than one out of bounds: the chunk does not decode at
  // all. The content and the good first call go with it, so nothing may be sent before all the
  // calls have been read.
  d.feed(delta(R"({"content":"lost","tool_calls":[{"index":0,"function":{"name":"a"}},)"
               R"({"function":{"name":"b"}}]})"));
  EXPECT_TRUE(d.sent().empty());
  EXPECT_EQ(d.state.text.str(), "");
  EXPECT_TRUE(d.state.tool_calls.empty());
}

TEST(OpenAiStream, SignedThinkingBlockClaimsStreamedReasoning) {
  Decoder d;
  d.feed(delta(R"({"reasoning_content":"step one, "})"));
  // The signed block has no text of its own and so takes the reasoning streamed so far. "step two"
  // comes in the same payload and must be gathered before the block is applied, or the signature
  // would cover only "step one, ".
  d.feed(delta(R"({"reasoning_content":"step two","thinking_blocks":)"
               R"([{"type":"thinking","thinking":"","signature":"sig-1"}]})"));
  d.feed(delta(R"({"content":"answer"})", R"("stop")"));
  LlmResponse r = d.finish();
  EXPECT_EQ(r.message.content,
            (std::vector<ContentBlock>{ThinkingBlock{"step one, step two", "sig-1"},
                                       TextBlock{"answer"}}))
      << "reasoning of the same chunk is claimed too; no unsigned block remains";
  // Claiming the reasoning changes only the reply; the receiver has had each part as it came, and
  // no increment is sent for the block.
  EXPECT_EQ(d.sent(), (std::vector<StreamChunk>{StreamChunk::thinking_chunk("step one, "),
                                                StreamChunk::thinking_chunk("step two"),
                                                StreamChunk::text_chunk("answer")}));
}

TEST(OpenAiStream, ThinkingBlockVariants) {
  struct Case {
    const char* what;
    std::vector<std::string> payloads;
    std::vector<ContentBlock> expected;
  };
  // Each case needs a finish reason at its end, because finish() treats a stream without one as
  // incomplete.
  const std::string stop = delta("{}", R"("stop")");
  // Faults inside thinking_blocks are handled per element: a bad one is skipped and its neighbours
  // and the rest of the chunk survive, unlike a fault in tool_calls. An ignored block claims
  // nothing, so the reasoning "r" stays as unsigned thinking. Null text beside a signature counts
  // as empty, which gives {"", "s2"}. The fallback to provider_specific_fields depends on the
  // member being absent or null, not on whether it is usable, so the string "x" blocks it.
  const Case cases[] = {
      {"own text wins over streamed reasoning",
       {delta(R"({"reasoning_content":"draft"})"),
        delta(R"({"thinking_blocks":[{"type":"thinking","thinking":"final","signature":"s"}]})"),
        stop},
       {ThinkingBlock{"final", "s"}}},
      {"reasoning without a block ends as unsigned thinking",
       {delta(R"({"reasoning_content":"hmm"})"), delta(R"({"content":"ok"})"), stop},
       {ThinkingBlock{"hmm", std::nullopt}, TextBlock{"ok"}}},
      {"unsigned, empty-signed, null-signed blocks are ignored",
       {delta(R"({"reasoning_content":"r","thinking_blocks":[)"
              R"({"type":"thinking","thinking":"a"},)"
              R"({"type":"thinking","thinking":"b","signature":""},)"
              R"({"type":"thinking","thinking":"c","signature":null}]})"),
        stop},
       {ThinkingBlock{"r", std::nullopt}}},
      {"redacted with data kept, empty dropped, unknown types and bad elements skipped",
       {delta(R"({"thinking_blocks":[{"type":"redacted_thinking","data":""},)"
              R"({"type":"redacted_thinking","data":"enc"},{"type":"future","x":1},)"
              R"({"type":"redacted_thinking","data":null},{"type":7},"text",)"
              R"({"type":"thinking","thinking":5,"signature":"s"},)"
              R"({"type":"thinking","signature":"s","type":"thinking"},)"
              R"({"type":"thinking","thinking":null,"signature":"s2"}]})"),
        stop},
       {RedactedThinkingBlock{"enc"}, ThinkingBlock{"", "s2"}}},
      {"the delta's blocks win over provider_specific_fields",
       {delta(
            R"({"thinking_blocks":[{"type":"redacted_thinking","data":"d"}],)"
            R"("provider_specific_fields":{"thinking_blocks":[{"type":"redacted_thinking","data":"p"}]}})"),
        stop},
       {RedactedThinkingBlock{"d"}}},
      {"provider_specific_fields is used when the delta has none (or null)",
       {delta(R"({"thinking_blocks":null,"provider_specific_fields":)"
              R"({"thinking_blocks":[{"type":"redacted_thinking","data":"p"}]}})"),
        stop},
       {RedactedThinkingBlock{"p"}}},
      {"a thinking_blocks that is no array yields nothing and no fallback",
       {delta(R"({"thinking_blocks":"x","provider_specific_fields":)"
              R"({"thinking_blocks":[{"type":"redacted_thinking","data":"p"}]}})"),
        stop},
       {}},
  };
  for (const auto& c : cases) {
    Decoder d;
    for (const auto& p : c.payloads) d.feed(p);
    EXPECT_EQ(d.finish().message.content, c.expected) << c.what;
  }
}

TEST(OpenAiStream, ReplyOrderIsBlocksThenReasoningThenTextThenTools) {
  Decoder d;
  // The parts arrive in the reverse of the order expected in the reply, so a reply built in order
  // of arrival would fail.
  d.feed(tool_delta(R"([{"index":0,"id":"c1","function":{"name":"t","arguments":"{}"}}])"));
  d.feed(delta(R"({"content":"text"})"));
  d.feed(delta(R"({"reasoning_content":"late thought"})"));
  // A redacted block does not claim the streamed reasoning, which therefore remains as a thinking
  // block without a signature.
  d.feed(delta(R"({"thinking_blocks":[{"type":"redacted_thinking","data":"r"}]})"));
  d.feed(delta("{}", R"("tool_calls")"));
  EXPECT_EQ(d.finish().message.content,
            (std::vector<ContentBlock>{
                RedactedThinkingBlock{"r"}, ThinkingBlock{"late thought", std::nullopt},
                TextBlock{"text"}, ToolUseBlock{"c1", "t", "{}", std::nullopt}}));
}

TEST(OpenAiStream, EndWithoutFinishReasonOrDoneIsIncomplete) {
  Decoder d;
  d.feed(delta(R"({"content":"partial"})"));
  // Called directly because Decoder::finish() counts an error as a test failure. The text already
  // gathered does not save the reply: without an end signal it may have been cut off.
  auto r = finish_openai_stream(std::move(d.state));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Incomplete response: OpenAI stream ended before a finish_reason or [DONE]");

  // Either signal is enough by itself: here a finish reason without [DONE], below [DONE] without a
  // finish reason, which gives a valid but empty assistant reply.
  Decoder with_reason;
  with_reason.feed(delta(R"({"content":"whole"})", R"("stop")"));
  EXPECT_EQ(with_reason.finish().message.content, (std::vector<ContentBlock>{TextBlock{"whole"}}));

  Decoder empty_done;
  empty_done.feed("[DONE]");
  LlmResponse r2 = empty_done.finish();
  EXPECT_EQ(r2.message.role, Role::Assistant);
  EXPECT_TRUE(r2.message.content.empty());
  EXPECT_FALSE(r2.usage);
  EXPECT_FALSE(r2.stop_reason);
}

TEST(OpenAiStream, ErrorObjectInTheStreamFails) {
  struct Case {
    const char* payload;
    const char* text;
  };
  // The text comes from error.message if there is one, from the error itself if it is a string,
  // and otherwise from the whole error value written out as JSON, so that a bare code still
  // reaches the user.
  const Case cases[] = {
      {R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit"}})",
       "OpenAI streaming error: Rate limit reached"},
      {R"({"error":"upstream closed"})", "OpenAI streaming error: upstream closed"},
      {R"({"error":{"code":502}})", R"(OpenAI streaming error: {"code":502})"},
  };
  for (const auto& c : cases) {
    Decoder d;
    // Not through feed(), which would report the expected error as a failure.
    auto r = handle_openai_chunk(d.state, c.payload, d.tx);
    ASSERT_FALSE(r.has_value()) << c.payload;
    EXPECT_TRUE(r.error().is(EngineErrorKind::Api));
    EXPECT_EQ(r.error().text(), c.text);
  }
  Decoder d;
  EXPECT_FALSE(d.feed(R"({"error":null,"choices":[{"delta":{"content":"fine"}}]})"));
  EXPECT_EQ(d.state.text.str(), "fine") << "a null error is no error";
}

TEST(OpenAiStream, RefusalTextIsTheAnswer) {
  Decoder d;
  // An empty refusal sends nothing, like empty content.
  d.feed(delta(R"({"content":null,"refusal":""})"));
  d.feed(delta(R"({"refusal":"I can't "})"));
  d.feed(delta(R"({"refusal":"help with that."})", R"("stop")"));
  EXPECT_EQ(d.sent(), (std::vector<StreamChunk>{StreamChunk::text_chunk("I can't "),
                                                StreamChunk::text_chunk("help with that.")}));
  LlmResponse r = d.finish();
  EXPECT_EQ(r.message.content, (std::vector<ContentBlock>{TextBlock{"I can't help with that."}}));
  // The finish reason was "stop", which alone would mean end_turn; the refusal text seen earlier
  // overrides it.
  EXPECT_EQ(r.stop_reason, StopReason::refusal());
}

TEST(OpenAiStream, GoneReceiverChangesNothing) {
  // A bare state and channel instead of a Decoder, so that the receiver can be destroyed before
  // the first payload.
  OpenAiStreamState state;
  auto [tx, rx] = make_chunk_channel();
  { auto dropped = std::move(rx); }
  // With nobody listening the payload must still succeed and the state still gather both texts,
  // because the reply is built from the state and not from what was received.
  ASSERT_TRUE(handle_openai_chunk(state, delta(R"({"reasoning_content":"r","content":"t"})"), tx)
                  .has_value());
  EXPECT_EQ(state.reasoning, "r");
  EXPECT_EQ(state.text.str(), "t");
}

// Increments of every size around a piece's bound, including empty ones and
// one larger than a piece: nothing lost, nothing reordered, whether the text
// is read while gathering or taken at the end.
TEST(PiecedText, JoinsEveryIncrementInOrder) {
  // The sizes below follow this constant, so they stay on the bound if the piece size changes.
  constexpr std::size_t kPiece = PiecedText::kPieceBytes;
  // These cover no increments at all, only empty ones, a piece filled exactly, the byte after it,
  // and one increment three pieces long between two short ones. In the last case the second
  // half-piece takes the total past the bound, with an empty increment before it.
  const std::vector<std::vector<std::size_t>> cases = {
      {},
      {0, 0},
      {5},
      {kPiece},
      {kPiece, 1},
      {kPiece - 1, 1, 1},
      {1, 3 * kPiece, 2},
      {7, 0, kPiece / 2, kPiece / 2, kPiece / 2 + 1, 9},
  };
  for (const auto& sizes : cases) {
    PiecedText text;
    std::string expected;
    char next = 'a';
    for (std::size_t n : sizes) {
      std::string more;
      for (std::size_t i = 0; i < n; ++i) more += static_cast<char>('a' + (next++ - 'a') % 26);
      text.append(more);
      expected += more;
    }
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_EQ(text.empty(), expected.empty());
    EXPECT_EQ(text.str(), expected) << sizes.size() << " increments";
    EXPECT_EQ(text.str(), expected) << "reading it must leave it unchanged";
    EXPECT_EQ(text.take(), expected);
    // take() must leave the text empty and fit for use; a length or piece kept from before would
    // show in the next str() or take().
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.str(), "");
    text.append("again");
    EXPECT_EQ(text.take(), "again") << "a taken text gathers afresh";
  }
}

// Increments of every size around a block's room, kept while later ones are
// written, outliving the store that wrote them and read on another thread
// while it writes on: each still reads exactly as it was given.
TEST(IncrementText, EveryIncrementKeepsItsOwnText) {
  // Two bounds matter here: the room in a block and kLargest. The cases step on, just below and
  // just past each of them.
  constexpr std::size_t kBlock = IncrementText::kBlockBytes;
  constexpr std::size_t kLargest = IncrementText::kLargest;
  const std::vector<std::vector<std::size_t>> cases = {
      {0, 1, 0},
      {kLargest, kLargest + 1, 1},
      // Filling a block to the byte, then one byte past it.
      std::vector<std::size_t>(kBlock / kLargest, kLargest),
      [=] {
        std::vector<std::size_t> v(kBlock / kLargest, kLargest);
        v.push_back(1);
        v.push_back(kLargest);
        return v;
      }(),
      {kLargest - 1, kLargest, kLargest - 3, kBlock, 7, kLargest, kLargest, kLargest, kLargest},
  };
  // Runs on through all calls, so increments of the same length normally differ and one written
  // over another shows. The step of 7 modulo 90 stays within the printable characters from '!' to
  // 'z': byte 0 is '!', byte 1 is '('.
  std::size_t seed = 0;
  auto text_of = [&seed](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += static_cast<char>('!' + (seed++ * 7) % 90);
    return t;
  };
  for (const auto& sizes : cases) {
    std::vector<std::string> expected;
    // Declared outside the inner scope so that the texts outlive the store that made them.
    std::vector<ChunkText> made;
    {
      IncrementText store;
      for (std::size_t n : sizes) {
        expected.push_back(text_of(n));
        made.push_back(store.copy(expected.back()));
        EXPECT_EQ(made.back(), expected.back()) << "as soon as it is made";
      }
    }
    ASSERT_EQ(made.size(), expected.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
      // The second look at each text, after the later ones were written and the store was
      // destroyed. One that passed at creation but fails here was overwritten or lost its memory.
      EXPECT_EQ(made[i].view(), expected[i]) << sizes.size() << " increments, #" << i;
      EXPECT_EQ(std::string(made[i]), expected[i]);
    }
  }

  // Received on another thread while the store writes the next ones into
  // the same block (a race here shows under ThreadSanitizer).
  auto [tx, rx] = make_chunk_channel();
  std::vector<std::string> sent;
  // Lengths run from 1 to 97 bytes over and over, so many increments share a block and the writer
  // keeps filling blocks the reader is looking at.
  for (int i = 0; i < 5000; ++i) sent.push_back(text_of(1 + i % 97));
  std::vector<std::string> received;
  // The receiver moves into the thread, which is then the only one to use it. The vector is shared
  // by reference and may be read here only after join().
  std::thread consumer([&received, rx = std::move(rx)]() mutable {
    // No stop is ever asked for, so the loop ends only when the channel has closed and run empty.
    std::stop_source none;
    while (auto c = rx.receive(none.get_token())) received.push_back(std::string(c->text));
  });
  {
    IncrementText store;
    for (const std::string& t : sent) tx.send(StreamChunk::text_chunk(store.copy(t)));
    // Dropping the sender closes the channel. Without this the consumer would wait for more and
    // join() would never return. The store is destroyed right after it, perhaps while the consumer
    // still has texts to read.
    tx = ChunkSender();
  }
  consumer.join();
  EXPECT_EQ(received, sent);
}

TEST(OpenAiStream, LongAnswerFromManyIncrementsArrivesWhole) {
  Decoder d;
  std::string expected;
  for (int i = 0; i < 30000; ++i) {
    const std::string word = "w" + std::to_string(i) + " ";
    // The words hold only letters, digits and a space, so they can stand in a JSON string without
    // escaping.
    d.feed(delta(R"({"content":")" + word + R"("})"));
    expected += word;
  }
  // Guards the test itself: the 30000 words come to 198890 bytes, and if the piece size grew past
  // half of that, the answer would no longer span several pieces.
  ASSERT_GT(expected.size(), 2 * PiecedText::kPieceBytes);
  d.feed(delta("{}", R"("stop")"));
  const LlmResponse reply = d.finish();
  ASSERT_EQ(reply.message.content.size(), 1u);
  EXPECT_EQ(std::get<TextBlock>(reply.message.content[0]).text, expected);
}

TEST(OpenAiThinkingBlockEncoding, OtherHasNoWireForm) {
  // The decoder can meet block types it does not know, but there is nothing faithful to write for
  // them, so encoding gives an error value instead of inventing a form.
  auto other = encode_openai_thinking_block({OpenAiThinkingBlock::Kind::Other, {}, {}, {}});
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().is(EngineErrorKind::Parse));
  EXPECT_EQ(other.error().text(),
            "the enum variant OpenAiThinkingBlock::Other cannot be serialized");

  // The fields are set by position: kind, text, signature, data. The expected strings also fix the
  // member order, with type first, and show that fields of the other kind are left out instead of
  // written empty.
  auto thinking = encode_openai_thinking_block({OpenAiThinkingBlock::Kind::Thinking, "t", "s", {}});
  ASSERT_TRUE(thinking.has_value());
  EXPECT_EQ(thinking->dump(), R"({"type":"thinking","thinking":"t","signature":"s"})");
  auto redacted =
      encode_openai_thinking_block({OpenAiThinkingBlock::Kind::RedactedThinking, {}, {}, "d"});
  EXPECT_EQ(redacted->dump(), R"({"type":"redacted_thinking","data":"d"})");
}

}  // namespace
}  // namespace quillmar
