#include "app/agents/agent_start.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include "../fake_connection.hpp"
#include "app/commands/chat.hpp"
#include "app/connection/embedded.hpp"
#include "app/event_hub.hpp"
#include "engine/tools/tool.hpp"
#include "testing/eventually.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/model_replies.hpp"
#include "testing/scope_exit.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;
using fakes::FakeConnection;
using qm::testing::eventually;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class NamedTool final : public Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  ToolDefinition definition() const override {
    return new_tool_definition(name_, "extra", {{"type", "object"}});
  }
  EngineResult<std::string> execute(std::string_view, const ToolContext&) const override {
    return std::string("ok");
  }
  ToolTraits traits() const override { return {true, false, ToolKind::Other}; }

 private:
  std::string name_;
};

// Every event the hub emits, in order.
class EventLog {
 public:
  explicit EventLog(shell::EventHub& hub) : sub_(hub.subscribe([] {})) {}
  std::vector<shell::Event> named(std::string_view name) {
    std::lock_guard lk(mu_);
    for (auto& e : sub_->take().events) all_.push_back(std::move(e));
    std::vector<shell::Event> out;
    for (const auto& e : all_)
      if (e.name == name) out.push_back(e);
    return out;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<shell::EventSubscription> sub_;
  std::vector<shell::Event> all_;
};

// Agent "p1" with a real config.toml whose one provider is the mock, an
// app.db, and the starter wired to an event hub and a captured log.
class AgentStartTest : public ::testing::Test {
 protected:
  AgentStartTest() {
    profile_ = new_profile_runtime(dir_.path(), "p1", nullptr, false);
    fs::create_directories(profile_->dir / "workspace");
    fs::create_directories(project_dir());
    write_text(profile_->dir / "config.toml",
               "default_provider = \"mock\"\nallow_shell = true\n[providers.mock]\n"
               "api_base = \"" +
                   server_.url() + "\"\ndefault_model = \"m\"\nmodels = [\"m\"]\n");
    auto conn = open_app_db(dir_.path());
    EXPECT_TRUE(conn.has_value());
    auto db = std::make_shared<AppDb>(std::move(*conn));
    auto analytics = init_analytics(*db, AnalyticsSettings{});
    EXPECT_TRUE(analytics.has_value());
    state_ = std::make_shared<AppState>(dir_.path(), db, nullptr, *analytics, std::vector{profile_},
                                        "p1", std::nullopt);
    starter_->events = hub_;
    starter_->err = &log_;
    state_->set_connection_starter(starter_);
  }

  // Outside the data folder, as the folder rules want a project's.
  fs::path project_dir() const { return work_.path() / "project"; }

  ProjectRow add_project(std::string id, fs::path path, std::optional<bool> allow_shell = {}) {
    EXPECT_TRUE(insert_project_row(state_->app_db(), id, "p1", "Proj", path.string()));
    if (allow_shell) {
      auto conn = lock_db(state_->app_db());
      EXPECT_TRUE(conn);
      EXPECT_TRUE(db_execute(conn.value().conn(),
                             "UPDATE projects SET allow_shell = ?1 WHERE id = ?2",
                             {std::int64_t{*allow_shell ? 1 : 0}, id}));
    }
    auto rows = list_project_rows(state_->app_db());
    EXPECT_TRUE(rows);
    for (const auto& row : *rows)
      if (row.id == id) return row;
    ADD_FAILURE() << "no row " << id;
    return {};
  }

  // config.toml's mock provider, without its models.
  std::string mock_provider() const {
    return "default_provider = \"mock\"\n[providers.mock]\napi_base = \"" + server_.url() +
           "\"\ndefault_model = \"m\"\n";
  }

