/*
 * Runs commands by name through a Dispatcher and compares the JSON answers, together with what
 * each command leaves in the database, on disk and at a mock capture server. The fixture wires the
 * handlers to callbacks that read its own members, so a test changes the selected server or agent
 * by assigning a member between calls. Database effects are read back by a separate sqlite3
 * process. Analytics events are collected last, because reading them shuts the client down.
 */
#include "app/ipc/in_dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "../gunzip.hpp"
#include "dispatch_support.hpp"
#include "testing/files.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app::ipc {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::Answers;

// Quotes and escapes text as a JSON string. Argument errors are answered as such a bare string,
// not as an object with a kind.
std::string json_string(const std::string& text) {
  return Json(text).dump();
}

// The seven commands through the dispatcher on a real app.db, with the
// analytics client sending to a loopback capture service and the rest of the
// application state played by the fixture.
class InDispatcherCommands : public ::testing::Test {
 protected:
  InDispatcherCommands() {
    auto conn = open_app_db(dir_.path());
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed open
    // throws to stop the test.
    if (!conn) throw std::runtime_error("open_app_db: " + conn.error().message);
    db_ = std::make_shared<AppDb>(std::move(conn).value());
    server_.set("/batch/", qm::testing::MockResponse::json(200, R"({"status":"Ok"})"));
    AnalyticsSettings settings;
    settings.api_key = "phc_test_key";
    settings.host = server_.url();
    settings.flush_interval = std::chrono::hours(1);  // sent whole at shutdown
    settings.stop_limit = std::chrono::milliseconds(10'000);
    analytics_ = init_analytics(*db_, settings).value();

    auto ctx = std::make_shared<InDispatcherContext>();
    ctx->db = db_;
    ctx->analytics = analytics_;
    // The callbacks capture this and read the members when called, so later assignments in a test
    // take effect without rebuilding the dispatcher.
    ctx->active_server_id = [this]() -> AppResult<std::optional<std::string>> {
      ++selection_reads_;
      return active_server_;
    };
    // Records the id and succeeds whatever it is, so a test can see exactly which connection ids
    // the command asked for.
    ctx->disconnect_connection = [this](std::string_view id) -> AppResult<void> {
      disconnected_.emplace_back(id);
      return {};
    };
    ctx->profile_dir = [this](const std::optional<std::string>& id) -> AppResult<fs::path> {
      // An id given by the caller wins over the active profile. Both arms are lvalues, so the
      // reference binds to one of them without a copy.
      const std::optional<std::string>& which = id ? id : active_profile_;
      if (!which) return qm::Unexpected{AppError::not_found("there's no agent yet")};
      if (!profiles_.count(*which))
        return qm::Unexpected{AppError::not_found("agent profile '" + *which + "' not found")};
      // Only membership in profiles_ was checked; the folder and the files in it may still be
      // absent.
      return dir_ / "profiles" / *which;
    };
    ctx->active_profile_id = [this]() -> AppResult<std::optional<std::string>> {
      return active_profile_;
    };
    CommandHandlers handlers;
    EXPECT_TRUE(add_in_dispatcher_handlers(handlers, ctx).has_value());
    // The executor runs each job at once on the calling thread instead of handing it to another
    // one.
    dispatcher_.emplace(std::move(handlers), [](std::function<void()> job) { job(); });
  }

  // Registers the id in the three places that must agree: the set profile_dir consults, the folder
  // on disk and the database row. It neither makes the profile active nor writes a config.toml;
  // tests do that themselves.
  void add_profile(const std::string& id) {
    profiles_.insert(id);
    fs::create_directories(dir_ / "profiles" / id / "agents");
    ASSERT_TRUE(insert_profile_row(*db_, id, "general", ProfileSettings{id, "", "", ""}));
  }

  // Sends one command and returns its answer. Answers pile up over the whole test, so the count
  // taken before the call is the index of the new one; if none arrives, the check fails and an
  // empty Answer comes back.
  Answer call(const std::string& command, const std::string& args) {
    const std::size_t before = answers_.all().size();
    dispatcher_->invoke(command, shell::IpcArgs::parse(args).value(), answers_.reply(command));
    EXPECT_TRUE(answers_.wait_for(before + 1));
    auto all = answers_.all();
    return all.size() > before ? all[before] : Answer{};
  }

  // What the sqlite3 command sees in app.db.
  std::string sql(const std::string& statement) {
    // The statement sits inside double quotes on a shell command line, so it may hold single
    // quotes but no double quotes, dollar signs or backticks. Being another process, sqlite3 sees
    // only committed data. Each call overwrites the output file, and error text lands there too.
    const fs::path out = dir_ / "sqlite3.out";
    const std::string command = "sqlite3 -batch '" + (dir_ / "app.db").string() + "' \"" +
                                statement + "\" > '" + out.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << statement;
    return qm::testing::read_file(out);
  }

  // The events the capture service received, flushed by shutting down.
  std::vector<Json> sent_events() {
    // Events wait for the shutdown to be sent, so call this once, after the last command of a
    // test. Each request body is a gzipped batch, and the batches are joined in the order
    // received.
    analytics_->shutdown();
    std::vector<Json> out;
    for (const auto& request : server_.requests()) {
      auto body = Json::parse(gunzip(request.body));
      for (auto& event : body.at("batch")) out.push_back(event);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the folder outlives the database opened inside it.
  qm::testing::TempDir dir_;
  std::shared_ptr<AppDb> db_;
  qm::testing::MockHttpServer server_;
  std::shared_ptr<Analytics> analytics_;
  std::optional<std::string> active_server_;
  int selection_reads_ = 0;
  std::vector<std::string> disconnected_;
  std::set<std::string> profiles_;
  std::optional<std::string> active_profile_;
  Answers answers_;
  // Declared last and so destroyed first, while the members its handlers reach through the
  // callbacks still exist. It is optional because the handlers must be filled in before it can be
  // built.
  std::optional<Dispatcher> dispatcher_;
};

TEST_F(InDispatcherCommands, ListServersMarksTheSelectionReadOnceAndHidesTokens) {
  Answer empty = call("list_servers", "");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.json, "[]");

  // An empty token still counts as a token: s1 must report hasAuthToken true, while s2 with no
  // value reports false.
  ASSERT_TRUE(insert_server_row(*db_, "s1", "One", "wss://one.example", std::string()));
  ASSERT_TRUE(insert_server_row(*db_, "s2", "Two", "wss://two.example", std::nullopt));
  // Fixed creation times make the exact JSON below predictable.
  sql("UPDATE servers SET created_at = 100 WHERE id = 's1'; "
      "UPDATE servers SET created_at = 200 WHERE id = 's2';");
  active_server_ = "s2";
  // The call on the empty table may have read the selection too, so counting starts again here.
  selection_reads_ = 0;
  Answer listed = call("list_servers", "");
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(listed.json,
            R"([{"id":"s1","name":"One","url":"wss://one.example","hasAuthToken":true,)"
            R"("createdAt":100,"isActive":false,"connectionId":"remote:s1"},)"
            R"({"id":"s2","name":"Two","url":"wss://two.example","hasAuthToken":false,)"
            R"("createdAt":200,"isActive":true,"connectionId":"remote:s2"}])");
  // Two rows were listed but the selection was read once, not once per row.
  EXPECT_EQ(selection_reads_, 1);

  // A selection that matches no row marks nothing active and is no error.
  active_server_ = "gone";
  Answer none_active = call("list_servers", "");
  EXPECT_THAT(none_active.json, ::testing::Not(::testing::HasSubstr(R"("isActive":true)")));
}

TEST_F(InDispatcherCommands, DisconnectServerDropsTheConnectionAndKeepsTheRow) {
  ASSERT_TRUE(insert_server_row(*db_, "s1", "One", "wss://one.example", std::string("tok")));
  // The id nobody has no row, yet it is passed on with the same prefix and answered with null like
  // s1.
  for (const char* id : {"s1", "nobody"}) {
    Answer answer = call("disconnect_server", std::string(R"({"id": ")") + id + "\"}");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
  }
  EXPECT_THAT(disconnected_, ::testing::ElementsAre("remote:s1", "remote:nobody"));
  EXPECT_EQ(sql("SELECT id, auth_token FROM servers;"), "s1|tok\n");
}

TEST_F(InDispatcherCommands, ReadConfigStructuredReadsTheFileAfresh) {
  // A null profileId falls back to the active profile, and none is set yet.
  Answer no_agent = call("read_config_structured", R"({"profileId": null})");
  EXPECT_EQ(no_agent.json, R"({"kind":"not_found","message":"there's no agent yet"})");
  add_profile("p1");
  active_profile_ = "p1";
  // Leaving profileId out works like null. The profile exists now but has no config.toml, which is
  // also reported as not_found.
  Answer missing = call("read_config_structured", "{}");
  EXPECT_THAT(missing.json, ::testing::StartsWith(R"({"kind":"not_found","message":")"));

  const fs::path config = dir_ / "profiles" / "p1" / "config.toml";
  // The memory table has no counterpart in the answer and must not disturb the read.
  qm::testing::write_file(config,
                          "default_provider = \"anthropic\"\nmax_iterations = 7\n"
                          "allow_shell = true\nalways_allowed_tools = [\"read_file\"]\n"
                          "default_skills = [\"notes\"]\n[memory]\n");
  Answer read = call("read_config_structured", "{}");
  ASSERT_TRUE(read.ok) << read.json;
  EXPECT_EQ(read.json, R"({"defaultProvider":"anthropic","maxIterations":7,"allowShell":true,)"
                       R"("alwaysAllowedTools":["read_file"],"defaultSkills":["notes"]})");

  // Edited by hand: shown at once; keys left out take the reader's defaults.
  qm::testing::write_file(config, "default_provider = \"openai\"\n");
  EXPECT_EQ(call("read_config_structured", R"({"profileId": "p1"})").json,
            R"({"defaultProvider":"openai","maxIterations":10,"allowShell":false,)"
            R"("alwaysAllowedTools":[],"defaultSkills":[]})");
  EXPECT_EQ(call("read_config_structured", R"({"profileId": "p9"})").json,
            R"({"kind":"not_found","message":"agent profile 'p9' not found"})");
  // This is valid TOML with a number where a string belongs; it gets the same doesn't parse
  // message, under the kind other.
  qm::testing::write_file(config, "default_provider = 5\n");
  EXPECT_THAT(call("read_config_structured", "{}").json,
              ::testing::StartsWith(
                  R"({"kind":"other","message":"config.toml doesn't parse: TOML parse error)"));
}

TEST_F(InDispatcherCommands, DeleteSubagentTouchesOnlyOneFileOfTheAgentsFolder) {
  add_profile("p1");
  active_profile_ = "p1";
  const fs::path agents = dir_ / "profiles" / "p1" / "agents";
  // The files are placed where bad names would lead: a/b reaches agents/a/b.md, and ../x reaches
  // x.md one level above agents.
  qm::testing::write_file(agents / "notes.md", "n");
  fs::create_directories(agents / "a");
  qm::testing::write_file(agents / "a" / "b.md", "b");
  qm::testing::write_file(dir_ / "profiles" / "p1" / "x.md", "x");

  // These are pasted into JSON text, so they are written in its escaped form: the third decodes to
  // a, one backslash, b, and the seventh ends in a NUL character.
  const std::string bad_names[] = {"a/b", "..", "a\\\\b", "C:x", "", ".", "notes\\u0000", "../x"};
  for (const std::string& name : bad_names) {
    SCOPED_TRACE(name);
    Answer answer = call("delete_subagent", R"({"name": ")" + name + "\"}");
    EXPECT_FALSE(answer.ok);
    // The message quotes the name as the command received it, so the escapes are decoded first and
    // dump writes them again.
    const std::string decoded = Json::parse("\"" + name + "\"").get<std::string>();
    EXPECT_EQ(answer.json,
              Json({{"kind", "invalid"},
                    {"message", "Invalid name '" + decoded +
                                    "': must be a single path component without '..'"}})
                  .dump());
  }
  EXPECT_TRUE(fs::exists(agents / "notes.md"));
  EXPECT_TRUE(fs::exists(agents / "a" / "b.md"));
  EXPECT_TRUE(fs::exists(dir_ / "profiles" / "p1" / "x.md"));

  // The name comes without its extension: notes removes notes.md from the active profile.
  EXPECT_EQ(call("delete_subagent", R"({"profileId": null, "name": "notes"})").json, "null");
  EXPECT_FALSE(fs::exists(agents / "notes.md"));
  // Deleting the same name again is an error, not a silent success.
  EXPECT_EQ(call("delete_subagent", R"({"name": "notes"})").json,
            R"({"kind":"not_found","message":"No such file or directory"})");
  EXPECT_EQ(call("delete_subagent", R"({"profileId": "p2", "name": "notes"})").json,
            R"({"kind":"not_found","message":"agent profile 'p2' not found"})");
}

TEST_F(InDispatcherCommands, SaveNotificationSettingsWritesBothSwitchesOrNeither) {
  // The switches are stored as 0 and 1, and the unknown field extra is ignored.
  Answer saved =
      call("save_notification_settings",
           R"({"settings": {"turnFinished": false, "approvalNeeded": false, "extra": 1}})");
  EXPECT_EQ(saved.json, "null");
  // Sorting by key puts approval_needed first, which the expected texts rely on.
  const std::string query =
      "SELECT key, value FROM app_state WHERE key LIKE 'notifications.%' ORDER BY key;";
  EXPECT_EQ(sql(query), "notifications.approval_needed|0\nnotifications.turn_finished|0\n");

  // Arguments that do not fit write nothing.
  Answer bad = call("save_notification_settings", R"({"settings": {"turnFinished": true}})");
  EXPECT_EQ(bad.json, json_string("invalid args `settings` for command "
                                  "`save_notification_settings`: missing field `approvalNeeded`"));
  EXPECT_EQ(sql(query), "notifications.approval_needed|0\nnotifications.turn_finished|0\n");

  // The second write fails: the first must not stay written.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON app_state "
      "WHEN NEW.key = 'notifications.approval_needed' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Both switches ask to go from 0 to 1 and the trigger stops only approval_needed, so a
  // turn_finished of 1 afterwards would show a half-applied save.
  Answer failed = call("save_notification_settings",
                       R"({"settings": {"turnFinished": true, "approvalNeeded": true}})");
  EXPECT_FALSE(failed.ok);
  EXPECT_THAT(failed.json, ::testing::HasSubstr("refused"));
  EXPECT_EQ(sql(query), "notifications.approval_needed|0\nnotifications.turn_finished|0\n");
}

TEST_F(InDispatcherCommands, SetOnboardingStepStoresTheStepAndReportsIt) {
  // No agent: nothing stored, the event still goes out, first agent.
  EXPECT_EQ(call("set_onboarding_step", R"({"step": "welcome"})").json, "null");
  EXPECT_EQ(sql("SELECT count(*) FROM app_state WHERE key LIKE 'profile.%';"), "0\n");

  add_profile("p1");
  add_profile("p2");
  // p2 counts as completed from here on, which decides first_agent for the two later calls.
  ASSERT_TRUE(set_app_state(*db_, "profile.p2.onboarding.completed_at", "1700000000"));
  active_profile_ = "p1";
  EXPECT_EQ(call("set_onboarding_step", R"({"step": "agent"})").json, "null");
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key = 'profile.p1.onboarding.step';"),
            "agent\n");
  // Only the active agent has completed: still its first.
  active_profile_ = "p2";
  EXPECT_EQ(call("set_onboarding_step", R"({"step": "provider"})").json, "null");

  std::vector<std::pair<std::string, Json>> got;
  for (const Json& event : sent_events())
    got.emplace_back(event.at("event").get<std::string>(), event.at("properties"));
  // An ASSERT, because the loop below indexes three entries.
  ASSERT_EQ(got.size(), 3u);
  // The flag asks whether some agent other than the active one has completed. At welcome nobody
  // has; at agent p1 is active and p2 has; at provider p2 itself is active, so its own completion
  // does not count.
  const std::pair<const char*, bool> want[] = {
      {"welcome", true}, {"agent", false}, {"provider", true}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].first, "onboarding_step_reached");
    EXPECT_EQ(got[i].second.at("step"), want[i].first) << i;
    EXPECT_EQ(got[i].second.at("first_agent"), want[i].second) << i;
  }
}

TEST_F(InDispatcherCommands, TrackViewOpenedCapturesTheViewsEventUnlessAnalyticsIsOff) {
  for (const char* view : {"settings", "agent_settings", "files"}) {
    EXPECT_EQ(call("track_view_opened", std::string(R"({"view": ")") + view + "\"}").json, "null");
  }
  // An unknown view is refused while the arguments are read, so it adds no event to the list
  // checked at the end.
  Answer bad = call("track_view_opened", R"({"view": "chat"})");
  EXPECT_THAT(bad.json, ::testing::StartsWith(
                            "\"invalid args `view` for command `track_view_opened`: unknown "
                            "variant `chat`, expected one of `settings`, `agent_settings`, "));
  // Switching analytics off does not make the command fail: it still answers null, but files is
  // not captured a second time. The three earlier events are still sent at shutdown.
  analytics_->set_enabled(false);
  EXPECT_EQ(call("track_view_opened", R"({"view": "files"})").json, "null");

  std::vector<std::string> names;
  for (const Json& event : sent_events()) names.push_back(event.at("event").get<std::string>());
  EXPECT_THAT(names,
              ::testing::ElementsAre("settings_opened", "agent_settings_opened", "files_opened"));
}

}  // namespace
}  // namespace quillmar::app::ipc
