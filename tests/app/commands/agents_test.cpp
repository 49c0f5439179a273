#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// An MCP server for config.toml that holds every engine start it is part
// of until the test lets it go, one start for each line written to its gate
// (the start then goes on without the server).
class HeldStarts {
 public:
  explicit HeldStarts(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "held");
    ok_ = ::mkfifo(gate().c_str(), 0600) == 0;
    // Opened read-write, the gate never blocks its opening.
    std::ofstream(script()) << "#!/bin/sh\nexec 3<>'" << gate().string() << "'\n: > '"
                            << (dir_ / "held").string() << "/'$$\nread -r line <&3\n";
    fs::permissions(script(), fs::perms::owner_all);
  }
  HeldStarts(const HeldStarts&) = delete;
  HeldStarts& operator=(const HeldStarts&) = delete;
  ~HeldStarts() { let_go(held()); }

  bool ok() const { return ok_; }
  std::string config() const {
    return "[mcp_servers.held]\ncommand = \"" + script().string() + "\"\n";
  }
  // Starts held so far, let go or not.
  std::size_t held() const {
    std::error_code ec;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_ / "held", ec), fs::directory_iterator()));
  }
  void let_go(std::size_t starts) const {
    const int fd = ::open(gate().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;  // nothing holds the gate open: no start waits
    for (std::size_t i = 0; i < starts; ++i) (void)!::write(fd, "go\n", 3);
    ::close(fd);
  }

 private:
  fs::path gate() const { return dir_ / "gate"; }
  fs::path script() const { return dir_ / "held-mcp.sh"; }

  fs::path dir_;
  bool ok_ = false;
};

// An engine's map of live sessions, held from another thread until
// released: the opening of a chat takes it once it has read the
// conversation.
class HeldSessions {
 public:
  explicit HeldSessions(RuntimeHandle engine)
      : holder_(std::async(std::launch::async, [this, engine = std::move(engine)] {
          engine->with_sessions([&](auto&) {
            holding_.set_value();
            // Bounded, so that a failed test never leaves the engine waiting.
            (void)released_.wait_for(std::chrono::seconds(60));
          });
        })) {}
  HeldSessions(const HeldSessions&) = delete;
  HeldSessions& operator=(const HeldSessions&) = delete;
  ~HeldSessions() {
    release();
    holder_.wait();
  }

  bool holding() {
    return holding_future_.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  void release() {
    std::call_once(once_, [this] { release_.set_value(); });
  }

 private:
  std::promise<void> holding_;
  std::future<void> holding_future_ = holding_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag once_;
  std::future<void> holder_;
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
// waits never reaches the model, but its message is kept: it waits for the
// cut turn all the same, which holds the conversation until it ends.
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
      Json transcript = ok(call("get_session_messages", R"({"id":")" + session + R"("})"));
      ASSERT_FALSE(transcript.at("messages").empty());
      EXPECT_EQ(transcript.at("messages").back().at("role"), "user");
      EXPECT_EQ(transcript.at("messages").back().at("content"), "go");
    } else {
      EXPECT_EQ(Json::parse(chunks.back().data).at("text"), "again");
    }
    EXPECT_TRUE(connection->idle_since().has_value());
  }
}

// Three restarts asked close together: the first cuts a running turn (the
// old engine is held writing its end) while the other two still build their
// engines (held by an MCP server) when the prompt goes again. The prompt
// waits for those two as well and runs on the engine they leave, rather
// than begin on one that is about to be replaced.
TEST_F(AgentCommands, APromptAfterThreeQuickRestartsWaitsForThemAllAndRuns) {
  const std::string session = new_session();
  auto connection = std::dynamic_pointer_cast<EmbeddedConnection>(
      find_connection(state_->connections(), "local:p1"));
  ASSERT_TRUE(connection);
  auto files = std::make_shared<HeldFiles>();
  connection->runtime()->file_ops = files;
  HeldStarts starts(dir_.path() / "held-starts");
  ASSERT_TRUE(starts.ok());
  const auto release = qm::testing::on_scope_exit([&] {
    starts.let_go(3);
    files->release();
    provider_.release_held();
  });
  provider_.push("/chat/completions",
                 qm::testing::MockResponse::event_stream(
                     {qm::testing::sse_data(text_delta("Half an").dump())},
                     std::chrono::milliseconds(0), qm::testing::MockResponse::End::kHold));
  const std::string prompt = R"({"sessionId":")" + session + R"(","content":"go","images":[]})";
  const std::size_t cut = invoke("send_prompt", prompt);
  ASSERT_TRUE(qm::testing::eventually([&] { return !events_.named(kStreamChunkEvent).empty(); }));
  files->arm();
  std::ofstream(dir_.path() / "profiles" / "p1" / "config.toml", std::ios::app) << starts.config();

  std::vector<std::size_t> restarts;
  for (int i = 0; i < 3; ++i) restarts.push_back(invoke("restart_agent", "{}"));
  ASSERT_TRUE(qm::testing::eventually([&] { return starts.held() == 3; }));
  starts.let_go(1);
  EXPECT_EQ(answer(cut).json, "null");
  auto done = events_.named(kStreamDoneEvent);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(Json::parse(done[0].data).at("notice"), std::string(kRestartedTurnNotice));
  ASSERT_TRUE(qm::testing::eventually([&] { return files->holding(); }));

  push_reply({text_delta("again", "stop")});
  const std::size_t requests_before = provider_.requests().size();
  const std::size_t resent = invoke("send_prompt", prompt);
  files->release();  // the cut turn ends on its engine
  ASSERT_TRUE(qm::testing::eventually([&] {
    return connection->prompts_waiting_for_restarts() == 1 ||
           provider_.requests().size() > requests_before || answered(resent);
  }));
  EXPECT_EQ(provider_.requests().size(), requests_before)
      << "the prompt began on an engine that a restart under way replaces";

  starts.let_go(2);
  EXPECT_EQ(answer(resent).json, "null");
  for (const std::size_t restart : restarts) EXPECT_EQ(answer(restart).json, "null");
  done = events_.named(kStreamDoneEvent);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(Json::parse(done[1].data).at("notice"), nullptr);
  EXPECT_EQ(Json::parse(events_.named(kStreamChunkEvent).back().data).at("text"), "again");
  EXPECT_EQ(provider_.requests().size(), requests_before + 1);
}

