#include "app/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/agents/profile_files.hpp"
#include "app/event_hub.hpp"
#include "app/profile/config_file.hpp"
#include "support/uuid.hpp"
#include "testing/deep_tree.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::eventually;
using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;

constexpr std::string_view kGeneralPrompt =
    "You are Quillmar, a general purpose, multiprovider LLM agent.";

constexpr std::string_view kProvidersText =
    "# shared providers\n"
    "[providers.local]\n"
    "api_base = \"http://127.0.0.1:11434/v1\"\n"
    "default_model = \"m1\"\n"
    "models = [\"m1\"]\n"
    "api_key = \"sk-secret\"\n";

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The sqlite3 command's view of app.db: what is on disk, not what our
// connection believes.
std::string sqlite3(const TempDir& scratch, const fs::path& db, const std::string& sql) {
  const fs::path script = scratch / "script.sql";
  const fs::path out = scratch / "out.txt";
  write_file(script, sql);
  const std::string command = "sqlite3 -batch -bail '" + db.string() + "' < '" + script.string() +
                              "' > '" + out.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::string output = read_file(out);
  EXPECT_EQ(status, 0) << sql << "\n" << output;
  return output;
}

// What write_profile_providers makes of the seed config.toml with the
// providers of `providers_text`: the bytes a seeded config.toml must hold.
std::string expected_seeded_config(const TempDir& scratch, std::string_view providers_text) {
  const fs::path dir = scratch / "expected";
  fs::create_directories(dir);
  write_file(dir / "providers.toml", providers_text);
  write_file(dir / "config.toml", default_config_toml());
  auto providers = load_providers(dir / "providers.toml");
  EXPECT_TRUE(providers.has_value());
  EXPECT_TRUE(write_profile_providers(dir, providers.value()).has_value());
  return read_file(dir / "config.toml");
}

class SetupTest : public ::testing::Test {
 public:  // the cases of a table reach the fixture through a reference
  // Missing parents too: set-up creates them.
  fs::path data_dir() const { return tmp_ / "home" / "share" / "io.quillmar.studio"; }
  fs::path profile_dir(const std::string& id) const { return data_dir() / "profiles" / id; }
  fs::path db_path() const { return data_dir() / "app.db"; }

  SetupOptions options() {
    SetupOptions o;
    o.data_dir = data_dir();
    o.events = hub_;
    o.tasks = &tasks_;
    o.analytics = AnalyticsSettings{};  // inert: nothing leaves the machine
    o.err = &err_;
    o.manage = [this](const std::shared_ptr<AppState>&) { calls_.push_back("manage"); };
    o.start_profile_agent = [this](const std::shared_ptr<AppState>& state,
                                   const std::shared_ptr<ProfileRuntime>& runtime) {
      EXPECT_TRUE(state && runtime);
      calls_.push_back("start " + runtime->id);
    };
    return o;
  }

  AppResult<std::shared_ptr<AppState>> setup() { return setup_app(options()); }

  // Rows written as an earlier run of the application left them, oldest
  // first, and `app_state` entries.
  void seed(const std::vector<std::string>& profiles,
            const std::vector<std::pair<std::string, std::string>>& keys = {},
            const std::vector<std::string>& servers = {}) {
    auto conn = open_app_db(data_dir());
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    AppDb db(std::move(*conn));
    for (const auto& id : profiles) {
      ASSERT_TRUE(insert_profile_row(db, id, "general", ProfileSettings{id, "", "ai-brain", ""}));
    }
    for (const auto& [key, value] : keys) ASSERT_TRUE(set_app_state(db, key, value));
    for (const auto& id : servers) {
      ASSERT_TRUE(insert_server_row(db, id, id, "ws://127.0.0.1:1", std::nullopt));
    }
  }

  void TearDown() override {
    // The background tasks end with the group's stop.
    tasks_.request_stop();
    EXPECT_TRUE(tasks_.wait_until(qm::SteadyClock::now() + 10s, {}));
  }

