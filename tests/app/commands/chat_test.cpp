#include "app/commands/chat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "app/connection/embedded.hpp"
#include "chat_fixture.hpp"
#include "engine/core/conversation_store.hpp"
#include "testing/eventually.hpp"
#include "testing/model_replies.hpp"

namespace quillmar::app::commands::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A connection that answers from a script and records what the commands
// asked of it, for what the embedded connection cannot show (which
// requests were sent at all).
class ScriptedConnection final : public AgentConnection {
 public:
  explicit ScriptedConnection(std::string id) : id_(std::move(id)) {}

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  dto::ModelsDto catalogue;
  bool catalogue_fails = false;
  dto::SessionSettingsDto new_settings{dto::SessionMode::Code, dto::EffortLevel::Default,
                                       std::nullopt};
  std::map<std::string, dto::EffortLevel> provider_efforts;
  bool fail_set_effort = false;

  std::string id() const override { return id_; }
  std::string name() const override { return "Scripted"; }
  dto::ConnectionKind kind() const override { return dto::ConnectionKind::Embedded; }
  ConnectionCapabilities capabilities() const override { return {true, true}; }
  std::optional<std::string> url() const override { return std::nullopt; }
  dto::ConnectionDescriptor descriptor() const override {
    return dto::ConnectionDescriptor{id_, name(), kind(), true, true, "connected", std::nullopt};
  }
  EngineResult<std::string> work_dir(std::stop_token) const override {
    return std::string("/scripted");
  }
  std::optional<ConnectionInstant> idle_since() const override { return std::nullopt; }

  EngineResult<std::vector<dto::ConversationMetaDto>> list_sessions(std::stop_token) override {
    return refuse("list_sessions");
  }
  EngineResult<dto::ConversationDto> get_session(const std::string& id, std::stop_token) override {
    return refuse("get_session " + id);
  }
  EngineResult<dto::NewSessionDto> new_session(std::optional<ModelChoice> model,
                                               std::vector<std::string> skills,
                                               std::stop_token) override {
    std::lock_guard lock(mu_);
    std::string named = "-";
    if (model) named = model->provider ? *model->provider + "/" + model->model : model->model;
    calls_.push_back("new_session " + named + " " + std::to_string(skills.size()));
    return dto::NewSessionDto{"s" + std::to_string(++sessions_), new_settings};
  }
  EngineResult<std::optional<dto::SessionSettingsDto>> activate_session(const std::string& id,
                                                                        std::stop_token) override {
    record("activate " + id);
    return std::optional<dto::SessionSettingsDto>{new_settings};
  }
  EngineResult<void> switch_model(const std::string& id, const std::string& provider,
                                  const std::string& model, std::stop_token) override {
    record("switch " + id + " " + provider + " " + model);
    return {};
  }
  EngineResult<void> set_mode(const std::string& id, dto::SessionMode mode,
                              std::stop_token) override {
    record("set_mode " + id + " " + std::string(dto::wire_name(mode)));
    return {};
  }
  EngineResult<void> set_effort(const std::string& id, dto::EffortLevel effort,
                                std::stop_token) override {
    record("set_effort " + id + " " + std::string(dto::wire_name(effort)));
    if (fail_set_effort) return qm::Unexpected{EngineError::other("effort refused")};
    return {};
  }
  EngineResult<dto::EffortLevel> provider_effort(const std::string& provider,
                                                 std::stop_token) const override {
    record("provider_effort " + provider);
    auto it = provider_efforts.find(provider);
    if (it == provider_efforts.end()) {
      return qm::Unexpected{EngineError::other("Provider '" + provider + "' not found")};
    }
    return it->second;
  }
  EngineResult<std::optional<std::string>> prompt(const std::string& id, std::string,
                                                  std::vector<dto::ImagePayload>, StreamSink,
                                                  PromptStopped) override {
    record("prompt " + id);
    return std::optional<std::string>{};
  }
  EngineResult<void> cancel(const std::string& id) override { return refuse("cancel " + id); }
  EngineResult<void> respond_permission(const std::string& id, dto::Decision) override {
    return refuse("respond " + id);
  }
  EngineResult<void> delete_session(const std::string& id) override {
    return refuse("delete " + id);
  }
  EngineResult<dto::ModelsDto> list_models(std::stop_token) const override {
    record("list_models");
    if (catalogue_fails) return qm::Unexpected{EngineError::other("catalogue unreachable")};
    return catalogue;
  }
  EngineResult<std::vector<dto::ToolSummaryDto>> list_tools(std::stop_token) const override {
    return std::vector<dto::ToolSummaryDto>{};
  }
  EngineResult<std::vector<dto::McpStatusDto>> mcp_statuses(std::stop_token) const override {
    return std::vector<dto::McpStatusDto>{};
  }
  EngineResult<std::vector<std::string>> list_skills(std::stop_token) const override {
    return refuse("list_skills");
  }
  EngineResult<void> restart(std::stop_token) override { return refuse("restart"); }

