// The bound on what one model reply may hold, for every kind of provider
// client, against a loopback server that streams past it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/llm/anthropic.hpp"
#include "engine/core/llm/gemini.hpp"
#include "engine/core/llm/openai.hpp"
#include "engine/core/llm/retry.hpp"
#include "testing/mock_http_server.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using qm::testing::MockChunk;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;
using qm::testing::sse_data;

// 4096 / 256 = 16 pieces fill the limit exactly, which lets the tests reach it without splitting a
// piece.
constexpr std::size_t kLimit = 4096;
constexpr std::size_t kPiece = 256;  // kLimit is a whole number of pieces

enum class Kind { OpenAi, OpenAiCompatible, Anthropic, Gemini };
enum class Piece { Text, Thinking, ToolArguments };

const char* name(Kind kind) {
  switch (kind) {
    case Kind::OpenAi:
      return "openai";
    case Kind::OpenAiCompatible:
      return "openai_compatible";
    case Kind::Anthropic:
      return "anthropic";
    case Kind::Gemini:
      return "gemini";
  }
  return "?";
}

const char* name(Piece piece) {
  switch (piece) {
    case Piece::Text:
      return "text";
    case Piece::Thinking:
      return "thinking";
    case Piece::ToolArguments:
      return "tool arguments";
  }
  return "?";
}

// Both kinds speak the same wire format, so the event builders below treat them as one.
bool is_openai(Kind kind) {
  return kind == Kind::OpenAi || kind == Kind::OpenAiCompatible;
}

// The events of one reply in a provider's own wire form: what opens it, one
// event per piece of content, and what finishes it.
std::string opening(Kind kind, Piece piece) {
  if (is_openai(kind)) {
    // A tool call is opened with its id and name. The argument events that follow refer to it by
    // index 0 alone.
    if (piece != Piece::ToolArguments)
      return sse_data(R"({"choices":[{"delta":{"role":"assistant"}}]})");
    return sse_data(
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]}}]})");
  }
  if (kind == Kind::Anthropic) {
    const char* block = piece == Piece::Text       ? R"({"type":"text","text":""})"
                        : piece == Piece::Thinking ? R"({"type":"thinking","thinking":""})"
                                                   : R"({"type":"tool_use","id":"c","name":"f"})";
    // The block opened here has index 0, the index that the deltas from event() and the stop event
    // from finish() carry too.
    return sse_data(R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})") +
           sse_data(std::string(R"({"type":"content_block_start","index":0,"content_block":)") +
                    block + "}");
  }
  // Gemini has no opening event; reply() then sends an empty first chunk.
  return {};
}

// The text is pasted into the JSON without escaping, so callers must pass characters that need
// none, such as the letters and the "!" used here.
std::string event(Kind kind, Piece piece, const std::string& text) {
  if (is_openai(kind)) {
    switch (piece) {
      case Piece::Text:
        return sse_data(R"({"choices":[{"delta":{"content":")" + text + R"("}}]})");
      case Piece::Thinking:
        return sse_data(R"({"choices":[{"delta":{"reasoning_content":")" + text + R"("}}]})");
      case Piece::ToolArguments:
        return sse_data(
            R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + text +
            R"("}}]}}]})");
    }
  }
  if (kind == Kind::Anthropic) {
    // Each variant ends inside an open string. The quote and the two braces appended below close
    // the string, the delta and the event.
    const std::string delta = piece == Piece::Text ? R"({"type":"text_delta","text":")"
                              : piece == Piece::Thinking
                                  ? R"({"type":"thinking_delta","thinking":")"
                                  : R"({"type":"input_json_delta","partial_json":")";
    return sse_data(R"({"type":"content_block_delta","index":0,"delta":)" + delta + text + "\"}}");
  }
  // Gemini streams no reasoning; its calls come whole, one per part.
  if (piece == Piece::ToolArguments) {
    // Each event is a complete call with its own arguments, so the limit has to add up over many
    // calls and not just watch one growing string.
    return sse_data(
        R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{"a":")" + text +
        R"("}}}]}}]})");
  }
  return sse_data(R"({"candidates":[{"content":{"parts":[{"text":")" + text + R"("}]}}]})");
}