  TempDir tmp_;
  std::shared_ptr<shell::EventHub> hub_ = std::make_shared<shell::EventHub>();
  std::ostringstream err_;
  std::vector<std::string> calls_;
  qm::TaskGroup tasks_;
};

TEST_F(SetupTest, FirstStartMakesThePrivateLayoutAndNothingElse) {
  auto state = setup();
  ASSERT_TRUE(state.has_value()) << state.error();

  EXPECT_EQ(names_in(data_dir()), (std::vector<std::string>{"app.db", "profiles", "shared"}));
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "shared" / "memory.db"));
  EXPECT_TRUE(fs::is_empty(data_dir() / "profiles"));
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  EXPECT_EQ(mode_of(data_dir() / "profiles"), 0700u);
  EXPECT_EQ(mode_of(data_dir() / "shared"), 0700u);
  EXPECT_EQ(mode_of(db_path()), 0600u);
  EXPECT_EQ(sqlite3(tmp_, db_path(), "PRAGMA user_version;"), "7\n");
  // Only analytics has written a row; no selection is stored.
  EXPECT_EQ(sqlite3(tmp_, db_path(), "SELECT key FROM app_state ORDER BY key;"),
            "analytics.install_id\n");

  EXPECT_EQ((*state)->data_dir(), data_dir());
  EXPECT_NE((*state)->shared_memory(), nullptr);
  EXPECT_EQ((*state)->active_profile_id().value(), std::nullopt);
  EXPECT_EQ(calls_, std::vector<std::string>{"manage"});  // no agent to start
  EXPECT_EQ(err_.str(), "");
}

TEST_F(SetupTest, AnExistingDataDirectoryOfOursIsMadePrivate) {
  struct Case {
    const char* label;
    unsigned mode;
    bool ours;
    unsigned want;
  };
  std::vector<Case> cases = {
      {"0755", 0755, true, 0700},
      {"0711", 0711, true, 0700},
      {"0700 already", 0700, true, 0700},
  };
  // Someone else's folder is theirs to open up; only root can make one here.
  if (::geteuid() == 0) cases.push_back({"another user's", 0755, false, 0755});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    ASSERT_EQ(::chmod(data_dir().c_str(), c.mode), 0);
    if (!c.ours) {
      ASSERT_EQ(::chown(data_dir().c_str(), 65534, 65534), 0);
    }
    auto state = setup();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(mode_of(data_dir()), c.want);
    state->reset();
  }

  // A link in the data directory's place is not followed to loosen or
  // tighten what it leads to.
  fs::remove_all(data_dir());
  const fs::path target = tmp_ / "elsewhere";
  fs::create_directories(target);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  fs::create_directory_symlink(target, data_dir());
  auto state = setup();
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_TRUE(fs::is_regular_file(target / "app.db"));
}

TEST_F(SetupTest, AProfileWithoutItsDirectoryGetsEveryFile) {
  seed({"p1"});
  fs::create_directories(data_dir());
  write_file(data_dir() / "providers.toml", kProvidersText);

  auto state = setup();
  ASSERT_TRUE(state.has_value()) << state.error();

  EXPECT_EQ(names_in(profile_dir("p1")),
            (std::vector<std::string>{"config.toml", "system.md", "workspace"}));
  EXPECT_TRUE(fs::is_directory(profile_dir("p1") / "workspace"));
  EXPECT_EQ(mode_of(profile_dir("p1")), 0700u);
  EXPECT_EQ(mode_of(profile_dir("p1") / "config.toml"), 0600u);
  EXPECT_EQ(read_file(profile_dir("p1") / "config.toml"),
            expected_seeded_config(tmp_, kProvidersText));
  auto config = load_profile_config(profile_dir("p1"));
  ASSERT_TRUE(config.has_value()) << config.error();
  ASSERT_EQ(config->providers.count("local"), 1u);
  EXPECT_EQ(read_file(profile_dir("p1") / "system.md"), kGeneralPrompt);
  EXPECT_EQ(read_file(data_dir() / "providers.toml"), kProvidersText);  // read, not rewritten

  // The state is handed over before the agent's start.
  EXPECT_EQ(calls_, (std::vector<std::string>{"manage", "start p1"}));
  EXPECT_EQ((*state)->active_profile_id().value(), "p1");
}

