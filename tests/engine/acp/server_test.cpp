#include "engine/acp/server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "../agent/test_tools.hpp"
#include "acp_test_support.hpp"
#include "engine/core/conversation_store.hpp"
#include "engine/core/models.hpp"
#include "engine/tools/registry.hpp"
#include "support/fs.hpp"
#include "testing/deep_json.hpp"
#include "testing/fake_provider.hpp"
#include "testing/runtime_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::acp_test {
namespace {

namespace fs = std::filesystem;
using qm::testing::FakeProvider;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A prompt turn whose model request waits until it is stopped; `stopped`
// becomes ready when that request ends, telling whether the stop reached it.
// The turn may answer first: a cancelled turn abandons its model request.
struct HeldTurn {
  std::string id;
  std::future<qm::Result<Json, JsonRpcError>> reply;
  std::shared_future<bool> stopped;
};

// An engine served over an in-memory pipe to a scripted client.
class AcpServerTest : public ::testing::Test {
 protected:
  AcpServerTest() {
    registry_->insert(test::fake_tool("read_file", test::kReadTraits));
    registry_->insert(test::fake_tool("zeta_tool"));
    runtime_ = qm::testing::make_test_runtime(dir_.path(), provider_, registry_);
  }
  ~AcpServerTest() override {
    if (!server_) return;
    client_.reset();  // closes the client's end: the server sees the end of input
    EXPECT_TRUE(server_->wait_closed(dog_.token()));
  }

  // Connects a client; the runtime may be adjusted until then.
  void connect() {
    auto [agent_end, client_end] = qm::make_duplex_pipe();
    server_ = AcpServer::start(
        qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(agent_end))),
        runtime_);
    client_.emplace(std::move(client_end));
    client_->set_answer([](const Received& r, std::stop_token) -> qm::Result<Json, JsonRpcError> {
      if (r.method == "fs/read_text_file") return Json{{"content", "text from the client"}};
      if (r.method == "session/request_permission")
        return Json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow_once"}}}};
      return Json::object();
    });
    client_->start();
  }

  qm::Result<Json, JsonRpcError> call(const std::string& method, Json params) {
    return client_->call(method, std::move(params));
  }
  // A successful call's result; fails the test otherwise.
  Json ok(const std::string& method, Json params) {
    auto r = call(method, std::move(params));
    EXPECT_TRUE(r) << method << ": " << r.error().display();
    return r ? *r : Json();
  }
  std::string new_session() {
    auto reply =
        ok("session/new", {{"cwd", runtime_->work_dir.string()}, {"mcpServers", Json::array()}});
    return reply.value("sessionId", "");
  }

  // Connects, creates a session and starts a prompt whose model request is
  // in flight when this returns.
  HeldTurn start_held_turn() {
    HeldTurn turn;
    auto entered = std::make_shared<std::promise<void>>();
    auto running = entered->get_future();
    auto stopped = std::make_shared<std::promise<bool>>();
    turn.stopped = stopped->get_future().share();
    provider_->push([entered, stopped](const qm::testing::FakeRequest&, const ChunkSender&,
                                       std::stop_token stop) -> EngineResult<LlmResponse> {
      entered->set_value();
      wait_for_stop(stop);
      stopped->set_value(stop.stop_requested());
      return qm::Unexpected{EngineError::request("request abandoned")};
    });
    connect();
    turn.id = new_session();
    turn.reply = std::async(std::launch::async, [this, id = turn.id] {
      return call(
          "session/prompt",
          {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", "wait"}}})}});
    });
    EXPECT_EQ(running.wait_until(dog_.deadline()), std::future_status::ready);
    return turn;
  }

  Watchdog dog_;
  qm::testing::TempDir dir_{"qm-acp"};
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::shared_ptr<ToolRegistry> registry_ = std::make_shared<ToolRegistry>();
  RuntimeHandle runtime_;
  std::shared_ptr<AcpServer> server_;
  std::optional<ScriptedClient> client_;
};

TEST_F(AcpServerTest, InitializeAnswersTheAgentAndItsStatus) {
  for (const char* name : {"a.md", "B.md", "notes.txt"})
    write_text(runtime_->files.skills_dir / name, "x");
  McpServerStatus bare;
  bare.name = "bare";
  bare.transport = "unknown";
  McpServerStatus failed;
  failed.name = "files";
  failed.transport = "stdio";
  failed.command = "mcp-files";
  failed.error = "spawn failed";
  runtime_->mcp_statuses = {bare, failed};
  connect();

  auto reply = ok("initialize", {{"protocolVersion", 1},
                                 {"clientCapabilities", {{"fs", {{"readTextFile", true}}}}},
                                 {"clientInfo", {{"name", "test"}, {"version", "9"}}},
                                 {"_meta", Json::object()}});
  const auto tool = [](const char* name) {
    return Json{{"type", "function"},
                {"function",
                 {{"name", name},
                  {"description", "fake"},
                  {"parameters", {{"type", "object"}, {"properties", Json::object()}}}}}};
  };
  Json expected = Json::parse(R"({
    "protocolVersion": 1,
    "agentCapabilities": {
      "loadSession": true,
      "promptCapabilities": {"image": true, "audio": false, "embeddedContext": false},
      "mcpCapabilities": {"http": false, "sse": false},
      "sessionCapabilities": {"list": {}}
    },
    "authMethods": [],
    "agentInfo": {"name": "quillmar", "version": "0.18.0"},
    "_meta": {
      "models": {
        "default_provider": "fake",
        "providers": {
          "fake": {"default_model": "m1", "models": ["m1", "m2"]},
          "other": {"default_model": "o1", "models": ["o1"]}
        }
      },
      "mcp_servers": [
        {"name": "bare", "transport": "unknown", "connected": false, "tool_count": 0},
        {"name": "files", "transport": "stdio", "command": "mcp-files", "connected": false,
         "tool_count": 0, "error": "spawn failed"}
      ],
      "skills": ["B", "a"],
      "tools": [],
      "work_dir": "",
      "thinking": {"meta_key": "kind", "meta_value": "thinking"}
    }
  })");
  expected["_meta"]["tools"] = Json::array({tool("read_file"), tool("zeta_tool")});
  expected["_meta"]["work_dir"] = runtime_->work_dir.string();
  EXPECT_EQ(reply.dump(2), expected.dump(2));

  // A client's version is answered when this agent speaks it; a newer one
  // gets the newest this agent speaks. The agent's own version stays.
  for (const auto& [asked, answered] : {std::pair{7, 1}, {999, 1}, {65535, 1}, {0, 0}}) {
    auto again = ok("initialize", {{"protocolVersion", asked}});
    EXPECT_EQ(again["protocolVersion"], answered) << "asked for " << asked;
    EXPECT_EQ(again["agentInfo"]["version"], "0.18.0");
  }
}