// Closes what opening() began. For Anthropic the block is stopped first, then the stop reason is
// given, then the message ends.
std::string finish(Kind kind) {
  if (is_openai(kind)) {
    return sse_data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") + sse_data("[DONE]");
  }
  if (kind == Kind::Anthropic) {
    return sse_data(R"({"type":"content_block_stop","index":0})") +
           sse_data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
           sse_data(R"({"type":"message_stop"})");
  }
  return sse_data(R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}]})");
}

// `pieces` events of kPiece bytes each (a letter per event, so that the
// joined text shows any piece lost or doubled); finished, or held open.
MockResponse reply(Kind kind, Piece piece, std::size_t pieces, MockResponse::End end) {
  MockResponse r = MockResponse::event_stream({}, 0ms, end);
  r.chunks.push_back(MockChunk{0ms, opening(kind, piece)});
  for (std::size_t i = 0; i < pieces; ++i) {
    // The letter follows the index: 16 pieces run from 'a' to 'p', and longer replies start again
    // at 'a' after 26.
    r.chunks.push_back(MockChunk{0ms, event(kind, piece, std::string(kPiece, char('a' + i % 26)))});
  }
  // A held reply gets no finishing event, so the client sees neither a stop reason nor the end of
  // the body.
  if (end == MockResponse::End::kComplete) r.chunks.push_back(MockChunk{0ms, finish(kind)});
  return r;
}

std::shared_ptr<const qm::HttpClient> http_client() {
  qm::HttpClientOptions options;
  // Finite time-outs, because some replies here are held open and never end by themselves.
  options.connect_timeout = 10s;
  options.idle_timeout = 10s;
  auto client = qm::HttpClient::create(options);
  EXPECT_TRUE(client.has_value());
  return *client;
}

// The client of `kind` with a reply limit of `limit`, inside the retrying
// wrapper that every session uses (with no pause between attempts).
std::shared_ptr<const LlmProvider> provider(Kind kind, const MockHttpServer& server,
                                            std::size_t limit) {
  std::shared_ptr<const LlmProvider> inner;
  switch (kind) {
    case Kind::OpenAi:
    // Both OpenAI kinds take the same settings and differ only in the class that is built from
    // them.
    case Kind::OpenAiCompatible: {
      OpenAiSettings s;
      s.api_base = server.url() + "/v1";
      s.model = "m";
      s.max_reply_bytes = limit;
      if (kind == Kind::OpenAi) {
        inner = std::make_shared<OpenAiProvider>(s, http_client());
      } else {
        inner = std::make_shared<OpenAiCompatibleProvider>(s, http_client());
      }
      break;
    }
    case Kind::Anthropic:
      inner = std::make_shared<AnthropicProvider>(server.url() + "/v1", "k", "m", http_client(),
                                                  1000, Effort::Default, limit);
      break;
    case Kind::Gemini:
      inner = std::make_shared<GeminiProvider>(server.url() + "/v1beta", "k", "m", std::nullopt,
                                               http_client(), Effort::Default, limit);
      break;
  }
  // The callback stands in for the wait between attempts and returns true at once. A retry would
  // therefore follow immediately and show up in the server's request count.
  return std::make_shared<RetryProvider>(
      inner, [](std::chrono::nanoseconds, std::stop_token) { return true; });
}

struct Outcome {
  EngineResult<LlmResponse> result;
  std::size_t streamed = 0;  // bytes of the increments received
};

// Runs one request to its end and only then counts the increments. The sender is moved into
// stream() and is gone once that returns, which is what lets the receive loop end; a sender kept
// here would leave it waiting.
Outcome run(const LlmProvider& p) {
  auto [tx, rx] = make_chunk_channel();
  const std::vector<Message> messages = {Message::text(Role::User, "Hi")};
  Outcome out{p.stream(messages, {}, std::move(tx), {}), 0};
  while (auto c = rx.receive({})) out.streamed += c->text.size();
  return out;
}

struct Case {
  Kind kind;
  Piece piece;
};