TEST_F(SetupTest, AMissingProvidersFileIsSeededPrivately) {
  seed({"p1"});
  auto state = setup();
  ASSERT_TRUE(state.has_value()) << state.error();

  EXPECT_EQ(read_file(data_dir() / "providers.toml"), default_providers_toml());
  EXPECT_EQ(mode_of(data_dir() / "providers.toml"), 0600u);
  EXPECT_EQ(read_file(profile_dir("p1") / "config.toml"),
            expected_seeded_config(tmp_, default_providers_toml()));
}

// Every profile in another state of its files; nothing that exists is
// replaced, whatever it holds.
TEST_F(SetupTest, ExistingFilesAreNeverReplaced) {
  seed({"kept", "linked", "dangling", "partial"});
  fs::create_directories(profile_dir("kept") / "workspace");
  write_file(profile_dir("kept") / "config.toml", "# mine\nmax_iterations = 3\n");
  write_file(profile_dir("kept") / "system.md", "");  // empty counts as present
  write_file(profile_dir("kept") / "workspace" / "notes.txt", "user data");

  fs::create_directories(profile_dir("linked"));
  fs::create_directories(tmp_ / "dotfiles");
  write_file(tmp_ / "dotfiles" / "config.toml", "# linked\n");
  fs::create_symlink(tmp_ / "dotfiles" / "config.toml", profile_dir("linked") / "config.toml");

  fs::create_directories(profile_dir("dangling"));
  fs::create_symlink(tmp_ / "nowhere" / "config.toml", profile_dir("dangling") / "config.toml");

  fs::create_directories(profile_dir("partial"));
  write_file(profile_dir("partial") / "system.md", "custom prompt");
  ::chmod(profile_dir("partial").c_str(), 0755);  // an existing directory keeps its mode

  auto state = setup();
  ASSERT_TRUE(state.has_value()) << state.error();

  EXPECT_EQ(read_file(profile_dir("kept") / "config.toml"), "# mine\nmax_iterations = 3\n");
  EXPECT_EQ(read_file(profile_dir("kept") / "system.md"), "");
  EXPECT_EQ(read_file(profile_dir("kept") / "workspace" / "notes.txt"), "user data");

  EXPECT_TRUE(fs::is_symlink(profile_dir("linked") / "config.toml"));
  EXPECT_EQ(read_file(tmp_ / "dotfiles" / "config.toml"), "# linked\n");

  EXPECT_TRUE(fs::is_symlink(profile_dir("dangling") / "config.toml"));
  EXPECT_FALSE(fs::exists(tmp_ / "nowhere"));
  EXPECT_EQ(read_file(profile_dir("dangling") / "system.md"), kGeneralPrompt);

  EXPECT_EQ(read_file(profile_dir("partial") / "system.md"), "custom prompt");
  EXPECT_EQ(mode_of(profile_dir("partial") / "config.toml"), 0600u);
  EXPECT_EQ(mode_of(profile_dir("partial")), 0755u);

  // No temporary file is left beside any of them.
  for (const char* id : {"kept", "linked", "dangling", "partial"}) {
    for (const auto& name : names_in(profile_dir(id))) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << id << "/" << name;
    }
  }
}

TEST_F(SetupTest, ProvidersFileIsNotReadWhenEveryConfigExists) {
  seed({"p1"});
  fs::create_directories(profile_dir("p1"));
  write_file(profile_dir("p1") / "config.toml", "# mine\n");
  ASSERT_TRUE(setup().has_value());
  EXPECT_FALSE(fs::exists(data_dir() / "providers.toml"));
}

