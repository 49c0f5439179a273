#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stop_token>

#include "../fake_connection.hpp"
#include "app/agents/agent_start.hpp"
#include "app/agents/profile_files.hpp"
#include "app/connection/embedded.hpp"
#include "app/event_hub.hpp"
#include "app/profile/config_file.hpp"
#include "app/shared_memory.hpp"
#include "app/shell/data_dir_check.hpp"
#include "engine/rag/memory.hpp"
#include "settings_fixture.hpp"
#include "testing/deep_tree.hpp"
#include "testing/eventually.hpp"
#include "testing/scope_exit.hpp"

namespace quillmar::app::commands {
namespace {

using testing::Answer;
using testing::error_json;
using testing::Json;
namespace fs = std::filesystem;

// The shared store lives apart from the data directory so that the file
// snapshots of the tests see only the agents' files.
struct SharedStore {
  SharedStore() {
    auto store = open_memory_store(dir.path() / "memory.db");
    if (!store) throw std::runtime_error("open_memory_store: " + store.error().display());
    service = new_keyword_memory_service(std::move(store).value());
  }
  qm::testing::TempDir dir;
  std::shared_ptr<MemoryService> service;
};

class Profiles : private SharedStore, public testing::SettingsCommands {
 protected:
  Profiles() : SettingsCommands(true, SharedStore::service) {}

  const std::shared_ptr<MemoryService>& shared() const { return SharedStore::service; }

  Answer create(const std::string& name, bool shared_memory = false,
                const Json& from = Json(nullptr)) {
    Json args = {{"template", "general"},
                 {"settings", {{"name", name}, {"description", ""}, {"icon", ""}, {"color", ""}}},
                 {"sharedMemory", shared_memory},
                 {"defaultProviderFrom", from}};
    return call("create_profile", args.dump());
  }

  std::string created_id(const Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.ok ? Json::parse(answer.json).at("id").get<std::string>() : "";
  }

  std::string config(const std::string& id) {
    return qm::testing::read_file(agent_dir(id) / "config.toml");
  }

  std::vector<std::string> default_skills(const std::string& id) {
    auto loaded = load_profile_config(agent_dir(id));
    EXPECT_TRUE(loaded.has_value());
    return loaded ? loaded->default_skills : std::vector<std::string>{};
  }

  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Whether the removals of deleted agents' folders that the commands
  // started have ended, so that a start made next is the only one removing.
  bool removals_ended() {
    return tasks_.wait_until(qm::SteadyClock::now() + std::chrono::seconds(120), {});
  }

  // What the next start of the application in this data folder is given.
  SetupOptions next_start(qm::TaskGroup& tasks, std::ostream& log) {
    SetupOptions options;
    options.data_dir = data_dir();
    options.events = std::make_shared<shell::EventHub>();
    options.tasks = &tasks;
    options.analytics = AnalyticsSettings{};
    options.err = &log;
    return options;
  }

