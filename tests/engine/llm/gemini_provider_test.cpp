// The Gemini client against a loopback server replaying recorded streams.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/llm/gemini.hpp"
#include "engine/core/llm/retry.hpp"
#include "testing/files.hpp"
#include "testing/mock_http_server.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;
using qm::testing::sse_data;
using Json = nlohmann::ordered_json;

// Names are relative to the llm/gemini folder of the test data and carry their full extension,
// such as "text.sse".
std::string fixture(const std::string& name) {
  return qm::testing::read_file(std::filesystem::path(QM_TEST_DATA_DIR) / "llm" / "gemini" / name);
}

// The fixture as an event-stream response, written in pieces of `piece`
// bytes (0: one piece), so lines, CR LF pairs and UTF-8 sequences are split
// across reads.
MockResponse replay(const std::string& bytes, std::size_t piece = 0,
                    MockResponse::End end = MockResponse::End::kComplete) {
  // Zero needs its own branch, because a step of 0 would never advance the loop. Otherwise the
  // last piece may be short, as `substr` stops at the end: 16 bytes in pieces of 7 give 7, 7 and
  // 2.
  std::vector<std::string> pieces;
  if (piece == 0) {
    pieces.push_back(bytes);
  } else {
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      pieces.push_back(bytes.substr(at, piece));
  }
  return MockResponse::event_stream(std::move(pieces), 0ms, end);
}

// Both time-outs are bounded, so a connection that goes quiet ends a test with an error instead of
// blocking it forever.
std::shared_ptr<const qm::HttpClient> client() {
  qm::HttpClientOptions options;
  options.connect_timeout = 10s;
  options.idle_timeout = 10s;
  auto c = qm::HttpClient::create(options);
  EXPECT_TRUE(c.has_value());
  return std::move(c).value();
}

// Chunks and result are kept apart because a stream can deliver text and still fail. A test can
// then check both sides of such a run.
struct Outcome {
  std::vector<std::string> chunks;
  EngineResult<LlmResponse> result;
};

// Runs one request to its end on the calling thread and reads the chunks only afterwards. This
// relies on the channel holding whatever was sent without a reader waiting. The default stop token
// passed along can never be stopped.
Outcome run(const GeminiProvider& provider, std::span<const Message> messages,
            std::span<const ToolDefinition> tools = {}) {
  auto [tx, rx] = make_chunk_channel();
  auto result = provider.stream(messages, tools, std::move(tx), {});
  std::vector<std::string> chunks;
  while (auto c = rx.try_receive()) {
    // Only text may reach the channel in these tests; a chunk of another kind is reported as a
    // failure.
    EXPECT_EQ(c->kind, StreamChunk::Kind::Text);
    chunks.push_back(c->text);
  }
  return {std::move(chunks), std::move(result)};
}

// Has static lifetime, so the spans made from it stay valid for as long as a test runs.
const std::vector<Message> kHello = {Message::text(Role::User, "Hello")};

// The content as its stored JSON line (readable in a failure), with the
// random ids of generated calls replaced by "<generated>" once their shape
// is checked.
std::string shape(std::vector<ContentBlock> content) {
  // A generated id is "call_" (5 characters) followed by 32 lowercase hex digits, 37 in all. An id
  // that fails one of these checks stays as it is, so a malformed one shows up as a difference in
  // the comparison. The blocks are a copy, and the caller's reply keeps its real ids.
  for (auto& block : content) {
    auto* use = std::get_if<ToolUseBlock>(&block);
    if (!use || !use->id.starts_with("call_") || use->id.size() != 37) continue;
    if (use->id.find_first_not_of("0123456789abcdef", 5) == std::string::npos)
      use->id = "<generated>";
  }
  return write_message(Message{Role::Assistant, std::move(content)});
}

// What a recorded stream must decode to, from its ".expected.json" (the same
// file the official client's check reads). A call whose "id" is null gets a
// generated one.
struct Expected {
  // Filled whether the request succeeds or fails, since text sent before a failure still counts.
  std::vector<std::string> chunks;
  // Empty means the request must fail, and `error` then holds the text to compare.
  std::optional<LlmResponse> reply;
  std::string error;  // display text, when the request fails
};