TEST_F(AcpServerTest, SkillsAreLeftOutWhenTheirDirectoryCannotBeRead) {
  fs::remove_all(runtime_->files.skills_dir);
  connect();
  auto meta = ok("initialize", {{"protocolVersion", 1}})["_meta"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : meta.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"models", "mcp_servers", "tools", "work_dir", "thinking"}));
}

TEST_F(AcpServerTest, EveryInitializeReplacesTheClientCapabilities) {
  connect();
  auto caps = server_->client_capabilities();
  struct Case {
    const char* name;
    Json params;
    bool read, write, terminal;
  };
  const std::vector<Case> cases = {
      {"read only", {{"fs", {{"readTextFile", true}}}}, true, false, false},
      {"write and terminal",
       {{"fs", {{"writeTextFile", true}}}, {"terminal", true}},
       false,
       true,
       true},
      {"both", {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}}, true, true, false},
      {"none declared", Json(), false, false, false},
  };
  EXPECT_FALSE(caps->can_read_text_file() || caps->can_write_text_file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json params = {{"protocolVersion", 1}};
    if (!c.params.is_null()) params["clientCapabilities"] = c.params;
    ok("initialize", params);
    auto now = caps->get();
    EXPECT_EQ(now.read_text_file, c.read);
    EXPECT_EQ(now.write_text_file, c.write);
    EXPECT_EQ(now.terminal, c.terminal);
  }

  // A malformed capability is refused with its path, and nothing changes.
  ok("initialize",
     {{"protocolVersion", 1}, {"clientCapabilities", {{"fs", {{"readTextFile", true}}}}}});
  auto bad = call("initialize", {{"protocolVersion", 1},
                                 {"clientCapabilities", {{"fs", {{"readTextFile", 1}}}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, -32602);
  EXPECT_NE(bad.error().data->get<std::string>().find("readTextFile"), std::string::npos)
      << bad.error().display();
  EXPECT_TRUE(caps->can_read_text_file());
}

TEST_F(AcpServerTest, UnknownMethodsAndMalformedParams) {
  connect();
  auto unknown = call("session/resume", {{"sessionId", "x"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), (JsonRpcError{-32601, "Method not found", std::nullopt}));

  // Unknown notifications, and notifications whose params do not decode, are
  // dropped without an answer; the connection goes on.
  ASSERT_TRUE(client_->connection().notify("session/resume", {{"sessionId", "x"}}));
  ASSERT_TRUE(client_->connection().notify("session/cancel", {{"sessionId", 5}}));

  auto bad = call("session/prompt", {{"sessionId", 5}, {"prompt", Json::array()}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, -32602);
  EXPECT_EQ(bad.error().message, "Invalid params");
  const auto data = bad.error().data->get<std::string>();
  EXPECT_NE(data.find("sessionId"), std::string::npos) << data;
  EXPECT_NE(data.find("expected a string"), std::string::npos) << data;

  auto missing = call("session/set_mode", {{"sessionId", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, -32602);
  EXPECT_NE(missing.error().data->get<std::string>().find("missing field `modeId`"),
            std::string::npos);

  EXPECT_EQ(ok("initialize", {{"protocolVersion", 1}})["protocolVersion"], 1);
}

TEST_F(AcpServerTest, ModeAndConfigOptionErrorsComeBeforeTheSessionLookup) {
  connect();
  struct Case {
    const char* method;
    Json params;
    int code;
    const char* message;
    const char* data;
  };
  const std::vector<Case> cases = {
      {"session/set_mode",
       {{"sessionId", "nope"}, {"modeId", "Architect"}},
       -32602,
       "Invalid params",
       "Invalid argument: unknown session mode: Architect"},
      {"session/set_config_option",
       {{"sessionId", "nope"}, {"configId", "temperature"}, {"value", true}},
       -32602,
       "Invalid params",
       "unknown session config option 'temperature'"},
      {"session/set_config_option",
       {{"sessionId", "nope"}, {"configId", "effort"}, {"value", true}},
       -32602,
       "Invalid params",
       "effort config option requires a value id"},
      {"session/set_config_option",
       {{"sessionId", "nope"}, {"configId", "model"}, {"value", 3}},
       -32602,
       "Invalid params",
       "model config option requires a value id"},
      {"session/set_config_option",
       {{"sessionId", "nope"}, {"configId", "effort"}, {"value", "extreme"}},
       -32602,
       "Invalid params",
       "Invalid argument: unknown effort: extreme (expected default, low, medium or high)"},
      {"session/set_config_option",
       {{"sessionId", "nope"}, {"configId", "model"}, {"value", "gpt-nope"}},
       -32602,
       "Invalid params",
       "Config error: Model 'gpt-nope' not found in any provider. Check the [providers] section "
       "in your config file."},
      // Valid requests for a session that does not exist.
      {"session/set_mode",
       {{"sessionId", "nope"}, {"modeId", "code"}},
       -32002,
       "Resource not found",
       "session not found: nope"},
      {"session/set_config_option",
       {{"sessionId", "nope"}, {"configId", "effort"}, {"value", "low"}},
       -32002,
       "Resource not found",
       "session not found: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto r = call(c.method, c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (JsonRpcError{c.code, c.message, Json(c.data)}));
  }
}

TEST_F(AcpServerTest, SessionControlsAnswerTheSessionsOptions) {
  connect();
  auto created = ok("session/new", {{"cwd", runtime_->work_dir.string()},
                                    {"mcpServers", Json::array()},
                                    {"_meta", {{"unrelated", 1}}}});
  ASSERT_TRUE(created.contains("sessionId"));
  const std::string id = created["sessionId"];
  EXPECT_EQ(created["configOptions"][0]["currentValue"], "m1");

  EXPECT_EQ(ok("session/set_mode", {{"sessionId", id}, {"modeId", "architect"}}), Json::object());
  auto settings = runtime_->session_settings(id);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->mode, AgentMode::Architect);

  auto effort = ok("session/set_config_option",
                   {{"sessionId", id}, {"configId", "effort"}, {"value", "high"}});
  ASSERT_EQ(effort["configOptions"].size(), 2u);
  EXPECT_EQ(effort["configOptions"][1]["id"], "effort");
  EXPECT_EQ(effort["configOptions"][1]["currentValue"], "high");

  // A model of another provider keeps the chosen effort.
  auto model =
      ok("session/set_config_option", {{"sessionId", id}, {"configId", "model"}, {"value", "o1"}});
  EXPECT_EQ(model["configOptions"][0]["id"], "model");
  EXPECT_EQ(model["configOptions"][0]["currentValue"], "o1");
  EXPECT_EQ(model["configOptions"][1]["currentValue"], "high");
  EXPECT_EQ(model, Json({{"configOptions",
                          Json::array({to_json(session_config_options(runtime_->config, "other",
                                                                      "o1", Effort::High)[0]),
                                       to_json(session_config_options(runtime_->config, "other",
                                                                      "o1", Effort::High)[1])})}}));
}

TEST(SessionInfoTest, UpdatedAtIsWrittenWithANumericOffsetAndTheShortestExactFraction) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  for (Case c :
       {Case{0, "2024-05-06T07:08:09+00:00"}, Case{120'000'000, "2024-05-06T07:08:09.120+00:00"},
        Case{1'500'000, "2024-05-06T07:08:09.001500+00:00"},
        Case{1, "2024-05-06T07:08:09.000000001+00:00"}}) {
    qm::Timestamp t = qm::parse_rfc3339("2024-05-06T07:08:09Z").value();
    t.nanos = c.nanos;
    EXPECT_EQ(format_updated_at(t), c.text);
  }

  ConversationMeta meta;
  meta.id = qm::Uuid::parse("{6F9619FF-8B86-D011-B42D-00C04FC964FF}").value();
  meta.updated_at = qm::parse_rfc3339("2024-05-06T07:08:09Z").value();
  EXPECT_EQ(session_info(meta).dump(),
            R"({"sessionId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","cwd":"/",)"
            R"("updatedAt":"2024-05-06T07:08:09+00:00"})");
  meta.cwd = "/w/project";
  meta.title = "Fix the build";
  EXPECT_EQ(session_info(meta).dump(),
            R"({"sessionId":"6f9619ff-8b86-d011-b42d-00c04fc964ff","cwd":"/w/project",)"
            R"("title":"Fix the build","updatedAt":"2024-05-06T07:08:09+00:00"})");
}

TEST_F(AcpServerTest, SessionListNamesTheStoredConversationsNewestFirst) {
  auto store = [&](const char* id, const char* updated, std::optional<std::string> title,
                   std::optional<fs::path> cwd) {
    ConversationMeta meta;
    meta.id = qm::Uuid::parse(id).value();
    meta.created_at = qm::parse_rfc3339("2024-01-01T00:00:00Z").value();
    meta.updated_at = qm::parse_rfc3339(updated).value();
    meta.title = std::move(title);
    meta.cwd = std::move(cwd);
    write_text(runtime_->files.history_dir / (meta.id.to_string() + ".json"),
               encode_meta_envelope(meta).value());
    write_text(runtime_->files.history_dir / (meta.id.to_string() + ".jsonl"), "");
  };
  store("11111111-1111-4111-8111-111111111111", "2024-05-06T07:08:09Z", std::nullopt, std::nullopt);
  store("22222222-2222-4222-8222-222222222222", "2024-05-07T07:08:09.25Z", "Newer",
        fs::path("/w/p"));
  connect();

  auto list = ok("session/list", Json::object());
  EXPECT_EQ(list.dump(),
            R"({"sessions":[{"sessionId":"22222222-2222-4222-8222-222222222222","cwd":"/w/p",)"
            R"("title":"Newer","updatedAt":"2024-05-07T07:08:09.250+00:00"},)"
            R"({"sessionId":"11111111-1111-4111-8111-111111111111","cwd":"/",)"
            R"("updatedAt":"2024-05-06T07:08:09+00:00"}]})");
}

TEST_F(AcpServerTest, SessionLoadReplaysBeforeItAnswers) {
  connect();
  const std::string id = new_session();
  provider_->push_text("hello there");
  auto prompt =
      ok("session/prompt",
         {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", "hi"}}})}});
  EXPECT_EQ(prompt, (Json{{"stopReason", "end_turn"}}));

  const auto before = client_->received("session/update").size();
  auto loaded =
      ok("session/load",
         {{"sessionId", id}, {"cwd", runtime_->work_dir.string()}, {"mcpServers", Json::array()}});
  EXPECT_TRUE(loaded.contains("modes"));
  EXPECT_TRUE(loaded.contains("configOptions"));
  // Every replayed update was delivered before the reply.
  auto updates = client_->received("session/update");
  ASSERT_EQ(updates.size() - before, 2u);
  EXPECT_EQ(updates[before].params["update"]["sessionUpdate"], "user_message_chunk");
  EXPECT_EQ(updates[before + 1].params["update"]["sessionUpdate"], "agent_message_chunk");
  EXPECT_EQ(updates[before + 1].params["sessionId"], id);
}

TEST_F(AcpServerTest, PromptTurnsAskTheirOwnClientForPermissionAndFiles) {
  auto read_through_client =
      test::fake_tool("client_read", other_tool_traits(),
                      [](std::string_view, const ToolContext& ctx) -> EngineResult<std::string> {
                        auto text = TRY(ctx.file_system->read_text_file(
                            "/w/notes.md", std::nullopt, std::nullopt, ctx.cancel_token));
                        return text.value_or("not supported");
                      });
  registry_->insert(read_through_client);
  connect();
  ok("initialize",
     {{"protocolVersion", 1}, {"clientCapabilities", {{"fs", {{"readTextFile", true}}}}}});
  const std::string id = new_session();
  provider_->push_tool_calls({qm::testing::tool_use("t1", "client_read", "{}")});
  provider_->push_text("done");

  auto reply =
      ok("session/prompt",
         {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", "go"}}})}});
  EXPECT_EQ(reply, (Json{{"stopReason", "end_turn"}}));

  auto asked = client_->received("session/request_permission");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].params["sessionId"], id);
  EXPECT_EQ(asked[0].params["toolCall"]["title"], "client_read");
  auto reads = client_->received("fs/read_text_file");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].params, (Json{{"sessionId", id}, {"path", "/w/notes.md"}}));
  // The tool's result (the client's text) went back to the model.
  auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 2u);
  bool found = false;
  for (const auto& block : requests[1].messages.back().content) {
    if (auto* r = std::get_if<ToolResultBlock>(&block))
      found = r->content == "text from the client";
  }
  EXPECT_TRUE(found);
}

// The "tool_call" updates among the session updates from `first` on.
std::vector<Json> tool_call_updates(const std::vector<Received>& updates, std::size_t first = 0) {
  std::vector<Json> out;
  for (std::size_t i = first; i < updates.size(); ++i) {
    if (updates[i].params["update"]["sessionUpdate"] == "tool_call")
      out.push_back(updates[i].params["update"]);
  }
  return out;
}

// Arguments nested 200,000 deep (a 1 MB text from the model) go through a
// whole turn and its replay: the client gets the call without its input and
// can read every message, the model gets the call's error, and the stored
// turn loads again.
TEST_F(AcpServerTest, ToolCallArgumentsNestedTooDeepReachTheClientWithoutInput) {
  connect();
  const std::string id = new_session();
  provider_->push_tool_calls(
      {qm::testing::tool_use("deep", "read_file", qm::testing::nested_objects(200'000)),
       qm::testing::tool_use("flat", "read_file", R"({"path":"a.txt"})")});
  provider_->push_text("done");

  auto reply =
      ok("session/prompt",
         {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", "go"}}})}});
  EXPECT_EQ(reply, (Json{{"stopReason", "end_turn"}}));

  auto check_calls = [](const std::vector<Json>& calls) {
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["toolCallId"], "deep");
    EXPECT_FALSE(calls[0].contains("rawInput"));
    EXPECT_EQ(calls[1]["toolCallId"], "flat");
    EXPECT_EQ(calls[1]["rawInput"], (Json{{"path", "a.txt"}}));
  };
  check_calls(tool_call_updates(client_->received("session/update")));
  // Arguments that cannot be read are not offered for permission.
  auto asked = client_->received("session/request_permission");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].params["toolCall"]["toolCallId"], "flat");
  auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::pair<std::string, bool>> results;  // call id, is_error
  for (const auto& m : requests[1].messages) {
    for (const auto& block : m.content) {
      if (const auto* r = std::get_if<ToolResultBlock>(&block))
        results.emplace_back(r->tool_call_id, r->is_error);
    }
  }
  EXPECT_EQ(results, (std::vector<std::pair<std::string, bool>>{{"deep", true}, {"flat", false}}));

  const auto before = client_->received("session/update").size();
  ok("session/load",
     {{"sessionId", id}, {"cwd", runtime_->work_dir.string()}, {"mcpServers", Json::array()}});
  check_calls(tool_call_updates(client_->received("session/update"), before));
}

// The ids of the tool calls of `messages`: of the calls, then of the results.
std::pair<std::vector<std::string>, std::vector<std::string>> stored_call_ids(
    const std::vector<Message>& messages) {
  std::pair<std::vector<std::string>, std::vector<std::string>> ids;
  for (const auto& m : messages) {
    for (const auto& block : m.content) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) ids.first.push_back(use->id);
      if (const auto* r = std::get_if<ToolResultBlock>(&block))
        ids.second.push_back(r->tool_call_id);
    }
  }
  return ids;
}

// A provider that numbers the calls of each reply from call_0 gives both
// rounds of a turn a call_0: each is shown under an id of its own, its
// update and its permission request under that same id, while the stored
// conversation keeps the provider's ids.
TEST_F(AcpServerTest, CallsOfTwoRoundsSharingAProviderIdAreShownApart) {
  connect();
  const std::string id = new_session();
  provider_->push_tool_calls({qm::testing::tool_use("call_0", "zeta_tool", R"({"round":1})")});
  provider_->push_tool_calls({qm::testing::tool_use("call_0", "zeta_tool", R"({"round":2})")});
  provider_->push_text("done");

  auto reply =
      ok("session/prompt",
         {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", "go"}}})}});
  EXPECT_EQ(reply, (Json{{"stopReason", "end_turn"}}));

  std::vector<std::string> started, finished, asked;
  std::vector<Json> outputs;
  for (const auto& u : client_->received("session/update")) {
    const Json& update = u.params["update"];
    if (update["sessionUpdate"] == "tool_call") started.push_back(update["toolCallId"]);
    if (update["sessionUpdate"] == "tool_call_update") {
      finished.push_back(update["toolCallId"]);
      outputs.push_back(update["rawOutput"]);
    }
  }
  for (const auto& r : client_->received("session/request_permission"))
    asked.push_back(r.params["toolCall"]["toolCallId"]);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], "call_0");
  EXPECT_NE(started[1], started[0]);
  EXPECT_EQ(finished, started);
  EXPECT_EQ(asked, started);
  // Each card takes its own call's output.
  EXPECT_EQ(outputs, (std::vector<Json>{"zeta_tool ran with {\"round\":1}",
                                        "zeta_tool ran with {\"round\":2}"}));

  auto stored = read_messages(runtime_->files.history_dir, qm::Uuid::parse(id).value());
  ASSERT_TRUE(stored) << stored.error().display();
  const std::vector<std::string> provider_ids{"call_0", "call_0"};
  EXPECT_EQ(stored_call_ids(*stored), std::pair(provider_ids, provider_ids));
}

// What a client saw of each tool call, by the id it was shown under: the
// inputs of the starts, the outputs of the updates and the inputs of the
// permission requests under that id, from update `first` on.
struct ShownCall {
  std::vector<Json> started;
  std::vector<Json> outputs;
  std::vector<Json> asked;
  friend bool operator==(const ShownCall&, const ShownCall&) = default;
  friend void PrintTo(const ShownCall& c, std::ostream* os) {
    *os << "{started " << Json(c.started).dump() << ", outputs " << Json(c.outputs).dump()
        << ", asked " << Json(c.asked).dump() << "}";
  }
};
std::map<std::string, ShownCall> calls_by_shown_id(const std::vector<Received>& updates,
                                                   const std::vector<Received>& requests,
                                                   std::size_t first = 0) {
  std::map<std::string, ShownCall> calls;
  for (std::size_t i = first; i < updates.size(); ++i) {
    const Json& update = updates[i].params["update"];
    if (update["sessionUpdate"] == "tool_call")
      calls[update["toolCallId"]].started.push_back(update["rawInput"]);
    if (update["sessionUpdate"] == "tool_call_update")
      calls[update["toolCallId"]].outputs.push_back(update["rawOutput"]);
  }
  for (const auto& r : requests)
    calls[r.params["toolCall"]["toolCallId"]].asked.push_back(r.params["toolCall"]["rawInput"]);
  return calls;
}

// The ids of the "tool_call" updates from `first` on, in order.
std::vector<std::string> started_ids(const std::vector<Received>& updates, std::size_t first = 0) {
  std::vector<std::string> ids;
  for (const auto& update : tool_call_updates(updates, first)) ids.push_back(update["toolCallId"]);
  return ids;
}

// A provider that gives every call of one reply the same id: each call is
// shown under an id of its own, and its permission request and its result
// come under that id too, so a client that draws a request at its call asks
// about the right file, and each answer reaches the call it was given for.
// A reload replays the calls under the same ids; the stored conversation
// keeps the provider's.
TEST_F(AcpServerTest, CallsOfOneReplySharingAProviderIdAreShownApart) {
  connect();
  client_->set_answer([](const Received& r, std::stop_token) -> qm::Result<Json, JsonRpcError> {
    const bool second = r.params["toolCall"]["rawInput"] == Json{{"file", 2}};
    return Json{{"outcome",
                 {{"outcome", "selected"}, {"optionId", second ? "reject_once" : "allow_once"}}}};
  });
  const std::string id = new_session();
  provider_->push_tool_calls({qm::testing::tool_use("call_0", "zeta_tool", R"({"file":1})"),
                              qm::testing::tool_use("call_0", "zeta_tool", R"({"file":2})"),
                              qm::testing::tool_use("call_0", "zeta_tool", R"({"file":3})")});
  provider_->push_text("done");

  auto reply =
      ok("session/prompt",
         {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", "go"}}})}});
  EXPECT_EQ(reply, (Json{{"stopReason", "end_turn"}}));

  const std::vector<std::string> shown{"call_0", "call_0#2", "call_0#3"};
  const Json file[] = {{{"file", 1}}, {{"file", 2}}, {{"file", 3}}};
  const Json output[] = {"zeta_tool ran with {\"file\":1}", "Permission denied by user.",
                         "zeta_tool ran with {\"file\":3}"};
  std::map<std::string, ShownCall> want;
  for (std::size_t i = 0; i < shown.size(); ++i)
    want[shown[i]] = {{file[i]}, {output[i]}, {file[i]}};
  const auto updates = client_->received("session/update");
  EXPECT_EQ(started_ids(updates), shown);
  EXPECT_EQ(calls_by_shown_id(updates, client_->received("session/request_permission")), want);

  auto stored = read_messages(runtime_->files.history_dir, qm::Uuid::parse(id).value());
  ASSERT_TRUE(stored) << stored.error().display();
  const std::vector<std::string> provider_ids(3, "call_0");
  EXPECT_EQ(stored_call_ids(*stored), std::pair(provider_ids, provider_ids));

  ok("session/load",
     {{"sessionId", id}, {"cwd", runtime_->work_dir.string()}, {"mcpServers", Json::array()}});
  for (auto& [_, call] : want) call.asked.clear();
  EXPECT_EQ(started_ids(client_->received("session/update"), updates.size()), shown);
  EXPECT_EQ(calls_by_shown_id(client_->received("session/update"), {}, updates.size()), want);
}

// A stored conversation whose calls share a provider id, within replies and
// across the replies and turns of a session, replays each call under the id
// its turn showed (each turn numbering afresh, as a live turn does), with
// its own result.
TEST_F(AcpServerTest, StoredCallsSharingAProviderIdReplayUnderTheIdsTheirTurnsShowed) {
  ConversationMeta meta;
  meta.id = qm::Uuid::parse("44444444-4444-4444-8444-444444444444").value();
  meta.created_at = qm::parse_rfc3339("2024-01-01T00:00:00Z").value();
  meta.updated_at = meta.created_at;
  auto call = [](std::string_view args) {
    return qm::testing::tool_use("call_0", "zeta_tool", std::string(args));
  };
  auto result = [](std::string output) {
    return Message{Role::Tool, {ToolResultBlock{"call_0", "zeta_tool", std::move(output), false}}};
  };
  std::vector<Message> messages = {
      Message::text(Role::User, "first"),
      Message{Role::Assistant, {call(R"({"n":1})"), call(R"({"n":2})")}},
      result("one"),
      result("two"),
      Message{Role::Assistant, {call(R"({"n":3})")}},
      result("three"),
      Message::text(Role::Assistant, "done"),
      Message::text(Role::User, "second"),
      Message{Role::Assistant, {call(R"({"n":4})"), call(R"({"n":5})")}},
      result("four"),
      result("five"),
  };
  ASSERT_TRUE(save_conversation(runtime_->files.history_dir, Conversation{meta, messages}));
  connect();

  ok("session/load", {{"sessionId", meta.id.to_string()},
                      {"cwd", runtime_->work_dir.string()},
                      {"mcpServers", Json::array()}});
  const auto updates = client_->received("session/update");
  EXPECT_EQ(started_ids(updates),
            (std::vector<std::string>{"call_0", "call_0#2", "call_0#3", "call_0", "call_0#2"}));
  // In order, each call then its result: a later turn's call_0 is another card.
  std::vector<std::pair<std::string, Json>> shown;
  for (const auto& u : updates) {
    const Json& update = u.params["update"];
    if (update["sessionUpdate"] == "tool_call")
      shown.emplace_back(update["toolCallId"], update["rawInput"]);
    if (update["sessionUpdate"] == "tool_call_update")
      shown.emplace_back(update["toolCallId"], update["rawOutput"]);
  }
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, Json>>{
                       {"call_0", {{"n", 1}}},
                       {"call_0#2", {{"n", 2}}},
                       {"call_0", "one"},
                       {"call_0#2", "two"},
                       {"call_0#3", {{"n", 3}}},
                       {"call_0#3", "three"},
                       {"call_0", {{"n", 4}}},
                       {"call_0#2", {{"n", 5}}},
                       {"call_0", "four"},
                       {"call_0#2", "five"},
                   }));
}

// Two inline subagents of one reply number their calls alike, so both ask
// for "subagent:inline:call_0": the client is asked twice, under two ids,
// and both calls run.
TEST_F(AcpServerTest, ParallelSubagentsAskUnderIdsOfTheirOwn) {
  connect();
  const std::string id = new_session();
  const std::string task = R"({"system_prompt":"help","task":"use the tool"})";
  provider_->push_tool_calls({qm::testing::tool_use("call_0", "delegate_task", task),
                              qm::testing::tool_use("call_1", "delegate_task", task)});
  // Each run's first reply; which run takes which does not matter.
  provider_->push_tool_calls({qm::testing::tool_use("call_0", "zeta_tool", "{}")});
  provider_->push_tool_calls({qm::testing::tool_use("call_0", "zeta_tool", "{}")});
  provider_->push_text("sub done");
  provider_->push_text("sub done");
  provider_->push_text("all done");

  auto reply =
      ok("session/prompt",
         {{"sessionId", id}, {"prompt", Json::array({{{"type", "text"}, {"text", "go"}}})}});
  EXPECT_EQ(reply, (Json{{"stopReason", "end_turn"}}));

  std::vector<std::string> subagent_ids;
  for (const auto& r : client_->received("session/request_permission")) {
    const std::string shown = r.params["toolCall"]["toolCallId"];
    if (shown.starts_with("subagent:inline:call_0")) subagent_ids.push_back(shown);
  }
  ASSERT_EQ(subagent_ids.size(), 2u);
  EXPECT_NE(subagent_ids[0], subagent_ids[1]);
  // Both runs saw their tool's output, not a refusal.
  std::size_t ran = 0;
  for (const auto& request : provider_->requests()) {
    for (const auto& block : request.messages.back().content) {
      if (const auto* r = std::get_if<ToolResultBlock>(&block))
        ran += r->tool_name == "zeta_tool" && !r->is_error;
    }
  }
  EXPECT_EQ(ran, 2u);
}

// A conversation file holding such a call (as this engine writes it: the
// arguments as one JSON string) loads and replays in a fresh process.
TEST_F(AcpServerTest, StoredToolCallNestedTooDeepLoadsAndReplaysWithoutInput) {
  ConversationMeta meta;
  meta.id = qm::Uuid::parse("33333333-3333-4333-8333-333333333333").value();
  meta.created_at = qm::parse_rfc3339("2024-01-01T00:00:00Z").value();
  meta.updated_at = meta.created_at;
  std::vector<Message> messages = {
      Message::text(Role::User, "go"),
      Message{Role::Assistant,
              {qm::testing::tool_use("deep", "read_file", qm::testing::nested_arrays(200'000))}},
      Message{Role::Tool, {ToolResultBlock{"deep", "read_file", "refused", true}}},
  };
  ASSERT_TRUE(save_conversation(runtime_->files.history_dir, Conversation{meta, messages}));
  connect();

  const std::string id = meta.id.to_string();
  auto loaded =
      ok("session/load",
         {{"sessionId", id}, {"cwd", runtime_->work_dir.string()}, {"mcpServers", Json::array()}});
  EXPECT_TRUE(loaded.contains("modes"));
  auto updates = client_->received("session/update");
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].params["update"]["sessionUpdate"], "user_message_chunk");
  EXPECT_EQ(updates[1].params["update"]["sessionUpdate"], "tool_call");
  EXPECT_EQ(updates[1].params["update"]["toolCallId"], "deep");
  EXPECT_FALSE(updates[1].params["update"].contains("rawInput"));
  EXPECT_EQ(updates[2].params["update"]["sessionUpdate"], "tool_call_update");
}

TEST_F(AcpServerTest, ALargeImagePromptCrossesThePipeWhileUpdatesFlowBack) {
  connect();
  const std::string id = new_session();
  // 3 MB of base64, far beyond what the pipe buffers in either direction.
  std::string image(3 * 1024 * 1024, 'A');
  for (std::size_t i = 0; i < image.size(); i += 7) image[i] = "QUJD+/09"[i % 8];
  std::vector<StreamChunk> chunks;
  std::string streamed;
  for (int i = 0; i < 2000; ++i) {
    chunks.push_back(StreamChunk::text_chunk(std::string(100, 'x') + std::to_string(i)));
    streamed += chunks.back().text.view();
  }
  provider_->push_reply(qm::testing::fake_reply({TextBlock{"streamed"}}), chunks);

  auto reply = ok(
      "session/prompt",
      {{"sessionId", id},
       {"prompt", Json::array({{{"type", "text"}, {"text", "look"}},
                               {{"type", "image"}, {"mimeType", "image/png"}, {"data", image}}})}});
  EXPECT_EQ(reply, (Json{{"stopReason", "end_turn"}}));

  auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& user = requests[0].messages.back();
  ASSERT_EQ(user.content.size(), 2u);
  auto* sent = std::get_if<ImageBlock>(&user.content[1]);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->mime_type, "image/png");
  EXPECT_TRUE(sent->data == image);
  // Every update arrived, in order, before the answer (increments that
  // waited may have been joined on the way).
  std::string received;
  for (const auto& update : client_->received("session/update")) {
    received += update.params["update"]["content"]["text"].get<std::string>();
  }
  EXPECT_TRUE(received == streamed) << received.size() << " of " << streamed.size() << " bytes";
}

TEST_F(AcpServerTest, CancelStopsTheRunningTurn) {
  HeldTurn turn = start_held_turn();
  const std::string& id = turn.id;
  // Requests are served while the turn runs.
  ok("session/set_mode", {{"sessionId", id}, {"modeId", "code"}});
  ASSERT_TRUE(client_->connection().notify("session/cancel", {{"sessionId", id}}));
  auto answer = turn.reply.get();
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, (Json{{"stopReason", "cancelled"}}));
  ASSERT_EQ(turn.stopped.wait_until(dog_.deadline()), std::future_status::ready);
  EXPECT_TRUE(turn.stopped.get());
}

TEST_F(AcpServerTest, ClosingTheConnectionStopsItsTurns) {
  HeldTurn turn = start_held_turn();
  server_->close();
  EXPECT_TRUE(server_->wait_closed(dog_.token()));
  ASSERT_EQ(turn.stopped.wait_until(dog_.deadline()), std::future_status::ready);
  EXPECT_TRUE(turn.stopped.get());
  EXPECT_FALSE(turn.reply.get());  // the client never gets an answer
}

// A client that writes raw lines, so that messages can go out back to back
// without waiting for any answer in between.
class RawClient {
 public:
  explicit RawClient(qm::PipeEnd end) : end_(std::move(end)) {}

  bool send(const std::string& lines) { return end_.write(lines, dog_.token()).has_value(); }

  // The answer with this id; notifications are skipped, other answers kept
  // for later. Null when the connection ends first.
  Json answer(int id) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if ((*it)["id"] == id) {
        Json found = std::move(*it);
        kept_.erase(it);
        return found;
      }
    }
    for (;;) {
      Json message = read_answer();
      if (message.is_null() || message["id"] == id) return message;
      kept_.push_back(std::move(message));
    }
  }
  // The first answer not yet taken, whatever its id.
  Json next_answer() {
    if (kept_.empty()) return read_answer();
    Json first = std::move(kept_.front());
    kept_.erase(kept_.begin());
    return first;
  }
  void close() { end_.close(); }

 private:
  Json read_answer() {
    for (;;) {
      Json message = read_message();
      if (message.is_null() || (message.contains("id") && !message.contains("method")))
        return message;
    }
  }
  Json read_message() {
    while (buffer_.find('\n') == std::string::npos) {
      char chunk[4096];
      auto n = end_.read(chunk, dog_.token());
      if (!n || *n == 0) return Json();
      buffer_.append(chunk, *n);
    }
    const auto nl = buffer_.find('\n');
    Json message = Json::parse(buffer_.substr(0, nl));
    buffer_.erase(0, nl + 1);
    return message;
  }

  Watchdog dog_;
  qm::PipeEnd end_;
  std::string buffer_;
  std::vector<Json> kept_;
};

std::string line(const Json& message) {
  return message.dump() + "\n";
}

Json prompt_request(int id, const std::string& session) {
  return {
      {"jsonrpc", "2.0"},
      {"id", id},
      {"method", "session/prompt"},
      {"params",
       {{"sessionId", session}, {"prompt", Json::array({{{"type", "text"}, {"text", "go"}}})}}}};
}

// A cancel written right behind its prompt reaches that prompt, and a client
// that goes away right after its prompt stops it too, however early the
// turn stands when the stop arrives.
TEST(AcpEarlyStopTest, StopRightBehindThePromptReachesIt) {
  for (const bool by_close : {false, true}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::string(by_close ? "close" : "cancel") + " round " + std::to_string(round));
      qm::testing::TempDir dir("qm-acp");
      auto provider = std::make_shared<FakeProvider>();
      auto stopped = std::make_shared<std::promise<bool>>();
      provider->push([stopped](const qm::testing::FakeRequest&, const ChunkSender&,
                               std::stop_token stop) -> EngineResult<LlmResponse> {
        wait_for_stop(stop);
        stopped->set_value(stop.stop_requested());
        return qm::Unexpected{EngineError::request("request abandoned")};
      });
      auto runtime = qm::testing::make_test_runtime(dir.path(), provider);
      auto [agent_end, client_end] = qm::make_duplex_pipe();
      auto server = AcpServer::start(
          qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(agent_end))),
          runtime);
      RawClient client(std::move(client_end));
      ASSERT_TRUE(client.send(line({{"jsonrpc", "2.0"},
                                    {"id", 1},
                                    {"method", "session/new"},
                                    {"params", {{"cwd", runtime->work_dir.string()}}}})));
      const std::string session = client.answer(1)["result"]["sessionId"];

      std::string burst = line(prompt_request(2, session));
      if (!by_close) {
        burst += line({{"jsonrpc", "2.0"},
                       {"method", "session/cancel"},
                       {"params", {{"sessionId", session}}}});
      }
      ASSERT_TRUE(client.send(burst));
      if (by_close) {
        client.close();
      } else {
        EXPECT_EQ(client.answer(2),
                  (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"stopReason", "cancelled"}}}}));
      }
      auto reached = stopped->get_future();
      client.close();
      Watchdog dog;
      EXPECT_TRUE(server->wait_closed(dog.token()));
      // The turn may have stopped before it asked the model at all; if it
      // did ask, the stop reached the request.
      if (reached.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        EXPECT_TRUE(reached.get());
      }
    }
  }
}

