/*
 * Checks the OpenAI chat-completions client at two levels: the JSON request it writes, compared
 * byte for byte, and the reply it assembles from server-sent events. The request tests call the
 * builder functions directly and need no network. The provider tests queue canned responses on a
 * local mock server, run a real HTTP call through the Provider fixture, then compare the result,
 * the streamed increments and the requests the server recorded. Responses must be queued before
 * the call that consumes them, and recorded streams come from fixture files under the test data
 * directory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/llm/openai.hpp"
#include "support/json_writer.hpp"
#include "testing/files.hpp"
#include "testing/mock_http_server.hpp"

namespace quillmar {
namespace {

using Json = nlohmann::ordered_json;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;

// QM_TEST_DATA_DIR has to be defined by the build as a string, since it is passed straight to the
// std::string constructor.
std::string fixture_path(std::string_view name) {
  return std::string(QM_TEST_DATA_DIR) + "/llm/openai/" + std::string(name);
}

Message msg(Role role, std::vector<ContentBlock> content) {
  return Message{role, std::move(content)};
}

// The text that goes on the wire.
std::string body_of(const OpenAiSettings& settings, const std::vector<Message>& messages,
                    const std::vector<ToolDefinition>& tools = {}) {
  // With true as the last argument, the bodies expected in these tests all carry "stream_options";
  // the provider tests further down cover a body without it.
  return write_openai_request(settings, messages, tools, true);
}

// Picks the "messages" array out of the built JSON tree, so a test on message shapes does not
// depend on the model, limits or stream members around it.
std::string messages_of(const OpenAiSettings& settings, const std::vector<Message>& messages) {
  return qm::json::dump(build_openai_request(settings, messages, {})["messages"]);
}

// Sets just the model and leaves the rest at its defaults, so a test sees an optional member in
// the body only after it has set that option itself.
OpenAiSettings settings() {
  OpenAiSettings s;
  s.model = "gpt-4o";
  return s;
}

// --- Request body -----------------------------------------------------------------

TEST(OpenAiRequest, WholeBodyInWireOrder) {
  // One conversation that touches each role. The image in the system message is dropped and its
  // texts are joined; the thinking block is left out because replay is not switched on; the tool
  // message becomes two wire messages, one per result, and its text block disappears. The error
  // flag on the "boom" result leaves no trace on the wire.
  OpenAiSettings s = settings();
  s.max_tokens = 4096;
  s.effort = Effort::High;
  const std::vector<Message> messages = {
      msg(Role::System,
          {TextBlock{"You are "}, ImageBlock{"AAAA", "image/png"}, TextBlock{"terse."}}),
      msg(Role::User,
          {TextBlock{"Look:"}, ImageBlock{"iVBORw0KGgo=", "image/png"}, TextBlock{"ok?"}}),
      msg(Role::Assistant,
          {ThinkingBlock{"hidden", "sig"}, ToolUseBlock{"call_1", "read", R"({"path":"a"})", "s"},
           ToolUseBlock{"call_2", "ls", "{}", std::nullopt}}),
      msg(Role::Tool, {ToolResultBlock{"call_1", "read", "file text", false}, TextBlock{"ignored"},
                       ToolResultBlock{"call_2", "ls", "boom", true}}),
      msg(Role::Assistant, {TextBlock{"Done"}, TextBlock{"."}}),
  };
  // The schema is parsed into ordered_json, which keeps insertion order. Plain nlohmann::json
  // would sort the keys and put "properties" ahead of "type", and the comparison of the whole body
  // would fail.
  ToolDefinition tool;
  tool.name = "read";
  tool.description = "Reads a file";
  tool.parameters =
      Json::parse(R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object",)"
                  R"("properties":{"path":{"type":"string"}},"required":["path"]})");
  // A tool with nothing but a name must still go out with both members, as "description":"" and
  // "parameters":{}.
  ToolDefinition bare;
  bare.name = "now";

  // A plain string comparison makes member order part of the contract. Tool arguments travel as a
  // JSON string inside the JSON, so {"path":"a"} appears with its quotes escaped.
  EXPECT_EQ(
      body_of(s, messages, {tool, bare}),
      R"({"model":"gpt-4o","messages":[)"
      R"({"role":"system","content":"You are terse."},)"
      R"({"role":"user","content":[{"type":"text","text":"Look:"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}},)"
      R"({"type":"text","text":"ok?"}]},)"
      R"({"role":"assistant","tool_calls":[)"
      R"({"id":"call_1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},)"
      R"({"id":"call_2","type":"function","function":{"name":"ls","arguments":"{}"}}]},)"
      R"({"role":"tool","content":"file text","tool_call_id":"call_1"},)"
      R"({"role":"tool","content":"boom","tool_call_id":"call_2"},)"
      R"({"role":"assistant","content":"Done."}],)"
      R"("tools":[{"type":"function","function":{"name":"read","description":"Reads a file",)"
      R"("parameters":{"$schema":"http://json-schema.org/draft-07/schema#","type":"object",)"
      R"("properties":{"path":{"type":"string"}},"required":["path"]}}},)"
      R"({"type":"function","function":{"name":"now","description":"","parameters":{}}}],)"
      R"("max_completion_tokens":4096,"reasoning_effort":"high","stream":true,)"
      R"("stream_options":{"include_usage":true}})");
}

TEST(OpenAiRequest, OptionalMembers) {
  // Each row sets three options and gives the end of the body that must follow. An unset limit or
  // a default effort writes no member at all, rather than a null.
  struct Case {
    const char* what;
    // Chooses the name of the limit member: 100 is written as "max_completion_tokens" when false
    // and as "max_tokens" when true.
    bool compatible;
    std::optional<std::uint32_t> max_tokens;
    Effort effort;
    const char* tail;  // everything after "messages"
  };
  const Case cases[] = {
      {"defaults", false, std::nullopt, Effort::Default,
       R"("stream":true,"stream_options":{"include_usage":true}})"},
      {"openai limit", false, 100, Effort::Default,
       R"("max_completion_tokens":100,"stream":true,"stream_options":{"include_usage":true}})"},
      {"compatible limit", true, 100, Effort::Low,
       R"("max_tokens":100,"reasoning_effort":"low","stream":true,"stream_options":{"include_usage":true}})"},
      {"compatible without limit", true, std::nullopt, Effort::Medium,
       R"("reasoning_effort":"medium","stream":true,"stream_options":{"include_usage":true}})"},
  };
  for (const auto& c : cases) {
    OpenAiSettings s = settings();
    s.compatible = c.compatible;
    s.max_tokens = c.max_tokens;
    s.effort = c.effort;
    // The conversation is empty here, and "messages":[] is still written, so the fixed start of
    // the body is the same for every row.
    EXPECT_EQ(body_of(s, {}), std::string(R"({"model":"gpt-4o","messages":[],)") + c.tail)
        << c.what;
  }
}

TEST(OpenAiRequest, MessageShapes) {
  struct Case {
    const char* what;
    std::vector<Message> messages;
    const char* expected;
  };
  // In the last row the media type starts with two stray continuation bytes and ends with a lone
  // lead byte, and the data ends with another lone lead byte. Each becomes one U+FFFD (EF BF BD):
  // two before "image/", one after "png" and one after "=". That row uses ordinary literals
  // because \x escapes are not processed in raw strings.
  const Case cases[] = {
      {"empty user message", {msg(Role::User, {})}, R"([{"role":"user","content":""}])"},
      {"user texts join without separator; other blocks dropped",
       {msg(Role::User, {TextBlock{"a"}, ToolResultBlock{"c", "t", "x", false}, TextBlock{"b"}})},
       R"([{"role":"user","content":"ab"}])"},
      {"system without text gives nothing",
       {msg(Role::System, {}), msg(Role::System, {TextBlock{""}})},
       "[]"},
      {"assistant with only thinking gives nothing",
       {msg(Role::Assistant, {ThinkingBlock{"t", "s"}, RedactedThinkingBlock{"r"}})},
       "[]"},
      {"assistant text without calls has no tool_calls",
       {msg(Role::Assistant, {TextBlock{"hi"}})},
       R"([{"role":"assistant","content":"hi"}])"},
      {"tool message without results gives nothing", {msg(Role::Tool, {TextBlock{"x"}})}, "[]"},
      {"images of other roles are not sent",
       {msg(Role::Assistant, {ImageBlock{"AA", "image/png"}, TextBlock{"t"}})},
       R"([{"role":"assistant","content":"t"}])"},
      {"messages that give nothing leave no separator behind",
       {msg(Role::System, {}), msg(Role::User, {TextBlock{"a"}}), msg(Role::Assistant, {}),
        msg(Role::Tool, {}), msg(Role::User, {TextBlock{"b"}}), msg(Role::Assistant, {})},
       R"([{"role":"user","content":"a"},{"role":"user","content":"b"}])"},
      {"image data URL escaped, ill-formed UTF-8 replaced",
       {msg(Role::User, {ImageBlock{"QU\"=\xE2", "\x82\xACimage/\"png\xE2"}})},
       "[{\"role\":\"user\",\"content\":[{\"type\":\"image_url\",\"image_url\":{\"url\":"
       "\"data:\xEF\xBF\xBD\xEF\xBF\xBDimage/"
       "\\\"png\xEF\xBF\xBD;base64,QU\\\"=\xEF\xBF\xBD\"}}]}]"},
  };
  // Default settings are used, so thinking replay is off; this is why the assistant message
  // holding only thinking blocks gives an empty array.
  for (const auto& c : cases) {
    EXPECT_EQ(messages_of(settings(), c.messages), c.expected) << c.what;
  }
}

// Which assistant messages carry "thinking_blocks".
TEST(OpenAiRequest, ThinkingReplayWindow) {
  // Building blocks for the conversations below. The thinking texts t1 to t4 are all different, so
  // the output shows which message a replayed block came from.
  const Message sys = msg(Role::System, {TextBlock{"s"}});
  const Message user = msg(Role::User, {TextBlock{"u"}});
  const Message call = msg(
      Role::Assistant, {ThinkingBlock{"t1", "sig1"}, ToolUseBlock{"c", "f", "{}", std::nullopt}});
  const Message result = msg(Role::Tool, {ToolResultBlock{"c", "f", "r", false}});
  const Message answer = msg(Role::Assistant, {ThinkingBlock{"t2", "sig2"}, TextBlock{"a"}});
  // Thinking without a signature, next to ordinary text: the message itself is still sent, but
  // must not gain a "thinking_blocks" member.
  const Message unsigned_only =
      msg(Role::Assistant, {ThinkingBlock{"t3", std::nullopt}, TextBlock{"b"}});
  // Mixes an unsigned block with a redacted one. The first is dropped and the second kept, so the
  // filter works block by block and not on the whole message.
  const Message redacted = msg(Role::Assistant, {ThinkingBlock{"t4", std::nullopt},
                                                 RedactedThinkingBlock{"enc"}, TextBlock{"c"}});

  // Builds the request and returns the dumped "thinking_blocks" of each message that has them, in
  // message order. Messages without the member add nothing, so the result shows how many carriers
  // there are but not their positions.
  auto carriers = [](bool replay, const std::vector<Message>& messages) {
    OpenAiSettings s = settings();
    s.replay_thinking = replay;
    std::vector<std::string> out;
    // The tree is held in a named variable because the loop walks a reference into it; looping
    // over a member of a temporary could leave that reference dangling.
    const Json body = build_openai_request(s, messages, {});
    for (const auto& m : body["messages"]) {
      // contains() has to come first: m is const, and operator[] on a const nlohmann object
      // requires the key to exist.
      if (m.contains("thinking_blocks")) out.push_back(qm::json::dump(m["thinking_blocks"]));
    }
    return out;
  };
  const std::string b1 = R"([{"type":"thinking","thinking":"t1","signature":"sig1"}])";
  const std::string b2 = R"([{"type":"thinking","thinking":"t2","signature":"sig2"}])";

  // The tool result between the two assistant messages does not end the turn, so both carry their
  // thinking. The extra parentheses keep the macro from splitting its arguments at the comma
  // inside the braces.
  EXPECT_EQ(carriers(true, {sys, user, call, result, answer}), (std::vector{b1, b2}));
  // The last user message is at index 5 of 7, so only the answer at index 6 qualifies. The call at
  // index 2 and the same answer at index 4 lose their thinking, which leaves b2 once instead of
  // twice.
  EXPECT_EQ(carriers(true, {sys, user, call, result, answer, user, answer}), (std::vector{b2}))
      << "only the current turn, after the last user message";
  EXPECT_EQ(carriers(true, {sys, call, result, answer}), (std::vector{b1, b2}))
      << "no user message: every assistant message";
  EXPECT_TRUE(carriers(false, {sys, user, call, result, answer}).empty());
  EXPECT_TRUE(carriers(true, {user, unsigned_only}).empty())
      << "unsigned thinking is never sent, and no empty member is written";
  EXPECT_EQ(carriers(true, {user, redacted}),
            (std::vector<std::string>{R"([{"type":"redacted_thinking","data":"enc"}])"}));
  // The order of members within the message.
  OpenAiSettings s = settings();
  s.replay_thinking = true;
  // Index 1 is the assistant message, since the user message takes index 0. "thinking_blocks"
  // comes after "tool_calls", although the thinking block stands first in the message content.
  EXPECT_EQ(qm::json::dump(build_openai_request(s, std::vector{user, call}, {})["messages"][1]),
            R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":)"
            R"({"name":"f","arguments":"{}"}}],"thinking_blocks":)" +
                b1 + "}");
}

// --- The provider over HTTP ---------------------------------------------------------

struct Provider {
  // The pieces a provider test needs. Each instance has its own server, so the response queue and
  // the recorded requests start empty and index 0 is the first request of that instance.
  MockHttpServer server;
  std::shared_ptr<qm::HttpClient> client;
  // No test requests a stop on this source, so the tokens taken from it never cancel a call.
  std::stop_source never;
  std::vector<Message> messages = {Message::text(Role::User, "hi")};

  Provider() {
    qm::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    options.idle_timeout = std::chrono::seconds(5);
    client = qm::HttpClient::create(options).value();
  }

  // An empty base stands for this server's address plus "/v1". A base given by the caller is used
  // exactly as it is, so it must already contain the server address and the path prefix.
  OpenAiSettings settings_for(std::string base = {}) {
    OpenAiSettings s = settings();
    s.api_base = base.empty() ? server.url() + "/v1" : base;
    s.api_key = "sk-test";
    return s;
  }

  // Runs the whole call on this thread and reads the channel only afterwards. Nothing receives
  // while the call is in progress, so the increments have to wait in the channel until it returns.
  EngineResult<LlmResponse> stream(const LlmProvider& p, std::vector<StreamChunk>* sent = nullptr) {
    auto [tx, rx] = make_chunk_channel();
    auto r = p.stream(messages, {}, std::move(tx), never.get_token());
    // try_receive is polled until it gives nothing, so an increment that arrived after the call
    // returned could be missed. Without a sent vector the increments are taken out and discarded.
    while (auto c = rx.try_receive()) {
      if (sent) sent->push_back(std::move(*c));
    }
    return r;
  }
};

// The fixture's bytes in small pieces, so lines and multi-byte characters
// are split across reads.
MockResponse replay(std::string_view name) {
  std::string bytes = qm::testing::read_file(fixture_path(name));
  MockResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  // A body of 100 bytes becomes pieces of 37, 37 and 26; substr shortens the last one by itself.
  // An empty file would give a response with no chunks.
  for (std::size_t i = 0; i < bytes.size(); i += 37) r.chunks.push_back({{}, bytes.substr(i, 37)});
  return r;
}

// Joins the text of one kind of increment in arrival order. How the text was cut into increments
// does not matter to the comparison, only the sum.
std::string joined(const std::vector<StreamChunk>& chunks, StreamChunk::Kind kind) {
  std::string out;
  for (const auto& c : chunks) {
    if (c.kind == kind) out += c.text;
  }
  return out;
}

TEST(OpenAiProvider, PostsToTheEndpointWithBearerKey) {
  Provider f;
  f.server.push(replay("text.sse"));
  OpenAiProvider p(f.settings_for(), f.client);
  ASSERT_TRUE(f.stream(p).has_value());
  // at(0) throws if no request was recorded, which fails the test instead of reading past the end.
  auto req = f.server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],)"
                      R"("stream":true,"stream_options":{"include_usage":true}})");

  // Extra slashes go; an empty key still sends the scheme word.
  Provider g;
  g.server.push(replay("text.sse"));
  OpenAiSettings s = g.settings_for(g.server.url() + "/v1//");
  s.api_key = "";
  OpenAiProvider keyless(s, g.client);
  // The address and headers can be read from the provider before any request is made. Here they
  // show the value as built, with the blank after "Bearer" that is gone once the request has been
  // received.
  EXPECT_EQ(keyless.url(), g.server.url() + "/v1/chat/completions");
  EXPECT_EQ(keyless.request_headers(), (qm::HttpHeaders{{"Authorization", "Bearer "}}));
  ASSERT_TRUE(g.stream(keyless).has_value());
  auto req2 = g.server.requests().at(0);
  EXPECT_EQ(req2.target, "/v1/chat/completions");
  // The receiving side drops the blank that ends the value.
  EXPECT_EQ(req2.header("Authorization"), "Bearer");
}

TEST(OpenAiProvider, RecordedStreams) {
  // One recording per row with the complete reply expected from it: the content blocks in order,
  // the token usage and the stop reason.
  struct Case {
    const char* fixture;
    std::vector<ContentBlock> content;
    std::optional<Usage> usage;
    std::optional<StopReason> stop;
  };
  // Signed reasoning and the unsigned reasoning after it stay two separate blocks. Tool arguments
  // keep the spacing of the model's text, as in {"path": "src", "depth": 2}, rather than being
  // reformatted. Refusal text becomes an ordinary text block, and only the stop reason tells it
  // apart.
  const Case cases[] = {
      {"text.sse",
       {TextBlock{"Hello, wörld \u2014 \"quoted\"\nnext line"}},
       Usage{176, 17, 0, 1024},
       StopReason::end_turn()},
      {"reasoning.sse",
       {ThinkingBlock{"The user wants 2+2. That is 4.", "EqQBCkYIBRgCKkBsig=="},
        ThinkingBlock{"Double-check: yes.", std::nullopt}, TextBlock{"2 + 2 = 4."}},
       Usage{18, 61, 0, 0},
       StopReason::end_turn()},
      {"tool_calls.sse",
       {ToolUseBlock{"call_kq1", "read_file", R"({"path":"README.md"})", std::nullopt},
        ToolUseBlock{"call_kq2", "list_dir", R"({"path": "src", "depth": 2})", std::nullopt},
        ToolUseBlock{"call_kq3", "now", "{}", std::nullopt}},
       Usage{310, 52, 0, 0},
       StopReason::tool_use()},
      {"refusal.sse",
       {TextBlock{"I'm sorry, I can't help with that."}},
       Usage{40, 9, 0, 0},
       StopReason::refusal()},
      {"length.sse",
       {TextBlock{"Once upon a time, there was"}},
       Usage{12, 5, 0, 0},
       StopReason::max_tokens()},
  };
  for (const auto& c : cases) {
    Provider f;
    f.server.push(replay(c.fixture));
    auto r = f.stream(OpenAiProvider(f.settings_for(), f.client));
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(r.has_value()) << c.fixture << ": " << r.error().display();
    EXPECT_EQ(r->message.role, Role::Assistant);
    EXPECT_EQ(r->message.content, c.content) << c.fixture;
    EXPECT_EQ(r->usage, c.usage) << c.fixture;
    EXPECT_EQ(r->stop_reason, c.stop) << c.fixture;
  }
}

TEST(OpenAiProvider, FailedRecordedStreams) {
  // Both calls share this server. The second response is queued only after the first call has
  // returned, so each call meets the recording meant for it.
  Provider f;
  f.server.push(replay("truncated.sse"));
  auto cut = f.stream(OpenAiProvider(f.settings_for(), f.client));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().display(),
            "Incomplete response: OpenAI stream ended before a finish_reason or [DONE]");

  // The error object is followed by "[DONE]": without the check the request
  // would succeed with half an answer.
  f.server.push(replay("error.sse"));
  auto failed = f.stream(OpenAiProvider(f.settings_for(), f.client));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(EngineErrorKind::Api));
  EXPECT_EQ(failed.error().text(),
            "OpenAI streaming error: The server had an error while processing your request. "
            "Sorry about that!");
}

// Increments decoded before a failure still reach the receiver, also when
// the failure comes in the same network read as they did (the whole body
// at once), and they are there before the call returns: a retrying caller
// counts them to tell that the attempt produced output.
TEST(OpenAiProvider, IncrementsBeforeAFailureAreDeliveredBeforeItReturns) {
  for (const char* fixture : {"error.sse", "truncated.sse"}) {
    SCOPED_TRACE(fixture);
    // The whole body in one chunk puts the increments and the failure next to each other; pieces
    // of 37 bytes spread them over several reads. Both ways must deliver the same first increment.
    for (bool whole : {true, false}) {
      Provider f;
      f.server.push(
          whole ? MockResponse::event_stream({qm::testing::read_file(fixture_path(fixture))})
                : replay(fixture));
      std::vector<StreamChunk> sent;
      auto r = f.stream(OpenAiProvider(f.settings_for(), f.client), &sent);
      ASSERT_FALSE(r.has_value());
      ASSERT_FALSE(sent.empty()) << (whole ? "whole body" : "small pieces");
      // The fixture name is wrapped in std::string because == on two C strings would compare
      // pointers. Only the first increment is checked here; the full text is compared in the next
      // test.
      EXPECT_TRUE(std::string(fixture) == "error.sse" ? sent[0].text == "Partial "
                                                      : sent[0].text == "The answer is");
    }
  }
}

// The increments the engine forwards agree with what the official client
// reads from the same recordings (tests/node/openai.test.mjs).
TEST(OpenAiProvider, IncrementsMatchTheOfficialClientsReading) {
  for (const char* name :
       {"text", "reasoning", "tool_calls", "refusal", "length", "error", "truncated"}) {
    auto expected = nlohmann::json::parse(
        qm::testing::read_file(fixture_path(std::string(name) + ".expected.json")));
    Provider f;
    f.server.push(replay(std::string(name) + ".sse"));
    std::vector<StreamChunk> sent;
    auto r = f.stream(OpenAiProvider(f.settings_for(), f.client), &sent);
    // The engine has no separate kind for refusals and forwards them as text, while the expected
    // file keeps the two apart, so they are joined before comparing.
    EXPECT_EQ(joined(sent, StreamChunk::Kind::Text),
              expected["text"].get<std::string>() + expected["refusal"].get<std::string>())
        << name;
    EXPECT_EQ(joined(sent, StreamChunk::Kind::Thinking), expected["reasoning"].get<std::string>())
        << name;
    // The call should succeed exactly when the recording has a finish reason and no error. This
    // holds for these recordings but is not a general rule: a stream closed by "[DONE]" without a
    // finish reason also succeeds, as the next test shows.
    EXPECT_EQ(r.has_value(), expected["error"].is_null() && !expected["finish_reason"].is_null())
        << name;
    // A failed call has no message to take tool calls from. Its increments have already been
    // compared above.
    if (!r.has_value()) continue;
    std::vector<ToolCall> calls = collect_tool_calls(r->message.content);
    ASSERT_EQ(calls.size(), expected["tool_calls"].size()) << name;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto& e = expected["tool_calls"][i];
      std::string args = e["arguments"].get<std::string>();
      // A call recorded with empty arguments is reported as "{}", so that the arguments still
      // parse as a JSON object.
      EXPECT_EQ(calls[i], (ToolCall{e["id"].get<std::string>(), e["name"].get<std::string>(),
                                    args.empty() ? "{}" : args}))
          << name;
    }
  }
}

TEST(OpenAiProvider, DoneEndsTheReadingWhateverFollows) {
  Provider f;
  // The event after "[DONE]" carries both text and a finish reason. If it were read, the content
  // would become "kept lost" and the stop reason max_tokens, so the two checks below would both
  // notice.
  f.server.push(MockResponse::event_stream(
      {qm::testing::sse_data(R"({"choices":[{"delta":{"content":"kept"}}]})"),
       qm::testing::sse_data("[DONE]"),
       qm::testing::sse_data(
           R"({"choices":[{"delta":{"content":" lost"},"finish_reason":"length"}]})")},
      std::chrono::milliseconds(0), MockResponse::End::kHold));
  auto r = f.stream(OpenAiProvider(f.settings_for(), f.client));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->message.content, (std::vector<ContentBlock>{TextBlock{"kept"}}));
  // No finish reason came before "[DONE]", so the stop reason stays unset instead of being filled
  // with a default.
  EXPECT_FALSE(r->stop_reason);
}

TEST(OpenAiProvider, ResendsOnceWithoutStreamOptions) {
  // Each row is a first refusal with the number of requests that must follow from it: 2 when the
  // request is sent again, 1 when the refusal is final.
  struct Case {
    const char* what;
    unsigned status;
    const char* body;
    int requests;
    EngineErrorKind error;  // of the whole call, when the re-send is refused too
  };
  // A re-send needs status 400 and a body that names stream_options in upper or lower case. A 422
  // with the same name is final, and a context overflow takes priority even though its body also
  // mentions the option.
  const Case cases[] = {
      {"400 naming the option, any case", 400,
       R"({"error":{"message":"Unrecognized request argument: STREAM_Options"}})", 2,
       EngineErrorKind::Http},
      {"400 for another reason", 400, R"({"error":{"message":"bad model"}})", 1,
       EngineErrorKind::Http},
      {"422 naming the option", 422, R"({"detail":"stream_options not allowed"})", 1,
       EngineErrorKind::Http},
      {"context overflow is not re-sent", 400,
       R"({"error":"maximum context length exceeded; stream_options"})", 1,
       EngineErrorKind::ContextWindowExceeded},
  };
  for (const auto& c : cases) {
    Provider f;
    f.server.push(MockResponse::json(c.status, c.body));
    // Queued for every row but used only by a re-send. Its different text shows which of the two
    // refusals the caller receives.
    f.server.push(MockResponse::json(400, R"({"error":"second"})"));
    auto r = f.stream(OpenAiProvider(f.settings_for(), f.client));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().is(c.error)) << c.what << ": " << r.error().display();
    // This has to be an ASSERT, because the code below reads reqs[1], which exists only if two
    // requests were made.
    ASSERT_EQ(f.server.request_count(), static_cast<std::size_t>(c.requests)) << c.what;
    if (c.requests == 2) {
      EXPECT_EQ(r.error().text(), R"({"error":"second"})") << "the re-send's error is the result";
      auto reqs = f.server.requests();
      // Only "stream_options" is gone. "stream":true stays, so the second attempt is still a
      // streamed one.
      EXPECT_EQ(reqs[1].body, R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],)"
                              R"("stream":true})");
    }
  }

  // A successful re-send is the answer.
  Provider f;
  // The error is a plain string here, not an object with a message, and the option name is still
  // found.
  f.server.push(MockResponse::json(400, R"({"error":"stream_options: unknown field"})"));
  f.server.push(replay("length.sse"));
  auto r = f.stream(OpenAiProvider(f.settings_for(), f.client));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->stop_reason, StopReason::max_tokens());
}

TEST(OpenAiProvider, CompleteGivesTheStreamedReply) {
  Provider f;
  // Queued twice because each of the two calls below makes its own request.
  f.server.push(replay("reasoning.sse"));
  f.server.push(replay("reasoning.sse"));
  OpenAiProvider p(f.settings_for(), f.client);
  std::vector<StreamChunk> sent;
  auto streamed = f.stream(p, &sent);
  auto completed = p.complete(f.messages, {}, f.never.get_token());
  ASSERT_TRUE(streamed.has_value());
  ASSERT_TRUE(completed.has_value());
  // Compares the two replies as a whole, so complete() must give the same result as stream()
  // although its caller passes no channel.
  EXPECT_EQ(*streamed, *completed);
  EXPECT_FALSE(sent.empty());
}

TEST(OpenAiCompatibleProvider, SendsTheOlderTokenLimitThroughTheSameRequest) {
  Provider f;
  f.server.push(replay("text.sse"));
  f.server.push(replay("text.sse"));
  OpenAiSettings s = f.settings_for();
  // Just the limit is set and the compatible flag is left alone. The plain provider would write
  // this as "max_completion_tokens"; the wrapper has to switch the flag on for its inner provider.
  s.max_tokens = 64;
  OpenAiCompatibleProvider p(s, f.client);
  EXPECT_TRUE(p.inner().settings().compatible);
  auto streamed = f.stream(p);
  auto completed = p.complete(f.messages, {}, f.never.get_token());
  ASSERT_TRUE(streamed.has_value());
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(*streamed, *completed);
  // Covers the requests of both calls: complete() sends the same body as stream(), including
  // "stream":true.
  for (const auto& req : f.server.requests()) {
    EXPECT_EQ(req.body,
              R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],)"
              R"("max_tokens":64,"stream":true,"stream_options":{"include_usage":true}})");
  }
}

}  // namespace
}  // namespace quillmar
