// The provider against a loopback server that replays recorded streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/llm/anthropic.hpp"
#include "testing/files.hpp"
#include "testing/mock_http_server.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using qm::testing::MockChunk;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;

std::string fixture(const std::string& name) {
  return qm::testing::read_file(std::filesystem::path(QM_TEST_DATA_DIR) / "llm" / "anthropic" /
                                name);
}

// The recorded bytes in small pieces, so that lines and UTF-8 sequences are
// split across reads the way a real connection may split them.
MockResponse replay(const std::string& bytes, std::size_t piece = 61,
                    MockResponse::End end = MockResponse::End::kComplete) {
  MockResponse r = MockResponse::event_stream({}, 0ms, end);
  for (std::size_t i = 0; i < bytes.size(); i += piece) {
    r.chunks.push_back(MockChunk{0ms, bytes.substr(i, piece)});
  }
  return r;
}

std::shared_ptr<const qm::HttpClient> http_client() {
  qm::HttpClientOptions options;
  options.connect_timeout = 10s;
  options.idle_timeout = 10s;
  auto client = qm::HttpClient::create(options);
  EXPECT_TRUE(client.has_value());
  return *client;
}

struct Outcome {
  EngineResult<LlmResponse> result;
  std::vector<StreamChunk> chunks;
};

Outcome run_stream(const AnthropicProvider& provider, const std::vector<Message>& messages,
                   const std::vector<ToolDefinition>& tools = {}, std::stop_token stop = {}) {
  auto [tx, rx] = make_chunk_channel();
  Outcome out{provider.stream(messages, tools, std::move(tx), stop), {}};
  // The provider released its sender, so the channel ends after the last chunk.
  while (auto c = rx.receive({})) out.chunks.push_back(std::move(*c));
  return out;
}

std::vector<StreamChunk> texts(std::initializer_list<const char*> parts) {
  std::vector<StreamChunk> out;
  for (const char* p : parts) out.push_back(StreamChunk::text_chunk(p));
  return out;
}

// Kind, text and, for Http, status and Retry-After.
testing::AssertionResult same_error(const EngineError& actual, const EngineError& expected) {
  const bool same_http = (actual.http_info() == nullptr) == (expected.http_info() == nullptr) &&
                         (!actual.http_info() ||
                          (actual.http_info()->status == expected.http_info()->status &&
                           actual.http_info()->retry_after == expected.http_info()->retry_after));
  if (actual.kind() == expected.kind() && actual.text() == expected.text() && same_http) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "got " << actual.display() << ", expected " << expected.display();
}

struct Replay {
  const char* file;
  std::vector<StreamChunk> chunks;
  LlmResponse response;
};