// Four kinds times three pieces, less the one skipped pair, gives 11 cases. The list is built on
// the first call and shared afterwards.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = [] {
    std::vector<Case> out;
    for (Kind kind : {Kind::OpenAi, Kind::OpenAiCompatible, Kind::Anthropic, Kind::Gemini}) {
      for (Piece piece : {Piece::Text, Piece::Thinking, Piece::ToolArguments}) {
        // event() has no thinking form for Gemini and would send plain text instead, so this pair
        // would only repeat the text case.
        if (kind == Kind::Gemini && piece == Piece::Thinking) continue;
        out.push_back({kind, piece});
      }
    }
    return out;
  }();
  return all;
}

// A server streaming on past the limit (and never ending its body) gets the
// error that names the limit, without a retry, and no more is forwarded
// than the limit allows.
TEST(ReplyLimit, AReplyPastTheLimitEndsTheRequestWithAnErrorNamingIt) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(name(c.kind)) + ", " + name(c.piece));
    MockHttpServer server;
    // 4 * 4096 / 256 = 64 pieces, or 16384 bytes, four times the limit. With the body held open,
    // the request can end properly only if the client itself stops at the limit.
    server.push(reply(c.kind, c.piece, 4 * kLimit / kPiece, MockResponse::End::kHold));
    const Outcome out = run(*provider(c.kind, server, kLimit));
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error(), reply_too_large(kLimit)) << out.result.error().display();
    EXPECT_EQ(out.result.error().display(), "API error: model reply exceeds the 4 KiB limit");
    // Only an upper bound is checked, since a client may stop before it has forwarded the full
    // limit.
    EXPECT_LE(out.streamed, kLimit);
    // A second request would mean that the retrying wrapper took the error for a passing failure
    // and asked for the same oversized reply again.
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// Up to the limit a reply is whole; one byte more is too much.
TEST(ReplyLimit, TextUpToTheLimitIsKeptWhole) {
  for (Kind kind : {Kind::OpenAi, Kind::OpenAiCompatible, Kind::Anthropic, Kind::Gemini}) {
    SCOPED_TRACE(name(kind));
    MockHttpServer server;
    // The server gets two replies in advance: the first run() receives the one that fits, the
    // second the one that is a byte too long.
    server.push(reply(kind, Piece::Text, kLimit / kPiece, MockResponse::End::kComplete));
    MockResponse over = reply(kind, Piece::Text, kLimit / kPiece, MockResponse::End::kComplete);
    // The last chunk is the finishing event, so the extra byte goes in just before it, while the
    // text is still open. That makes 4096 + 1 = 4097 bytes.
    over.chunks.insert(over.chunks.end() - 1, MockChunk{0ms, event(kind, Piece::Text, "!")});
    server.push(std::move(over));
    const auto p = provider(kind, server, kLimit);

    const Outcome whole = run(*p);
    ASSERT_TRUE(whole.result.has_value()) << whole.result.error().display();
    const auto& content = whole.result->message.content;
    // All 16 deltas have to be joined into a single text block.
    ASSERT_EQ(content.size(), 1u);
    const auto* text = std::get_if<TextBlock>(&content[0]);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text.size(), kLimit);
    // The 16th piece has index 15, and 'a' + 15 is 'p'. Finding it in the last 256 bytes shows
    // that the final piece arrived whole and in its place.
    EXPECT_EQ(text->text.substr(kLimit - kPiece), std::string(kPiece, 'p'));
    EXPECT_EQ(whole.streamed, kLimit);

    const Outcome cut = run(*p);
    ASSERT_FALSE(cut.result.has_value());
    EXPECT_EQ(cut.result.error(), reply_too_large(kLimit)) << cut.result.error().display();
  }
}

