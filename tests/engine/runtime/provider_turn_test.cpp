// Whole prompt turns against each kind of provider: the client made by the
// factory talks HTTP to a loopback server, the turn's conversation is stored
// as the runtime stores it, and what the model is told is read from the
// request bodies the server received.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../agent/test_tools.hpp"
#include "engine/core/conversation_store.hpp"
#include "engine/core/llm/factory.hpp"
#include "engine/core/runtime/prompt_turn.hpp"
#include "engine/tools/registry.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/runtime_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;
using qm::testing::sse_data;
using ::testing::ElementsAre;

// A provider kind with its wire: a streamed reply that calls tools (each
// (id, name, arguments) in call order), a streamed reply of text, and the
// contents of the tool results a request body carries, in the order sent.
using Calls = std::vector<std::array<std::string, 3>>;

struct Wire {
  std::string name;
  ProviderKind kind;
  std::function<MockResponse(const Calls&)> calls;
  std::function<MockResponse(const std::string&)> text;
  std::function<std::vector<std::string>(const json&)> results;
};

// Test names and failures name the kind, not the record's bytes.
void PrintTo(const Wire& wire, std::ostream* os) {
  *os << wire.name;
}

MockResponse openai_calls(const Calls& calls) {
  json list = json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    list.push_back({{"index", i},
                    {"id", calls[i][0]},
                    {"type", "function"},
                    {"function", {{"name", calls[i][1]}, {"arguments", calls[i][2]}}}});
  }
  json delta = {{"role", "assistant"}, {"tool_calls", list}};
  return MockResponse::event_stream(
      {sse_data(json{{"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}}}
                    .dump()),
       sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
       sse_data("[DONE]")});
}

MockResponse openai_text(const std::string& text) {
  json chunk = {
      {"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", "stop"}}}}};
  return MockResponse::event_stream({sse_data(chunk.dump()), sse_data("[DONE]")});
}

std::vector<std::string> openai_results(const json& body) {
  std::vector<std::string> out;
  for (const auto& m : body.at("messages")) {
    if (m.at("role") == "tool") out.push_back(m.at("content"));
  }
  return out;
}

MockResponse anthropic_calls(const Calls& calls) {
  std::vector<std::string> events = {sse_data(
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
      R"("content":[],"model":"m","stop_reason":null,"usage":{"input_tokens":1,"output_tokens":1}}})")};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    events.push_back(sse_data(json{{"type", "content_block_start"},
                                   {"index", i},
                                   {"content_block",
                                    {{"type", "tool_use"},
                                     {"id", calls[i][0]},
                                     {"name", calls[i][1]},
                                     {"input", json::object()}}}}
                                  .dump()));
    events.push_back(
        sse_data(json{{"type", "content_block_delta"},
                      {"index", i},
                      {"delta", {{"type", "input_json_delta"}, {"partial_json", calls[i][2]}}}}
                     .dump()));
    events.push_back(sse_data(json{{"type", "content_block_stop"}, {"index", i}}.dump()));
  }
  events.push_back(sse_data(
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})"));
  events.push_back(sse_data(R"({"type":"message_stop"})"));
  return MockResponse::event_stream(std::move(events));
}

MockResponse anthropic_text(const std::string& text) {
  return MockResponse::event_stream({
      sse_data(
          R"({"type":"message_start","message":{"id":"msg_2","type":"message","role":"assistant",)"
          R"("content":[],"model":"m","stop_reason":null,"usage":{"input_tokens":1,"output_tokens":1}}})"),
      sse_data(
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      sse_data(json{{"type", "content_block_delta"},
                    {"index", 0},
                    {"delta", {{"type", "text_delta"}, {"text", text}}}}
                   .dump()),
      sse_data(R"({"type":"content_block_stop","index":0})"),
      sse_data(
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})"),
      sse_data(R"({"type":"message_stop"})"),
  });
}

std::vector<std::string> anthropic_results(const json& body) {
  std::vector<std::string> out;
  for (const auto& m : body.at("messages")) {
    if (m.at("role") != "user" || !m.at("content").is_array()) continue;
    for (const auto& item : m.at("content")) {
      if (item.at("type") == "tool_result") out.push_back(item.at("content"));
    }
  }
  return out;
}