// A restart whose new engine is ready while a prompt opens its chat on the
// current one (held here in the middle of the opening): the restart waits
// for the prompt's turn to begin, on the engine that opened the chat, and
// then cuts it. The turn never goes to the new engine, which never opened
// the chat ("session not found"), and the chat works on after.
TEST_F(AgentCommands, ARestartWhileAPromptOpensItsChatNeverSendsTheTurnElsewhere) {
  const std::string session = new_session();
  const std::string prompt = R"({"sessionId":")" + session + R"(","content":"go","images":[]})";
  push_reply({text_delta("first", "stop")});
  ASSERT_EQ(call("send_prompt", prompt).json, "null");
  ASSERT_EQ(call("restart_agent", "{}").json, "null");  // the chat is no longer open
  auto connection = std::dynamic_pointer_cast<EmbeddedConnection>(
      find_connection(state_->connections(), "local:p1"));
  ASSERT_TRUE(connection);

  HeldSessions held(connection->runtime());
  ASSERT_TRUE(held.holding());
  push_reply({text_delta("again", "stop")});
  const std::size_t resent = invoke("send_prompt", prompt);
  const std::size_t restart = invoke("restart_agent", "{}");
  // The restart ready to swap engines, and waiting for the prompt's opening.
  // (Begun first, the restart is waited for by the prompt instead, or has
  // swapped its engine in already: the prompt then opens its chat there.)
  ASSERT_TRUE(qm::testing::eventually([&] {
    return connection->calls_queued_for_the_engine() >= 1 ||
           connection->prompts_waiting_for_restarts() == 1 || answered(restart);
  }));
  held.release();

  EXPECT_EQ(answer(resent).json, "null");
  EXPECT_EQ(answer(restart).json, "null");
  push_reply({text_delta("third", "stop")});
  EXPECT_EQ(call("send_prompt", prompt).json, "null");
  auto done = events_.named(kStreamDoneEvent);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(Json::parse(done[2].data).at("notice"), nullptr);
}

// The first prompt after a restart opens its chat on the new engine before
// its turn begins (here once the turn the restart cut has finished, with
// the opening held): a Stop meanwhile finds no turn in the agent to stop,
// and still ends the prompt before the agent sees it.
TEST_F(AgentCommands, AStopWhileAPromptOpensItsChatKeepsItFromTheAgent) {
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
  const std::string prompt =
      R"({"sessionId":")" + session + R"(","content":"stopped as it opens","images":[]})";
  const std::size_t cut = invoke("send_prompt", prompt);
  ASSERT_TRUE(qm::testing::eventually([&] { return !events_.named(kStreamChunkEvent).empty(); }));
  files->arm();
  const std::size_t restart = invoke("restart_agent", "{}");
  EXPECT_EQ(answer(cut).json, "null");
  ASSERT_TRUE(qm::testing::eventually([&] { return files->holding(); }));

  HeldSessions held(connection->runtime());
  ASSERT_TRUE(held.holding());
  push_reply({text_delta("ran after its Stop", "stop")});
  const std::size_t requests_before = provider_.requests().size();
  const std::size_t resent = invoke("send_prompt", prompt);
  ASSERT_TRUE(
      qm::testing::eventually([&] { return connection->prompts_waiting_for_cut_turns() == 1; }));
  files->release();
  ASSERT_TRUE(
      qm::testing::eventually([&] { return connection->prompts_waiting_for_cut_turns() == 0; }));
  EXPECT_EQ(call("cancel_prompt", R"({"sessionId":")" + session + R"("})").json, "null");
  held.release();

  EXPECT_EQ(answer(resent).json, "null");
  EXPECT_EQ(answer(restart).json, "null");
  auto done = events_.named(kStreamDoneEvent);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(Json::parse(done[1].data).at("notice"), nullptr);
  EXPECT_EQ(provider_.requests().size(), requests_before)
      << "the stopped prompt reached the provider";
  EXPECT_EQ(Json::parse(events_.named(kStreamChunkEvent).back().data).at("text"), "Half an");
}

}  // namespace
}  // namespace quillmar::app::commands::testing
