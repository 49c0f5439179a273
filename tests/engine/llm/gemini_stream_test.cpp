/*
 * Feeds Gemini stream payloads to the decoder and checks both of its outputs: the text chunks sent
 * while reading and the reply built at the end. `handle_gemini_payload` is called once per payload
 * and adds to a shared GeminiStreamState; `finish_gemini_stream` then consumes that state and
 * gives a response, or an error if no finish reason was seen. `decode` runs that sequence for most
 * tests. Tests that need a fresh state per payload, or a closed channel, call the two functions
 * themselves.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/core/llm/gemini.hpp"

namespace quillmar {
namespace {

// Decodes `payloads` in order and collects what was sent.
struct Decoded {
  // One entry per chunk sent, in order, so a test can tell two chunks "Hel" and "lo" from one
  // "Hello".
  std::vector<std::string> chunks;
  // Holds either the finished reply or the error for a stream that ended early; the chunks are
  // collected in both cases.
  EngineResult<LlmResponse> result;
  GeminiStreamState state;  // as it stood before finishing
};

// The channel is read after the last payload has been handled, so it has to hold the chunks until
// then. Handling must succeed for each payload here, including ones that are skipped.
Decoded decode(const std::vector<std::string>& payloads) {
  auto [tx, rx] = make_chunk_channel();
  GeminiStreamState state;
  for (const auto& p : payloads) EXPECT_TRUE(handle_gemini_payload(state, p, tx).has_value());
  std::vector<std::string> chunks;
  while (auto c = rx.try_receive()) {
    EXPECT_EQ(c->kind, StreamChunk::Kind::Text);
    chunks.push_back(c->text);
  }
  // Copied first because finishing takes the state by move, and the members of the returned
  // aggregate are initialised from left to right: a copy taken in the last position would see a
  // moved-from state.
  GeminiStreamState copy = state;
  return {std::move(chunks), finish_gemini_stream(std::move(state)), std::move(copy)};
}

// `text` and `finish` are pasted in without JSON escaping, so a quote or backslash in them would
// make the payload invalid. The first literal closes the content object but leaves the candidate
// open, which puts "finishReason" beside "content" rather than inside it.
std::string text_payload(const std::string& text,
                         const std::optional<std::string>& finish = std::nullopt) {
  std::string p =
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":")" + text + R"("}]})";
  if (finish) p += R"(,"finishReason":")" + *finish + "\"";
  return p + "}]}";
}

// Ends a stream without adding text, calls or usage, for tests that need a finished reply but look
// at something else.
const std::string kStop = R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}]})";

// True for a state that has taken nothing from a payload. A new member of the state that payloads
// can change should be checked here too, or a partial decode could go unnoticed.
bool is_empty(const GeminiStreamState& s) {
  return !s.usage && s.text.empty() && s.tool_uses.empty() && !s.stop_reason;
}

// Text is sent on as it arrives, in two chunks, but the reply holds a single block "Hello".
// Without usage metadata the usage is absent, which is different from a usage of zeros.
TEST(GeminiDecoder, TextIsStreamedAndJoinedIntoOneBlock) {
  auto d = decode({text_payload("Hel"), text_payload("lo", "STOP")});
  EXPECT_EQ(d.chunks, (std::vector<std::string>{"Hel", "lo"}));
  ASSERT_TRUE(d.result.has_value());
  EXPECT_EQ(d.result->message.role, Role::Assistant);
  EXPECT_EQ(d.result->message.content, (std::vector<ContentBlock>{TextBlock{"Hello"}}));
  EXPECT_EQ(d.result->stop_reason, StopReason::end_turn());
  EXPECT_FALSE(d.result->usage.has_value());
}

// Empty text makes neither a chunk nor an empty text block in the reply. The finish reason still
// counts, so the result is a success with no content.
TEST(GeminiDecoder, EmptyTextPartsSendNothing) {
  auto d = decode({text_payload(""), text_payload("", "STOP")});
  EXPECT_TRUE(d.chunks.empty());
  ASSERT_TRUE(d.result.has_value());
  EXPECT_TRUE(d.result->message.content.empty());
}

// Covers a stream with no payloads, one cut off after text and one that brought just usage. A
// missing finish reason is an error even if text has arrived, so a truncated reply cannot pass for
// a complete one.
TEST(GeminiDecoder, EndWithoutFinishReasonIsIncomplete) {
  for (const auto& payloads : std::vector<std::vector<std::string>>{
           {}, {text_payload("partial")}, {R"({"candidates":[],"usageMetadata":{}})"}}) {
    auto d = decode(payloads);
    ASSERT_FALSE(d.result.has_value());
    EXPECT_EQ(d.result.error().kind(), EngineErrorKind::IncompleteResponse);
    EXPECT_EQ(d.result.error().display(),
              "Incomplete response: Gemini stream ended before a finishReason");
  }
  // The increments already sent stay delivered.
  EXPECT_EQ(decode({text_payload("partial")}).chunks, std::vector<std::string>{"partial"});
}

// Each of these would add text, a call or usage if it were decoded; a fault
// anywhere in it must leave the state as it was and send nothing.
TEST(GeminiDecoder, UndecodablePayloadsAreSkippedWhole) {
  // Valid metadata that would set the usage if it were applied. Paired with a fault in
  // "candidates", it shows that usage is not taken from a payload whose other half is bad.
  const std::string usage = R"("usageMetadata":{"promptTokenCount":5})";
  // The faults lie in wrong types, missing or duplicate members and incomplete parts, several of
  // them after a good part such as "lost". The decoder therefore has to check the whole payload
  // before it sends a chunk or touches the state. Members it does not use, such as
  // "functionResponse" and "inlineData", are checked as well, and so is a second candidate.
  const std::string cases[] = {
      "not json",
      "",
      text_payload("x") + " {}",  // trailing characters
      "[" + text_payload("x") + "]",
      R"({"usageMetadata":{"promptTokenCount":5}})",  // no candidates
      R"({"candidates":null,)" + usage + "}",
      R"({"candidates":{},)" + usage + "}",
      R"({"candidates":[{"content":null,"finishReason":"STOP"}],)" + usage + "}",
      R"({"candidates":[{"content":{"parts":null}}],)" + usage + "}",
      R"({"candidates":[{"content":{"role":null,"parts":[{"text":"x"}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":7}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"a","text":"b"}]}}]})",
      R"({"candidates":[],"candidates":[],)" + usage + "}",
      R"({"candidates":[{"content":{"parts":[{"text":"lost"},)"
      R"({"functionCall":{"name":7,"args":{}}}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{},"id":3}}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"x","thoughtSignature":1}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"x"},{"functionResponse":{"name":"f"}}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"x"},{"inlineData":{"mimeType":"a"}}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":3}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"x"}]}},{"content":null}]})",
      R"({"candidates":[[{"parts":[{"text":"x"}]},"STOP"]]})",  // array form
      R"({"candidates":[],"usageMetadata":{"promptTokenCount":-1}})",
      R"({"candidates":[],"usageMetadata":{"promptTokenCount":1.5}})",
      R"({"candidates":[],"usageMetadata":{"candidatesTokenCount":null}})",
      R"({"candidates":[],"usageMetadata":{"cachedContentTokenCount":"3"}})",
      R"({"candidates":[],"usageMetadata":[5]})",
  };
  for (const auto& payload : cases) {
    SCOPED_TRACE(payload);
    auto [tx, rx] = make_chunk_channel();
    GeminiStreamState state;
    // A payload that cannot be decoded is reported as handled, not as an error, so one bad payload
    // does not end the stream.
    EXPECT_TRUE(handle_gemini_payload(state, payload, tx).has_value());
    EXPECT_TRUE(is_empty(state));
    EXPECT_FALSE(rx.try_receive().has_value());
  }
  // Decoding goes on with the next payload.
  auto d = decode({"{", text_payload("ok", "STOP")});
  ASSERT_TRUE(d.result.has_value());
  EXPECT_EQ(d.result->message.content, (std::vector<ContentBlock>{TextBlock{"ok"}}));
}

// The API leaves `args` out for a tool without parameters; a call without a
// name is still the model's, answered as a tool not offered. Either way the
// payload, its finishReason included, counts.
TEST(GeminiDecoder, ACallWithoutArgsOrNameIsStillACall) {
  struct Case {
    std::string call;
    std::string name;
    std::string arguments;
  };
  // A missing or null name becomes an empty one, and missing arguments become "{}". Given
  // arguments are stored as JSON text. None of these calls has an id, so one is generated.
  const Case cases[] = {
      {R"({"name":"f"})", "f", "{}"},
      {R"({"args":{"a":1}})", "", R"({"a":1})"},
      {R"({"name":null,"args":{}})", "", "{}"},
      {R"({"name":""})", "", "{}"},
      {R"({})", "", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // The text "kept" and the finish reason share the payload with the call: if the call made the
    // payload undecodable, both would be lost and the stream would count as incomplete.
    auto d = decode({R"({"candidates":[{"content":{"parts":[{"text":"kept"},{"functionCall":)" +
                     c.call + R"(}]},"finishReason":"STOP"}]})"});
    ASSERT_TRUE(d.result.has_value()) << d.result.error().display();
    EXPECT_EQ(d.result->stop_reason, StopReason::end_turn());
    ASSERT_EQ(d.result->message.content.size(), 2u);
    EXPECT_EQ(d.result->message.content[0], ContentBlock(TextBlock{"kept"}));
    const auto& use = std::get<ToolUseBlock>(d.result->message.content[1]);
    EXPECT_EQ(use.name, c.name);
    EXPECT_EQ(use.arguments, c.arguments);
    EXPECT_TRUE(use.id.starts_with("call_"));
  }
}

// Null stands for absent in a part's members, the finish reason, the call id and the usage
// metadata. The payload with "STOP" is followed by one more, whose parts are accepted but add
// nothing to the reply.
TEST(GeminiDecoder, NullMembersCountAsAbsentWhereAllowed) {
  auto d = decode({
      R"({"candidates":[{"content":{"parts":[{"text":null,"functionCall":null,)"
      R"("functionResponse":null,"inlineData":null,"thoughtSignature":null},{"text":"a"}]},)"
      R"("finishReason":null}],"usageMetadata":null})",
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":null,"name":"f","args":null}}]},)"
      R"("finishReason":"STOP","safetyRatings":[],"index":0}],"modelVersion":"m"})",
      // Well-formed parts that are read but not used.
      R"({"candidates":[{"content":{"parts":[{"functionResponse":{"name":"f","response":1}},)"
      R"({"inlineData":{"mimeType":"image/png","data":"AA=="}}]}}]})",
  });
  ASSERT_TRUE(d.result.has_value());
  ASSERT_EQ(d.result->message.content.size(), 2u);
  EXPECT_EQ(d.result->message.content[0], ContentBlock(TextBlock{"a"}));
  const auto& use = std::get<ToolUseBlock>(d.result->message.content[1]);
  EXPECT_EQ(use.name, "f");
  // Null arguments are a value of their own and are kept as the text "null", whereas arguments
  // that are left out become "{}".
  EXPECT_EQ(use.arguments, "null");
  EXPECT_TRUE(use.id.starts_with("call_"));
  EXPECT_FALSE(d.result->usage.has_value());
}

// The prompt count includes cached tokens, so these are subtracted: 100 prompt and 30 cached give
// 70 and 30. The difference stops at 0, as with 100 and 150; unsigned arithmetic would otherwise
// wrap to a huge number. Counts left out are 0, and the full unsigned 64-bit range is accepted.
TEST(GeminiDecoder, UsageIsReplacedNeverSummed) {
  struct Case {
    std::string metadata;
    Usage expected;
  };
  const Case cases[] = {
      {R"({"promptTokenCount":100,"cachedContentTokenCount":30,"candidatesTokenCount":20})",
       {70, 20, 0, 30}},
      {R"({"promptTokenCount":100,"cachedContentTokenCount":150,"candidatesTokenCount":1})",
       {0, 1, 0, 150}},
      {R"({"promptTokenCount":100,"candidatesTokenCount":20,"totalTokenCount":120})",
       {100, 20, 0, 0}},
      {R"({})", {0, 0, 0, 0}},
      {R"({"promptTokenCount":18446744073709551615,"candidatesTokenCount":18446744073709551615})",
       {18446744073709551615ull, 18446744073709551615ull, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    // The closing payload has no metadata and must leave the usage reported before it in place.
    auto d = decode({R"({"candidates":[],"usageMetadata":)" + c.metadata + "}", kStop});
    ASSERT_TRUE(d.result.has_value());
    EXPECT_EQ(d.result->usage, c.expected);
    EXPECT_TRUE(d.result->message.content.empty());
  }
  // The later report wins, also when it is smaller.
  auto d = decode(
      {R"({"candidates":[],"usageMetadata":{"promptTokenCount":50,"candidatesTokenCount":9}})",
       R"({"candidates":[],"usageMetadata":{"promptTokenCount":40,"candidatesTokenCount":2}})",
       kStop});
  ASSERT_TRUE(d.result.has_value());
  EXPECT_EQ(d.result->usage, (Usage{40, 2, 0, 0}));
}

// The comparison is case-sensitive: "STOP" ends the turn, but "stop" is passed on as an unknown
// reason. Unknown reasons, even an empty one, keep their text and still complete the reply.
TEST(GeminiDecoder, FinishReasonMapping) {
  struct Case {
    std::string reason;
    StopReason expected;
  };
  const Case cases[] = {
      {"STOP", StopReason::end_turn()},
      {"MAX_TOKENS", StopReason::max_tokens()},
      {"SAFETY", StopReason::refusal()},
      {"RECITATION", StopReason::refusal()},
      {"BLOCKLIST", StopReason::refusal()},
      {"PROHIBITED_CONTENT", StopReason::refusal()},
      {"SPII", StopReason::refusal()},
      {"IMAGE_SAFETY", StopReason::refusal()},
      {"stop", StopReason::other_reason("stop")},
      {"MALFORMED_FUNCTION_CALL", StopReason::other_reason("MALFORMED_FUNCTION_CALL")},
      {"", StopReason::other_reason("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(gemini_stop_reason(c.reason), c.expected);
    // Repeats the mapping through the whole decoder, which shows that an unknown reason is not
    // mistaken for a missing one.
    auto d = decode({text_payload("x", c.reason)});
    ASSERT_TRUE(d.result.has_value());
    EXPECT_EQ(d.result->stop_reason, c.expected);
  }
}

// A finish reason does not close the stream: the "b" that comes after MAX_TOKENS is still added,
// and the later STOP replaces the earlier reason.
TEST(GeminiDecoder, LatestFinishReasonWinsAndReadingGoesOn) {
  auto d = decode({text_payload("a", "MAX_TOKENS"), text_payload("b", "STOP")});
  ASSERT_TRUE(d.result.has_value());
  EXPECT_EQ(d.result->stop_reason, StopReason::end_turn());
  EXPECT_EQ(d.result->message.content, (std::vector<ContentBlock>{TextBlock{"ab"}}));
}

// A blocked reply ends with a candidate that has a finish reason but no
// content; the reason counts all the same, so the reply is a refusal rather
// than an incomplete stream that would be retried.
TEST(GeminiDecoder, FinishReasonCountsWithOrWithoutContent) {
  auto blocked = decode({R"({"candidates":[{"finishReason":"SAFETY","index":0}],)"
                         R"("usageMetadata":{"promptTokenCount":8}})"});
  EXPECT_TRUE(blocked.chunks.empty());
  ASSERT_TRUE(blocked.result.has_value()) << blocked.result.error().display();
  EXPECT_EQ(blocked.result->stop_reason, StopReason::refusal());
  EXPECT_TRUE(blocked.result->message.content.empty());
  EXPECT_EQ(blocked.result->usage, (Usage{8, 0, 0, 0}));

  // After some text, with the text kept.
  auto cut_short =
      decode({text_payload("Here is"), R"({"candidates":[{"finishReason":"RECITATION"}]})"});
  ASSERT_TRUE(cut_short.result.has_value());
  EXPECT_EQ(cut_short.result->stop_reason, StopReason::refusal());
  EXPECT_EQ(cut_short.result->message.content, (std::vector<ContentBlock>{TextBlock{"Here is"}}));

  // A content object without "parts" is accepted and the reason counts. This differs from a null
  // content, which makes the whole payload undecodable.
  auto refused = decode({R"({"candidates":[{"content":{},"finishReason":"SAFETY"}]})"});
  ASSERT_TRUE(refused.result.has_value());
  EXPECT_EQ(refused.result->stop_reason, StopReason::refusal());
}

// The text and the finish reason of the second candidate are both ignored; otherwise "two" would
// be sent and the reply would end as a refusal.
TEST(GeminiDecoder, OnlyTheFirstCandidateIsUsed) {
  auto d = decode({R"({"candidates":[{"content":{"parts":[{"text":"one"}]},"finishReason":"STOP"},)"
                   R"({"content":{"parts":[{"text":"two"}]},"finishReason":"SAFETY"}]})"});
  EXPECT_EQ(d.chunks, std::vector<std::string>{"one"});
  ASSERT_TRUE(d.result.has_value());
  EXPECT_EQ(d.result->stop_reason, StopReason::end_turn());
}

// The reply lists the joined text first and then the calls in order of arrival, however they were
// mixed in the stream. Here text surrounds the calls, one part carries both text and a call, and
// the calls span two payloads. A signature is kept on a part with a call and dropped on a part
// with just text.
TEST(GeminiDecoder, FunctionCallsBecomeToolUseBlocksAfterTheText) {
  auto d = decode({
      R"({"candidates":[{"content":{"parts":[{"text":"before "},)"
      R"({"functionCall":{"name":"a","args":{"z":"1","a":{"y":[1,2.5,null],"b":true}}}},)"
      R"({"text":"after","functionCall":{"id":"","name":"b","args":{}},"thoughtSignature":"sig-b"},)"
      R"({"text":"!","thoughtSignature":"dropped"}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"keep-me","name":"c","args":[1]}},)"
      R"({"functionCall":{"name":"d","args":{}}}]},"finishReason":"STOP"}]})",
  });
  EXPECT_EQ(d.chunks, (std::vector<std::string>{"before ", "after", "!"}));
  ASSERT_TRUE(d.result.has_value());
  const auto& content = d.result->message.content;
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(content[0], ContentBlock(TextBlock{"before after!"}));

  const auto& a = std::get<ToolUseBlock>(content[1]);
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.arguments, R"({"z":"1","a":{"y":[1,2.5,null],"b":true}})");
  EXPECT_EQ(a.signature, std::nullopt);
  // "call_" has 5 characters and is followed by 32 lowercase hexadecimal digits, 37 in total. The
  // size is asserted before the digits are searched from offset 5, past the prefix.
  ASSERT_EQ(a.id.size(), 5u + 32u);
  EXPECT_TRUE(a.id.starts_with("call_"));
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef", 5), std::string::npos);

  // An empty id is none: one is made up as for a call without one.
  const auto& b = std::get<ToolUseBlock>(content[2]);
  // The generated id cannot be known in advance, so the block's own id goes into the expected
  // value and the comparison covers the other members.
  EXPECT_EQ(b, (ToolUseBlock{b.id, "b", "{}", std::string("sig-b")}));
  EXPECT_TRUE(b.id.starts_with("call_")) << b.id;
  EXPECT_NE(b.id, a.id);
  EXPECT_EQ(std::get<ToolUseBlock>(content[3]),
            (ToolUseBlock{"keep-me", "c", "[1]", std::nullopt}));

  const auto& generated = std::get<ToolUseBlock>(content[4]);
  EXPECT_TRUE(generated.id.starts_with("call_"));
  // Calls without an id need distinct ones, here even across payloads, because a tool result is
  // matched to its call by id.
  EXPECT_NE(generated.id, a.id);
}

// With the receiver gone, sending a chunk has nowhere to go, yet handling succeeds and the text
// still collects in the state. The reply does not depend on anyone reading the chunks.
TEST(GeminiDecoder, DroppedReceiverDoesNotChangeTheReply) {
  auto [tx, rx] = make_chunk_channel();
  { auto gone = std::move(rx); }
  GeminiStreamState state;
  EXPECT_TRUE(handle_gemini_payload(state, text_payload("Hel"), tx).has_value());
  EXPECT_TRUE(handle_gemini_payload(state, text_payload("lo", "STOP"), tx).has_value());
  auto result = finish_gemini_stream(std::move(state));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->message.content, (std::vector<ContentBlock>{TextBlock{"Hello"}}));
}

}  // namespace
}  // namespace quillmar