// An engine served to a RawClient, with one session.
class AcpWireOrderTest : public ::testing::Test {
 protected:
  // Enough rounds to catch a prompt that reads its session after the message
  // behind it was handled: that lost the race in most rounds, not all.
  static constexpr int kRounds = 40;

  AcpWireOrderTest() {
    registry_->insert(test::fake_tool("read_file", test::kReadTraits));
    registry_->insert(test::fake_tool("zeta_tool"));
    runtime_ = qm::testing::make_test_runtime(dir_.path(), provider_, registry_);
    auto [agent_end, client_end] = qm::make_duplex_pipe();
    server_ = AcpServer::start(
        qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(agent_end))),
        runtime_);
    client_.emplace(std::move(client_end));
    session_ = ok("session/new", {{"cwd", runtime_->work_dir.string()}})["sessionId"];
  }
  ~AcpWireOrderTest() override {
    client_->close();
    EXPECT_TRUE(server_->wait_closed(dog_.token()));
  }

  Json request(const std::string& method, Json params) {
    return {
        {"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", std::move(params)}};
  }
  // Sends one request and waits for its answer, which must be a result.
  Json ok(const std::string& method, Json params) {
    Json message = request(method, std::move(params));
    EXPECT_TRUE(client_->send(line(message)));
    Json answer = client_->answer(message["id"]);
    EXPECT_TRUE(answer.contains("result")) << method << ": " << answer.dump();
    return answer.value("result", Json());
  }
  Json prompt() {
    return request(
        "session/prompt",
        {{"sessionId", session_}, {"prompt", Json::array({{{"type", "text"}, {"text", "go"}}})}});
  }
  ConversationMeta stored_meta() {
    auto conversation =
        load_conversation(runtime_->files.history_dir, qm::Uuid::parse(session_).value());
    EXPECT_TRUE(conversation) << conversation.error().display();
    return conversation ? conversation->meta : ConversationMeta{};
  }

  Watchdog dog_;
  qm::testing::TempDir dir_{"qm-acp"};
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::shared_ptr<ToolRegistry> registry_ = std::make_shared<ToolRegistry>();
  RuntimeHandle runtime_;
  std::shared_ptr<AcpServer> server_;
  std::optional<RawClient> client_;
  std::string session_;
  int next_id_ = 1;
};