 private:
  void record(std::string call) const {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  qm::Unexpected<EngineError> refuse(std::string call) const {
    record(call);
    return qm::Unexpected{EngineError::other("not scripted: " + call)};
  }

  const std::string id_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;  // guarded by mu_
  int sessions_ = 0;                        // guarded by mu_
};

class ChatAdapters : public ChatCommands {
 protected:
  // A new scripted connection registered as the active agent's own.
  std::shared_ptr<ScriptedConnection> scripted() {
    auto c = std::make_shared<ScriptedConnection>("local:p1");
    c->catalogue = dto::ModelsDto{
        "openai",
        {{"anthropic", "claude", {"claude", "shared"}}, {"openai", "gpt", {"gpt", "shared"}}}};
    c->provider_efforts = {{"anthropic", dto::EffortLevel::Low}};
    register_connection(state_->connections(), c);
    return c;
  }
};

TEST_F(ChatAdapters, CreateSessionSendsModeAndEffortOnlyWhenTheyDiffer) {
  struct Case {
    std::string args;
    std::vector<std::string> calls;
    std::string answer;
  };
  const std::vector<Case> cases{
      {R"({"skills":[]})",
       {"new_session - 0"},
       R"({"id":"s1","settings":{"mode":"code","effort":"default","provider":null}})"},
      {R"({"skills":["a","b"],"model":"gpt","mode":"code","effort":"default"})",
       {"new_session gpt 2"},
       R"({"id":"s1","settings":{"mode":"code","effort":"default","provider":null}})"},
      {R"({"skills":[],"model":"shared","provider":"anthropic"})",
       {"new_session anthropic/shared 0"},
       R"({"id":"s1","settings":{"mode":"code","effort":"default","provider":null}})"},
      {R"({"skills":[],"model":null,"provider":"anthropic"})",
       {"new_session - 0"},
       R"({"id":"s1","settings":{"mode":"code","effort":"default","provider":null}})"},
      {R"({"skills":[],"mode":"architect","effort":"high"})",
       {"new_session - 0", "set_mode s1 architect", "set_effort s1 high"},
       R"({"id":"s1","settings":{"mode":"architect","effort":"high","provider":null}})"},
      {R"({"skills":[],"mode":null,"effort":"low"})",
       {"new_session - 0", "set_effort s1 low"},
       R"({"id":"s1","settings":{"mode":"code","effort":"low","provider":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto connection = scripted();
    Answer a = call("create_session", c.args);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, c.answer);
    EXPECT_EQ(connection->calls(), c.calls);
  }
}

// Each session create_session fully set up is reported once, at its first
// prompt, with the provider and model it really starts on; nothing else is.
TEST_F(ChatAdapters, SessionStartedIsReportedOncePerCreatedSession) {
  auto connection = scripted();
  // s1: a model the default provider and an earlier-named one list;
  // prompted three times.
  ASSERT_TRUE(call("create_session", R"({"skills":[],"model":"shared"})").ok);
  // s2: the effort change fails, so the session is not recorded.
  connection->fail_set_effort = true;
  Answer failed = call("create_session", R"({"skills":[],"effort":"high"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, R"({"kind":"other","message":"effort refused"})");
  connection->fail_set_effort = false;
  // s3: switched before its first prompt.
  ASSERT_TRUE(call("create_session", R"({"skills":[],"model":"gpt"})").ok);
  ASSERT_TRUE(
      call("switch_session_model", R"({"sessionId":"s3","provider":"deepseek","model":"ds"})").ok);
  // s4: prompted while analytics is off, then again after it is back on.
  ASSERT_TRUE(call("create_session", R"({"skills":[]})").ok);
  // s5: the shared model picked under a provider that is not the default.
  ASSERT_TRUE(
      call("create_session", R"({"skills":[],"model":"shared","provider":"anthropic"})").ok);
  for (std::string session : {"s1", "s1", "s2", "s3", "s5", "s1", "old"}) {
    ASSERT_TRUE(
        call("send_prompt", R"({"sessionId":")" + session + R"(","content":"","images":[]})").ok);
  }
  // A switch after the first prompt adds nothing.
  ASSERT_TRUE(
      call("switch_session_model", R"({"sessionId":"s1","provider":"zai","model":"glm"})").ok);
  // The reports run on their own and honour the switch when they capture:
  // they end before it is turned off, or a slow one would go unsent.
  ASSERT_TRUE(background_->wait_until(qm::SteadyClock::now() + std::chrono::seconds(30), {}));
  state_->analytics()->set_enabled(false);
  ASSERT_TRUE(call("send_prompt", R"({"sessionId":"s4","content":"x","images":[]})").ok);
  state_->analytics()->set_enabled(true);
  ASSERT_TRUE(call("send_prompt", R"({"sessionId":"s4","content":"x","images":[]})").ok);

  std::vector<std::string> reported;
  for (const auto& p : sent_events(kSessionStartedEvent)) {
    reported.push_back(p.at("provider").dump() + " " + p.at("model").dump());
  }
  std::sort(reported.begin(), reported.end());
  EXPECT_THAT(reported,
              ElementsAre(R"("anthropic" "shared")", R"("deepseek" "ds")", R"("openai" "shared")"));
}

// A catalogue that can't be read (a remote server gone, say) still reports
// the session, with neither property.
TEST_F(ChatAdapters, SessionStartedWithAnUnreadableCatalogueHasNeitherProperty) {
  auto connection = scripted();
  connection->catalogue_fails = true;
  ASSERT_TRUE(call("create_session", R"({"skills":[],"model":"gpt"})").ok);
  ASSERT_TRUE(call("send_prompt", R"({"sessionId":"s1","content":"","images":[]})").ok);
  std::vector<std::string> reported;
  for (const auto& p : sent_events(kSessionStartedEvent)) {
    reported.push_back(p.at("provider").dump() + " " + p.at("model").dump());
  }
  EXPECT_THAT(reported, ElementsAre("null null"));
}

TEST(SessionStartProperties, ResolvesAndMapsTheRecordedModel) {
  const dto::ModelsDto catalogue{"openai",
                                 {{"Zed", "z", {"z"}},
                                  {"openai_compatible", "local", {"local", "shared"}},
                                  {"anthropic", "claude", {"claude", "both", "shared"}},
                                  {"openai", "gpt", {"gpt", "both"}}}};
  const dto::ModelsDto no_default{"gone", {{"openai", "gpt", {"gpt"}}}};
  const dto::ModelsDto empty_default_model{"openai", {{"openai", "", {}}}};
  struct Case {
    std::string name;
    const dto::ModelsDto* catalogue;
    PendingSessionStart record;
    SessionStartProperties expected;
  };
  const std::vector<Case> cases{
      {"model one provider lists", &catalogue, {{}, "claude"}, {"anthropic", "claude"}},
      {"model the default and an earlier provider list: the default",
       &catalogue,
       {{}, "both"},
       {"openai", "both"}},
      {"model two providers besides the default list: first by name",
       &catalogue,
       {{}, "shared"},
       {"anthropic", "shared"}},
      {"model no provider lists: default provider",
       &catalogue,
       {{}, "mystery"},
       {"openai", "mystery"}},
      {"no model: default provider and its model", &catalogue, {}, {"openai", "gpt"}},
      {"no model, default not in the catalogue", &no_default, {}, {}},
      {"default model empty", &empty_default_model, {}, {"openai", ""}},
      {"switched provider and model", &catalogue, {"deepseek", "ds"}, {"deepseek", "ds"}},
      {"openai_compatible is custom", &catalogue, {{}, "local"}, {"custom", "custom"}},
      {"a user's provider is custom", &catalogue, {"Zed", "z"}, {"custom", "custom"}},
      {"names match by exact case", &catalogue, {"OpenAI", "gpt"}, {"custom", "custom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_start_properties(*c.catalogue, c.record), c.expected);
  }
}

TEST_F(ChatAdapters, SetSessionEffortPinsTheProviderLevelWhenNoneIsGiven) {
  struct Case {
    std::string args;
    std::vector<std::string> calls;
    std::string answer;
    bool ok;
  };
  const std::vector<Case> cases{
      {R"({"sessionId":"s","effort":"high","provider":"anthropic"})",
       {"set_effort s high"},
       R"("high")",
       true},
      {R"({"sessionId":"s","effort":null,"provider":"anthropic"})",
       {"provider_effort anthropic", "set_effort s low"},
       R"("low")",
       true},
      {R"({"sessionId":"s","provider":"nope"})",
       {"provider_effort nope"},
       R"({"kind":"other","message":"Provider 'nope' not found"})",
       false},
      {R"({"sessionId":"s","effort":null,"provider":null})",
       {},
       R"({"kind":"invalid","message":"the session's provider is unknown, so its configured effort is too"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto connection = scripted();
    Answer a = call("set_session_effort", c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.json, c.answer);
    EXPECT_EQ(connection->calls(), c.calls);
  }
}

// Argument faults are answered by the dispatcher: the named agent's
// connection is neither resolved nor started.
TEST_F(ChatCommands, BadArgumentsFailBeforeAConnectionIsResolved) {
  struct Case {
    std::string command;
    std::string args;
  };
  const std::vector<Case> cases{
      {"set_session_mode", R"({"sessionId":"s","mode":"plan","connectionId":"local:p1"})"},
      {"respond_permission",
       R"({"toolCallId":"t","decision":"Allow_Once","connectionId":"local:p1"})"},
      {"create_session", R"({"connectionId":"local:p1"})"},
      {"create_session", R"({"skills":[],"effort":"max","connectionId":"local:p1"})"},
      {"send_prompt", R"({"sessionId":"s","content":"x","connectionId":"local:p1"})"},
      {"send_prompt",
       R"({"sessionId":"s","content":"x","images":[{"data":"AA=="}],"connectionId":"local:p1"})"},
      {"start_agent", R"({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    Answer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_THAT(a.json, StartsWith("\"invalid args `"));
  }
  EXPECT_FALSE(find_connection(state_->connections(), "local:p1"));
  EXPECT_THAT(events_.named(kEmbeddedReadyEvent), IsEmpty());
}

// ---- the embedded connection, with the mock provider ----------------------------------

// A turn with a tool call that needs the user's permission: every event names
// the connection's own id (no connectionId was given) and the session, in
// the agent's order, and stream:done is queued before the answer arrives.
TEST_F(ChatCommands, PromptStreamsItsEventsInOrderAndEndsWithDone) {
  const std::string session = new_session();
  ASSERT_FALSE(session.empty());
  push_reply({text_delta("Let me "), text_delta("write."),
              Json::parse(qm::testing::write_file_call_chunk())});
  push_reply({text_delta(""), text_delta("done", "stop")});

  const std::size_t turn =
      invoke("send_prompt", R"({"sessionId":")" + session + R"(","content":"go","images":[]})");
  ASSERT_TRUE(
      qm::testing::eventually([&] { return !events_.named(kPermissionRequestEvent).empty(); }));
  Answer first = call("respond_permission", R"({"toolCallId":"call_1","decision":"allow_once"})");
  EXPECT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.json, "null");
  Answer second = call("respond_permission", R"({"toolCallId":"call_1","decision":"allow_once"})");
  EXPECT_FALSE(second.ok);
  EXPECT_THAT(second.json, ::testing::HasSubstr("no pending permission request call_1"));

  Answer done = answer(turn);
  EXPECT_TRUE(done.ok) << done.json;
  EXPECT_EQ(done.json, "null");
  // Read at once: the event was emitted before the answer.
  std::vector<Json> stream;
  for (const auto& e : events_.all()) {
    if (!e.name.starts_with("stream:")) continue;
    Json payload = Json::parse(e.data);
    EXPECT_EQ(payload.at("connectionId"), "local:p1") << e.name;
    EXPECT_EQ(payload.at("sessionId"), session) << e.name;
    payload["event"] = e.name;
    stream.push_back(payload);
  }
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(stream.back().dump(), Json({{"connectionId", "local:p1"},
                                        {"sessionId", session},
                                        {"notice", nullptr},
                                        {"notified", false},
                                        {"event", "stream:done"}})
                                      .dump());
  std::string text;
  std::vector<std::string> order;
  for (const auto& p : stream) {
    const std::string name = p.at("event");
    if (order.empty() || order.back() != name) order.push_back(name);
    if (name == kStreamChunkEvent) {
      EXPECT_EQ(p.at("isThinking"), false);
      text += p.at("text").get<std::string>();
    }
    if (name == kStreamToolCallEvent) {
      EXPECT_EQ(p.at("toolCallId"), "call_1");
      EXPECT_EQ(p.at("input"), Json({{"path", "a.txt"}, {"content", "x"}}));
    }
    if (name == kStreamToolUpdateEvent) {
      EXPECT_EQ(p.at("toolCallId"), "call_1");
      EXPECT_TRUE(p.at("status").is_string());
    }
  }
  EXPECT_EQ(text, "Let me write.done");
  EXPECT_THAT(order, ElementsAre("stream:chunk", "stream:tool_call", "stream:tool_update",
                                 "stream:chunk", "stream:done"));
  EXPECT_EQ(std::count(order.begin(), order.end(), "stream:done"), 1);
}

// "badkey" sorts before the default provider "mock" and lists its model as
// well, but rejects every key. A chat runs on the provider the user chose
// or sees, and what the commands report is the provider that served it.
TEST_F(ChatCommands, ANewChatRunsOnTheProviderTheUserChoseOrSees) {
  qm::testing::MockHttpServer badkey;
  badkey.set("/chat/completions",
             qm::testing::MockResponse::json(401, R"({"error":{"message":"bad key"}})"));
  write_config(*state_->profile("p1").value(),
               "default_provider = \"mock\"\n"
               "[providers.badkey]\napi_base = \"" +
                   badkey.url() +
                   "\"\ndefault_model = \"mock-model-1\"\nmodels = [\"mock-model-1\"]\n"
                   "[providers.mock]\napi_base = \"" +
                   provider_.url() +
                   "\"\ndefault_model = \"mock-model-1\"\nmodels = [\"mock-model-1\"]\n");
  struct Case {
    std::string what;
    std::string model;  // the create_session arguments besides skills
    std::string provider;
  };
  const std::vector<Case> cases{
      {"nothing chosen", R"("model":null)", "mock"},
      {"a bare name", R"("model":"mock-model-1")", "mock"},
      {"picked under the default's heading", R"("model":"mock-model-1","provider":"mock")", "mock"},
      {"picked under the other heading", R"("model":"mock-model-1","provider":"badkey")", "badkey"},
  };
  std::map<std::string, std::string> served;  // session id -> provider
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json created =
        ok(call("create_session", R"({"skills":[],"connectionId":"local:p1",)" + c.model + "}"));
    ASSERT_TRUE(created.is_object());
    EXPECT_EQ(created.at("settings").at("provider"), c.provider);
    const std::string id = created.at("id");

    const std::size_t mock_before = provider_.request_count();
    const std::size_t badkey_before = badkey.request_count();
    if (c.provider == "mock") push_reply({text_delta("hi", "stop")});
    Answer prompted =
        call("send_prompt", R"({"sessionId":")" + id + R"(","content":"x","images":[]})");
    EXPECT_EQ(prompted.ok, c.provider == "mock") << prompted.json;
    EXPECT_EQ(provider_.request_count() - mock_before, c.provider == "mock" ? 1u : 0u);
    EXPECT_EQ(badkey.request_count() - badkey_before, c.provider == "badkey" ? 1u : 0u);
    served[id] = c.provider;
  }

  Json listed = ok(call("list_all_sessions", R"({"connectionId":"local:p1"})"));
  std::map<std::string, std::string> reported;
  for (const auto& meta : listed) {
    if (served.count(meta.at("id")) != 0) reported[meta.at("id")] = meta.at("provider");
  }
  EXPECT_EQ(reported, served);
}

TEST_F(ChatCommands, AFailedTurnAnswersItsErrorWithoutDone) {
  const std::string session = new_session();
  provider_.push("/chat/completions",
                 qm::testing::MockResponse::json(400, R"({"error":{"message":"bad request"}})"));
  Answer a = call("send_prompt", R"({"sessionId":")" + session + R"(","content":"x","images":[]})");
  EXPECT_FALSE(a.ok);
  EXPECT_THAT(events_.named(kStreamDoneEvent), IsEmpty());
  // The session is still usable and its next turn ends normally.
  push_reply({text_delta("ok", "stop")});
  EXPECT_TRUE(
      call("send_prompt", R"({"sessionId":")" + session + R"(","content":"x","images":[]})").ok);
  EXPECT_EQ(events_.named(kStreamDoneEvent).size(), 1u);
}

TEST_F(ChatCommands, CancelEndsTheTurnWithANullNotice) {
  const std::string session = new_session();
  provider_.push("/chat/completions",
                 qm::testing::MockResponse::event_stream(
                     {qm::testing::sse_data(text_delta("partial").dump())},
                     std::chrono::milliseconds(0), qm::testing::MockResponse::End::kHold));
  const std::size_t turn =
      invoke("send_prompt", R"({"sessionId":")" + session + R"(","content":"x","images":[]})");
  ASSERT_TRUE(qm::testing::eventually([&] { return !events_.named(kStreamChunkEvent).empty(); }));
  Answer cancelled = call("cancel_prompt", R"({"sessionId":")" + session + R"("})");
  EXPECT_TRUE(cancelled.ok) << cancelled.json;
  Answer ended = answer(turn);
  EXPECT_TRUE(ended.ok) << ended.json;
  auto done = events_.named(kStreamDoneEvent);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(Json::parse(done[0].data).at("notice"), nullptr);
  provider_.release_held();
}

// What a refused prompt says, in its user's words: a second message while
// the chat still answers, and one to a chat that its agent no longer has
// open (it lets go of chats left unused for long), which works once the
// chat is opened again.
TEST_F(ChatCommands, ARefusedPromptSaysWhyInItsUsersWords) {
  const std::string session = new_session();
  const std::string prompt = R"({"sessionId":")" + session + R"(","content":"x","images":[]})";
  provider_.push("/chat/completions",
                 qm::testing::MockResponse::event_stream(
                     {qm::testing::sse_data(text_delta("partial").dump())},
                     std::chrono::milliseconds(0), qm::testing::MockResponse::End::kHold));
  const std::size_t turn = invoke("send_prompt", prompt);
  ASSERT_TRUE(qm::testing::eventually([&] { return !events_.named(kStreamChunkEvent).empty(); }));
  EXPECT_EQ(call("send_prompt", prompt).json,
            R"({"kind":"other","message":"this chat is still answering your last message; )"
            R"(wait for it to finish, or stop it, before you send another"})");
  EXPECT_EQ(call("cancel_prompt", R"({"sessionId":")" + session + R"("})").json, "null");
  EXPECT_EQ(answer(turn).json, "null");
  provider_.release_held();