  // A start of "local:p1" with an MCP server that reads whatever it is sent
  // and never answers, not even `initialize`; its output stays open, so the
  // client waits. Returned once the start has read config.toml;
  // config_reads_ counts the reads.
  std::future<AppResult<void>> start_waiting_on_a_silent_server() {
    const fs::path silent = dir_.path() / "silent-mcp.sh";
    write_text(silent, "#!/bin/sh\nwhile read -r line; do :; done\n");
    fs::permissions(silent, fs::perms::owner_all);
    write_text(profile_->dir / "config.toml", mock_provider() +
                                                  "models = [\"m\"]\n[mcp_servers.silent]\n"
                                                  "command = \"" +
                                                  silent.string() + "\"\n");
    // The start has read config.toml once it asks for the extra tools.
    auto read_config = std::make_shared<std::promise<void>>();
    auto read = read_config->get_future();
    starter_->extra_tools = [this, read_config](const ProfileRuntime&) -> ExtraToolsSource {
      return [this, read_config] {
        if (++config_reads_ == 1) read_config->set_value();
        return std::vector<std::shared_ptr<const Tool>>{};
      };
    };
    auto launch = std::async(std::launch::async, [this] {
      return ensure_profile_connection(*starter_, *state_, profile_);
    });
    EXPECT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return launch;
  }

  std::shared_ptr<EmbeddedConnection> embedded(std::string_view id) {
    return std::dynamic_pointer_cast<EmbeddedConnection>(
        find_connection(state_->connections(), id));
  }

  qm::testing::TempDir dir_{"qm-agent-start"};
  qm::testing::TempDir work_{"qm-agent-start-work"};
  qm::testing::MockHttpServer server_;
  std::shared_ptr<ProfileRuntime> profile_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<shell::EventHub> hub_ = std::make_shared<shell::EventHub>();
  EventLog events_{*hub_};
  std::ostringstream log_;
  std::shared_ptr<ConnectionStarter> starter_ = std::make_shared<ConnectionStarter>();
  std::atomic<int> config_reads_{0};
};

// Two starts at once make one engine, one registration, one event and one
// history watcher; a later start of a running connection does nothing.
TEST_F(AgentStartTest, ConcurrentStartsOfOneAgentStartItOnce) {
  std::atomic<int> engines{0};
  starter_->extra_tools = [&](const ProfileRuntime&) -> ExtraToolsSource {
    return [&] {
      ++engines;
      return std::vector<std::shared_ptr<const Tool>>{};
    };
  };
  auto first = std::async(std::launch::async,
                          [&] { return ensure_profile_connection(*starter_, *state_, profile_); });
  auto second = std::async(std::launch::async,
                           [&] { return ensure_profile_connection(*starter_, *state_, profile_); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  auto c = embedded("local:p1");
  ASSERT_TRUE(c);
  EXPECT_EQ(engines.load(), 1);
  auto ready = events_.named(kEmbeddedReadyEvent);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].data, R"({"profileId":"p1","projectId":null,"connectionId":"local:p1"})");
  EXPECT_EQ(c->work_dir().value(), (profile_->dir / "workspace").string());
  {
    qm::PoisonableLock guard(profile_->history_watcher.mu);
    ASSERT_FALSE(guard.poisoned());
    EXPECT_TRUE(profile_->history_watcher.watcher);
  }

  ASSERT_TRUE(ensure_profile_connection(*starter_, *state_, profile_));
  EXPECT_EQ(embedded("local:p1"), c);
  EXPECT_EQ(events_.named(kEmbeddedReadyEvent).size(), 1u);
  EXPECT_EQ(engines.load(), 1);
  EXPECT_TRUE(log_.str().empty()) << log_.str();
}

// A missing config.toml: the launch task logs it, nothing is registered, the
// failure is announced, and commands answer it until a later start succeeds.
TEST_F(AgentStartTest, LaunchTaskLogsAFailedStartAndRegistersNothing) {
  const fs::path config = profile_->dir / "config.toml";
  const std::string text = [&] {
    std::ifstream in(config);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  fs::remove(config);
  profile_agent_task(*starter_, *state_, profile_);
  EXPECT_EQ(log_.str(),
            "embedded connection unavailable for profile 'p1': Config error: Config "
            "file not found at " +
                config.string() + ".\n");
  EXPECT_FALSE(find_connection(state_->connections(), "local:p1"));
  EXPECT_TRUE(events_.named(kEmbeddedReadyEvent).empty());
  const AppError refused =
      AppError::other("Config error: Config file not found at " + config.string() + ".");
  auto failed = events_.named(kEmbeddedFailedEvent);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].data, nlohmann::ordered_json({{"profileId", "p1"},
                                                    {"projectId", nullptr},
                                                    {"connectionId", "local:p1"},
                                                    {"message", refused.message()}})
                                .dump());
  // Once the start has failed, the commands that only resolve the agent
  // answer its error rather than "still starting up".
  for (const std::optional<std::string>& id :
       {std::optional<std::string>(), std::optional<std::string>("local:p1")}) {
    auto resolved = state_->resolve(id);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), refused);
  }
  // Another agent's id never started: still starting.
  EXPECT_EQ(state_->resolve("local:p2").error(),
            AppError::starting("the agent is still starting up"));

  write_text(config, text);
  qm::TaskGroup tasks;
  start_profile_agent(tasks, starter_, state_, profile_);
  ASSERT_TRUE(tasks.wait(std::stop_token{}));
  EXPECT_TRUE(state_->resolve(std::nullopt));
  EXPECT_EQ(events_.named(kEmbeddedReadyEvent).size(), 1u);
  EXPECT_EQ(events_.named(kEmbeddedFailedEvent).size(), 1u);
  EXPECT_FALSE(state_->start_failure("local:p1"));
}