// Failures that stop the start: the error, and nothing that was there is
// touched.
TEST_F(SetupTest, FailuresStopTheStartAndLeaveFilesAlone) {
  struct Case {
    const char* name;
    std::function<void(SetupTest&)> arrange;
    std::string message_part;
    std::function<void(SetupTest&)> check;
  };
  const std::vector<Case> cases = {
      {"config.toml that cannot be examined",
       [](SetupTest& t) {
         t.seed({"p1"});
         fs::create_directories(t.profile_dir("p1"));
         fs::create_symlink("config.toml", t.profile_dir("p1") / "config.toml");  // a loop
       },
       "Too many levels of symbolic links",
       [](SetupTest& t) {
         EXPECT_EQ(fs::read_symlink(t.profile_dir("p1") / "config.toml"), "config.toml");
         EXPECT_FALSE(fs::exists(t.data_dir() / "providers.toml"));
         EXPECT_FALSE(fs::exists(t.profile_dir("p1") / "system.md"));
       }},
      {"a file where the workspace goes",
       [](SetupTest& t) {
         t.seed({"p1", "p2"});
         fs::create_directories(t.profile_dir("p2"));
         write_file(t.profile_dir("p2") / "workspace", "in the way");
       },
       "File exists",
       [](SetupTest& t) {
         EXPECT_EQ(read_file(t.profile_dir("p2") / "workspace"), "in the way");
         // What was written for the profiles before it stays.
         EXPECT_TRUE(fs::exists(t.profile_dir("p1") / "config.toml"));
       }},
      {"app.db that is not a database file",
       [](SetupTest& t) { fs::create_directories(t.db_path()); },
       "app database: ", [](SetupTest& t) { EXPECT_TRUE(fs::is_directory(t.db_path())); }},
      {"a file where the profiles go",
       [](SetupTest& t) {
         fs::create_directories(t.data_dir());
         write_file(t.data_dir() / "profiles", "x");
       },
       "File exists", [](SetupTest& t) { EXPECT_EQ(read_file(t.data_dir() / "profiles"), "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / "home");
    fs::remove_all(tmp_ / "expected");
    calls_.clear();
    c.arrange(*this);
    auto state = setup();
    ASSERT_FALSE(state.has_value());
    EXPECT_NE(state.error().message().find(c.message_part), std::string::npos) << state.error();
    EXPECT_TRUE(calls_.empty());  // no state was handed out, no agent started
    c.check(*this);
  }
}

// A config.toml that appears between the check and the rename is the user's
// (or another instance's) and is kept; the built one is dropped.
TEST(EnsureProfileFiles, ConfigAppearingBeforeTheRenameIsKept) {
  TempDir tmp;
  auto runtime = new_profile_runtime(tmp.path(), "p1", nullptr, false);
  const fs::path config = runtime->dir / "config.toml";

  struct Racer : qm::FileOpsWrapper {
    using qm::FileOpsWrapper::FileOpsWrapper;
    fs::path config;
    qm::FsResult<qm::UniqueFd> open(const fs::path& path, int flags, unsigned mode) override {
      if (!fs::exists(config)) write_file(config, "# written meanwhile\n");
      return qm::FileOpsWrapper::open(path, flags, mode);
    }
  } racer(qm::system_file_ops());
  racer.config = config;

  auto ensured = ensure_profile_files(*runtime, racer);
  ASSERT_TRUE(ensured.has_value()) << ensured.error();
  EXPECT_EQ(read_file(config), "# written meanwhile\n");
  EXPECT_EQ(names_in(runtime->dir),
            (std::vector<std::string>{"config.toml", "system.md", "workspace"}));
}

// A seed cut short (a full disk, a failing device) leaves no system.md, so
// the next start seeds it again instead of keeping a fragment for good.
TEST(EnsureProfileFiles, ASeedThatFailsPartWayLeavesNoFileBehind) {
  TempDir tmp;
  auto runtime = new_profile_runtime(tmp.path(), "p1", nullptr, false);
  const fs::path prompt = runtime->dir / "system.md";

  struct FullDisk : qm::FileOpsWrapper {
    using qm::FileOpsWrapper::FileOpsWrapper;
    qm::FsResult<qm::UniqueFd> open(const fs::path& path, int flags, unsigned mode) override {
      auto fd = qm::FileOpsWrapper::open(path, flags, mode);
      if (fd && path.filename().string().find("system.md") != std::string::npos)
        prompt_fd_ = fd->get();
      return fd;
    }
    // The prompt's write stops after a few bytes, as on a full disk; every
    // other file is written whole.
    qm::FsResult<void> write(int fd, std::string_view bytes) override {
      if (fd != prompt_fd_) return qm::FileOpsWrapper::write(fd, bytes);
      (void)qm::FileOpsWrapper::write(fd, bytes.substr(0, 4));
      return qm::Unexpected{std::make_error_code(std::errc::no_space_on_device)};
    }
    int prompt_fd_ = -1;
  } full(qm::system_file_ops());

  auto ensured = ensure_profile_files(*runtime, full);
  ASSERT_FALSE(ensured.has_value());
  EXPECT_FALSE(fs::exists(prompt));
  EXPECT_EQ(names_in(runtime->dir), (std::vector<std::string>{"config.toml", "workspace"}));

  ASSERT_TRUE(ensure_profile_files(*runtime).has_value());
  EXPECT_EQ(read_file(prompt), runtime->profile_template->system_prompt);
}

TEST(EnsureProfileFiles, RefusesAnIdThatIsNotOneDirectoryName) {
  TempDir tmp;
  for (const char* id : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    auto runtime = new_profile_runtime(tmp / "data", id, nullptr, false);
    auto ensured = ensure_profile_files(*runtime);
    ASSERT_FALSE(ensured.has_value()) << id;
    EXPECT_EQ(ensured.error().kind(), AppErrorKind::Invalid) << id;
  }
  EXPECT_FALSE(fs::exists(tmp / "data"));
}

TEST_F(SetupTest, SelectionsComeFromStoredKeysWhenTheirRowsExist) {
  struct Case {
    std::optional<std::string> stored_profile;
    std::optional<std::string> stored_server;
    std::optional<std::string> profile;
    std::optional<std::string> server;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "p1", std::nullopt},  // the oldest profile
      {"p2", "s1", "p2", "s1"},
      {"deleted", "deleted", "p1", std::nullopt},
      {"P2", "S1", "p1", std::nullopt},  // exact ids only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_profile.value_or("-") + " " + c.stored_server.value_or("-"));
    fs::remove_all(tmp_ / "home");
    calls_.clear();
    std::vector<std::pair<std::string, std::string>> keys;
    if (c.stored_profile) keys.emplace_back("profiles.active", *c.stored_profile);
    if (c.stored_server) keys.emplace_back("servers.active", *c.stored_server);
    seed({"p1", "p2"}, keys, {"s1"});

    auto state = setup();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ((*state)->active_profile_id().value(), c.profile);
    EXPECT_EQ((*state)->active_server_id().value(), c.server);
    EXPECT_EQ(calls_, (std::vector<std::string>{"manage", "start " + *c.profile}));
    // The fallback is not written back: the keys are as they were stored.
    EXPECT_EQ(sqlite3(tmp_, db_path(),
                      "SELECT key || '=' || value FROM app_state WHERE key IN "
                      "('profiles.active', 'servers.active') ORDER BY key;"),
              (c.stored_profile ? "profiles.active=" + *c.stored_profile + "\n" : "") +
                  (c.stored_server ? "servers.active=" + *c.stored_server + "\n" : ""));
  }
}

TEST_F(SetupTest, SharedMemorySwitchIsOnOnlyForExactlyOne) {
  seed({"one", "word", "zero", "unset"}, {{"profile.one.shared_memory", "1"},
                                          {"profile.word.shared_memory", "true"},
                                          {"profile.zero.shared_memory", "0"}});
  auto state = setup();
  ASSERT_TRUE(state.has_value()) << state.error();
  for (const auto& [id, on] : std::vector<std::pair<std::string, bool>>{
           {"one", true}, {"word", false}, {"zero", false}, {"unset", false}}) {
    auto runtime = (*state)->profile(id);
    ASSERT_TRUE(runtime.has_value()) << id;
    EXPECT_EQ((*runtime)->shared_memory_enabled->load(), on) << id;
    EXPECT_EQ((*runtime)->shared_memory, (*state)->shared_memory()) << id;
  }
}

TEST_F(SetupTest, UnavailableSharedMemoryIsReportedAndTheStartGoesOn) {
  seed({"p1"}, {{"profile.p1.shared_memory", "1"}});
  write_file(data_dir() / "shared", "not a directory");

  auto state = setup();
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ((*state)->shared_memory(), nullptr);
  EXPECT_EQ((*state)->profile("p1").value()->shared_memory, nullptr);
  EXPECT_EQ(err_.str().rfind("shared memory unavailable: IO error: ", 0), 0u) << err_.str();
  EXPECT_EQ(err_.str().back(), '\n');
  EXPECT_EQ(calls_, (std::vector<std::string>{"manage", "start p1"}));
}

TEST_F(SetupTest, FiftyProfilesLoad) {
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back("agent-" + std::to_string(100 + i));
  seed(ids);
  fs::create_directories(data_dir());
  write_file(data_dir() / "providers.toml", kProvidersText);

  auto state = setup();
  ASSERT_TRUE(state.has_value()) << state.error();

  auto runtimes = (*state)->profile_runtimes();
  ASSERT_TRUE(runtimes.has_value());
  ASSERT_EQ(runtimes->size(), 50u);
  const std::string expected_config = expected_seeded_config(tmp_, kProvidersText);
  for (const auto& id : ids) {
    EXPECT_EQ(read_file(profile_dir(id) / "config.toml"), expected_config) << id;
    EXPECT_EQ(read_file(profile_dir(id) / "system.md"), kGeneralPrompt) << id;
  }
  // One agent starts: the oldest.
  EXPECT_EQ(calls_, (std::vector<std::string>{"manage", "start agent-100"}));
}

// `bytes` at `p`, with the folders on the way.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

// What a kill leaves at each step of creating an agent, and what the next
// start makes of it: the whole agent, or nothing in the way.
TEST_F(SetupTest, AnAgentCreationCutShortIsFinishedOrUndoneAtTheNextStart) {
  struct Step {
    const char* name;
    bool built;   // the staging folder holds every file
    bool row;     // the row is in
    bool placed;  // the folder has its name
  };
  const Step steps[] = {
      {"while its files are written", false, false, false},
      {"once its files are written", true, false, false},
      {"once its row is in", true, true, false},
      {"once it has its name", true, true, true},
  };
  // A name may be as long as a file name: the staging name holds only part.
  for (const std::string& id : {std::string("half"), std::string(250, 'h')}) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.name) + " " + std::to_string(id.size()));
      fs::remove_all(data_dir());
      const fs::path profiles = data_dir() / "profiles";
      const fs::path staging = profiles / staging_dir_name(id);
      fs::create_directories(staging / "workspace");
      if (step.built) {
        // What the creation made of its own: not what a start would seed.
        put(staging / "config.toml", "default_provider = \"copied\"\n");
        put(staging / "system.md", kGeneralPrompt);
        put(staging / "skills" / "shared-memory.md", "the skill");
      } else {
        put(staging / (".config.toml." + qm::Uuid::new_v4().to_string() + ".tmp"), "max_");
      }
      // Another agent whose id starts alike, whole.
      const std::string sibling = id + "-2";
      put(profile_dir(sibling) / "system.md", "the sibling's");
      seed(step.row ? std::vector<std::string>{sibling, id} : std::vector<std::string>{sibling});
      if (step.placed) fs::rename(staging, profile_dir(id));

      auto state = setup();
      ASSERT_TRUE(state.has_value()) << state.error();
      const bool whole = step.row;
      const std::vector<std::string> listed =
          whole ? std::vector<std::string>{id, sibling} : std::vector<std::string>{sibling};
      EXPECT_EQ(names_in(profiles), listed);
      EXPECT_EQ((*state)->profile(id).has_value(), whole);
      if (whole) {
        EXPECT_EQ(read_file(profile_dir(id) / "config.toml"), "default_provider = \"copied\"\n");
        EXPECT_EQ(names_in(profile_dir(id)),
                  (std::vector<std::string>{"config.toml", "skills", "system.md", "workspace"}));
      }
      EXPECT_EQ(read_file(profile_dir(sibling) / "system.md"), "the sibling's");
      state->reset();
    }
  }
}