Expected expected_for(const std::string& name) {
  const auto doc = nlohmann::json::parse(fixture(name + ".expected.json"));
  Expected e;
  e.chunks = doc.at("chunks").get<std::vector<std::string>>();
  if (!doc.at("error").is_null()) {
    // Returning here leaves `reply` empty, which is how the caller recognises an expected failure.
    // The remaining keys of the document are not read in this case.
    e.error = doc.at("error").get<std::string>();
    return e;
  }
  LlmResponse r;
  // An empty text adds no block, so a reply made only of calls is expected to hold nothing but
  // calls. Text goes in first, which means the decoded reply must also have its text ahead of its
  // calls.
  if (const auto text = doc.at("text").get<std::string>(); !text.empty()) {
    r.message.content.emplace_back(TextBlock{text});
  }
  for (const auto& call : doc.at("tool_calls")) {
    ToolUseBlock use;
    // Uses the same placeholder as `shape`, so a generated id and a null id in the file compare
    // equal. `shape` leaves the placeholder alone because it does not start with "call_".
    use.id = call.at("id").is_null() ? "<generated>" : call.at("id").get<std::string>();
    use.name = call.at("name").get<std::string>();
    use.arguments = call.at("arguments").get<std::string>();
    // A null signature leaves the field unset, which is not the same as an empty string.
    if (!call.at("signature").is_null()) use.signature = call.at("signature").get<std::string>();
    r.message.content.emplace_back(std::move(use));
  }
  if (const auto& u = doc.at("usage"); !u.is_null()) {
    // Filled by position: input, output, cache creation, then cache read. Swapping two of them
    // would still compile.
    r.usage = Usage{u.at("input_tokens"), u.at("output_tokens"), u.at("cache_creation_tokens"),
                    u.at("cache_read_tokens")};
  }
  const auto stop = doc.at("stop_reason").get<std::string>();
  // A string other than the three known ones is kept as the text of an "other" reason, so a
  // fixture can name a reason with no constant of its own.
  r.stop_reason = stop == "end_turn"     ? StopReason::end_turn()
                  : stop == "max_tokens" ? StopReason::max_tokens()
                  : stop == "refusal"    ? StopReason::refusal()
                                         : StopReason::other_reason(stop);
  e.reply = std::move(r);
  return e;
}

TEST(GeminiProvider, RecordedStreamsDecodeTheSameInAnyPieces) {
  MockHttpServer server;
  // One provider serves all the runs below, so state left over from one stream would show up in
  // the next.
  const GeminiProvider provider(server.url(), "k", "gemini-2.5-flash", std::nullopt, client(),
                                Effort::Default);
  // stream_error: an error object in place of a response has no finish
  // reason; cut: the body ends inside a payload, whose broken line is skipped.
  for (const std::string name : {"text", "thinking_signatures", "function_calls", "cached_usage",
                                 "safety", "safety_blocked", "max_tokens", "stream_error", "cut"}) {
    const Expected expected = expected_for(name);
    // Nine recordings in three splits make 27 requests. Pieces of 1 cut between the bytes of a CR
    // LF pair or a UTF-8 sequence, while 7 mixes whole and broken lines within a read.
    for (std::size_t piece : {0, 1, 7}) {
      SCOPED_TRACE(name + " in pieces of " + std::to_string(piece));
      server.push(replay(fixture(name + ".sse"), piece));
      auto out = run(provider, kHello);
      EXPECT_EQ(out.chunks, expected.chunks);
      // The chunks were compared before this branch, so a failing stream is also held to the text
      // it delivered first.
      if (!expected.reply) {
        ASSERT_FALSE(out.result.has_value());
        EXPECT_EQ(out.result.error().display(), expected.error);
        continue;
      }
      ASSERT_TRUE(out.result.has_value()) << out.result.error().display();
      // Both sides go through `shape`, because the ids of generated calls are random and could
      // never match directly.
      EXPECT_EQ(shape(out.result->message.content), shape(expected.reply->message.content));
      EXPECT_EQ(out.result->message.role, Role::Assistant);
      EXPECT_EQ(out.result->usage, expected.reply->usage);
      EXPECT_EQ(out.result->stop_reason, expected.reply->stop_reason);
    }
  }
}