// The API gives its calls no ids: the engine makes them up.
MockResponse gemini_calls(const Calls& calls) {
  json parts = json::array();
  for (const auto& call : calls) {
    parts.push_back({{"functionCall", {{"name", call[1]}, {"args", json::parse(call[2])}}}});
  }
  json chunk = {{"candidates",
                 {{{"content", {{"parts", parts}, {"role", "model"}}},
                   {"finishReason", "STOP"},
                   {"index", 0}}}}};
  return MockResponse::event_stream({sse_data(chunk.dump())});
}

MockResponse gemini_text(const std::string& text) {
  json chunk = {{"candidates",
                 {{{"content", {{"parts", {{{"text", text}}}}, {"role", "model"}}},
                   {"finishReason", "STOP"},
                   {"index", 0}}}}};
  return MockResponse::event_stream({sse_data(chunk.dump())});
}

std::vector<std::string> gemini_results(const json& body) {
  std::vector<std::string> out;
  for (const auto& content : body.at("contents")) {
    for (const auto& part : content.at("parts")) {
      if (part.contains("functionResponse")) {
        out.push_back(part.at("functionResponse").at("response").at("result"));
      }
    }
  }
  return out;
}

const std::vector<Wire>& wires() {
  static const std::vector<Wire> all = {
      {"openai", ProviderKind::OpenAi, openai_calls, openai_text, openai_results},
      {"openai-compatible", ProviderKind::OpenAiCompatible, openai_calls, openai_text,
       openai_results},
      {"anthropic", ProviderKind::Anthropic, anthropic_calls, anthropic_text, anthropic_results},
      {"gemini", ProviderKind::Gemini, gemini_calls, gemini_text, gemini_results},
  };
  return all;
}

// One runtime over a data folder that outlives it, talking to `server`
// through a provider of the wire's kind.
class ProviderTurn {
 public:
  ProviderTurn(const std::filesystem::path& dir, const Wire& wire, const MockHttpServer& server,
               std::shared_ptr<ToolRegistry> tools) {
    Config config = qm::testing::test_runtime_config();
    ProviderConfig entry;
    entry.kind = wire.kind;
    entry.api_base = server.url();
    entry.default_model = "m";
    entry.models = {"m"};
    config.providers.clear();
    config.providers.emplace("p", entry);
    config.default_provider = "p";
    auto resolved = resolve_model(config, std::nullopt).value();
    auto client = http_client_for_timeout(*clients_, resolved.timeout_secs).value();
    runtime_ =
        qm::testing::make_test_runtime(dir, create_provider(resolved, client), tools, config);
  }

  // A session under `id` (a stored conversation's, to go on with it).
  void open(const qm::Uuid& id) {
    SessionState s;
    s.resolved = runtime_->default_resolved;
    s.cwd = runtime_->work_dir;
    s.effective_cwd = runtime_->work_dir;
    s.id = id;
    s.last_used = std::chrono::steady_clock::now();
    runtime_->with_sessions([&](SessionMap& sessions) {
      sessions.insert_or_assign(session_key(id.to_string()), std::move(s));
    });
  }

  EngineResult<PromptStopReason> prompt(const qm::Uuid& id, std::string text,
                                        std::function<void(const ordered_json&)> on_update = {}) {
    return run_prompt_turn(runtime_, id.to_string(), {TextBlock{std::move(text)}},
                           std::make_shared<test::RecordingHandler>(), local_only_file_system(),
                           [on_update](ordered_json params) {
                             if (on_update) on_update(params.at("update"));
                           });
  }

  const std::filesystem::path& history() const { return runtime_->files.history_dir; }

 private:
  std::shared_ptr<HttpClientCache> clients_ = std::make_shared<HttpClientCache>();
  RuntimeHandle runtime_;
};

class ProviderTurnTest : public ::testing::TestWithParam<Wire> {};