// A mode, model or effort change written right behind a prompt applies from
// the next turn on: the prompt runs with what the session had when it came.
TEST_F(AcpWireOrderTest, AChangeRightBehindAPromptWaitsForTheNextTurn) {
  const auto option = [&](const char* config, const char* value) {
    return Json{{"sessionId", session_}, {"configId", config}, {"value", value}};
  };
  struct Case {
    const char* name;
    std::string method;
    Json change;   // written right behind the prompt
    Json restore;  // the session's setting before the change
    std::function<void(const qm::testing::FakeRequest&, const ConversationMeta&)> check;
  };
  const std::vector<Case> cases = {
      {"architect to code", "session/set_mode", Json{{"sessionId", session_}, {"modeId", "code"}},
       Json{{"sessionId", session_}, {"modeId", "architect"}},
       [](const qm::testing::FakeRequest& request, const ConversationMeta& meta) {
         std::vector<std::string> offered;
         for (const auto& tool : request.tools) offered.push_back(tool.name);
         EXPECT_EQ(offered, std::vector<std::string>{"read_file"});
         EXPECT_EQ(meta.mode, AgentMode::Architect);
       }},
      // The turn would fail on the changed model's provider, which nothing
      // serves.
      {"model", "session/set_config_option", option("model", "m2"), option("model", "m1"),
       [](const qm::testing::FakeRequest&, const ConversationMeta& meta) {
         EXPECT_EQ(meta.model, "m1");
       }},
      {"effort", "session/set_config_option", option("effort", "high"), option("effort", "default"),
       [](const qm::testing::FakeRequest&, const ConversationMeta& meta) {
         EXPECT_NE(meta.effort, Effort::High);
       }},
  };
  for (const auto& c : cases) {
    ok(c.method, c.restore);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      provider_->push_text("done");
      const Json turn = prompt();
      const Json change = request(c.method, c.change);
      ASSERT_TRUE(client_->send(line(turn) + line(change)));
      Json changed = client_->answer(change["id"]);
      EXPECT_TRUE(changed.contains("result")) << changed.dump();
      Json answered = client_->answer(turn["id"]);
      ASSERT_EQ(answered.value("result", Json()), (Json{{"stopReason", "end_turn"}}))
          << answered.dump();
      c.check(provider_->requests().back(), stored_meta());
      if (HasFailure()) return;  // one failed round tells all
      ok(c.method, c.restore);
    }
  }
}