  auto connection = std::dynamic_pointer_cast<EmbeddedConnection>(
      find_connection(state_->connections(), "local:p1"));
  ASSERT_TRUE(connection);
  connection->runtime()->with_sessions([](auto& sessions) { sessions.clear(); });
  EXPECT_EQ(call("send_prompt", prompt).json,
            R"({"kind":"not_found","message":"the agent no longer has this chat open; )"
            R"(open it again to send your message"})");
  EXPECT_TRUE(ok(call("activate_session", R"({"id":")" + session + R"("})")).is_object());
  push_reply({text_delta("back", "stop")});
  EXPECT_EQ(call("send_prompt", prompt).json, "null");
  EXPECT_EQ(Json::parse(events_.named(kStreamChunkEvent).back().data).at("text"), "back");
}

// A Stop that comes while its prompt has not reached its turn (its agent
// still starting) stops it all the same: a cancel sent to the agent then
// would find no turn, and the prompt would run after its user stopped it.
// The prompt is still the chat's, as a turn stopped at once: its message is
// stored, with no reply, and the model is never asked. A prompt asked after
// the Stop runs.
TEST_F(ChatCommands, AStopBeforeThePromptReachesItsTurnKeepsItFromTheModelButStoresIt) {
  const std::string session = new_session();
  push_reply({text_delta("earlier", "stop")});
  ASSERT_TRUE(
      call("send_prompt", R"({"sessionId":")" + session + R"(","content":"x","images":[]})").ok);
  // The agent is started anew, and its start waits, once it has begun,
  // until released.
  remove_connection(state_->connections(), "local:p1");
  std::promise<void> entered_promise, release;
  auto entered = entered_promise.get_future();
  std::shared_future<void> released = release.get_future().share();
  auto held = std::make_shared<ConnectionStarter>(*starter_);
  held->extra_tools = [&entered_promise, released](const ProfileRuntime&) {
    entered_promise.set_value();
    released.wait();
    return ExtraToolsSource{};
  };
  state_->set_connection_starter(held);
  const std::size_t chunks_before = events_.named(kStreamChunkEvent).size();
  const std::string prompt =
      R"({"sessionId":")" + session +
      R"(","content":"stopped before it ran","images":[],"connectionId":"local:p1"})";
  const std::size_t turn = invoke("send_prompt", prompt);
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Answer stopped =
      call("cancel_prompt", R"({"sessionId":")" + session + R"(","connectionId":"local:p1"})");
  EXPECT_EQ(stopped.json, R"({"kind":"starting","message":"the agent is still starting up"})");
  release.set_value();

  Answer ended = answer(turn);
  EXPECT_TRUE(ended.ok) << ended.json;
  auto done = events_.named(kStreamDoneEvent);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(Json::parse(done[1].data).at("sessionId"), session);
  EXPECT_EQ(Json::parse(done[1].data).at("notice"), nullptr);
  EXPECT_EQ(events_.named(kStreamChunkEvent).size(), chunks_before);
  for (const auto& request : provider_.requests())
    EXPECT_EQ(request.body.find("stopped before it ran"), std::string::npos) << request.body;
  // What a reload shows: the message, after what came before, with no reply.
  Json transcript = ok(call("get_session_messages", R"({"id":")" + session + R"("})"));
  std::vector<std::string> shown;
  for (const auto& m : transcript.at("messages"))
    shown.push_back(m.at("role").get<std::string>() + ": " +
                    (m.at("content").is_string() ? m.at("content").get<std::string>() : ""));
  EXPECT_THAT(shown, ElementsAre("user: x", "assistant: earlier", "user: stopped before it ran"));

  // The Stop was for what came before it.
  const std::string real_session = new_session();
  push_reply({text_delta("after", "stop")});
  EXPECT_TRUE(
      call("send_prompt", R"({"sessionId":")" + real_session + R"(","content":"x","images":[]})")
          .ok);
  call("cancel_prompt", R"({"sessionId":")" + real_session + R"("})");
  push_reply({text_delta("again", "stop")});
  Answer again =
      call("send_prompt", R"({"sessionId":")" + real_session + R"(","content":"y","images":[]})");
  EXPECT_TRUE(again.ok) << again.json;
  EXPECT_EQ(events_.named(kStreamChunkEvent).size(), chunks_before + 2);
}