  static ino_t inode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
  }
};

// Without the shared store (it failed to open at start-up).
class ProfilesWithoutSharedStore : public testing::SettingsCommands {};

TEST(ProfileIdBase, KeepsAsciiLettersAndDigitsAndFoldsEverythingElseIntoSingleHyphens) {
  const std::pair<std::string, std::string> cases[] = {
      {"My Agent", "my-agent"},
      {"my agent!", "my-agent"},
      {"R&D Helper", "r-d-helper"},
      {"\xc3\x84rger", "rger"},                               // a leading non-ASCII letter
      {"!!!", "agent"},                                       // punctuation only
      {"\xce\x91\xce\xb8\xce\xae\xce\xbd\xce\xb1", "agent"},  // Greek letters only
      {"Build 2 -- Deploy", "build-2-deploy"},
      {"na\xc3\xafve", "na-ve"},
      {"../etc", "etc"},
      {"a/b\\c", "a-b-c"},
      // Cut to 32 characters, never ending on a hyphen.
      {std::string(60, 'x'), std::string(32, 'x')},
      {"Agent with a rather long name, over 32 chars", "agent-with-a-rather-long-name-ov"},
      {std::string(31, 'y') + " tail", std::string(31, 'y')},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(profile_id_base(name), id) << name;
}

TEST_F(Profiles, NewAgentsGetDistinctIdsAndNeverAdoptALeftoverDirectory) {
  EXPECT_EQ(call("list_profiles", "").json, "[]");
  EXPECT_EQ(created_id(create("My Agent")), "my-agent");
  EXPECT_EQ(created_id(create("  my agent!  ")), "my-agent-2");
  fs::create_directories(data_dir() / "profiles" / "my-agent-3");
  EXPECT_EQ(created_id(create("My Agent")), "my-agent-4");
  EXPECT_EQ(created_id(create("!!!")), "agent");
  EXPECT_EQ(created_id(create("\xce\x91\xce\xb8")), "agent-2");
  // The leftover directory stays as it was: empty.
  EXPECT_TRUE(fs::is_empty(data_dir() / "profiles" / "my-agent-3"));
  EXPECT_EQ(sql("SELECT id, name, template FROM profiles ORDER BY rowid"),
            "my-agent|My Agent|general\nmy-agent-2|my agent!|general\n"
            "my-agent-4|My Agent|general\nagent|!!!|general\n"
            "agent-2|\xce\x91\xce\xb8|general\n");
}

// In a data folder as long as the program starts on, an agent with a long
// name can open its store (the one its chats use), whatever number sets it
// apart from agents of the same name.
class ProfilesInTheLongestDataFolder : public testing::SettingsCommands {
 protected:
  ProfilesInTheLongestDataFolder() : SettingsCommands(true, nullptr, shell::kLongestDataDirPath) {}
};

TEST_F(ProfilesInTheLongestDataFolder, AnAgentWithALongNameCanOpenItsStore) {
  ASSERT_EQ(data_dir().string().size(), shell::kLongestDataDirPath);
  const std::string sixty_letters(60, 'q');
  const std::string sentence = "Agent with a rather long name, over 32 chars";
  struct Case {
    std::string name;
    std::string id;
  };
  const std::vector<Case> cases = {
      {sixty_letters, std::string(32, 'q')},
      {sixty_letters, std::string(30, 'q') + "-2"},
      {sentence, "agent-with-a-rather-long-name-ov"},
      // The cut would end on a hyphen: the id goes without it.
      {sentence, "agent-with-a-rather-long-name-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json args = {{"template", "general"},
                 {"settings", {{"name", c.name}, {"description", ""}, {"icon", ""}, {"color", ""}}},
                 {"sharedMemory", false},
                 {"defaultProviderFrom", nullptr}};
    const Answer created = call("create_profile", args.dump());
    ASSERT_TRUE(created.ok) << created.json;
    const std::string id = Json::parse(created.json).at("id").get<std::string>();
    EXPECT_EQ(id, c.id);
    auto store = open_memory_store(agent_dir(id) / "memory.db");
    EXPECT_TRUE(store.has_value()) << store.error().display();
  }
}

TEST_F(Profiles, CreateAnswersTheNewAgentAndMakesItsFilesRowAndEvent) {
  Json args = {{"template", "general"},
               {"settings",
                {{"name", " Writer\t"},
                 {"description", "  drafts  "},
                 {"icon", " pen "},
                 {"color", "\u3000blue\n"}}},
               {"sharedMemory", false},
               {"defaultProviderFrom", nullptr}};
  const Answer answer = call("create_profile", args.dump());
  ASSERT_TRUE(answer.ok) << answer.json;
  Json dto = Json::parse(answer.json);
  EXPECT_GT(dto.at("createdAt").get<std::int64_t>(), 1'700'000'000);
  dto.erase("createdAt");
  EXPECT_EQ(dto.dump(), Json({{"id", "writer"},
                              {"name", "Writer"},
                              {"description", "drafts"},
                              {"icon", "pen"},
                              {"color", "blue"},
                              {"template", "general"},
                              {"isActive", false},
                              {"onboarded", false},
                              {"embeddedConnectionId", "local:writer"},
                              {"dir", agent_dir("writer").string()},
                              {"sharedMemory", false}})
                            .dump());
  EXPECT_EQ(sql("SELECT name, description, icon, color FROM profiles"), "Writer|drafts|pen|blue\n");
  EXPECT_EQ(sql("SELECT count(*) FROM app_state WHERE key LIKE 'profile.writer.%'"), "0\n");
  EXPECT_EQ(qm::testing::read_file(agent_dir("writer") / "system.md"),
            kGeneralTemplate.system_prompt);
  EXPECT_TRUE(fs::is_directory(agent_dir("writer") / "workspace"));
  EXPECT_FALSE(fs::exists(agent_dir("writer") / "skills"));
  // Not chosen, not started.
  EXPECT_EQ(sql("SELECT count(*) FROM app_state WHERE key = 'profiles.active'"), "0\n");
  EXPECT_TRUE(started_.empty());

  auto listed = Json::parse(call("list_profiles", "").json);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].dump(), answer.json);
  // config.toml is the seed every agent starts from.
  add_agent("reference", false);
  EXPECT_EQ(config("writer"), config("reference"));

  const auto events = sent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("event"), "agent_created");
  EXPECT_EQ(events[0].at("batch_api_key"), "phc_test_key");
  EXPECT_EQ(events[0].at("properties").at("template"), "general");
  EXPECT_EQ(events[0].at("properties").at("shared_memory"), false);
}

TEST_F(Profiles, CreateRefusesBadArgumentsBeforeMakingAnything) {
  add_agent("p1");
  const auto before = files();
  const Json settings = {{"name", "Ok"}, {"description", ""}, {"icon", ""}, {"color", ""}};
  Json blank = settings;
  blank["name"] = " \t\n ";
  const std::pair<Json, std::string> cases[] = {
      {{{"template", "General"}, {"settings", settings}},
       error_json("invalid", "unknown agent template 'General'")},
      {{{"template", "general"}, {"settings", blank}},
       error_json("invalid", "the agent needs a name")},
      {{{"template", "general"}, {"settings", settings}, {"defaultProviderFrom", "nobody"}},
       error_json("not_found", "agent profile 'nobody' not found")},
  };
  for (auto [args, error] : cases) {
    args["sharedMemory"] = true;
    if (!args.contains("defaultProviderFrom")) args["defaultProviderFrom"] = nullptr;
    EXPECT_EQ(call("create_profile", args.dump()).json, error) << args.dump();
  }
  EXPECT_EQ(files(), before);
  EXPECT_EQ(sql("SELECT id FROM profiles"), "p1\n");
  EXPECT_EQ(sql("SELECT count(*) FROM app_state WHERE key LIKE 'profile.%'"), "0\n");
  EXPECT_TRUE(sent_events().empty());
}

TEST_F(Profiles, CreateTakesOnlyTheDefaultProviderOfTheAgentItIsToldToCopy) {
  auto source = add_agent("src");
  auto source_config = load_profile_config(source->dir);
  ASSERT_TRUE(source_config.has_value());
  source_config->default_provider = "copied-provider";
  source_config->max_iterations = 7;  // not copied
  ASSERT_TRUE(save_profile_config(source->dir, *source_config).has_value());

  EXPECT_EQ(created_id(create("Copy", false, "src")), "copy");
  EXPECT_EQ(created_id(create("Plain")), "plain");
  // The copy is the seed with that one value changed, the way the writer
  // would change it.
  auto expected = load_profile_config(agent_dir("plain"));
  ASSERT_TRUE(expected.has_value());
  expected->default_provider = "copied-provider";
  ASSERT_TRUE(save_profile_config(agent_dir("plain"), *expected).has_value());
  EXPECT_EQ(config("copy"), config("plain"));
  EXPECT_NE(config("copy"), config("src"));
}

TEST_F(Profiles, CreateWithSharedMemoryInstallsTheSkillAndStoresTheSwitch) {
  const Answer answer = create("Shared", true);
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(Json::parse(answer.json).at("sharedMemory"), true);
  EXPECT_EQ(qm::testing::read_file(agent_dir("shared") / "skills" / "shared-memory.md"),
            shared_memory_skill_text());
  EXPECT_EQ(default_skills("shared"), std::vector<std::string>{"shared-memory"});
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key = 'profile.shared.shared_memory'"), "1\n");
  auto runtime = state_->profile("shared");
  ASSERT_TRUE(runtime.has_value());
  EXPECT_TRUE(runtime.value()->shared_memory_enabled->load());
  EXPECT_EQ(runtime.value()->shared_memory, shared());
  const auto events = sent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("properties").at("shared_memory"), true);
}