// Of two prompts for one session written back to back, the first runs and
// the second is refused as busy.
TEST_F(AcpWireOrderTest, OfTwoPromptsBackToBackTheSecondIsRefused) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The running turn's model request waits until the refusal is in, so the
    // first turn is certainly still running when the second prompt comes.
    // Released on every way out too, so that a failed round leaves no turn
    // holding the session.
    struct Release {
      std::promise<void> promise;
      bool done = false;
      void now() {
        if (!std::exchange(done, true)) promise.set_value();
      }
      ~Release() { now(); }
    } release;
    std::shared_future<void> released = release.promise.get_future().share();
    const qm::Deadline deadline = dog_.deadline();
    provider_->push([released, deadline](const qm::testing::FakeRequest&, const ChunkSender&,
                                         std::stop_token) -> EngineResult<LlmResponse> {
      released.wait_until(deadline);
      return qm::testing::fake_reply({TextBlock{"done"}});
    });
    const Json first = prompt();
    const Json second = prompt();
    ASSERT_TRUE(client_->send(line(first) + line(second)));

    Json refused = client_->next_answer();
    ASSERT_EQ(refused["id"], second["id"]) << refused.dump();
    EXPECT_EQ(refused["error"]["data"]["kind"], "session_busy") << refused.dump();
    release.now();
    Json answered = client_->answer(first["id"]);
    EXPECT_EQ(answered.value("result", Json()), (Json{{"stopReason", "end_turn"}}))
        << answered.dump();
  }
}