// What the program's own restart waits for: a prompt it has taken, until
// its turn has stored it, however long the model then takes; one held from
// its taking (as the tests of a restart hold it) goes on once the restart
// is asked for.
TEST_F(ChatCommands, ATakenPromptIsWaitedForUntilItsTurnHasStoredIt) {
  const std::string session = new_session();
  ASSERT_FALSE(session.empty());
  PromptsTaken& taken = *chat_->taken;
  EXPECT_TRUE(taken.wait_written(qm::SteadyClock::now()));
  hold_prompts_before_a_silent_model();
  const std::size_t turn = invoke(
      "send_prompt", R"({"sessionId":")" + session + R"(","content":"keep me","images":[]})");
  EXPECT_FALSE(taken.wait_written(qm::SteadyClock::now() + std::chrono::milliseconds(300)));
  const auto stored = [&] {
    auto c =
        load_conversation(dir_.path() / "profiles" / "p1" / "history", *qm::Uuid::parse(session));
    return c.has_value() && !c->messages.empty() &&
           c->messages.back() == Message::text(Role::User, "keep me");
  };
  EXPECT_FALSE(stored());

  taken.restart_requested();
  EXPECT_TRUE(taken.wait_written(qm::SteadyClock::now() + std::chrono::seconds(30)));
  EXPECT_TRUE(stored());
  EXPECT_TRUE(call("cancel_prompt", R"({"sessionId":")" + session + R"("})").ok);
  EXPECT_TRUE(answer(turn).ok);
}