// A reply blocked by the safety filters is an answer, not a broken stream:
// it is not retried.
TEST(GeminiProvider, BlockedReplyIsOneRequestThroughTheRetryWrapper) {
  MockHttpServer server;
  server.set("/models/m:streamGenerateContent", replay(fixture("safety_blocked.sse")));
  // The pause function given to the wrapper counts its calls and returns at once. A retry would
  // show here as well as in the request count, without the test having to wait.
  int pauses = 0;
  const RetryProvider provider(
      std::make_shared<GeminiProvider>(server.url(), "k", "m", std::nullopt, client(),
                                       Effort::Default),
      [&pauses](std::chrono::nanoseconds, std::stop_token) { return ++pauses, true; });
  auto [tx, rx] = make_chunk_channel();
  auto result = provider.stream(kHello, {}, std::move(tx), {});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->stop_reason, StopReason::refusal());
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(pauses, 0);
}

TEST(GeminiProvider, SendsTheRequestOnTheWire) {
  MockHttpServer server;
  server.push(replay(fixture("thinking_signatures.sse")));
  // The two trailing slashes must be dropped from the base address: the target expected below
  // starts with a single "/models". The 1024 and the high effort come back in `generationConfig`
  // as `maxOutputTokens` and `thinkingLevel`.
  const GeminiProvider provider(server.url() + "//", "AIza-test-key", "gemini-3-pro-preview", 1024,
                                client(), Effort::High);
  // Covers the role mapping: the system message leaves `contents` for `systemInstruction`, the
  // assistant becomes "model", and the tool result is sent as a "user" turn. The thinking block is
  // dropped, while the call keeps its signature. The tool text is split after the degree sign
  // because a hex escape takes in as many hex digits as follow, and the "C" would be read as part
  // of it.
  const std::vector<Message> messages = {
      Message::text(Role::System, "Be brief."),
      Message::text(Role::User, "Weather in Paris?"),
      Message{
          Role::Assistant,
          {ThinkingBlock{"never replayed", std::string("t")}, TextBlock{"Checking."},
           ToolUseBlock{"call_1", "get_weather", R"({"city":"Paris"})", std::string("EqQCsig==")}}},
      Message{Role::Tool,
              {ToolResultBlock{"call_1", "get_weather",
                               "18\xC2\xB0"
                               "C, clear",
                               false}}},
  };
  // `$schema` is here to be removed, and the trailing "function" does not appear in the body
  // either.
  const std::vector<ToolDefinition> tools = {
      {"get_weather", "Current weather for a city",
       Json::parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
                   R"("properties":{"city":{"type":"string"}},"required":["city"]})"),
       "function"},
  };
  auto out = run(provider, messages, tools);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().display();

  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/models/gemini-3-pro-preview:streamGenerateContent?alt=sse");
  EXPECT_EQ(request.header("x-goog-api-key"), "AIza-test-key");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The key travels only in its own header, not as a bearer token.
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  // Compares the exact bytes, so key order matters too. In the schema, `required` stands first, in
  // the place `$schema` had, although it came last in the input.
  EXPECT_EQ(
      request.body,
      R"({"contents":[{"role":"user","parts":[{"text":"Weather in Paris?"}]},)"
      R"({"role":"model","parts":[{"text":"Checking."},)"
      R"({"functionCall":{"id":"call_1","name":"get_weather","args":{"city":"Paris"}},"thoughtSignature":"EqQCsig=="}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"id":"call_1","name":"get_weather",)"
      "\"response\":{\"result\":\"18\xC2\xB0"
      "C, clear\"}}}]}],"
      R"("tools":[{"functionDeclarations":[{"name":"get_weather","description":"Current weather for a city",)"
      R"("parametersJsonSchema":{"required":["city"],"type":"object","properties":{"city":{"type":"string"}}}}]}],)"
      R"("generationConfig":{"maxOutputTokens":1024,"thinkingConfig":{"thinkingLevel":"high"}},)"
      R"("systemInstruction":{"role":"user","parts":[{"text":"Be brief."}]}})");

  // The signature received comes back unchanged in the next request.
  std::vector<Message> next = messages;
  // Appends the decoded reply itself, so this checks the whole round trip from received event to
  // stored block to sent part.
  next.push_back(out.result->message);
  server.push(replay(fixture("text.sse")));
  ASSERT_TRUE(run(provider, next).result.has_value());
  const Json sent = Json::parse(server.requests().back().body);
  // Index 3 is the new reply: the system message is not part of `contents`, which leaves the user,
  // assistant and tool turns at 0, 1 and 2.
  const Json& model_turn = sent["contents"][3];
  EXPECT_EQ(model_turn["role"], "model");
  EXPECT_EQ(model_turn["parts"][1]["thoughtSignature"], "EqQCCqECAdHtim9call0signature0kept==");
  EXPECT_EQ(model_turn["parts"][1]["functionCall"]["args"],
            Json::parse(R"({"city":"Paris","unit":"celsius"})"));
}