TEST_F(ProfilesWithoutSharedStore, AskingForSharedMemoryMakesTheAgentWithoutIt) {
  Json args = {{"template", "general"},
               {"settings", {{"name", "Solo"}, {"description", ""}, {"icon", ""}, {"color", ""}}},
               {"sharedMemory", true},
               {"defaultProviderFrom", nullptr}};
  const Answer answer = call("create_profile", args.dump());
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(Json::parse(answer.json).at("sharedMemory"), false);
  EXPECT_FALSE(fs::exists(agent_dir("solo") / "skills"));
  EXPECT_EQ(sql("SELECT count(*) FROM app_state WHERE key LIKE 'profile.solo.%'"), "0\n");
  const auto events = sent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("properties").at("shared_memory"), false);

  // The switch and the statistics without the store.
  const std::string unavailable =
      error_json("other", "shared memory couldn't be opened; see the app log");
  EXPECT_EQ(call("set_profile_shared_memory", R"({"id":"solo","enabled":true})").json, unavailable);
  EXPECT_EQ(call("set_profile_shared_memory", R"({"id":"solo","enabled":false})").json,
            unavailable);
  EXPECT_EQ(call("get_shared_memory_stats", "").json, R"({"available":false,"notes":0})");
  EXPECT_TRUE(restarted().empty());
}

TEST_F(Profiles, ACreateThatFailsPartWayLeavesNoAgentBehind) {
  add_agent("p1");
  const auto before = files();
  const std::string triggers[] = {
      // The row itself.
      "CREATE TRIGGER refuse BEFORE INSERT ON profiles BEGIN SELECT RAISE(ABORT, 'no rows'); END",
      // The switch, after the row is in.
      "CREATE TRIGGER refuse BEFORE INSERT ON app_state WHEN NEW.key LIKE 'profile.%' "
      "BEGIN SELECT RAISE(ABORT, 'no rows'); END",
  };
  for (const auto& trigger : triggers) {
    sql(trigger);
    EXPECT_EQ(create("Half", true).json, error_json("other", "app database: no rows")) << trigger;
    sql("DROP TRIGGER refuse");
    EXPECT_EQ(files(), before);
    EXPECT_EQ(names_in(data_dir() / "profiles"), std::vector<std::string>{"p1"});
    EXPECT_EQ(sql("SELECT id FROM profiles"), "p1\n");
    EXPECT_EQ(sql("SELECT count(*) FROM app_state WHERE key LIKE 'profile.half.%'"), "0\n");
    EXPECT_FALSE(state_->profile("half").has_value());
  }
  // The name is free again.
  EXPECT_EQ(created_id(create("Half")), "half");
}

// A creation is all or nothing: its folder gets the agent's name only once
// the row is in, and what a failed one left in the way does not change the
// next one's id.
TEST_F(Profiles, ACreationLeavesOnlyTheAgentAndIsNotTrippedByAnEarlierOnesStaging) {
  const fs::path profiles = data_dir() / "profiles";
  const fs::path leftover = profiles / staging_dir_name("half");
  fs::create_directories(leftover / "workspace");
  qm::testing::write_file(leftover / "system.md", "from a failed creation");

  EXPECT_EQ(created_id(create("Half", true)), "half");
  EXPECT_EQ(names_in(profiles), std::vector<std::string>{"half"});
  EXPECT_EQ(names_in(agent_dir("half")),
            (std::vector<std::string>{"config.toml", "skills", "system.md", "workspace"}));
  EXPECT_EQ(qm::testing::read_file(agent_dir("half") / "system.md"),
            kGeneralTemplate.system_prompt);
  EXPECT_EQ(default_skills("half"), std::vector<std::string>{"shared-memory"});

  // A name as long as a file name may be: the id is as long as ids go.
  const std::string longest(255, 'x');
  const std::string id(shell::kLongestNewAgentId, 'x');
  EXPECT_EQ(created_id(create(longest)), id);
  EXPECT_EQ(names_in(profiles), (std::vector<std::string>{"half", id}));
}

// A kill may come during any write of a creation. None may land in a
// folder that already has the agent's name: only the row can tell the next
// start whether such a folder is a whole agent.
TEST_F(Profiles, NoWriteOfACreationLandsInAFolderWithTheAgentsName) {
  std::atomic<int> writes = 0;
  std::atomic<bool> named = false;
  disk_.fail_writes_to([&](const fs::path&) {
    ++writes;
    if (fs::exists(agent_dir("half"))) named = true;
    return false;
  });
  EXPECT_EQ(created_id(create("Half", true)), "half");
  EXPECT_GT(writes.load(), 0);
  EXPECT_FALSE(named.load());
}

TEST_F(Profiles, ListingShowsEveryAgentOldestFirstWithItsStateAndFailsWhole) {
  add_agent("b", false);
  add_agent("a", true);
  sql("UPDATE profiles SET created_at = 100 WHERE id = 'a'; "
      "UPDATE profiles SET created_at = 200 WHERE id = 'b'");
  sql("INSERT INTO app_state (key, value) VALUES ('profile.b.onboarding.completed_at', '5')");
  auto listed = Json::parse(call("list_profiles", "").json);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("id"), "a");
  EXPECT_EQ(listed[0].at("isActive"), true);
  EXPECT_EQ(listed[0].at("onboarded"), false);
  EXPECT_EQ(listed[1].at("id"), "b");
  EXPECT_EQ(listed[1].at("isActive"), false);
  EXPECT_EQ(listed[1].at("onboarded"), true);
  EXPECT_EQ(listed[1].at("createdAt"), 200);

  // A row whose agent has no runtime fails the listing rather than leaving
  // the agent out.
  sql("INSERT INTO profiles (id, name, template) VALUES ('ghost', 'Ghost', 'general')");
  EXPECT_EQ(call("list_profiles", "").json,
            error_json("not_found", "agent profile 'ghost' not found"));

  EXPECT_EQ(call("list_profile_templates", "").json,
            R"([{"id":"general","name":"General","description":"A general-purpose assistant.",)"
            R"("icon":"ai-brain"}])");
}

