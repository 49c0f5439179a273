#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>

#include "../fake_connection.hpp"
#include "app/commands/chat.hpp"
#include "app/connection/embedded.hpp"
#include "chat_fixture.hpp"
#include "engine/tools/tool.hpp"
#include "support/fs.hpp"
#include "testing/eventually.hpp"
#include "testing/scope_exit.hpp"

namespace quillmar::app::commands::testing {
namespace {

using fakes::FakeConnection;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using AgentCommands = ChatCommands;

// An engine's file calls, until armed: then the next file it opens (a
// turn's conversation written back) waits until released, so that the turn
// keeps its session's lease meanwhile.
class HeldFiles final : public qm::FileOpsWrapper {
 public:
  HeldFiles() : qm::FileOpsWrapper(qm::system_file_ops()) {}

  qm::FsResult<qm::UniqueFd> open(const fs::path& path, int flags, unsigned mode) override {
    if (armed_.exchange(false)) {
      holding_ = true;
      // Bounded, so that a failed test never leaves the engine waiting.
      (void)released_.wait_for(std::chrono::seconds(60));
    }
    return qm::FileOpsWrapper::open(path, flags, mode);
  }

  void arm() { armed_ = true; }
  bool holding() const { return holding_.load(); }
  void release() {
    std::call_once(once_, [this] { release_.set_value(); });
  }

 private:
  std::atomic<bool> armed_{false};
  std::atomic<bool> holding_{false};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag once_;
};

TEST_F(AgentCommands, StartAgentStartsTheConnectionOnceAndAnnouncesIt) {
  EXPECT_EQ(call("start_agent", R"({"profileId":"p1"})").json, "null");
  EXPECT_EQ(call("start_agent", R"({"profileId":"p1"})").json, "null");
  auto ready = events_.named(kEmbeddedReadyEvent);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].data, R"({"profileId":"p1","projectId":null,"connectionId":"local:p1"})");
  EXPECT_TRUE(find_connection(state_->connections(), "local:p1"));

  Answer unknown = call("start_agent", R"({"profileId":"nobody"})");
  EXPECT_EQ(unknown.json, R"({"kind":"not_found","message":"agent profile 'nobody' not found"})");
}

// A query names the agent's connection: it is started first; without an id
// the selection is only looked up.
TEST_F(AgentCommands, QueriesStartANamedAgentAndPassItsAnswerOn) {
  Answer waiting = call("list_models", "{}");
  EXPECT_EQ(waiting.json, R"({"kind":"starting","message":"the agent is still starting up"})");
  EXPECT_FALSE(find_connection(state_->connections(), "local:p1"));

  Answer models = call("list_models", R"({"connectionId":"local:p1"})");
  EXPECT_EQ(models.json,
            R"({"defaultProvider":"mock","providers":[{"name":"mock","defaultModel":"m",)"
            R"("models":["m","m2"]}]})");
  EXPECT_EQ(events_.named(kEmbeddedReadyEvent).size(), 1u);

  Json tools = ok(call("list_available_tools", "{}"));
  ASSERT_TRUE(tools.is_array());
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(tools[0].size(), 2u);  // name and description only
  EXPECT_EQ(ok(call("list_mcp_server_statuses", "{}")), Json::array());
  EXPECT_TRUE(ok(call("list_available_skills", "{}")).is_array());

  Answer offline = call("list_available_tools", R"({"connectionId":"remote:s1"})");
  EXPECT_EQ(offline.json,
            R"({"kind":"not_found","message":"connection 'remote:s1' not found or offline"})");
}