TEST(GeminiProvider, ModelNameStaysOnePathSegment) {
  MockHttpServer server;
  // Characters that would end or split the path segment are percent-encoded: "/" becomes %2F, "?"
  // becomes %3F and "#" becomes %23. Dots stay as they are, since without a bare slash ".." is no
  // path step. The colon before the method name is added by the provider and stays literal.
  const std::pair<std::string, std::string> cases[] = {
      {"../../v1/files", "/models/..%2F..%2Fv1%2Ffiles:streamGenerateContent?alt=sse"},
      {"m?alt=json&key=x#", "/models/m%3Falt%3Djson%26key%3Dx%23:streamGenerateContent?alt=sse"},
      {"tuned models/x", "/models/tuned%20models%2Fx:streamGenerateContent?alt=sse"},
  };
  for (const auto& [model, target] : cases) {
    SCOPED_TRACE(model);
    server.push(replay(fixture("text.sse")));
    const GeminiProvider provider(server.url() + "/", "k", model, std::nullopt, client(),
                                  Effort::Default);
    EXPECT_TRUE(run(provider, kHello).result.has_value());
    EXPECT_EQ(server.requests().back().target, target);
  }
}

TEST(GeminiProvider, HttpErrorsAndContextOverflow) {
  MockHttpServer server;
  const GeminiProvider provider(server.url(), "k", "m", std::nullopt, client(), Effort::Default);

  const std::string quota =
      R"({"error":{"code":429,"message":"Resource has been exhausted.","status":"RESOURCE_EXHAUSTED"}})";
  // The provider is used without the retry wrapper, so each queued response answers exactly one
  // run, and a 429 comes straight back as an error.
  server.push(MockResponse::json(429, quota).with_header("Retry-After", "7"));
  auto throttled = run(provider, kHello);
  ASSERT_FALSE(throttled.result.has_value());
  const auto* http = throttled.result.error().http_info();
  // Must stop the test on null, as the lines below read through the pointer.
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->status, 429);
  EXPECT_EQ(http->body, quota);
  // The header value 7 is taken as seconds and stored in nanoseconds.
  EXPECT_EQ(http->retry_after, std::chrono::nanoseconds(7s));

  const std::string too_long =
      R"({"error":{"code":400,"message":"The input token count (1200000) exceeds the maximum )"
      R"(number of tokens allowed (1048576).","status":"INVALID_ARGUMENT"}})";
  server.push(MockResponse::json(400, too_long));
  auto overflow = run(provider, kHello);
  ASSERT_FALSE(overflow.result.has_value());
  // The status is a plain 400, so the kind has to come from the message in the body. The error
  // keeps the full body as its text.
  EXPECT_EQ(overflow.result.error().kind(), EngineErrorKind::ContextWindowExceeded);
  EXPECT_EQ(overflow.result.error().text(), too_long);

  // An error that says nothing about token counts stays an ordinary HTTP error.
  server.push(MockResponse::json(404, R"({"error":{"code":404,"status":"NOT_FOUND"}})"));
  auto missing = run(provider, kHello);
  ASSERT_FALSE(missing.result.has_value());
  EXPECT_EQ(missing.result.error().kind(), EngineErrorKind::Http);
}