TEST_F(Profiles, ChoosingAnAgentDeselectsTheServerAndStartsTheAgent) {
  add_agent("a", true);
  add_agent("b", false);
  sql("INSERT INTO app_state (key, value) VALUES ('servers.active', 'srv')");
  ASSERT_TRUE(state_->set_active_server_id("srv").has_value());

  EXPECT_EQ(call("set_active_profile", R"({"id":"nobody"})").json,
            error_json("not_found", "agent profile 'nobody' not found"));
  EXPECT_EQ(sql("SELECT key, value FROM app_state WHERE key LIKE '%.active' ORDER BY key"),
            "servers.active|srv\n");

  const Answer answer = call("set_active_profile", R"({"id":"b"})");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(Json::parse(answer.json).at("isActive"), true);
  EXPECT_EQ(sql("SELECT key, value FROM app_state WHERE key LIKE '%.active' ORDER BY key"),
            "profiles.active|b\n");
  EXPECT_EQ(state_->active_server_id().value(), std::nullopt);
  EXPECT_EQ(state_->active_profile_id().value(), "b");
  // Again for the agent already chosen: the same steps.
  ASSERT_TRUE(call("set_active_profile", R"({"id":"b"})").ok);
  EXPECT_EQ(started_, (std::vector<std::string>{"b", "b"}));
}

TEST_F(Profiles, UpdateChangesOnlyTheRow) {
  add_agent("p1");
  const auto before = files();
  const Answer answer = call(
      "update_profile",
      R"({"id":"p1","settings":{"name":" Renamed ","description":"d","icon":"i","color":" c "}})");
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json dto = Json::parse(answer.json);
  EXPECT_EQ(dto.at("id"), "p1");
  EXPECT_EQ(dto.at("name"), "Renamed");
  EXPECT_EQ(sql("SELECT id, name, description, icon, color FROM profiles"), "p1|Renamed|d|i|c\n");
  EXPECT_EQ(files(), before);

  EXPECT_EQ(call("update_profile",
                 R"({"id":"zz","settings":{"name":"x","description":"","icon":"","color":""}})")
                .json,
            error_json("not_found", "agent profile 'zz' not found"));
  EXPECT_EQ(call("update_profile",
                 R"({"id":"p1","settings":{"name":"  ","description":"","icon":"","color":""}})")
                .json,
            error_json("invalid", "the agent needs a name"));
  EXPECT_EQ(sql("SELECT name FROM profiles"), "Renamed\n");
}

TEST_F(Profiles, DeleteRefusesTheActiveAgentABusyOneAndUnknownIds) {
  EXPECT_EQ(call("delete_profile", R"({"id":"a"})").json,
            error_json("not_found", "there's no agent yet"));
  add_agent("a", false);
  add_agent("b", true);
  ASSERT_TRUE(insert_project_row(state_->app_db(), "proj", "a", "Proj", "/tmp/proj").has_value());
  auto busy = fakes::FakeConnection::make("local:a/proj", std::nullopt);
  register_connection(state_->connections(), busy);
  register_connection(state_->connections(),
                      fakes::FakeConnection::make("local:a", ConnectionClock::now()));
  const auto before = files();

  const std::pair<std::string, std::string> cases[] = {
      {"b", error_json("invalid", "switch to another agent before deleting this one")},
      {"zz", error_json("not_found", "agent profile 'zz' not found")},
      {"a", error_json("invalid", "this agent has a chat running; try again once it finishes")},
  };
  for (const auto& [id, error] : cases)
    EXPECT_EQ(call("delete_profile", Json{{"id", id}}.dump()).json, error) << id;

  EXPECT_EQ(files(), before);
  EXPECT_EQ(sql("SELECT id FROM profiles ORDER BY id"), "a\nb\n");
  EXPECT_EQ(sql("SELECT id FROM projects"), "proj\n");
  EXPECT_TRUE(state_->profile("a").has_value());
  EXPECT_NE(find_connection(state_->connections(), "local:a/proj"), nullptr);

  busy->set_idle_since(ConnectionClock::now());
  EXPECT_TRUE(call("delete_profile", R"({"id":"a"})").ok);
}

TEST_F(Profiles, DeleteRemovesRowsKeysRuntimeConnectionsAndDirectory) {
  add_agent("a", false);
  add_agent("ab", false);
  add_agent("gone", false);
  add_agent("keep", true);
  for (const char* profile : {"a", "ab"}) {
    ASSERT_TRUE(
        insert_project_row(state_->app_db(), std::string(profile) + "-p", profile, "P", "/tmp/p")
            .has_value());
    for (const char* name : {"shared_memory", "onboarding.step"}) {
      ASSERT_TRUE(
          set_app_state(state_->app_db(), std::string("profile.") + profile + "." + name, "1")
              .has_value());
    }
  }
  const auto now = ConnectionClock::now();
  for (const char* id : {"local:a", "local:a/a-p", "local:ab", "remote:a"})
    register_connection(state_->connections(), fakes::FakeConnection::make(id, now));

  ASSERT_TRUE(call("delete_profile", R"({"id":"a"})").ok);
  EXPECT_EQ(sql("SELECT id FROM profiles ORDER BY id"), "ab\ngone\nkeep\n");
  EXPECT_EQ(sql("SELECT id FROM projects"), "ab-p\n");
  EXPECT_EQ(sql("SELECT key FROM app_state WHERE key LIKE 'profile.%' ORDER BY key"),
            "profile.ab.onboarding.step\nprofile.ab.shared_memory\n");
  EXPECT_FALSE(state_->profile("a").has_value());
  EXPECT_FALSE(fs::exists(agent_dir("a")));
  EXPECT_TRUE(fs::exists(agent_dir("ab") / "config.toml"));
  auto ids = state_->connections().read([](const ConnectionMap& map) {
    std::vector<std::string> out;
    for (const auto& [id, connection] : map) out.push_back(id);
    return out;
  });
  EXPECT_EQ(ids.value(), (std::vector<std::string>{"local:ab", "remote:a"}));

  // A directory that is already gone is no failure.
  fs::remove_all(agent_dir("gone"));
  ASSERT_TRUE(call("delete_profile", R"({"id":"gone"})").ok);
  EXPECT_EQ(sql("SELECT id FROM profiles ORDER BY id"), "ab\nkeep\n");
  // Both folders went; their marks stay for the next start, which makes
  // sure nothing of them came back.
  EXPECT_EQ(profile_folders_to_remove(state_->app_db()).value(),
            (std::vector<std::string>{"a", "gone"}));
}