// A project's failed start is what its id resolves to, until a start of it
// begins again; a start that begins clears it (it is starting again).
TEST_F(AgentStartTest, AFailedProjectStartIsAnsweredUntilTheNextStart) {
  ProjectRow row = add_project("proj-1", project_dir());
  const fs::path config = profile_->dir / "config.toml";
  write_text(config, "default_provider = [");
  auto first = state_->resolve_or_start("local:p1/proj-1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), AppErrorKind::Other);
  auto resolved = state_->resolve("local:p1/proj-1");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), first.error());
  auto failed = events_.named(kEmbeddedFailedEvent);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].data.find(R"("projectId":"proj-1","connectionId":"local:p1/proj-1")"),
            std::string::npos)
      << failed[0].data;

  // While a later start is under way, the id is starting.
  std::promise<void> entered;
  std::atomic<bool> release{false};
  starter_->extra_tools = [&](const ProfileRuntime&) -> ExtraToolsSource {
    entered.set_value();
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return {};
  };
  write_text(profile_->dir / "config.toml", mock_provider() + "models = [\"m\"]\n");
  auto second = std::async(std::launch::async, [&] {
    return ensure_project_connection(*starter_, *state_, profile_, row);
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(state_->resolve("local:p1/proj-1").error(),
            AppError::starting("the agent is still starting up"));
  release = true;
  ASSERT_TRUE(second.get());
  EXPECT_TRUE(state_->resolve("local:p1/proj-1"));
}

// A project's connection is formed from its app.db row: the row's own
// allow_shell applies, its folder must exist, and the agent's one history
// watcher is made by whichever connection starts first.
TEST_F(AgentStartTest, ProjectConnectionsStartFromTheirRows) {
  ProjectRow row = add_project("proj-1", project_dir(), false);
  auto c = state_->resolve_or_start("local:p1/proj-1");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->id(), "local:p1/proj-1");
  EXPECT_EQ((*c)->work_dir().value(), fs::canonical(project_dir()).string());
  auto project = embedded("local:p1/proj-1");
  ASSERT_TRUE(project);
  EXPECT_FALSE(project->runtime()->config.allow_shell);
  auto ready = events_.named(kEmbeddedReadyEvent);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].data,
            R"({"profileId":"p1","projectId":"proj-1","connectionId":"local:p1/proj-1"})");

  const HistoryWatcher* watcher = nullptr;
  {
    qm::PoisonableLock guard(profile_->history_watcher.mu);
    ASSERT_FALSE(guard.poisoned());
    watcher = profile_->history_watcher.watcher.get();
  }
  ASSERT_NE(watcher, nullptr);
  auto own = state_->resolve_or_start("local:p1");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_TRUE(embedded("local:p1")->runtime()->config.allow_shell);
  {
    qm::PoisonableLock guard(profile_->history_watcher.mu);
    EXPECT_EQ(profile_->history_watcher.watcher.get(), watcher);
  }
  EXPECT_EQ(events_.named(kEmbeddedReadyEvent).size(), 2u);

  // The project's folder is gone: nothing starts.
  ProjectRow gone = add_project("proj-2", dir_.path() / "gone");
  auto missing = ensure_project_connection(*starter_, *state_, profile_, gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            AppError::not_found("the folder of project 'Proj' is missing: " + gone.path));
  EXPECT_FALSE(find_connection(state_->connections(), "local:p1/proj-2"));

  // A folder that has become a link into the data folder since it was added
  // (here: one that was a link all along) starts nothing either.
  for (const fs::path& target : {dir_.path(), profile_->dir}) {
    SCOPED_TRACE(target.string());
    const fs::path swapped = work_.path() / "swapped";
    fs::remove(swapped);
    fs::create_directory_symlink(target, swapped);
    ProjectRow row3 = add_project("proj-3", swapped);
    const AppError overlaps =
        AppError::invalid("'" + fs::canonical(target).string() +
                          "' overlaps the app's own data folder, where agents keep their config");
    auto refused = ensure_project_connection(*starter_, *state_, profile_, row3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), overlaps);
    auto resolved = state_->resolve_or_start("local:p1/proj-3");
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), overlaps);
    EXPECT_FALSE(find_connection(state_->connections(), "local:p1/proj-3"));
    auto conn = lock_db(state_->app_db());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db_execute(conn.value().conn(), "DELETE FROM projects WHERE id = 'proj-3'", {}));
  }
}