TEST(GeminiProvider, TransportFailuresAreRequestErrors) {
  MockHttpServer server;
  // The connection breaks after two payloads: the text already sent stays
  // delivered, the reply is lost.
  std::string bytes = fixture("text.sse");
  // Cuts just before the last "data: ", so the final payload never arrives and the two earlier
  // ones remain whole.
  bytes = bytes.substr(0, bytes.rfind("data: "));
  server.push(replay(bytes, 0, MockResponse::End::kDrop));
  const GeminiProvider provider(server.url(), "k", "m", std::nullopt, client(), Effort::Default);
  auto dropped = run(provider, kHello);
  // The escapes are UTF-8 for an accented e and a check mark. Both payloads arrive as separate
  // chunks, in order.
  EXPECT_EQ(dropped.chunks, (std::vector<std::string>{"Hello", ", caf\xC3\xA9 \xE2\x9C\x93"}));
  ASSERT_FALSE(dropped.result.has_value());
  EXPECT_EQ(dropped.result.error().kind(), EngineErrorKind::Request);

  // A key that is no valid header value is refused before anything is sent.
  const GeminiProvider bad_key(server.url(), "k\r\nX-Injected: 1", "m", std::nullopt, client(),
                               Effort::Default);
  auto refused = run(bad_key, kHello);
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error().kind(), EngineErrorKind::Request);
  // Still 1, from the dropped stream above: the refused key caused no request. The line break in
  // that key would otherwise have started a second header.
  EXPECT_EQ(server.request_count(), 1u);

  // Nothing listens on this port, so the connection itself fails. It gets the same error kind as a
  // stream that breaks halfway.
  const GeminiProvider nobody(
      "http://127.0.0.1:" + std::to_string(qm::testing::closed_loopback_port()), "k", "m",
      std::nullopt, client(), Effort::Default);
  auto unreachable = run(nobody, kHello);
  ASSERT_FALSE(unreachable.result.has_value());
  EXPECT_EQ(unreachable.result.error().kind(), EngineErrorKind::Request);
}

// The API sends a call's whole arguments in one event, so writing a large
// file through the model means one line of several mebibytes.
TEST(GeminiProvider, CallWithMebibytesOfArgumentsInOneEvent) {
  MockHttpServer server;
  const GeminiProvider provider(server.url(), "k", "m", std::nullopt, client(), Effort::Default);
  // One byte over 2 MiB, or 2097153 bytes. With the JSON around it the event goes out in 33 pieces
  // of at most 65536 bytes, and the decoder has to join them into one line.
  const std::string content(2 * 1024 * 1024 + 1, 'x');
  const std::string args = R"({"path":"big.txt","content":")" + content + R"("})";
  server.push(replay(sse_data(R"({"candidates":[{"content":{"role":"model","parts":[)"
                              R"({"functionCall":{"id":"w1","name":"write_file","args":)" +
                              args + R"(}}]},"finishReason":"STOP"}]})"),
                     65536));
  auto out = run(provider, kHello);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().display();
  ASSERT_EQ(out.result->message.content.size(), 1u);
  const auto* use = std::get_if<ToolUseBlock>(&out.result->message.content[0]);
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(use->name, "write_file");
  // Compares the exact text. `args` is written without spaces and with `path` before `content`, so
  // neither formatting nor key order may change on the way.
  EXPECT_EQ(use->arguments, args);
}