// A page loaded again reads a chat's transcript to learn whether a prompt
// it sent just before arrived: the program has taken it, its turn has not
// yet written it. The read holds it, or the page would give the prompt back
// to its composer while the chat stores it a moment later.
TEST_F(ChatCommands, ATranscriptReadAsATakenPromptIsYetUnwrittenHoldsIt) {
  const std::string session = new_session();
  ASSERT_FALSE(session.empty());
  PromptsTaken& taken = *chat_->taken;
  hold_prompts_before_a_silent_model();
  const std::size_t turn = invoke(
      "send_prompt", R"({"sessionId":")" + session + R"(","content":"keep me","images":[]})");
  const std::size_t read =
      invoke("get_session_messages", R"({"id":")" + session + R"(","connectionId":"local:p1"})");
  // Another session's read does not wait for it.
  const std::string other = new_session();
  ASSERT_FALSE(other.empty());
  EXPECT_TRUE(
      call("get_session_messages", R"({"id":")" + other + R"(","connectionId":"local:p1"})").ok);
  EXPECT_FALSE(answered(read));
  taken.restart_requested();
  const Json transcript = ok(answer(read));
  std::vector<std::string> users;
  for (const auto& m : transcript.value("messages", Json::array()))
    if (m.value("role", "") == "user") users.push_back(m.value("content", Json()).dump());
  EXPECT_EQ(users, std::vector<std::string>{"\"keep me\""});
  EXPECT_TRUE(call("cancel_prompt", R"({"sessionId":")" + session + R"("})").ok);
  EXPECT_TRUE(answer(turn).ok);
}