// An agent's shell can make a chain of folders of any depth in its
// workspace; deleting the agent takes it whole, however few descriptors the
// process may still open.
TEST_F(Profiles, DeleteTakesAWorkspaceDeeperThanTheDescriptorLimit) {
  add_agent("a", false);
  add_agent("keep", true);
  qm::testing::make_folder_chain(agent_dir("a") / "workspace" / "deep", 3'000);
  Answer deleted;
  bool removed = false;
  {
    const qm::testing::DescriptorLimit limit(64);
    deleted = call("delete_profile", R"({"id":"a"})");
    removed = qm::testing::eventually(
        [&] { return profile_folders_set_aside(data_dir() / "profiles").empty(); },
        std::chrono::seconds(120));
  }
  EXPECT_TRUE(deleted.ok) << deleted.json;
  EXPECT_FALSE(fs::exists(agent_dir("a")));
  EXPECT_TRUE(removed);
  EXPECT_EQ(names_in(data_dir() / "profiles"), std::vector<std::string>{"keep"});
}

// An agent deleted while it still starts (it was just made): its start is
// stopped, and the folder goes only once the start has ended, so nothing it
// writes on its way out is left behind.
TEST_F(Profiles, DeleteWaitsForAStartUnderWayAndStopsIt) {
  auto runtime = add_agent("a", false);
  add_agent("keep", true);
  std::promise<void> holding;
  std::atomic<bool> stopped{false};
  // What a start does: holds its lock through an attempt, and writes in the
  // agent's folder until it ends (here once stopped, or after 2 s).
  auto start = std::async(std::launch::async, [&] {
    auto lock = runtime->start_lock("local:a").value();
    auto held = lock->lock(std::stop_token{});
    StartRounds::Attempt attempt(runtime->start_rounds, std::stop_token{});
    holding.set_value();
    stopped = qm::sleep_for(std::chrono::seconds(2), attempt.token()) == false;
    fs::create_directories(agent_dir("a") / "sessions");
    std::ofstream(agent_dir("a") / "sessions" / "last.json") << "{}";
  });
  holding.get_future().wait();
  Answer deleted = call("delete_profile", R"({"id":"a"})");
  EXPECT_TRUE(deleted.ok) << deleted.json;
  ASSERT_EQ(start.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(stopped.load()) << "the start was not stopped";
  EXPECT_FALSE(fs::exists(agent_dir("a"))) << "written after the folder went";
  EXPECT_TRUE(runtime->start_rounds.retired());
}

// A restart of the agent asked for as it is deleted: its engine is held
// starting (an MCP server that waits to be let go) when the deletion comes.
// The deletion stops it and waits for it, and the folder does not come back
// once the deletion has answered; a later restart is refused.
TEST_F(Profiles, DeleteStopsARestartUnderWayAndNothingMakesTheFolderAgain) {
  auto runtime = add_agent("a", false);
  add_agent("keep", true);
  fs::create_directories(agent_dir("a") / "workspace");
  const std::string provider = "default_provider = \"mock\"\n[providers.mock]\napi_base = \"" +
                               server_.url() + "\"\ndefault_model = \"m\"\nmodels = [\"m\"]\n";
  put(agent_dir("a") / "config.toml", provider);
  auto starter = std::make_shared<ConnectionStarter>();
  starter->events = std::make_shared<shell::EventHub>();
  ASSERT_TRUE(ensure_profile_connection(*starter, *state_, runtime).has_value());

  // Opened read-write, the gate never blocks its opening; the server then
  // says it is held and reads until the test lets it go.
  const fs::path scratch = dir_.path().parent_path() / (dir_.path().filename().string() + "-gate");
  fs::create_directories(scratch);
  const auto tidy = qm::testing::on_scope_exit([&] { fs::remove_all(scratch); });
  const fs::path gate = scratch / "gate";
  const fs::path held = scratch / "held";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path server = scratch / "held-mcp.sh";
  put(server, "#!/bin/sh\nexec 3<>'" + gate.string() + "'\n: > '" + held.string() +
                  "'\nread -r line <&3\n");
  fs::permissions(server, fs::perms::owner_all);
  put(agent_dir("a") / "config.toml",
      provider + "[mcp_servers.held]\ncommand = \"" + server.string() + "\"\n");
  auto restart = std::async(std::launch::async,
                            [&] { return restart_profile_connections(*state_, *runtime); });
  const auto let_go = [&] {
    const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, "go\n", 3);
    ::close(fd);
  };
  const auto release = qm::testing::on_scope_exit(let_go);
  ASSERT_TRUE(qm::testing::eventually([&] { return fs::exists(held); }));

  Answer deleted = call("delete_profile", R"({"id":"a"})");
  EXPECT_TRUE(deleted.ok) << deleted.json;
  EXPECT_FALSE(fs::exists(agent_dir("a")));
  let_go();
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto restarted = restart.get();
  EXPECT_FALSE(fs::exists(agent_dir("a"))) << "made again after the deletion";
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), AppError::not_found("the agent 'a' was deleted"));

  auto again = restart_profile_connections(*state_, *runtime);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), AppError::not_found("the agent 'a' was deleted"));
  EXPECT_FALSE(fs::exists(agent_dir("a")));
  EXPECT_FALSE(find_connection(state_->connections(), "local:a"));
}