TEST(GeminiProvider, CompleteEqualsStreamAndIgnoresAGoneReceiver) {
  MockHttpServer server;
  const GeminiProvider provider(server.url(), "k", "m", std::nullopt, client(), Effort::Default);
  // The same recording answers all three calls, so a difference between the results can only come
  // from how the call was made.
  const std::string bytes = fixture("function_calls.sse");

  server.push(replay(bytes));
  auto streamed = run(provider, kHello);
  server.push(replay(bytes));
  auto completed = provider.complete(kHello, {}, {});
  server.push(replay(bytes, 5));
  // The receiver is moved into a local that is destroyed at once, so the channel has no reader
  // before the stream starts. Sending into it must not turn the reply into an error.
  auto [tx, rx] = make_chunk_channel();
  { auto gone = std::move(rx); }
  auto unheard = provider.stream(kHello, {}, std::move(tx), {});

  ASSERT_TRUE(streamed.result.has_value());
  // The streamed run is the reference for the other two. `shape` is needed because generated ids
  // would differ from one call to the next.
  for (const auto* other : {&completed, &unheard}) {
    ASSERT_TRUE(other->has_value());
    EXPECT_EQ(shape((*other)->message.content), shape(streamed.result->message.content));
    EXPECT_EQ((*other)->usage, streamed.result->usage);
    EXPECT_EQ((*other)->stop_reason, streamed.result->stop_reason);
  }
  EXPECT_EQ(server.request_count(), 3u);
  // Requests 0 and 1 are the streamed and the complete call: both send the same body.
  EXPECT_EQ(server.requests()[0].body, server.requests()[1].body);
}

TEST(GeminiProvider, StopAbandonsAStreamThatHangs) {
  MockHttpServer server;
  std::string bytes = fixture("text.sse");
  // The 4 keeps the blank line that ends the first event. Without it the event would be incomplete
  // and "Hello" might never be delivered.
  bytes = bytes.substr(0, bytes.find("\r\n\r\n") + 4);
  server.push(replay(bytes, 0, MockResponse::End::kHold));
  const GeminiProvider provider(server.url(), "k", "m", std::nullopt, client(), Effort::Default);

  // Declared before the worker, as are the channel and the result, so all of them outlive the
  // thread that refers to them.
  std::stop_source stop;
  auto [tx, rx] = make_chunk_channel();
  std::optional<EngineResult<LlmResponse>> result;
  // The stream blocks, so it needs a thread of its own. `tx` is a structured binding, and the
  // named capture gives the lambda a plain reference to it.
  std::jthread worker([&, &tx = tx] {
    result.emplace(provider.stream(kHello, {}, std::move(tx), stop.get_token()));
  });
  // Should an assertion end the test early, the worker must still be let go
  // before it is joined.
  struct StopOnExit {
    // Declared after the worker and so destroyed before it, which puts the stop request ahead of
    // the join. The thread's own destructor would only signal its built-in token, which the stream
    // does not watch.
    std::stop_source& s;
    ~StopOnExit() { s.request_stop(); }
  } stop_on_exit{stop};

  // Waiting for the first chunk makes sure the stop arrives in the middle of a stream and not
  // before the request has begun.
  auto first = rx.receive_until(qm::SteadyClock::now() + 10s, {});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "Hello");
  stop.request_stop();
  // The call ends and releases its sender, which closes the channel.
  auto end = rx.receive_until(qm::SteadyClock::now() + 10s, {});
  ASSERT_FALSE(end.has_value());
  // Tells a closed channel from a deadline that ran out; both leave `end` without a value.
  EXPECT_EQ(end.error(), qm::RecvError::kClosed);
  // `result` is written by the worker, so it may be read only after this join.
  worker.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  // A stopped call reports the same kind as a transport failure, not a partial reply.
  EXPECT_EQ(result->error().kind(), EngineErrorKind::Request);
}

}  // namespace
}  // namespace quillmar