// Under the single-instance lock what start-up finds of its own naming is
// debris; whatever else is in the data folder is someone's, and stays.
TEST_F(SetupTest, StartUpRemovesItsOwnDebrisAndNothingElse) {
  seed({"p1"});
  const fs::path profiles = data_dir() / "profiles";
  const fs::path p1 = profile_dir("p1");
  fs::create_directories(p1 / "workspace");
  put(p1 / "config.toml", "# mine\n");
  put(p1 / "system.md", "my prompt");
  auto uuid = [] { return qm::Uuid::new_v4().to_string(); };

  std::vector<fs::path> removed = {
      p1 / (".config.toml." + uuid() + ".tmp"), p1 / (".system.md." + uuid() + ".tmp"),
      profiles / staging_dir_name("gone"),  // no row
      profiles / staging_dir_name("p1"),    // a row, but p1 has its folder
  };
  put(removed[0], "cut");
  put(removed[1], "cut");
  put(removed[2] / "config.toml", "x");
  put(removed[3] / "system.md", "not the one");

  const fs::path outside = tmp_ / "outside";
  put(outside / "keep.txt", "theirs");
  std::vector<fs::path> kept = {
      p1 / ".config.toml.tmp",
      p1 / ("config.toml." + uuid() + ".tmp"),
      p1 / (".notes.md." + uuid() + ".tmp"),
      p1 / (".config.toml." + uuid() + ".TMP"),
      p1 / "workspace" / (".config.toml." + uuid() + ".tmp"),
      profiles / ".gone.not-a-uuid.creating",
      profiles / ("gone." + uuid() + ".creating"),
  };
  for (const fs::path& path : kept) put(path, "theirs");
  // Our names, but not what we make there: a folder, a file, a link.
  const fs::path folder = p1 / (".system.md." + uuid() + ".tmp");
  fs::create_directories(folder);
  const fs::path file = profiles / staging_dir_name("gone");
  put(file, "a file");
  const fs::path link = profiles / staging_dir_name("linked");
  fs::create_directory_symlink(outside, link);
  for (const fs::path& path : {folder, file, link}) kept.push_back(path);

  auto state = setup();
  ASSERT_TRUE(state.has_value()) << state.error();
  for (const fs::path& path : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_EQ(read_file(outside / "keep.txt"), "theirs");
  EXPECT_EQ(read_file(p1 / "config.toml"), "# mine\n");
  EXPECT_EQ(read_file(p1 / "system.md"), "my prompt");
}

// Long ids sharing their first bytes (a name and its "-2") stage under names
// of their own: a cut creation goes to its own row, and only there.
TEST_F(SetupTest, AStagedAgentOfALongIdGoesToItsOwnRowOnly) {
  const std::string first(230, 'l');
  const std::string second = first + "-2";
  const std::string third = first + "-3";
  const fs::path profiles = data_dir() / "profiles";
  // The second's creation was cut before its row was in, the third's after;
  // neither the first nor the third has its folder.
  put(profiles / staging_dir_name(second) / "system.md", "the second's");
  put(profiles / staging_dir_name(third) / "system.md", "the third's");
  seed({first, third});

  auto state = setup();
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(names_in(profiles), (std::vector<std::string>{first, third}));
  EXPECT_NE(read_file(profile_dir(first) / "system.md"), "the second's");
  EXPECT_EQ(read_file(profile_dir(third) / "system.md"), "the third's");
}

// A deletion killed once its rows had gone but before its folder had: the
// next start has the folder removed (by a task, beside it), and only that
// one.
TEST_F(SetupTest, ADeletionCutShortHasItsFolderRemovedAtTheNextStart) {
  seed({"kept"});
  put(profile_dir("kept") / "system.md", "kept's");
  put(profile_dir("gone") / "system.md", "gone's");
  put(profile_dir("gone") / "workspace" / "notes.txt", "the agent's work");
  put(profile_dir("again") / "system.md", "the new one's");
  {
    auto conn = open_app_db(data_dir());
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    AppDb db(std::move(*conn));
    const ProfileSettings settings{"x", "", "ai-brain", ""};
    ASSERT_TRUE(insert_profile_row(db, "gone", "general", settings));
    ASSERT_TRUE(delete_profile_rows(db, "gone", ProfileFolder::kToRemove));
    // Deleted likewise, and then a new agent took the id: its folder stays.
    ASSERT_TRUE(insert_profile_row(db, "again", "general", settings));
    ASSERT_TRUE(delete_profile_rows(db, "again", ProfileFolder::kToRemove));
    ASSERT_TRUE(insert_profile_row(db, "again", "general", settings));
  }

  auto state = setup();
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_FALSE(fs::exists(profile_dir("gone")));
  EXPECT_TRUE(eventually([&] {
    return names_in(data_dir() / "profiles") == std::vector<std::string>{"again", "kept"};
  }));
  EXPECT_EQ(read_file(profile_dir("kept") / "system.md"), "kept's");
  EXPECT_EQ(read_file(profile_dir("again") / "system.md"), "the new one's");
  EXPECT_EQ(profile_folders_to_remove((*state)->app_db()).value(), std::vector<std::string>{});
}

// A deleted agent's folder that holds a chain deeper than a start's stack
// could recurse through: the start goes on, and the folder goes.
TEST_F(SetupTest, StartUpRemovesADeletedAgentsDeepFolderOnASmallStack) {
  seed({"kept"});
  fs::create_directories(profile_dir("gone") / "workspace");
  qm::testing::make_folder_chain(profile_dir("gone") / "workspace" / "deep", 10'000);
  {
    auto conn = open_app_db(data_dir());
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    AppDb db(std::move(*conn));
    ASSERT_TRUE(
        insert_profile_row(db, "gone", "general", ProfileSettings{"x", "", "ai-brain", ""}));
    ASSERT_TRUE(delete_profile_rows(db, "gone", ProfileFolder::kToRemove));
  }
  std::optional<AppResult<std::shared_ptr<AppState>>> state;
  qm::testing::run_with_stack(256 * 1024, [&] { state.emplace(setup()); });
  ASSERT_TRUE(state && state->has_value()) << (state ? state->error().message() : "no answer");
  EXPECT_TRUE(eventually(
      [&] { return names_in(data_dir() / "profiles") == std::vector<std::string>{"kept"}; }, 120s));
  EXPECT_EQ(profile_folders_to_remove((**state)->app_db()).value(), std::vector<std::string>{});
}

TEST(ResolveDataDir, FollowsTheSettingThenTheBaseDirectoryRules) {
  struct Case {
    DataDirInputs inputs;
    std::optional<std::string> expected;  // nullopt: an error
  };
  const std::vector<Case> cases = {
      {{"/custom/dir", "/xdg", "/home/u"}, "/custom/dir"},
      {{"", "/xdg", "/home/u"}, "/xdg/io.quillmar.studio"},
      {{std::nullopt, "/xdg", "/home/u"}, "/xdg/io.quillmar.studio"},
      {{std::nullopt, "relative/xdg", "/home/u"}, "/home/u/.local/share/io.quillmar.studio"},
      {{std::nullopt, "", "/home/u"}, "/home/u/.local/share/io.quillmar.studio"},
      {{std::nullopt, std::nullopt, "/home/u"}, "/home/u/.local/share/io.quillmar.studio"},
      {{std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {{std::nullopt, "relative", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto dir = resolve_data_dir(c.inputs);
    if (c.expected) {
      ASSERT_TRUE(dir.has_value()) << *c.expected;
      EXPECT_EQ(*dir, fs::path(*c.expected));
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().kind(), AppErrorKind::Other);
    }
  }
}

}  // namespace
}  // namespace quillmar::app