TEST(ServeAcpTest, EndsWithTheConnection) {
  qm::testing::TempDir dir("qm-acp");
  auto runtime = qm::testing::make_test_runtime(dir.path(), std::make_shared<FakeProvider>());
  Watchdog dog;

  {  // The client goes away: a normal end.
    auto [agent_end, client_end] = qm::make_duplex_pipe();
    auto served = std::async(std::launch::async, [&, end = std::move(agent_end)]() mutable {
      return serve_acp(
          qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(end))), runtime);
    });
    ScriptedClient client(std::move(client_end));
    client.start();
    auto init = client.call("initialize", {{"protocolVersion", 1}});
    ASSERT_TRUE(init) << init.error().display();
    client.connection().close();
    ASSERT_EQ(served.wait_until(dog.deadline()), std::future_status::ready);
    EXPECT_TRUE(served.get());
  }
  {  // A transport failure is reported.
    using qm::jsonrpc::TransportError;
    struct FailingTransport final : qm::jsonrpc::MessageTransport {
      qm::Result<std::string, TransportError> receive(std::stop_token) override {
        return qm::Unexpected{TransportError{TransportError::Kind::kIo, "Input/output error"}};
      }
      qm::Result<void, TransportError> send(std::string_view, std::stop_token) override {
        return {};
      }
      void close() override {}
    };
    auto served = std::async(std::launch::async, [&] {
      return serve_acp(std::make_shared<FailingTransport>(), runtime);
    });
    ASSERT_EQ(served.wait_until(dog.deadline()), std::future_status::ready);
    auto result = served.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (TransportError{TransportError::Kind::kIo, "Input/output error"}));
  }
}

}  // namespace
}  // namespace quillmar::acp_test