// A prompt taken as the agent under it ends (held, as the tests of the
// program's own restart hold it, until the restart is asked for): once the
// agent is back, its transcript says where the turn was cut, and keeps
// saying it there once the prompt has been sent again and answered.
TEST_F(ChatCommands, APromptTakenAsItsAgentRestartsIsSaidCutOnceItIsBack) {
  const std::string session = new_session();
  ASSERT_FALSE(session.empty());
  PromptsTaken& taken = *chat_->taken;
  hold_prompts_before_a_silent_model();
  const std::string args = R"({"sessionId":")" + session +
                           R"(","content":"keep me","images":[],"connectionId":"local:p1"})";
  const std::size_t turn = invoke("send_prompt", args);
  taken.restart_requested();
  ASSERT_TRUE(taken.wait_written(qm::SteadyClock::now() + std::chrono::seconds(30)));
  auto connection = state_->resolve(std::string("local:p1"));
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE((*connection)->restart({}).has_value());
  EXPECT_TRUE(answer(turn).ok);

  const auto roles = [&] {
    std::vector<std::string> out;
    Json transcript = ok(
        call("get_session_messages", R"({"id":")" + session + R"(","connectionId":"local:p1"})"));
    for (const auto& m : transcript.value("messages", Json::array()))
      out.push_back(m.value("role", "") + ":" + m.value("content", Json()).dump());
    return out;
  };
  EXPECT_EQ(roles(), (std::vector<std::string>{"user:\"keep me\"", "cut:null"}));

  push_reply({text_delta("answered", "stop")});
  EXPECT_TRUE(call("send_prompt", args).ok);
  EXPECT_EQ(roles(), (std::vector<std::string>{"user:\"keep me\"", "cut:null", "user:\"keep me\"",
                                               "assistant:\"answered\""}));
}