TEST(AnthropicProvider, ReplaysRecordedStreams) {
  const Replay cases[] = {
      {"text.sse",
       texts({"Hello", ", wörld! 👋", "\nSecond line with \"quotes\" and a tab:\t."}),
       {Message{Role::Assistant,
                {TextBlock{"Hello, wörld! 👋\nSecond line with \"quotes\" and a tab:\t."}}},
        Usage{21, 14, 0, 0}, StopReason::end_turn()}},
      {"thinking.sse",
       {StreamChunk::thinking_chunk("The user asks for 17 * 23."),
        StreamChunk::thinking_chunk(" 17 * 20 = 340, 17 * 3 = 51, so 391."),
        StreamChunk::text_chunk("17 × 23 = "), StreamChunk::text_chunk("391.")},
       {Message{Role::Assistant,
                {ThinkingBlock{"The user asks for 17 * 23. 17 * 20 = 340, 17 * 3 = 51, so 391.",
                               "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds5WQNJMCEI6"
                               "iZNw0a9Qm"},
                 TextBlock{"17 × 23 = 391."}}},
        Usage{48, 87, 0, 0}, StopReason::end_turn()}},
      {"redacted_thinking.sse",
       {StreamChunk::thinking_chunk("Some of my reasoning was redacted."),
        StreamChunk::text_chunk("Done.")},
       {Message{
            Role::Assistant,
            {RedactedThinkingBlock{"EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIwxtE3rAFBa8cr"
                                   "3qpPkNRj2YfWXGmKDxH4mPnZ5sQ7vB8URm0TIEWxcW1aXN2SxrSF"},
             ThinkingBlock{"Some of my reasoning was redacted.",
                           "ErUBCkYIBxgCIkB0aGlua2luZyBzaWduYXR1cmU="},
             TextBlock{"Done."}}},
        Usage{52, 40, 0, 0}, StopReason::end_turn()}},
      {"tool_use.sse",
       texts({"I will look at both files ", "and the directory."}),
       {Message{
            Role::Assistant,
            {TextBlock{"I will look at both files and the directory."},
             ToolUseBlock{"toolu_01A09q90qw90lq917835lq9", "read_file",
                          R"({"path": "src/main.cpp", "limit": 200})", std::nullopt},
             ToolUseBlock{"toolu_01B7xKq2mNvD4pRsT9uWyZ3a", "list_dir", "{}", std::nullopt},
             ToolUseBlock{"toolu_01C5hJ8fLq3wE6rY1tU0iO2p", "grep",
                          R"({"pattern": "TODO\\(", "paths": ["src", "include"]})", std::nullopt}}},
        Usage{610, 131, 0, 0}, StopReason::tool_use()}},
      {"cache_usage.sse",
       texts({"Cached context reused."}),
       {Message{Role::Assistant, {TextBlock{"Cached context reused."}}}, Usage{5, 42, 1200, 3400},
        StopReason::end_turn()}},
      {"refusal.sse",
       texts({"I can't help with that."}),
       {Message{Role::Assistant, {TextBlock{"I can't help with that."}}}, Usage{30, 9, 0, 0},
        StopReason::refusal()}},
      {"max_tokens.sse",
       texts({"Once upon a time, there was a", " very long story that"}),
       {Message{Role::Assistant, {TextBlock{"Once upon a time, there was a very long story that"}}},
        Usage{25, 16, 0, 0}, StopReason::max_tokens()}},
  };
  MockHttpServer server;
  const AnthropicProvider provider(server.url() + "/v1/", "sk-ant-test", "claude-sonnet-4-5",
                                   http_client(), 16000, Effort::Default);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    server.push("/v1/messages", replay(fixture(c.file)));
    const auto out = run_stream(provider, {Message::text(Role::User, "Hi")});
    ASSERT_TRUE(out.result.has_value()) << out.result.error().display();
    EXPECT_EQ(*out.result, c.response);
    EXPECT_EQ(out.chunks, c.chunks);
  }
  EXPECT_EQ(server.request_count(), std::size(cases));
}

TEST(AnthropicProvider, SendsTheRequestOnTheWire) {
  MockHttpServer server;
  server.push(replay(fixture("text.sse")));
  const AnthropicProvider provider(server.url() + "//", "sk-ant-\xC3\xA9", "claude-opus-4-1",
                                   http_client(), 2048, Effort::Medium);
  const std::vector<Message> messages = {
      Message::text(Role::System, "Be brief."),
      Message::text(Role::User, "Read it \xFF please"),  // invalid UTF-8 from a client
      Message{Role::Assistant,
              {ThinkingBlock{"need the file", "sig=="},
               ToolUseBlock{"toolu_9", "read_file", R"({"path":"a.txt"})", std::nullopt}}},
      Message{Role::Tool, {ToolResultBlock{"toolu_9", "read_file", "A\nB", false}}},
  };
  const std::vector<ToolDefinition> tools = {
      {"read_file", "Reads a file.",
       nlohmann::ordered_json::parse(
           R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")}};
  const auto out = run_stream(provider, messages, tools);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().display();

  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/messages");
  EXPECT_EQ(request.header("x-api-key"), "sk-ant-\xC3\xA9");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("authorization"), std::nullopt);
  EXPECT_EQ(
      request.body,
      R"({"model":"claude-opus-4-1","max_tokens":2048,"stream":true,"system":"Be brief.",)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"Read it )"
      "\xEF\xBF\xBD"
      R"( please"}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"need the file","signature":"sig=="},)"
      R"({"type":"tool_use","id":"toolu_9","name":"read_file","input":{"path":"a.txt"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_9","content":"A\nB"}]}],)"
      R"("tools":[{"name":"read_file","description":"Reads a file.","input_schema":)"
      R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}],)"
      R"("thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"medium"}})");
}