TEST_F(AgentStartTest, ResolveOrStartRefusesIdsNoRowOrAgentForms) {
  add_project("proj-1", project_dir());
  struct Case {
    std::string id;
    AppError error;
  };
  const std::vector<Case> cases{
      // The row belongs to p1: another agent's prefix names no project.
      {"local:p2/proj-1", AppError::not_found("connection 'local:p2/proj-1' not found")},
      // Whole ids only, letter case included.
      {"local:p1/PROJ-1", AppError::not_found("connection 'local:p1/PROJ-1' not found")},
      {"local:p1/proj", AppError::not_found("connection 'local:p1/proj' not found")},
      // An agent that does not exist starts nothing.
      {"local:p9", AppError::starting("the agent is still starting up")},
      {"local:", AppError::starting("the agent is still starting up")},
      // Not local: plain resolve.
      {"remote:s1", AppError::not_found("connection 'remote:s1' not found or offline")},
      {"loca", AppError::not_found("connection 'loca' not found or offline")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = state_->resolve_or_start(c.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_TRUE(events_.named(kEmbeddedReadyEvent).empty());
}

// Extra tools are asked for at every start and restart, and a restart
// reaches the agent's own and project connections but no other agent's.
TEST_F(AgentStartTest, RestartRebuildsWithFreshExtraToolsAndStaysWithinTheAgent) {
  std::atomic<int> asked{0};
  starter_->extra_tools = [&](const ProfileRuntime& p) -> ExtraToolsSource {
    EXPECT_EQ(p.id, "p1");
    return [&] {
      int n = ++asked;
      return std::vector<std::shared_ptr<const Tool>>{
          std::make_shared<NamedTool>("extra_" + std::to_string(n))};
    };
  };
  ASSERT_TRUE(state_->resolve_or_start("local:p1"));
  auto c = embedded("local:p1");
  auto has_tool = [&](std::string_view name) {
    auto tools = c->list_tools().value();
    return std::any_of(tools.begin(), tools.end(), [&](const auto& t) { return t.name == name; });
  };
  EXPECT_TRUE(has_tool("extra_1"));

  auto other = FakeConnection::make("local:p10");
  auto project = FakeConnection::make("local:p1/x");
  register_connection(state_->connections(), other);
  register_connection(state_->connections(), project);
  ASSERT_TRUE(restart_profile_connections(*state_, *profile_));
  EXPECT_EQ(asked.load(), 2);
  EXPECT_TRUE(has_tool("extra_2"));
  EXPECT_FALSE(has_tool("extra_1"));
  EXPECT_EQ(project->restarts(), 1);
  EXPECT_EQ(other->restarts(), 0);
  EXPECT_EQ(events_.named(kEmbeddedReadyEvent).size(), 1u);

  // The first failure ends the round and comes back as an application error.
  project->fail_restarts_with(EngineError::other("boom"));
  auto failed = restart_profile_connections(*state_, *profile_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "boom");
}

// A restart asked for while the agent is still starting (here: waiting for an
// MCP server that never answers) does not join that start: the start gives
// up and begins again from config.toml as the restart found it, and the
// restart answers once the agent runs that.
TEST_F(AgentStartTest, RestartDuringAStartRunsTheConfigurationItWasAskedFor) {
  auto launch = start_waiting_on_a_silent_server();
  ASSERT_FALSE(HasFailure());

  // The server is removed and the models changed while the start waits.
  write_text(profile_->dir / "config.toml", mock_provider() + "models = [\"m\", \"m3\"]\n");
  auto restart = std::async(std::launch::async,
                            [&] { return commands::restart_profile_agents(*state_, profile_); });
  // Well inside the 60 s that the silent server's start is given.
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(40)), std::future_status::ready);
  auto restarted = restart.get();
  ASSERT_TRUE(restarted) << restarted.error().message();
  ASSERT_EQ(launch.wait_for(std::chrono::seconds(40)), std::future_status::ready);
  auto launched = launch.get();
  ASSERT_TRUE(launched) << launched.error().message();

  auto c = embedded("local:p1");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->mcp_statuses().value().empty());
  auto models = c->list_models().value();
  ASSERT_EQ(models.providers.size(), 1u);
  EXPECT_EQ(models.providers[0].models, (std::vector<std::string>{"m", "m3"}));
  EXPECT_EQ(config_reads_.load(), 2);
  EXPECT_EQ(events_.named(kEmbeddedReadyEvent).size(), 1u);
  EXPECT_TRUE(events_.named(kEmbeddedFailedEvent).empty());
  EXPECT_FALSE(state_->start_failure("local:p1"));
}