// Whatever of a deleted agent's folder is found at the next start (made
// again by a writer that still held the agent) goes then, and its name is
// free again for a new agent; a new agent that took the name keeps its
// folder.
TEST_F(Profiles, ADeletedAgentsFolderFoundAtTheNextStartIsRemoved) {
  add_agent("a", false);
  add_agent("b", false);
  add_agent("keep", true);
  ASSERT_TRUE(call("delete_profile", R"({"id":"a"})").ok);
  ASSERT_TRUE(call("delete_profile", R"({"id":"b"})").ok);
  put(agent_dir("a") / "memory.db", "left behind");
  const std::string b_again = created_id(create("b"));
  ASSERT_EQ(b_again, "b");
  ASSERT_TRUE(removals_ended());

  qm::TaskGroup tasks;
  std::ostringstream log;
  auto next = setup_app(next_start(tasks, log));
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_FALSE(fs::exists(agent_dir("a")));
  EXPECT_TRUE(fs::exists(agent_dir("b") / "config.toml"));
  EXPECT_TRUE(fs::exists(agent_dir("keep") / "config.toml"));
  EXPECT_EQ(profile_folders_to_remove((*next)->app_db()).value(), std::vector<std::string>{});
  EXPECT_EQ(created_id(create("a")), "a");
  tasks.request_stop();
  EXPECT_TRUE(tasks.wait_until(qm::SteadyClock::now() + std::chrono::seconds(30), {}));
}

// Holds a start's removal of a folder set aside until it is let go or the
// removal's stop is requested, then removes as the program does.
class HeldRemoval {
 public:
  std::function<std::error_code(int, const char*, std::stop_token)> remover() {
    return [this](int dir_fd, const char* name, std::stop_token stop) {
      {
        // Made before the lock is taken: it runs at once when the stop
        // came already.
        std::stop_callback wake(stop, [this] {
          std::lock_guard lk(mu_);
          cv_.notify_all();
        });
        std::unique_lock lk(mu_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return released_ || stop.stop_requested(); });
      }
      return qm::remove_tree_at(dir_fd, name, stop);
    };
  }
  // Whether `count` removals have begun within `limit`.
  bool entered(int count, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return entered_ >= count; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

// A deleted agent's folder that a killed deletion left may be as deep as
// the agent made it: the next start sets it aside and is done while a task
// removes it. A stop ends that removal at once and leaves the rest to the
// next start, and an agent made under the id meanwhile keeps its folder.
TEST_F(Profiles, ADeletedAgentsLeftoverIsRemovedBesideTheStart) {
  add_agent("a", false);
  add_agent("keep", true);
  ASSERT_TRUE(call("delete_profile", R"({"id":"a"})").ok);
  ASSERT_TRUE(removals_ended());
  // What a deletion killed part-way left: the mark stays until a start.
  fs::create_directories(agent_dir("a") / "workspace");
  qm::testing::make_folder_chain(agent_dir("a") / "workspace" / "deep", 10'000);
  const fs::path profiles = data_dir() / "profiles";
  std::ostringstream log;
  HeldRemoval held;
  auto start = [&](qm::TaskGroup& tasks) {
    SetupOptions options = next_start(tasks, log);
    options.remove_set_aside = held.remover();
    auto started = std::async(std::launch::async, [options] { return setup_app(options); });
    if (started.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the start waited for the removal";
      held.release();
    }
    return started.get();
  };

  {
    qm::TaskGroup tasks;
    auto state = start(tasks);
    ASSERT_TRUE(state.has_value()) << state.error();
    ASSERT_TRUE(held.entered(1, std::chrono::seconds(10))) << "no removal beside the start";
    EXPECT_FALSE(fs::exists(agent_dir("a")));
    EXPECT_EQ(profile_folders_set_aside(profiles).size(), 1u);
    EXPECT_EQ(profile_folders_to_remove((*state)->app_db()).value(), std::vector<std::string>{});
    tasks.request_stop();
    EXPECT_TRUE(tasks.wait_until(qm::SteadyClock::now() + std::chrono::seconds(10), {}));
    EXPECT_EQ(profile_folders_set_aside(profiles).size(), 1u) << "the stop did not end it";
  }
  {
    qm::TaskGroup tasks;
    auto state = start(tasks);
    ASSERT_TRUE(state.has_value()) << state.error();
    ASSERT_TRUE(held.entered(2, std::chrono::seconds(10))) << "the next start left it";
    EXPECT_EQ(created_id(create("a")), "a");
    held.release();
    EXPECT_TRUE(qm::testing::eventually([&] { return profile_folders_set_aside(profiles).empty(); },
                                        std::chrono::seconds(120)));
    EXPECT_EQ(names_in(profiles), (std::vector<std::string>{"a", "keep"}));
    EXPECT_TRUE(fs::exists(agent_dir("a") / "config.toml"));
    tasks.request_stop();
    EXPECT_TRUE(tasks.wait_until(qm::SteadyClock::now() + std::chrono::seconds(30), {}));
  }
  EXPECT_EQ(log.str(), "");
}

// A deleted agent's folder with a file system mounted in it (a user's folder
// bound into its workspace): what the removal leaves is said once, with the
// folder marked by its name; later starts try again without a word, and the
// folder goes once nothing is mounted in it. (What the removal leaves of a
// real mount is the file-system layer's test.)
TEST_F(Profiles, ADeletedAgentsFolderHoldingAMountIsToldOnceAndGoesOnceUnmounted) {
  add_agent("a", false);
  add_agent("keep", true);
  const fs::path profiles = data_dir() / "profiles";
  std::atomic<bool> mounted{true};
  std::atomic<int> removals{0};
  const SetAsideRemover remover = [&](int dir_fd, const char* name, std::stop_token stop) {
    ++removals;
    if (mounted) return make_error_code(qm::FsErrc::mount_left);
    return qm::remove_tree_at(dir_fd, name, std::move(stop));
  };
  {
    std::lock_guard lock(mu_);
    remove_set_aside_ = remover;
  }
  const std::string told = "holds mounted file systems, which were left as they are";
  auto count = [](const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(call("delete_profile", R"({"id":"a"})").ok);
  ASSERT_TRUE(removals_ended());
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(said, told), 1) << said;
  ASSERT_EQ(profile_folders_set_aside(profiles).size(), 1u);
  const std::string marked = profile_folders_set_aside(profiles).front();
  EXPECT_TRUE(marked.ends_with(".removing-mounted")) << marked;
  EXPECT_NE(said.find((profiles / marked).string()), std::string::npos) << said;

  // The next starts, with the mount still there.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    qm::TaskGroup tasks;
    std::ostringstream log;
    SetupOptions options = next_start(tasks, log);
    options.remove_set_aside = remover;
    ::testing::internal::CaptureStderr();
    {
      auto state = setup_app(options);
      ASSERT_TRUE(state.has_value()) << state.error();
      EXPECT_TRUE(
          qm::testing::eventually([&] { return removals == start + 1; }, std::chrono::seconds(30)));
      tasks.request_stop();
      EXPECT_TRUE(tasks.wait_until(qm::SteadyClock::now() + std::chrono::seconds(30), {}));
    }
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("deleted agent"), std::string::npos) << said;
    EXPECT_EQ(log.str(), "");
    EXPECT_EQ(profile_folders_set_aside(profiles), std::vector<std::string>{marked});
  }

  mounted = false;
  qm::TaskGroup tasks;
  std::ostringstream log;
  SetupOptions options = next_start(tasks, log);
  options.remove_set_aside = remover;
  auto state = setup_app(options);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_TRUE(qm::testing::eventually([&] { return profile_folders_set_aside(profiles).empty(); },
                                      std::chrono::seconds(30)));
  EXPECT_EQ(names_in(profiles), std::vector<std::string>{"keep"});
  tasks.request_stop();
  EXPECT_TRUE(tasks.wait_until(qm::SteadyClock::now() + std::chrono::seconds(30), {}));
}