// Listing never starts an agent; reading one session's transcript does.
TEST_F(ChatCommands, ListingNeedsARunningAgentWhileReadingStartsIt) {
  Answer listed = call("list_all_sessions", R"({"connectionId":"local:p1"})");
  EXPECT_FALSE(listed.ok);
  EXPECT_EQ(listed.json, R"({"kind":"starting","message":"the agent is still starting up"})");
  EXPECT_FALSE(find_connection(state_->connections(), "local:p1"));

  const std::string session = new_session();
  push_reply({text_delta("hi", "stop")});
  ASSERT_TRUE(
      call("send_prompt", R"({"sessionId":")" + session + R"(","content":"hello","images":[]})")
          .ok);
  Json transcript =
      ok(call("get_session_messages", R"({"id":")" + session + R"(","connectionId":"local:p1"})"));
  EXPECT_EQ(transcript.at("meta").at("id"), session);
  EXPECT_FALSE(transcript.at("messages").empty());
  Json sessions = ok(call("list_all_sessions", "{}"));
  ASSERT_TRUE(sessions.is_array());
  EXPECT_TRUE(std::any_of(sessions.begin(), sessions.end(),
                          [&](const Json& s) { return s.at("id") == session; }));
  Json settings = ok(call("activate_session", R"({"id":")" + session + R"("})"));
  EXPECT_EQ(settings.at("mode"), "code");
  EXPECT_TRUE(
      call("set_session_mode", R"({"sessionId":")" + session + R"(","mode":"architect"})").ok);
  EXPECT_EQ(events_.named(kEmbeddedReadyEvent).size(), 1u);
}

TEST_F(ChatCommands, CancelAndPermissionAnswersNeverStartAnAgent) {
  struct Case {
    std::string command;
    std::string args;
  };
  const std::vector<Case> cases{
      {"cancel_prompt", R"({"sessionId":"s","connectionId":"local:p1"})"},
      {"cancel_prompt", R"({"sessionId":"s"})"},
      {"respond_permission",
       R"({"toolCallId":"t","decision":"reject_always","connectionId":"local:p1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Answer a = call(c.command, c.args);
    EXPECT_EQ(a.json, R"({"kind":"starting","message":"the agent is still starting up"})");
  }
  EXPECT_FALSE(find_connection(state_->connections(), "local:p1"));
}

}  // namespace
}  // namespace quillmar::app::commands::testing