// Whatever a decoder keeps of a reply counts, not only the text it
// forwards: signatures, redacted thinking, call ids and names. Each case
// feeds its payloads to a decoder whose budget is 100 bytes; the last one
// brings 200 bytes of one such piece.
TEST(ReplyLimit, EveryPieceADecoderKeepsCounts) {
  // Twice the budget of 100 bytes, so this one field is enough to exceed it whatever else the
  // payload holds.
  const std::string big(200, 'x');
  using Feed = std::function<EngineResult<void>(const std::vector<std::string>&)>;
  // The pair stays in scope for the whole test and keeps the receiver alive, so a send cannot fail
  // for want of one.
  auto channel = make_chunk_channel();
  const ChunkSender& tx = channel.first;
  // Each call builds a new state with a full budget, so no case uses up bytes of another. TRY
  // returns the first error and leaves the remaining payloads unread. The two feeds below work the
  // same way.
  const Feed openai = [&](const std::vector<std::string>& payloads) -> EngineResult<void> {
    OpenAiStreamState state;
    state.budget = ReplyBudget(100);
    for (const auto& p : payloads) TRY(handle_openai_chunk(state, p, tx));
    return {};
  };
  const Feed anthropic = [&](const std::vector<std::string>& payloads) -> EngineResult<void> {
    AnthropicStreamState state;
    state.budget = ReplyBudget(100);
    for (const auto& p : payloads) TRY(handle_anthropic_event(state, p, tx));
    return {};
  };
  const Feed gemini = [&](const std::vector<std::string>& payloads) -> EngineResult<void> {
    GeminiStreamState state;
    state.budget = ReplyBudget(100);
    for (const auto& p : payloads) TRY(handle_gemini_payload(state, p, tx));
    return {};
  };
  const auto openai_delta = [](const std::string& delta) {
    return R"({"choices":[{"delta":)" + delta + "}]}";
  };
  // Opens block 0. The signature case needs this first, because its delta refers to a block that
  // must already have been started.
  const auto anthropic_start = [](const std::string& block) {
    return R"({"type":"content_block_start","index":0,"content_block":)" + block + "}";
  };
  struct Kept {
    const char* what;
    // Points at one of the feeds above, which outlive the table.
    const Feed* feed;
    std::vector<std::string> payloads;
  };
  // Each row puts the long string into a single field. A decoder that stored that field without
  // charging it to the budget would accept the payload and fail the row.
  const Kept kept[] = {
      {"openai signed thinking",
       &openai,
       {openai_delta(R"({"thinking_blocks":[{"type":"thinking","thinking":"t","signature":")" +
                     big + R"("}]})")}},
      {"openai redacted thinking",
       &openai,
       {openai_delta(R"({"thinking_blocks":[{"type":"redacted_thinking","data":")" + big +
                     R"("}]})")}},
      {"openai call id",
       &openai,
       {openai_delta(R"({"tool_calls":[{"index":0,"id":")" + big + R"("}]})")}},
      {"openai call name",
       &openai,
       {openai_delta(R"({"tool_calls":[{"index":0,"function":{"name":")" + big + R"("}}]})")}},
      {"openai refusal", &openai, {openai_delta(R"({"refusal":")" + big + R"("})")}},
      {"anthropic redacted thinking",
       &anthropic,
       {anthropic_start(R"({"type":"redacted_thinking","data":")" + big + R"("})")}},
      {"anthropic call id",
       &anthropic,
       {anthropic_start(R"({"type":"tool_use","id":")" + big + R"(","name":"f"})")}},
      {"anthropic signature",
       &anthropic,
       {anthropic_start(R"({"type":"thinking","thinking":""})"),
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":")" +
            big + R"("}})"}},
      {"gemini call signature",
       &gemini,
       {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{}},"thoughtSignature":")" +
        big + R"("}]}}]})"}},
  };
  for (const Kept& c : kept) {
    SCOPED_TRACE(c.what);
    auto fed = (*c.feed)(c.payloads);
    ASSERT_FALSE(fed.has_value());
    EXPECT_EQ(fed.error(), reply_too_large(100)) << fed.error().display();
  }
}

// A unit is used only when the limit is a whole multiple of it: 3 * 1024 = 3072 reads as 3 KiB,
// while 1000 is no multiple of 1024 and is written in bytes.
TEST(ReplyLimit, TheErrorWritesTheLimitInItsLargestWholeUnit) {
  EXPECT_EQ(reply_too_large(kMaxReplyBytes).text(), "model reply exceeds the 64 MiB limit");
  EXPECT_EQ(reply_too_large(3 * 1024).text(), "model reply exceeds the 3 KiB limit");
  EXPECT_EQ(reply_too_large(1000).text(), "model reply exceeds the 1000-byte limit");
}

}  // namespace
}  // namespace quillmar