// However deep the agent's shell made its folder, the deletion answers once
// the folder is set aside: the removal runs beside the program, a stop (the
// program's end) ends it at once, and the next start finishes it. An agent
// made under the id meanwhile is never touched.
TEST_F(Profiles, DeleteAnswersOnceTheFolderIsSetAsideAndAStopEndsTheRemoval) {
  add_agent("a", false);
  add_agent("keep", true);
  qm::testing::make_folder_chain(agent_dir("a") / "workspace" / "deep", 30'000);
  const fs::path profiles = data_dir() / "profiles";
  HeldRemoval held;
  {
    std::lock_guard lock(mu_);
    remove_set_aside_ = held.remover();
  }
  const auto release = qm::testing::on_scope_exit([&] { held.release(); });

  const Answer deleted = call("delete_profile", R"({"id":"a"})");
  ASSERT_TRUE(deleted.ok) << deleted.json;
  ASSERT_TRUE(held.entered(1, std::chrono::seconds(30))) << "no removal beside the program";
  EXPECT_FALSE(fs::exists(agent_dir("a")));
  EXPECT_EQ(profile_folders_set_aside(profiles).size(), 1u);
  EXPECT_EQ(created_id(create("a")), "a");
  tasks_.request_stop();
  EXPECT_TRUE(tasks_.wait_until(qm::SteadyClock::now() + std::chrono::seconds(30), {}))
      << "the stop did not end the removal";
  EXPECT_EQ(profile_folders_set_aside(profiles).size(), 1u);

  qm::TaskGroup tasks;
  std::ostringstream log;
  auto next = setup_app(next_start(tasks, log));
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_TRUE(qm::testing::eventually([&] { return profile_folders_set_aside(profiles).empty(); },
                                      std::chrono::seconds(120)))
      << "the next start did not finish it";
  EXPECT_EQ(names_in(profiles), (std::vector<std::string>{"a", "keep"}));
  EXPECT_TRUE(fs::exists(agent_dir("a") / "config.toml"));
  tasks.request_stop();
  EXPECT_TRUE(tasks.wait_until(qm::SteadyClock::now() + std::chrono::seconds(30), {}));
  EXPECT_EQ(log.str(), "");
}

TEST_F(Profiles, ADeleteThatFailsPartWayLeavesTheAgentWhole) {
  add_agent("a", false);
  add_agent("keep", true);
  ASSERT_TRUE(insert_project_row(state_->app_db(), "a-p", "a", "P", "/tmp/p").has_value());
  ASSERT_TRUE(set_app_state(state_->app_db(), "profile.a.shared_memory", "1").has_value());
  const auto before = files();
  // The profile and project rows are gone by the time the keys are deleted.
  sql("CREATE TRIGGER refuse BEFORE DELETE ON app_state "
      "BEGIN SELECT RAISE(ABORT, 'keys are kept'); END");
  EXPECT_EQ(call("delete_profile", R"({"id":"a"})").json,
            error_json("other", "app database: keys are kept"));
  EXPECT_EQ(sql("SELECT id FROM profiles ORDER BY id"), "a\nkeep\n");
  EXPECT_EQ(sql("SELECT id FROM projects"), "a-p\n");
  EXPECT_EQ(sql("SELECT key FROM app_state WHERE key LIKE 'profile.%'"),
            "profile.a.shared_memory\n");
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(state_->profile("a").has_value());

  sql("DROP TRIGGER refuse");
  ASSERT_TRUE(call("delete_profile", R"({"id":"a"})").ok);
  EXPECT_EQ(sql("SELECT count(*) FROM profiles WHERE id = 'a'"), "0\n");
}

TEST_F(Profiles, StatisticsCountTheSharedNotes) {
  EXPECT_EQ(call("get_shared_memory_stats", "").json, R"({"available":true,"notes":0})");
  ASSERT_TRUE(shared()->remember("one").has_value());
  ASSERT_TRUE(shared()->remember("two").has_value());
  EXPECT_EQ(call("get_shared_memory_stats", "").json, R"({"available":true,"notes":2})");
}

TEST_F(Profiles, TheSwitchChangesSkillConfigKeyAndFlagAndRestartsTheAgent) {
  auto runtime = new_profile_runtime(data_dir(), "p1", shared(), false);
  ASSERT_TRUE(ensure_profile_files(*runtime).has_value());
  ASSERT_TRUE(insert_profile_row(state_->app_db(), "p1", "general", {"P", "", "", ""}).has_value());
  ASSERT_TRUE(state_->insert_profile(runtime).has_value());
  // The user's own version of the skill survives.
  put(agent_dir("p1") / "skills" / "shared-memory.md", "my own words\n");

  for (int round = 0; round < 2; ++round) {
    const Answer on = call("set_profile_shared_memory", R"({"id":"p1","enabled":true})");
    ASSERT_TRUE(on.ok) << on.json;
    EXPECT_EQ(Json::parse(on.json).at("sharedMemory"), true);
  }
  EXPECT_EQ(default_skills("p1"), std::vector<std::string>{"shared-memory"});
  EXPECT_EQ(qm::testing::read_file(agent_dir("p1") / "skills" / "shared-memory.md"),
            "my own words\n");
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key = 'profile.p1.shared_memory'"), "1\n");
  EXPECT_TRUE(runtime->shared_memory_enabled->load());
  EXPECT_EQ(restarted(), (std::vector<std::string>{"p1", "p1"}));

  // Off removes every copy of the entry, the hand-written ones too.
  auto edited = load_profile_config(agent_dir("p1")).value();
  edited.default_skills = {"shared-memory", "review", "shared-memory"};
  ASSERT_TRUE(save_profile_config(agent_dir("p1"), edited).has_value());
  const Answer off = call("set_profile_shared_memory", R"({"id":"p1","enabled":false})");
  ASSERT_TRUE(off.ok) << off.json;
  EXPECT_EQ(Json::parse(off.json).at("sharedMemory"), false);
  EXPECT_EQ(default_skills("p1"), std::vector<std::string>{"review"});
  EXPECT_TRUE(fs::exists(agent_dir("p1") / "skills" / "shared-memory.md"));
  EXPECT_EQ(sql("SELECT count(*) FROM app_state WHERE key = 'profile.p1.shared_memory'"), "0\n");
  EXPECT_FALSE(runtime->shared_memory_enabled->load());

  // Off again: config.toml is not rewritten, the rest still happens.
  ASSERT_TRUE(set_app_state(state_->app_db(), "profile.p1.shared_memory", "1").has_value());
  const std::string text = config("p1");
  const ino_t before = inode(agent_dir("p1") / "config.toml");
  ASSERT_TRUE(call("set_profile_shared_memory", R"({"id":"p1","enabled":false})").ok);
  EXPECT_EQ(inode(agent_dir("p1") / "config.toml"), before);
  EXPECT_EQ(config("p1"), text);
  EXPECT_EQ(sql("SELECT count(*) FROM app_state WHERE key = 'profile.p1.shared_memory'"), "0\n");
  EXPECT_EQ(restarted().size(), 4u);

  EXPECT_EQ(call("set_profile_shared_memory", R"({"id":"zz","enabled":true})").json,
            error_json("not_found", "agent profile 'zz' not found"));
}

TEST_F(Profiles, AFailedRestartIsReportedAfterTheSwitchHasChanged) {
  auto runtime = new_profile_runtime(data_dir(), "p1", shared(), false);
  ASSERT_TRUE(ensure_profile_files(*runtime).has_value());
  ASSERT_TRUE(insert_profile_row(state_->app_db(), "p1", "general", {"P", "", "", ""}).has_value());
  ASSERT_TRUE(state_->insert_profile(runtime).has_value());
  restart_failure_ = AppError::other("engine would not start");
  EXPECT_EQ(call("set_profile_shared_memory", R"({"id":"p1","enabled":true})").json,
            error_json("other", "engine would not start"));
  EXPECT_TRUE(runtime->shared_memory_enabled->load());
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key = 'profile.p1.shared_memory'"), "1\n");
  EXPECT_EQ(default_skills("p1"), std::vector<std::string>{"shared-memory"});
}

TEST_F(Profiles, TheSwitchGivesARunningAgentTheSharedToolsAndTakesThemAway) {
  auto runtime = new_profile_runtime(data_dir(), "p1", shared(), false);
  fs::create_directories(runtime->dir / "workspace");
  put(runtime->dir / "config.toml", "default_provider = \"mock\"\n[providers.mock]\napi_base = \"" +
                                        server_.url() +
                                        "\"\ndefault_model = \"m\"\nmodels = [\"m\"]\n");
  ASSERT_TRUE(insert_profile_row(state_->app_db(), "p1", "general", {"P", "", "", ""}).has_value());
  ASSERT_TRUE(state_->insert_profile(runtime).has_value());
  EmbeddedStartOptions options;
  options.connection_id = "local:p1";
  options.config_file = runtime->dir / "config.toml";
  options.work_dir = runtime->dir / "workspace";
  options.extra_tools = shared_memory_tool_source(*runtime);
  auto started = EmbeddedConnection::start(std::move(options));
  ASSERT_TRUE(started) << started.error().display();
  std::shared_ptr<EmbeddedConnection> connection = started.value();
  on_restart_ = [connection](const ProfileRuntime&) -> AppResult<void> {
    auto restarted = connection->restart();
    if (!restarted) return qm::Unexpected{connection_error_to_app_error(restarted.error())};
    return {};
  };
  const auto offered = [&] {
    std::vector<std::string> names;
    const auto tools = connection->list_tools().value();
    for (const auto& tool : tools)
      if (tool.name.find("shared") != std::string::npos) names.push_back(tool.name);
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_TRUE(offered().empty());

  ASSERT_TRUE(call("set_profile_shared_memory", R"({"id":"p1","enabled":true})").ok);
  EXPECT_EQ(offered(), (std::vector<std::string>{"edit_shared_memory", "forget_shared",
                                                 "remember_shared", "search_shared_memory"}));
  auto skills = connection->list_skills();
  ASSERT_TRUE(skills.has_value());
  EXPECT_EQ(skills.value(), std::vector<std::string>{"shared-memory"});

  ASSERT_TRUE(call("set_profile_shared_memory", R"({"id":"p1","enabled":false})").ok);
  EXPECT_TRUE(offered().empty());
  on_restart_ = nullptr;
}

}  // namespace
}  // namespace quillmar::app::commands
