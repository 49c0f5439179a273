/*
 * Drives the server and connection commands by name and checks their JSON answers, the stored
 * rows, the connection registry and the events sent. The fixture fills the handlers' context with
 * hooks of its own: a dial records the row it was given and registers a fake connection, or
 * returns the failure a test has set. Descriptions of connections come from a map that is filled
 * before the connection is registered. Tests prepare a failure, a trigger or a row first, then
 * call a command and compare its answer with what is stored and what is online.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "../fake_connection.hpp"
#include "app/commands/servers.hpp"
#include "settings_fixture.hpp"

namespace quillmar::app::commands {
namespace {

using testing::Answer;
using testing::error_json;
using testing::Json;

// The server commands through the real dispatcher and app.db; dialling a
// server registers a scripted connection, or fails as the test says.
class Servers : public testing::SettingsCommands {
 protected:
  Servers() {
    auto ctx = std::make_shared<ServersContext>();
    ctx->state = state_;
    ctx->connect_remote_server = [this](const ServerRow& row, std::stop_token) -> AppResult<void> {
      {
        std::lock_guard lock(mu_);
        // Recorded before the failure check, so failed dials count in dialled_ too.
        dialled_.push_back(row);
        if (dial_failure_) return qm::Unexpected{*dial_failure_};
        // Stored before the connection is registered below, because describe_connection looks the
        // id up with at(), which throws when there is no entry.
        descriptors_[server_connection_id(row.id)] = {server_connection_id(row.id),
                                                      row.name,
                                                      dto::ConnectionKind::RemoteWs,
                                                      false,
                                                      false,
                                                      "connected",
                                                      row.url};
      }
      // Outside the fixture's mutex, which descriptors take under the
      // registry's lock.
      register_connection(state_->connections(),
                          fakes::FakeConnection::make(server_connection_id(row.id)));
      return {};
    };
    // Called under the registry's read lock: only the fixture's own mutex.
    ctx->describe_connection = [this](const AgentConnection& connection) {
      std::lock_guard lock(mu_);
      return descriptors_.at(connection.id());
    };
    // A given id is used as it stands. Without one, the selected server's connection is wanted, or
    // "local:a1" when none is selected. Nothing is started here: a connection that is not
    // registered is answered with not_found.
    ctx->resolve_or_start = [this](const std::optional<std::string>& id,
                                   std::stop_token) -> AppResult<std::shared_ptr<AgentConnection>> {
      std::string wanted = id.value_or("");
      if (!id) {
        auto server = state_->active_server_id();
        // Two layers: the result of reading the selection, then an optional that is empty when no
        // server is selected, hence the double dereference.
        wanted = server.value() ? server_connection_id(**server) : "local:a1";
      }
      if (auto connection = find_connection(state_->connections(), wanted)) return connection;
      return qm::Unexpected{AppError::not_found("connection '" + wanted + "' not found")};
    };
    ctx->work_dir = [](const AgentConnection& connection,
                       std::stop_token) -> AppResult<std::string> {
      // The path carries the connection's id, so the answer shows which connection was resolved.
      return "/work/of/" + connection.id();
    };
    ipc::CommandHandlers handlers;
    // EXPECT rather than ASSERT: a fatal assertion returns from the function, which a constructor
    // does not allow.
    EXPECT_TRUE(add_server_handlers(handlers, ctx).has_value());
    EXPECT_TRUE(add_connection_handlers(handlers, ctx).has_value());
    // Each job runs at once on the thread that hands it over, so the tests need no worker thread.
    dispatcher_.emplace(std::move(handlers), [](std::function<void()> job) { job(); });
  }

  // Registers an embedded connection without a dial, so dialled_ stays as it is. The order is the
  // dial hook's: descriptor first, mutex released, then registration.
  void add_local(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      descriptors_[id] = {id, "Local", dto::ConnectionKind::Embedded, true, true, "connected", {}};
    }
    register_connection(state_->connections(), fakes::FakeConnection::make(id));
  }

  // Adds a server through the command and returns its decoded answer, from which tests take the
  // new id. A refusal is reported but does not stop the test.
  Json add(const std::string& name, const std::string& url = "ws://127.0.0.1:9") {
    Answer answer = call("add_server", Json{{"name", name}, {"url", url}}.dump());
    EXPECT_TRUE(answer.ok) << answer.json;
    return Json::parse(answer.json);
  }

  // Takes the server's bare id, not the connection's: "s1" looks for "remote:s1".
  bool online(const std::string& id) {
    return find_connection(state_->connections(), server_connection_id(id)) != nullptr;
  }

  // In the order dialled, with the values the command passed on.
  std::vector<ServerRow> dialled_;                                // guarded by mu_
  // While set, dials fail with it; a test resets it to let them through again.
  std::optional<AppError> dial_failure_;                          // guarded by mu_
  // Keyed by connection id. Entries stay when their connection is dropped.
  std::map<std::string, dto::ConnectionDescriptor> descriptors_;  // guarded by mu_
};

TEST_F(Servers, AddTrimsNameAndUrlAndStoresATokenOnlyWhenNotBlank) {
  struct Case {
    std::string args;
    std::string error;   // empty: added
    std::string stored;  // name|url|token as sqlite3 shows it
    bool has_token = false;
  };
  // Blank includes Unicode spaces such as U+00A0 and U+2003. Name and URL are stored trimmed, but
  // a token that is not blank is kept whole: " t0k " keeps both its spaces. When name and URL are
  // both blank, the name is the one reported.
  const Case cases[] = {
      {R"({"name": " \u00a0Box ", "url": "\tws://h:1/ "})", "", "Box|ws://h:1/|NULL", false},
      {R"({"name": "A", "url": "ws://a", "authToken": null})", "", "A|ws://a|NULL", false},
      {R"({"name": "B", "url": "ws://b", "authToken": "  \u2003"})", "", "B|ws://b|NULL", false},
      {R"({"name": "C", "url": "ws://c", "authToken": ""})", "", "C|ws://c|NULL", false},
      {R"({"name": "D", "url": "ws://d", "authToken": " t0k "})", "", "D|ws://d| t0k ", true},
      {R"({"name": " ", "url": " "})", error_json("invalid", "the server needs a name"), "", false},
      {R"({"name": "E", "url": "\n"})", error_json("invalid", "the server needs a URL"), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::size_t dials = dialled_.size();
    Answer answer = call("add_server", c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(answer.json, c.error);
      EXPECT_EQ(dialled_.size(), dials);  // nothing dialled for a blank field
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.json;
    const Json dto = Json::parse(answer.json);
    const std::string id = dto["id"];
    // ifnull prints a missing token as the word NULL, which tells it apart from a stored empty
    // one.
    EXPECT_EQ(
        sql("SELECT name, url, ifnull(auth_token, 'NULL') FROM servers WHERE id = '" + id + "'"),
        c.stored + "\n");
    EXPECT_EQ(dto["hasAuthToken"], c.has_token);
    EXPECT_EQ(dto["isActive"], false);
    EXPECT_EQ(dto["connectionId"], "remote:" + id);
    EXPECT_TRUE(online(id));
    // The dial saw what is stored.
    EXPECT_EQ(dialled_.back().auth_token.has_value(), c.has_token);
  }
  std::vector<std::string> keys;
  for (const Json& event : sent_events()) keys.push_back(event["event"]);
  // Five of the seven cases are accepted and send one event each; the two refused ones send none.
  EXPECT_EQ(keys, std::vector<std::string>(5, "server_added"));
}

// The row is written only after a good dial, so the failures fall on either side of a live
// connection: the first comes before there is one, the second when one is registered and has to be
// dropped again.
TEST_F(Servers, AFailedDialOrInsertLeavesNothingBehind) {
  dial_failure_ = AppError::other("unreachable");
  EXPECT_EQ(call("add_server", R"({"name": "n", "url": "ws://x"})").json,
            error_json("other", "unreachable"));
  dial_failure_.reset();
  // Makes the database refuse the insert while the dial still succeeds; the trigger's message
  // comes back in the answer.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON servers BEGIN SELECT RAISE(ABORT, 'no room'); END");
  EXPECT_EQ(call("add_server", R"({"name": "n", "url": "ws://x"})").json,
            error_json("other", "app database: no room"));
  // Entry 0 is the dial that failed, entry 1 the one whose insert was refused.
  ASSERT_EQ(dialled_.size(), 2u);
  EXPECT_FALSE(online(dialled_[1].id));  // dialled, then let go again
  EXPECT_EQ(sql("SELECT count(*) FROM servers"), "0\n");
  EXPECT_EQ(call("list_connections", "").json, "[]");
  EXPECT_THAT(sent_events(), ::testing::IsEmpty());
}

TEST_F(Servers, UpdateKeepsClearsOrReplacesTheTokenAndDropsTheConnection) {
  const std::string id = add("S")["id"];
  sql("UPDATE servers SET auth_token = 'secret'");
  struct Case {
    std::string token;  // the JSON value, or empty to leave the key out
    std::string stored;
    bool has_token;
  };
  // The order matters, as each case starts from the token the one before left: "secret" survives
  // null and a missing key, " new " replaces it untrimmed, a blank clears it, "x" sets one again,
  // a blank clears that, and null then keeps it cleared.
  for (const Case& c :
       {Case{"null", "secret", true}, Case{"", "secret", true}, Case{R"(" new ")", " new ", true},
        Case{R"("")", "NULL", false}, Case{R"("x")", "x", true}, Case{R"(" \t")", "NULL", false},
        Case{"null", "NULL", false}}) {
    SCOPED_TRACE(c.token);
    // The previous round's update dropped the connection; without a new one the offline check
    // below would prove nothing.
    ASSERT_EQ(call("connect_server", Json{{"id", id}}.dump()).ok, true);
    // Built as text so that the token can be null, a string or missing altogether.
    std::string args = R"({"id": ")" + id + R"(", "name": " T ", "url": " ws://t ")";
    if (!c.token.empty()) args += R"(, "authToken": )" + c.token;
    Answer answer = call("update_server", args + "}");
    ASSERT_TRUE(answer.ok) << answer.json;
    const Json dto = Json::parse(answer.json);
    EXPECT_EQ(dto["name"], "T");
    EXPECT_EQ(dto["url"], "ws://t");
    EXPECT_EQ(dto["hasAuthToken"], c.has_token);
    EXPECT_EQ(sql("SELECT ifnull(auth_token, 'NULL') FROM servers"), c.stored + "\n");
    EXPECT_FALSE(online(id));  // dialled with the old values: dropped
  }
  // An unknown id is answered alike whether the token is to be kept or replaced.
  for (const std::string token : {"null", R"("t")"}) {
    EXPECT_EQ(call("update_server",
                   R"({"id": "nope", "name": "n", "url": "u", "authToken": )" + token + "}")
                  .json,
              error_json("not_found", "server 'nope' not found"));
  }
  EXPECT_EQ(call("update_server", Json{{"id", id}, {"name", "\t"}, {"url", ""}}.dump()).json,
            error_json("invalid", "the server needs a name"));
  // The refused update changed nothing: the values are still those of the loop.
  EXPECT_EQ(sql("SELECT name, url FROM servers"), "T|ws://t\n");
}

TEST_F(Servers, SelectionConnectAndRemove) {
  const std::string a = add("A")["id"];
  const std::string b = add("B")["id"];
  // An update drops the connection, which leaves B stored but offline.
  ASSERT_TRUE(call("update_server", Json{{"id", b}, {"name", "B"}, {"url", "ws://b"}}.dump()).ok);
  ASSERT_FALSE(online(b));

  // An offline server can be selected; nothing is dialled.
  const std::size_t dials = dialled_.size();
  Answer selected = call("set_active_server", Json{{"id", b}}.dump());
  ASSERT_TRUE(selected.ok) << selected.json;
  EXPECT_EQ(Json::parse(selected.json)["isActive"], true);
  EXPECT_EQ(dialled_.size(), dials);
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key = 'servers.active'"), b + "\n");
  EXPECT_EQ(call("set_active_server", R"({"id": "zz"})").json,
            error_json("not_found", "server 'zz' not found"));
  EXPECT_EQ(state_->active_server_id().value(), b);
  // With no connectionId the selected server is meant, and B is still offline.
  EXPECT_EQ(call("get_connection_work_dir", "{}").json,
            error_json("not_found", "connection 'remote:" + b + "' not found"));

  // A failed dial keeps the connection there was; a good one replaces it.
  auto before = find_connection(state_->connections(), "remote:" + a);
  dial_failure_ = AppError::other("refused");
  EXPECT_EQ(call("connect_server", Json{{"id", a}}.dump()).json, error_json("other", "refused"));
  // Compares pointers, so it must be the very same connection, not a new one under the same id.
  EXPECT_EQ(find_connection(state_->connections(), "remote:" + a), before);
  dial_failure_.reset();
  Answer connected = call("connect_server", Json{{"id", b}}.dump());
  ASSERT_TRUE(connected.ok);
  EXPECT_EQ(Json::parse(connected.json)["isActive"], true);
  // A null connectionId counts as none, and B is online now.
  EXPECT_EQ(call("get_connection_work_dir", R"({"connectionId": null})").json,
            Json("/work/of/remote:" + b).dump());
  EXPECT_EQ(call("connect_server", R"({"id": "zz"})").json,
            error_json("not_found", "server 'zz' not found"));

  // Removing the selected server clears the selection; an unknown id is fine.
  EXPECT_EQ(call("remove_server", Json{{"id", b}}.dump()).json, "null");
  EXPECT_FALSE(online(b));
  // The key itself is gone, not just its value.
  EXPECT_EQ(sql("SELECT count(*) FROM app_state WHERE key = 'servers.active'"), "0\n");
  EXPECT_EQ(state_->active_server_id().value(), std::nullopt);
  EXPECT_EQ(call("remove_server", Json{{"id", a}}.dump()).json, "null");
  EXPECT_EQ(call("remove_server", R"({"id": "zz"})").json, "null");
  EXPECT_EQ(sql("SELECT count(*) FROM servers"), "0\n");
}

TEST_F(Servers, ConnectionsListEmbeddedFirstThenByNameBytes) {
  EXPECT_EQ(call("list_connections", "").json, "[]");
  add("alpha", "ws://alpha");
  add("Beta", "wss://beta");
  add_local("local:a1");
  add("Alph", "ws://alph");
  add("Alpha", "ws://alpha2");
  const Json list = Json::parse(call("list_connections", "").json);
  std::vector<std::string> names;
  for (const Json& c : list) names.push_back(c["name"]);
  // "Local" leads only because it is embedded. The others go by bytes: "Alph" before the longer
  // "Alpha", and "Beta" before "alpha" because capitals have lower byte values.
  EXPECT_THAT(names, ::testing::ElementsAre("Local", "Alph", "Alpha", "Beta", "alpha"));
  EXPECT_EQ(list[0].dump(),
            R"({"id":"local:a1","name":"Local","kind":"embedded","canEditHostConfig":true,)"
            R"("supportsDelete":true,"status":"connected"})");
  EXPECT_EQ(list[3]["url"], "wss://beta");
  EXPECT_EQ(list[3]["kind"], "remote_ws");
}

TEST_F(Servers, ListMarksTheSelectionAndHidesTokens) {
  Answer empty = call("list_servers", "");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.json, "[]");

  ASSERT_TRUE(insert_server_row(state_->app_db(), "s1", "One", "wss://one.example", std::string()));
  ASSERT_TRUE(insert_server_row(state_->app_db(), "s2", "Two", "wss://two.example", std::nullopt));
  // Fixed times make the exact comparison of the answer below possible.
  sql("UPDATE servers SET created_at = 100 WHERE id = 's1'; "
      "UPDATE servers SET created_at = 200 WHERE id = 's2';");
  ASSERT_TRUE(state_->set_active_server_id("s2"));
  Answer listed = call("list_servers", "");
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(listed.json,
            R"([{"id":"s1","name":"One","url":"wss://one.example","hasAuthToken":true,)"
            R"("createdAt":100,"isActive":false,"connectionId":"remote:s1"},)"
            R"({"id":"s2","name":"Two","url":"wss://two.example","hasAuthToken":false,)"
            R"("createdAt":200,"isActive":true,"connectionId":"remote:s2"}])");

  // A selection may name a server that has no row; the list then marks none as active.
  ASSERT_TRUE(state_->set_active_server_id("gone"));
  Answer none_active = call("list_servers", "");
  EXPECT_THAT(none_active.json, ::testing::Not(::testing::HasSubstr(R"("isActive":true)")));
}

TEST_F(Servers, DisconnectDropsTheConnectionKeepsTheRowAndReportsAPoisonedRegistry) {
  ASSERT_TRUE(
      insert_server_row(state_->app_db(), "s1", "One", "wss://one.example", std::string("tok")));
  // Registered directly, without descriptors, so this test must not list connections. "remote:s2"
  // has no row either.
  for (const char* id : {"remote:s1", "remote:s2"})
    register_connection(state_->connections(), fakes::FakeConnection::make(id));
  // "nobody" has neither row nor connection, and is still answered with success.
  for (const char* id : {"s1", "nobody"}) {
    Answer answer = call("disconnect_server", std::string(R"({"id": ")") + id + "\"}");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
  }
  EXPECT_FALSE(online("s1"));
  EXPECT_TRUE(online("s2"));
  EXPECT_EQ(sql("SELECT id, auth_token FROM servers;"), "s1|tok\n");

  // An exception thrown inside a write reaches the caller and leaves the registry poisoned, so
  // this has to come after the checks that need a working one.
  EXPECT_THROW((void)state_->connections().write(
                   [](ConnectionMap&) { throw std::runtime_error("a task failed"); }),
               std::runtime_error);
  EXPECT_EQ(call("disconnect_server", R"({"id": "s2"})").json,
            error_json("other", "poisoned lock: another task failed inside"));
}

}  // namespace
}  // namespace quillmar::app::commands