// A start overtaken because its agent was deleted ends there, rather than
// beginning again in a folder that is going.
TEST_F(AgentStartTest, AStartOfADeletedAgentEndsWithoutStartingAgain) {
  auto launch = start_waiting_on_a_silent_server();
  ASSERT_FALSE(HasFailure());

  ASSERT_TRUE(
      state_->connections().write([&](const ConnectionMap&) { profile_->start_rounds.retire(); }));
  profile_->start_rounds.stop_overtaken();
  // Well inside the 60 s that the silent server's start is given.
  ASSERT_EQ(launch.wait_for(std::chrono::seconds(40)), std::future_status::ready);
  auto launched = launch.get();
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), AppError::not_found("the agent 'p1' was deleted"));
  EXPECT_EQ(config_reads_.load(), 1);
  EXPECT_FALSE(find_connection(state_->connections(), "local:p1"));
  EXPECT_TRUE(events_.named(kEmbeddedReadyEvent).empty());
}

// A permission request of a started connection reaches the front end.
TEST_F(AgentStartTest, PermissionRequestsAreEmittedAsEvents) {
  ASSERT_TRUE(state_->resolve_or_start("local:p1"));
  auto c = embedded("local:p1");
  auto s = c->new_session(std::nullopt, {});
  ASSERT_TRUE(s);
  server_.push("/chat/completions", qm::testing::write_file_call_reply());
  server_.push(
      "/chat/completions",
      qm::testing::MockResponse::event_stream(
          {qm::testing::sse_data(
               R"({"choices":[{"index":0,"delta":{"content":"done"},"finish_reason":"stop"}]})"),
           qm::testing::sse_data("[DONE]")}));
  auto sink = std::make_shared<const std::function<void(StreamUpdate)>>([](StreamUpdate) {});
  auto turn = std::async(std::launch::async, [&] { return c->prompt(s->id, "go", {}, sink); });
  // Leave no turn waiting for an answer when an assertion returns early.
  const auto end_the_turn = qm::testing::on_scope_exit([&] { (void)c->cancel(s->id); });
  ASSERT_TRUE(eventually([&] { return !events_.named(kPermissionRequestEvent).empty(); }));
  auto shown = events_.named(kPermissionRequestEvent);
  ASSERT_EQ(shown.size(), 1u);
  auto payload = nlohmann::json::parse(shown[0].data);
  EXPECT_EQ(payload["connectionId"], "local:p1");
  EXPECT_EQ(payload["sessionId"], s->id);
  EXPECT_EQ(payload["toolCallId"], "call_1");
  ASSERT_TRUE(c->respond_permission("call_1", dto::Decision::RejectOnce));
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(turn.get());
}

}  // namespace
}  // namespace quillmar::app
