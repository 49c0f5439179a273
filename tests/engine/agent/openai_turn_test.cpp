// A whole turn against a real OpenAI-style event stream: the provider client
// made by the factory talks HTTP to a loopback server that replays recorded
// streams, the loop runs the streamed tool calls and sends their results back.
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/agent.hpp"
#include "engine/core/llm/factory.hpp"
#include "engine/tools/delegate.hpp"
#include "engine/tools/registry.hpp"
#include "test_tools.hpp"
#include "testing/fake_provider.hpp"
#include "testing/files.hpp"
#include "testing/mock_http_server.hpp"

namespace quillmar {
namespace {

using qm::testing::MockHttpServer;
using qm::testing::MockResponse;
using ::testing::ElementsAre;

// The recorded stream as one event per "data:" block.
MockResponse recorded(std::string_view name) {
  std::string text =
      qm::testing::read_file(std::string(QM_TEST_DATA_DIR) + "/llm/openai/" + std::string(name));
  std::vector<std::string> events;
  std::size_t pos = 0;
  // Cuts the text at blank lines. "data: a\n\ndata: b\n\n" is 18 characters: the first cut is at
  // 7, `pos` moves to 9, the second cut is at 16 and `pos` reaches 18, which ends the loop. If the
  // last event has no blank line after it, the end of the text serves as the cut.
  while (pos < text.size()) {
    auto end = text.find("\n\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string event = text.substr(pos, end - pos);
    // The search leaves the separator out, so it is put back; an event stream needs the blank line
    // to end an event. Extra blank lines give empty pieces, which are dropped.
    if (!event.empty()) events.push_back(event + "\n\n");
    pos = end + 2;
  }
  return MockResponse::event_stream(std::move(events));
}

// Ties a loopback server to a config whose single entry points at it, so a client resolved from
// this config sends its requests to the queued replies.
class OpenAiTurnTest : public ::testing::Test {
 protected:
  OpenAiTurnTest() {
    for (std::string name : {"read_file", "list_dir", "now"}) {
      register_tool(*registry,
                    test::fake_tool(
                        name, test::kReadTraits, [name](std::string_view args, const ToolContext&) {
                          // Echoes the tool's name and raw arguments, so a result can be traced to
                          // its call. `name` is captured by value because the loop variable is
                          // gone by the time a tool runs.
                          return EngineResult<std::string>(name + " <- " + std::string(args));
                        }));
    }
    ProviderConfig entry;
    entry.api_base = server.url();
    entry.default_model = "gpt-4o";
    entry.models = {"gpt-4o"};
    config.default_provider = "openai";
    config.providers["openai"] = entry;
  }

  MockHttpServer server;
  std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
  std::shared_ptr<test::RecordingHandler> handler = std::make_shared<test::RecordingHandler>();
  std::shared_ptr<HttpClientCache> clients = std::make_shared<HttpClientCache>();
  Config config;
};

TEST_F(OpenAiTurnTest, StreamedToolCallsRunAndTheirResultsGoBack) {
  // Order matters: the first reply asks for tools and the second gives the final text, which makes
  // the two iterations checked below.
  server.push("/chat/completions", recorded("tool_calls.sse"));
  server.push("/chat/completions", recorded("text.sse"));

  auto settings = resolve_provider(config, "openai");
  ASSERT_TRUE(settings.has_value()) << settings.error().display();
  auto client = http_client_for_timeout(*clients, settings->timeout_secs);
  ASSERT_TRUE(client.has_value()) << client.error().display();
  auto provider = create_provider(*settings, *client);

  // The loop appends to this vector, which grows from one message to six.
  std::vector<Message> conversation{Message::text(Role::User, "Look around.")};
  std::vector<std::string> text;
  std::stop_source cancel;
  ToolContext ctx{cancel.get_token(), handler, "/work", std::filesystem::path("/work"),
                  local_only_file_system()};
  auto r = run_agent_loop(provider, registry, *settings, conversation, ctx,
                          PromptInputs{"Be brief.", {}}, [&](const AgentEvent& e) {
                            if (auto* t = std::get_if<agent_event::TextDelta>(&e))
                              text.push_back(t->text);
                          });
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The non-ASCII characters are written as UTF-8 bytes, so the comparison also shows that
  // multi-byte text survives the stream and the joining of its pieces.
  const std::string answer = "Hello, w\xC3\xB6rld \xE2\x80\x94 \"quoted\"\nnext line";
  EXPECT_EQ(r->outcome, TurnOutcome::Completed);
  EXPECT_EQ(r->text, answer);
  EXPECT_EQ(r->iterations, 2u);
  std::string joined;
  for (const auto& t : text) joined += t;
  EXPECT_EQ(joined, answer);
  EXPECT_GT(text.size(), 1u);  // streamed in pieces, not at the end

  // user, assistant with three calls, three tool results (in the order the
  // calls ended, which the three running at once decide), assistant.
  ASSERT_EQ(conversation.size(), 6u);
  // Keyed by call id because the order is not fixed. emplace() ignores a repeated id, so a size of
  // three also proves that the ids are distinct.
  std::map<std::string, ToolResultBlock> results;
  for (std::size_t i = 2; i < 5; ++i) {
    const auto& block = std::get<ToolResultBlock>(conversation[i].content.at(0));
    results.emplace(block.tool_call_id, block);
  }
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(
      results.at("call_kq1"),
      (ToolResultBlock{"call_kq1", "read_file", R"(read_file <- {"path":"README.md"})", false}));
  EXPECT_TRUE(results.contains("call_kq2") && results.contains("call_kq3"));

  ASSERT_EQ(server.request_count(), 2u);
  auto second = nlohmann::json::parse(server.requests()[1].body);
  EXPECT_EQ(second["messages"][0]["role"], "system");
  const nlohmann::json* sent_result = nullptr;
  // The indices are one higher than in `conversation`, because the request starts with the system
  // message: results 2 to 4 there are messages 3 to 5 here.
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(second["messages"][i]["role"], "tool");
    if (second["messages"][i]["tool_call_id"] == "call_kq1") sent_result = &second["messages"][i];
  }
  ASSERT_NE(sent_result, nullptr);
  EXPECT_EQ((*sent_result)["content"], R"(read_file <- {"path":"README.md"})");
  EXPECT_EQ(second["tools"].size(), 3u);
  // One question per tool call, even for tools that only read.
  EXPECT_EQ(handler->requests().size(), 3u);
}

TEST_F(OpenAiTurnTest, SubagentOnAnotherModelGetsItsOwnClient) {
  server.push("/chat/completions", recorded("text.sse"));
  // The parent runs on a provider that is never reachable; the subagent's
  // model belongs to the "openai" entry, so it must get a client of its own.
  ResolvedProvider parent;
  // The config has no entry of this name, so nothing for the parent can be resolved from it.
  parent.provider_name = "local";
  parent.model = "small";
  parent.max_iterations = 3;
  // Has no scripted replies and is there to be counted: any request to it would mean the subagent
  // ran on the parent's provider.
  auto unused = std::make_shared<qm::testing::FakeProvider>();
  SubagentDefinition remote;
  remote.name = "remote";
  remote.system_prompt = "Answer.";
  // Only the model is set. The entry is found through its list of models, which holds this name.
  remote.model = "gpt-4o";
  DelegateTool delegate(parent, {remote}, config, registry, unused, clients);

  std::stop_source cancel;
  ToolContext ctx{cancel.get_token(), handler, "/work", std::filesystem::path("/work"),
                  local_only_file_system()};
  auto r = delegate.execute(R"({"task":"Say hello","agent":"remote"})", ctx);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, "Hello, w\xC3\xB6rld \xE2\x80\x94 \"quoted\"\nnext line");
  ASSERT_EQ(server.request_count(), 1u);
  auto body = nlohmann::json::parse(server.requests()[0].body);
  EXPECT_EQ(body["model"], "gpt-4o");
  // Message 0 is the system prompt, so the task comes second.
  EXPECT_EQ(body["messages"][1]["content"], "Say hello");
  EXPECT_EQ(unused->request_count(), 0u);
}

}  // namespace
}  // namespace quillmar