TEST_F(AgentCommands, RestartAgentPicksItsProfile) {
  struct Case {
    std::optional<std::string> active;
    std::string args;
    std::string answer;
  };
  const std::vector<Case> cases{
      {std::nullopt, "{}", R"({"kind":"not_found","message":"there's no agent yet"})"},
      {"p1", R"({"profileId":"ghost"})",
       R"({"kind":"not_found","message":"agent profile 'ghost' not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_TRUE(state_->set_active_profile_id(c.active));
    EXPECT_EQ(call("restart_agent", c.args).json, c.answer);
  }
  EXPECT_THAT(events_.named(kEmbeddedReadyEvent), IsEmpty());

  // Another agent's connections that are not running stay that way; the
  // active agent's own connection is built when it never came up.
  add_agent("p2");
  EXPECT_EQ(call("restart_agent", R"({"profileId":"p2"})").json, "null");
  EXPECT_FALSE(find_connection(state_->connections(), "local:p2"));
  EXPECT_EQ(call("restart_agent", "{}").json, "null");
  EXPECT_TRUE(find_connection(state_->connections(), "local:p1"));
  EXPECT_EQ(events_.named(kEmbeddedReadyEvent).size(), 1u);
}

// Every agent is tried; the answer is the first failure in processing order
// (agents in id order), later ones are dropped.
TEST_F(AgentCommands, RestartAllAgentsTriesEveryAgentAndAnswersTheFirstFailure) {
  auto p2 = add_agent("p2");
  ASSERT_EQ(call("start_agent", R"({"profileId":"p2"})").json, "null");
  write_config(*p2, "default_provider = [broken");
  add_agent("p3");
  auto p3 = FakeConnection::make("local:p3");
  p3->fail_restarts_with(EngineError::other("p3 failed"));
  register_connection(state_->connections(), p3);
  add_agent("p4");
  auto p4 = FakeConnection::make("local:p4");
  auto p4_project = FakeConnection::make("local:p4/proj");
  register_connection(state_->connections(), p4);
  register_connection(state_->connections(), p4_project);
  auto stranger = FakeConnection::make("local:p40");
  register_connection(state_->connections(), stranger);

  Answer a = call("restart_all_agents", "{}");
  EXPECT_FALSE(a.ok);
  // The TOML reader's report as it stands, its "TOML parse error" said once.
  EXPECT_THAT(a.json, ::testing::StartsWith(
                          R"({"kind":"other","message":"TOML parse error at line 1, column )"));
  EXPECT_THAT(a.json, ::testing::Not(HasSubstr("p3 failed")));
  EXPECT_EQ(p3->restarts(), 1);
  EXPECT_EQ(p4->restarts(), 1);
  EXPECT_EQ(p4_project->restarts(), 1);
  EXPECT_EQ(stranger->restarts(), 0);
  // p1 is active and was not running: it is started once.
  EXPECT_TRUE(find_connection(state_->connections(), "local:p1"));
  auto ready = events_.named(kEmbeddedReadyEvent);
  ASSERT_EQ(ready.size(), 2u);  // p2's start_agent, then p1
  EXPECT_THAT(ready[1].data, HasSubstr("\"local:p1\""));
  // The connection whose restart failed still works as it did.
  EXPECT_TRUE(ok(call("list_models", R"({"connectionId":"local:p2"})")).is_object());

  EXPECT_EQ(call("restart_all_agents", "{}").json, a.json);
  EXPECT_EQ(call("restart_agent", R"({"profileId":"p2"})").json, a.json);
}

// Rebuilding the agent while it works: the running turn ends as a cancelled
// one (its prompt answers, the streamed text stays with the page) with a
// notice that says why, and a chat opened and not used yet still answers.
TEST_F(AgentCommands, RestartAgentEndsARunningTurnWithANoticeAndKeepsANewChat) {
  const std::string busy = new_session();
  const std::string unused = new_session();
  provider_.push("/chat/completions",
                 qm::testing::MockResponse::event_stream(
                     {qm::testing::sse_data(text_delta("Half an").dump())},
                     std::chrono::milliseconds(0), qm::testing::MockResponse::End::kHold));
  const std::size_t turn =
      invoke("send_prompt", R"({"sessionId":")" + busy + R"(","content":"x","images":[]})");
  ASSERT_TRUE(qm::testing::eventually([&] { return !events_.named(kStreamChunkEvent).empty(); }));

  EXPECT_EQ(call("restart_agent", "{}").json, "null");
  Answer ended = answer(turn);
  EXPECT_EQ(ended.json, "null");
  auto done = events_.named(kStreamDoneEvent);
  ASSERT_EQ(done.size(), 1u);
  Json payload = Json::parse(done[0].data);
  EXPECT_EQ(payload.at("sessionId"), busy);
  EXPECT_EQ(payload.at("notice"), std::string(kRestartedTurnNotice));
  provider_.release_held();

  Json settings = ok(call("activate_session", R"({"id":")" + unused + R"("})"));
  EXPECT_TRUE(settings.is_object()) << settings;
  push_reply({text_delta("hello", "stop")});
  Answer sent =
      call("send_prompt", R"({"sessionId":")" + unused + R"(","content":"hi","images":[]})");
  EXPECT_EQ(sent.json, "null");
  done = events_.named(kStreamDoneEvent);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(Json::parse(done[1].data).at("notice"), nullptr);
  Json listed = ok(call("list_all_sessions", "{}"));
  ASSERT_TRUE(listed.is_array());
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                          [&](const Json& meta) { return meta.at("id") == unused; }));
}

// The page sends again as soon as a restart's notice ends its turn, while
// the old engine still writes that turn's end under the session's lease
// (held here until released): the new prompt waits for it and then runs,
// rather than answering that the session is busy. One stopped while it
// waits never runs.
TEST_F(AgentCommands, APromptSentWhileARestartsCutTurnFinishesWaitsForItAndRuns) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped while it waits" : "left to run");
    const std::size_t done_before = events_.named(kStreamDoneEvent).size();
    const std::string session = new_session();
    auto connection = std::dynamic_pointer_cast<EmbeddedConnection>(
        find_connection(state_->connections(), "local:p1"));
    ASSERT_TRUE(connection);
    auto files = std::make_shared<HeldFiles>();
    connection->runtime()->file_ops = files;
    const auto release = qm::testing::on_scope_exit([&] {
      files->release();
      provider_.release_held();
    });
    provider_.push("/chat/completions",
                   qm::testing::MockResponse::event_stream(
                       {qm::testing::sse_data(text_delta("Half an").dump())},
                       std::chrono::milliseconds(0), qm::testing::MockResponse::End::kHold));
    const std::string prompt = R"({"sessionId":")" + session + R"(","content":"go","images":[]})";
    const std::size_t chunks_before = events_.named(kStreamChunkEvent).size();
    const std::size_t cut = invoke("send_prompt", prompt);
    ASSERT_TRUE(qm::testing::eventually(
        [&] { return events_.named(kStreamChunkEvent).size() > chunks_before; }));
    files->arm();

    const std::size_t restart = invoke("restart_agent", "{}");
    EXPECT_EQ(answer(cut).json, "null");
    auto done = events_.named(kStreamDoneEvent);
    ASSERT_EQ(done.size(), done_before + 1);
    EXPECT_EQ(Json::parse(done.back().data).at("notice"), std::string(kRestartedTurnNotice));
    ASSERT_TRUE(qm::testing::eventually([&] { return files->holding(); }));
    // The cut turn still runs (and writes) on the old engine.
    EXPECT_FALSE(connection->idle_since());

    if (!stopped) push_reply({text_delta("again", "stop")});
    const std::size_t requests_before = provider_.requests().size();
    const std::size_t resent = invoke("send_prompt", prompt);
    auto answered = [&](std::size_t index) {
      const auto all = answers_.all();
      return std::any_of(all.begin(), all.end(),
                         [&](const Answer& a) { return a.command == std::to_string(index); });
    };
    ASSERT_TRUE(qm::testing::eventually(
        [&] { return connection->prompts_waiting_for_cut_turns() == 1 || answered(resent); }));
    ASSERT_EQ(connection->prompts_waiting_for_cut_turns(), 1u)
        << "answered without waiting: " << answer(resent).json;
    if (stopped) {
      EXPECT_EQ(call("cancel_prompt", R"({"sessionId":")" + session + R"("})").json, "null");
    }
    files->release();

    EXPECT_EQ(answer(resent).json, "null");
    EXPECT_EQ(answer(restart).json, "null");
    done = events_.named(kStreamDoneEvent);
    ASSERT_EQ(done.size(), done_before + 2);
    EXPECT_EQ(Json::parse(done.back().data).at("notice"), nullptr);
    auto chunks = events_.named(kStreamChunkEvent);
    ASSERT_FALSE(chunks.empty());
    if (stopped) {
      EXPECT_EQ(Json::parse(chunks.back().data).at("text"), "Half an");
      EXPECT_EQ(provider_.requests().size(), requests_before)
          << "the stopped prompt reached the provider";
    } else {
      EXPECT_EQ(Json::parse(chunks.back().data).at("text"), "again");
    }
    EXPECT_TRUE(connection->idle_since().has_value());
  }
}

}  // namespace
}  // namespace quillmar::app::commands::testing