TEST(AnthropicProvider, CompleteReturnsTheStreamedReply) {
  MockHttpServer server;
  server.push(replay(fixture("tool_use.sse")));
  server.push(replay(fixture("tool_use.sse")));
  const AnthropicProvider provider(server.url(), "k", "m", http_client(), 16000, Effort::Default);
  const std::vector<Message> messages = {Message::text(Role::User, "Hi")};
  const auto completed = provider.complete(messages, {}, {});
  const auto streamed = run_stream(provider, messages);
  ASSERT_TRUE(completed.has_value()) << completed.error().display();
  ASSERT_TRUE(streamed.result.has_value());
  EXPECT_EQ(*completed, *streamed.result);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST(AnthropicProvider, StreamFailures) {
  struct Case {
    const char* name;
    MockResponse response;
    EngineError error;
    std::vector<StreamChunk> chunks;  // what reached the caller before the failure
  };
  Case cases[] = {
      {"error event", replay(fixture("error.sse")),
       EngineError::api("Anthropic streaming error: Overloaded"), texts({"Partial answer"})},
      {"cut before message_stop", replay(fixture("truncated.sse")),
       EngineError::incomplete_response("Anthropic stream ended before message_stop"),
       texts({"This reply is cut ", "off here"})},
      {"overloaded status",
       MockResponse::json(
           529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")
           .with_header("Retry-After", "3"),
       EngineError::http(
           529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
           3s),
       {}},
      {"prompt too long",
       MockResponse::json(
           400,
           R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})"),
       EngineError::context_window_exceeded(
           R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})"),
       {}},
  };
  MockHttpServer server;
  const AnthropicProvider provider(server.url(), "k", "m", http_client(), 16000, Effort::Default);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.push(std::move(c.response));
    const auto out = run_stream(provider, {Message::text(Role::User, "Hi")});
    ASSERT_FALSE(out.result.has_value());
    // A dropped connection may surface as a read error instead of a clean end.
    EXPECT_TRUE(same_error(out.result.error(), c.error));
    EXPECT_EQ(out.chunks, c.chunks);
  }
}

TEST(AnthropicProvider, ConnectionLostMidStreamIsARequestError) {
  MockHttpServer server;
  server.push(replay(fixture("truncated.sse"), 61, MockResponse::End::kDrop));
  const AnthropicProvider provider(server.url(), "k", "m", http_client(), 16000, Effort::Default);
  const auto out = run_stream(provider, {Message::text(Role::User, "Hi")});
  ASSERT_FALSE(out.result.has_value());
  EXPECT_TRUE(out.result.error().is(EngineErrorKind::Request)) << out.result.error().display();
  EXPECT_EQ(out.chunks, texts({"This reply is cut ", "off here"}));
}

TEST(AnthropicProvider, NothingIsReadAfterMessageStop) {
  MockHttpServer server;
  // The connection stays open after message_stop: reading on would wait for
  // the idle time-out and fail.
  std::string bytes = fixture("text.sse");
  bytes +=
      "event: content_block_delta\ndata: "
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"late"}})"
      "\n\n";
  server.push(replay(bytes, 4096, MockResponse::End::kHold));
  const AnthropicProvider provider(server.url(), "k", "m", http_client(), 16000, Effort::Default);
  const auto out = run_stream(provider, {Message::text(Role::User, "Hi")});
  server.release_held();
  ASSERT_TRUE(out.result.has_value()) << out.result.error().display();
  EXPECT_EQ(out.result->stop_reason, StopReason::end_turn());
  EXPECT_EQ(out.chunks.size(), 3u);
}

TEST(AnthropicProvider, StopAbandonsTheRequest) {
  MockHttpServer server;
  server.push(replay(fixture("truncated.sse"), 4096, MockResponse::End::kHold));
  const AnthropicProvider provider(server.url(), "k", "m", http_client(), 16000, Effort::Default);
  std::stop_source stop;
  auto channel = make_chunk_channel();
  ChunkReceiver rx = std::move(channel.second);
  std::optional<EngineResult<LlmResponse>> result;
  std::jthread request([&, tx = std::move(channel.first)]() mutable {
    result.emplace(provider.stream(std::vector{Message::text(Role::User, "Hi")}, {}, std::move(tx),
                                   stop.get_token()));
  });
  // Once the first increment arrived the provider is reading the held body.
  auto first = rx.receive_until(qm::Deadline::clock::now() + 10s, {});
  ASSERT_TRUE(first.has_value());
  stop.request_stop();
  request.join();
  server.release_held();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().is(EngineErrorKind::Request)) << result->error().display();
}

}  // namespace
}  // namespace quillmar