INSTANTIATE_TEST_SUITE_P(Kinds, ProviderTurnTest, ::testing::ValuesIn(wires()),
                         [](const ::testing::TestParamInfo<Wire>& kind) {
                           std::string name = kind.param.name;
                           std::erase(name, '-');
                           return name;
                         });

TEST_P(ProviderTurnTest, ResultsGoBackInCallOrderWhateverOrderTheCallsEnd) {
  const Wire& wire = GetParam();
  qm::testing::TempDir dir("qm-provider-turn");
  MockHttpServer server;
  // The first call ends only once the second has ended and been shown.
  test::Latch second_shown(1);
  auto tools = std::make_shared<ToolRegistry>();
  register_tool(*tools, test::fake_tool("gate", other_tool_traits(),
                                        [&](std::string_view args, const ToolContext& ctx) {
                                          if (args.find('1') == std::string_view::npos) {
                                            return EngineResult<std::string>("SECOND");
                                          }
                                          if (!second_shown.wait(ctx.cancel_token)) {
                                            return EngineResult<std::string>("never shown");
                                          }
                                          return EngineResult<std::string>("FIRST");
                                        }));
  server.push(
      wire.calls(Calls{{"call_1", "gate", R"({"n":1})"}, {"call_2", "gate", R"({"n":2})"}}));
  server.push(wire.text("done"));
  const qm::Uuid id = qm::Uuid::new_v4();
  {
    ProviderTurn live(dir.path(), wire, server, tools);
    live.open(id);
    auto r = live.prompt(id, "go", [&](const ordered_json& update) {
      if (update.value("sessionUpdate", "") == "tool_call_update" &&
          update.value("rawOutput", "") == "SECOND") {
        second_shown.count_down();
      }
    });
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_THAT(wire.results(json::parse(server.requests()[1].body)),
                ElementsAre("FIRST", "SECOND"))
        << "the request of the same turn";

    // Each result was stored as its call ended: the file holds them in
    // that order, which the next load must not pass on as it is.
    auto stored = read_messages(live.history(), id);
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    ASSERT_EQ(stored->size(), 5u);
    EXPECT_EQ(std::get<ToolResultBlock>(stored->at(2).content.at(0)).content, "SECOND");
  }

  // Another runtime over the same files goes on with the conversation.
  server.push(wire.text("again"));
  ProviderTurn reloaded(dir.path(), wire, server, tools);
  reloaded.open(id);
  auto r = reloaded.prompt(id, "and now?");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(server.request_count(), 3u);
  EXPECT_THAT(wire.results(json::parse(server.requests()[2].body)), ElementsAre("FIRST", "SECOND"))
      << "the request after a reload of the conversation file";
}

TEST_P(ProviderTurnTest, ACallWithoutANameIsAnsweredAsAToolNotOffered) {
  const Wire& wire = GetParam();
  qm::testing::TempDir dir("qm-provider-turn");
  MockHttpServer server;
  auto tools = std::make_shared<ToolRegistry>();
  register_tool(*tools, test::fake_tool("gate"));
  server.push(wire.calls(Calls{{"call_1", "", "{}"}}));
  server.push(wire.text("sorry"));
  const qm::Uuid id = qm::Uuid::new_v4();
  ProviderTurn turn(dir.path(), wire, server, tools);
  turn.open(id);
  std::vector<ordered_json> updates;
  auto r = turn.prompt(id, "go", [&](const ordered_json& u) { updates.push_back(u); });
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, PromptStopReason::EndTurn);

  // The model is told, and the turn goes on to its answer.
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_THAT(wire.results(json::parse(server.requests()[1].body)),
              ElementsAre("Error: Tool execution error: Unknown tool: "));
  std::vector<std::string> shown;
  for (const auto& u : updates) {
    shown.push_back(u.value("sessionUpdate", "") + " " + u.value("status", ""));
  }
  EXPECT_THAT(shown, ElementsAre("tool_call ", "tool_call_update failed", "agent_message_chunk "));
  auto stored = read_messages(turn.history(), id);
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  ASSERT_EQ(stored->size(), 4u);
  EXPECT_EQ(stored->at(3), Message::text(Role::Assistant, "sorry"));
}

}  // namespace
}  // namespace quillmar
