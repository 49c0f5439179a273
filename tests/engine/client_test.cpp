/*
 * Builds engine clients from many option sets and checks the runtime that comes out. Options go to
 * build_engine_client, which yields a client or an error; the fixture's helpers reduce that to a
 * runtime handle or an error text, and the tests then compare the configuration, resolved
 * provider, paths and tools held in the runtime. app_options starts from a ready configuration,
 * memory_options from a provider described by options alone, and other tests name a file to be
 * read. Tests that use relative paths also switch the process's current directory for their
 * duration.
 */
#include "engine/client.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent/test_tools.hpp"
#include "engine/core/lease.hpp"
#include "engine/tools/registry.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Restores the process's current directory when the test is done with it.
class ScopedCurrentDir {
 public:
  // saved_ is filled in the initialiser list, before the body moves the process, so it holds the
  // directory to return to. If the move throws, the destructor does not run and nothing has
  // changed.
  explicit ScopedCurrentDir(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  // An instance local to a test is destroyed before the fixture's dir member, so the process has
  // left the temporary directory before that object goes away.
  ~ScopedCurrentDir() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Two providers on addresses where nothing listens (nothing is contacted:
// providers are only built).
Config two_provider_config() {
  // The two providers list different models, so the name "o1" can only mean "other". The skill and
  // tool lists are filled so that tests can tell a kept list from a cleared or replaced one.
  Config config;
  config.default_provider = "main";
  ProviderConfig main;
  main.api_base = "http://127.0.0.1:9/v1";
  main.default_model = "m1";
  main.models = {"m1", "m2"};
  config.providers.emplace("main", main);
  ProviderConfig other = main;
  other.default_model = "o1";
  other.models = {"o1"};
  config.providers.emplace("other", other);
  config.default_skills = {"style"};
  config.always_allowed_tools = {"read_file"};
  return config;
}

class EngineClientTest : public ::testing::Test {
 protected:
  // Options over an already loaded configuration whose data directory is
  // the temporary directory, so nothing lands in the user's home.
  EngineClientOptions app_options(Config config = two_provider_config()) {
    EngineClientOptions options;
    options.app_config = std::move(config);
    options.config_file = dir / "agent" / "config.toml";
    return options;
  }

  // Options for a provider built in memory, data kept in the temporary
  // directory.
  EngineClientOptions memory_options() {
    EngineClientOptions options;
    options.data_dir = dir / "data";
    return options;
  }

  // A failed build is recorded with EXPECT, because the fatal ASSERT macros need a void function,
  // and null is returned. Callers therefore check the handle before using it. The client ends
  // here, and tests go on with the handle alone.
  static RuntimeHandle build(EngineClientOptions options) {
    auto client = build_engine_client(std::move(options));
    EXPECT_TRUE(client) << client.error().display();
    return client ? client->runtime() : nullptr;
  }

  // "(built)" takes the place of the error text when the build succeeds, so that a caller's
  // comparison fails readably and error() is not called on a result holding a client.
  static std::string build_error(EngineClientOptions options) {
    auto client = build_engine_client(std::move(options));
    EXPECT_FALSE(client);
    return client ? std::string("(built)") : client.error().display();
  }

  qm::testing::TempDir dir;
};

TEST_F(EngineClientTest, AppConfigCannotBeCombinedWithAnInMemoryProvider) {
  constexpr const char* kMessage =
      "Config error: app_config can't be combined with provider, api_key or api_base; set "
      "them on the config's provider entry";
  // Each pass sets one of the three options, which shows that one alone is enough for the refusal.
  // The options are made anew because the build consumes them.
  for (int which = 0; which < 3; ++which) {
    auto options = app_options();
    if (which == 0) options.provider = "openai";
    if (which == 1) options.api_key = "sk-test";
    if (which == 2) options.api_base = "https://example.invalid/v1";
    EXPECT_EQ(build_error(std::move(options)), kMessage) << which;
  }
  // Rejected before anything was touched on disk.
  EXPECT_FALSE(fs::exists(dir / "agent"));

  // A model is not part of that refusal. It selects the provider too: "o1" is listed under
  // "other", which wins although default_provider is "main".
  auto with_model = app_options();
  with_model.model = "o1";
  auto rt = build(std::move(with_model));
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->default_resolved.provider_name, "other");
  EXPECT_EQ(rt->default_resolved.model, "o1");
}

TEST_F(EngineClientTest, InMemoryProviderDefaultsByName) {
  struct Case {
    std::optional<std::string> provider, api_key, api_base, model;
    std::string name, base, default_model;
  };
  // A key or an address without a provider name means "openai". A name without defaults of its
  // own, such as "deepseek", gets the same address and model as "openai", while its own name is
  // kept. An address or model that was given replaces the default.
  const Case cases[] = {
      {std::nullopt, "sk-1", std::nullopt, std::nullopt, "openai", "https://api.openai.com/v1",
       "gpt-4o"},
      {std::nullopt, std::nullopt, "http://127.0.0.1:9/v1", std::nullopt, "openai",
       "http://127.0.0.1:9/v1", "gpt-4o"},
      {"deepseek", std::nullopt, std::nullopt, std::nullopt, "deepseek",
       "https://api.openai.com/v1", "gpt-4o"},
      {"anthropic", std::nullopt, std::nullopt, "M", "anthropic", "https://api.anthropic.com/v1",
       "M"},
      {"anthropic", std::nullopt, std::nullopt, std::nullopt, "anthropic",
       "https://api.anthropic.com/v1", "claude-sonnet-4-6"},
      {"gemini", std::nullopt, std::nullopt, std::nullopt, "gemini",
       "https://generativelanguage.googleapis.com/v1beta", "gemini-3.8-flash"},
      // Names are compared exactly.
      {"Anthropic", std::nullopt, std::nullopt, std::nullopt, "Anthropic",
       "https://api.openai.com/v1", "gpt-4o"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.base);
    auto options = memory_options();
    options.provider = c.provider;
    options.api_key = c.api_key;
    options.api_base = c.api_base;
    options.model = c.model;
    auto rt = build(std::move(options));
    ASSERT_NE(rt, nullptr);

    EXPECT_EQ(rt->config.default_provider, c.name);
    ASSERT_EQ(rt->config.providers.size(), 1u);
    const auto& entry = rt->config.providers.at(c.name);
    EXPECT_EQ(entry.api_base, c.base);
    EXPECT_EQ(entry.default_model, c.default_model);
    EXPECT_THAT(entry.models, ElementsAre(c.default_model));
    EXPECT_EQ(entry.api_key, c.api_key.value_or(""));
    EXPECT_EQ(entry.timeout_secs, 120u);
    EXPECT_EQ(entry.effort, Effort::Default);
    EXPECT_FALSE(entry.env_var || entry.kind || entry.replay_thinking);
    EXPECT_EQ(rt->default_resolved.provider_name, c.name);
    EXPECT_EQ(rt->default_resolved.model, c.default_model);
    EXPECT_EQ(rt->default_resolved.max_iterations, 10u);
    EXPECT_EQ(rt->config.max_iterations, 10u);
    EXPECT_FALSE(rt->config.allow_shell);
    EXPECT_THAT(rt->config.mcp_servers, IsEmpty());
    EXPECT_THAT(rt->config.always_allowed_tools, IsEmpty());
  }
}

TEST_F(EngineClientTest, InMemoryProviderTakesTheSettingOptions) {
  auto options = memory_options();
  options.provider = "anthropic";
  options.max_iterations = 7;
  options.timeout_secs = 30;
  options.context_window = 50000;
  options.max_tokens = 999;
  options.effort = Effort::Low;
  options.default_skills = {"a", "b"};
  auto rt = build(std::move(options));
  ASSERT_NE(rt, nullptr);

  const auto& entry = rt->config.providers.at("anthropic");
  EXPECT_EQ(entry.timeout_secs, 30u);
  EXPECT_EQ(entry.context_window, 50000u);
  EXPECT_EQ(entry.max_tokens, 999u);
  EXPECT_EQ(entry.effort, Effort::Low);
  const auto& r = rt->default_resolved;
  // The name "anthropic" settles the kind: no option here states one.
  EXPECT_EQ(r.kind, ProviderKind::Anthropic);
  EXPECT_EQ(r.max_iterations, 7u);
  EXPECT_EQ(r.timeout_secs, 30u);
  EXPECT_EQ(r.context_window, 50000u);
  EXPECT_EQ(r.max_tokens, 999u);
  EXPECT_EQ(r.effort, Effort::Low);
  EXPECT_THAT(rt->config.default_skills, ElementsAre("a", "b"));
  EXPECT_THAT(rt->files.default_skills, ElementsAre("a", "b"));
}

TEST_F(EngineClientTest, OptionsOverrideTheConfiguredProvider) {
  auto options = app_options();
  options.max_iterations = 3;
  options.timeout_secs = 5;
  options.context_window = 4096;
  options.max_tokens = 256;
  options.effort = Effort::High;
  auto rt = build(std::move(options));
  ASSERT_NE(rt, nullptr);

  const auto& r = rt->default_resolved;
  EXPECT_EQ(r.provider_name, "main");
  EXPECT_EQ(r.max_iterations, 3u);
  EXPECT_EQ(r.timeout_secs, 5u);
  EXPECT_EQ(r.context_window, 4096u);
  EXPECT_EQ(r.max_tokens, 256u);
  EXPECT_EQ(r.effort, Effort::High);
  // The effort also reaches the configuration, so a later lookup of the
  // provider agrees; the other provider keeps its own.
  EXPECT_EQ(resolve_provider(rt->config, "main").value().effort, Effort::High);
  EXPECT_EQ(rt->config.providers.at("other").effort, Effort::Default);
  // Comparing the whole record checks that the template for delegated tasks carries the overridden
  // settings and not the ones the configuration started with.
  EXPECT_EQ(rt->delegate_template->provider_settings(), r);
}

TEST_F(EngineClientTest, ReadsTheConfigurationFileAndKeepsDataBesideIt) {
  const auto agent_dir = dir / "agent";
  fs::create_directories(agent_dir);
  // The stream is a temporary, destroyed at the end of this statement. That closes the file, so
  // its text is written out before the build reads it.
  std::ofstream(agent_dir / "config.toml") << "default_provider = \"main\"\n"
                                              "allow_shell = true\n"
                                              "[providers.main]\n"
                                              "api_base = \"http://127.0.0.1:9/v1\"\n"
                                              "default_model = \"m1\"\n"
                                              "models = [\"m1\"]\n";
  EngineClientOptions options;
  options.config_file = agent_dir / "config.toml";
  options.work_dir = dir.path();
  auto rt = build(std::move(options));
  ASSERT_NE(rt, nullptr);

  EXPECT_EQ(rt->default_resolved.model, "m1");
  EXPECT_EQ(rt->config_file, agent_dir / "config.toml");
  EXPECT_EQ(rt->data_dir, agent_dir);
  EXPECT_EQ(rt->files.history_dir, agent_dir / "history");
  EXPECT_EQ(rt->files.skills_dir, agent_dir / "skills");
  EXPECT_EQ(rt->files.system_prompt_path, agent_dir / "system.md");
  EXPECT_TRUE(fs::is_directory(agent_dir / "history"));
  EXPECT_TRUE(fs::is_directory(agent_dir / "skills"));
  // The two folders are created by the build, but the system prompt file is only located; its
  // absence is normal.
  EXPECT_FALSE(fs::exists(agent_dir / "system.md"));
  // The shell tool is there because the file says allow_shell = true. The cast to a reference
  // throws std::bad_cast if tools is of another type, which fails the test.
  EXPECT_NE(dynamic_cast<const ToolRegistry&>(*rt->tools).find("execute_command"), nullptr);
}

// What a program killed during a new chat's first write left is gone once
// an engine has started on the folder; a stored chat keeps its files.
TEST_F(EngineClientTest, StartClearsWhatAKilledFirstWriteLeft) {
  const fs::path history = dir / "agent" / "history";
  fs::create_directories(history);
  // A process of this host that is gone: forked, ended and reaped.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves at once, without running exit handlers or flushing output buffers copied from the
  // test program.
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const qm::Timestamp at = qm::Timestamp::now();
  // The lease names this host and the dead process, so the engine can find out that its holder is
  // gone. A process number says nothing about another host.
  const std::string dead =
      encode_lease_info(LeaseInfo{static_cast<std::uint32_t>(child), host_id().host, at, at});
  const std::string cut = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Both chats get the same dead lease. They differ in that this one also has its .json and .jsonl
  // files, and that is what must keep its lock from being cleared along with the other.
  const std::string stored = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {cut + ".lock", dead},
           {cut + ".jsonl.tmp", ""},
           {stored + ".json", "{}"},
           {stored + ".jsonl", ""},
           {stored + ".lock", dead},
       }) {
    std::ofstream(history / name) << text;
  }

  ASSERT_NE(build(app_options()), nullptr);
  EXPECT_FALSE(fs::exists(history / (cut + ".lock")));
  EXPECT_FALSE(fs::exists(history / (cut + ".jsonl.tmp")));
  for (const char* ext : {".json", ".jsonl", ".lock"}) {
    EXPECT_TRUE(fs::exists(history / (stored + ext))) << ext;
  }
}

TEST_F(EngineClientTest, ConfigurationPathAndDataDirectoryChoices) {
  ScopedCurrentDir cwd(dir.path());

  // A relative config_file is taken against the current directory.
  auto relative = app_options();
  relative.config_file = fs::path("rel") / "config.toml";
  auto rt = build(std::move(relative));
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->config_file, dir / "rel" / "config.toml");
  EXPECT_TRUE(fs::is_directory(dir / "rel" / "history"));

  // The configuration's data_dir wins over the file's directory ...
  auto config = two_provider_config();
  config.data_dir = dir / "configured";
  rt = build(app_options(config));
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->data_dir, dir / "configured");
  EXPECT_TRUE(fs::is_directory(dir / "configured" / "skills"));

  // ... and the option over both.
  auto options = app_options(config);
  options.data_dir = dir / "chosen";
  rt = build(std::move(options));
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->data_dir, dir / "chosen");

  auto empty = app_options();
  // An empty path gives an Io error even though app_config is set and no file would have to be
  // read.
  empty.config_file = fs::path();
  auto failed = build_engine_client(std::move(empty));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineErrorKind::Io);
}

TEST_F(EngineClientTest, LoaderErrorsPassThrough) {
  EngineClientOptions options;
  // No app_config here, so the file is looked for. The message ends at the full stop because this
  // is not the default path, which alone gets a hint about creating the file.
  options.config_file = dir / "missing.toml";
  EXPECT_EQ(build_error(std::move(options)),
            "Config error: Config file not found at " + (dir / "missing.toml").string() + ".");

  auto unknown_model = app_options();
  unknown_model.model = "nope";
  EXPECT_EQ(build_error(std::move(unknown_model)),
            "Config error: Model 'nope' not found in any provider. Check the [providers] "
            "section in your config file.");
}

TEST_F(EngineClientTest, WorkDirIsValidatedAndCanonicalised) {
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  std::ofstream(dir / "file.txt") << "x";
  ScopedCurrentDir cwd(dir.path());
  // The temporary directory may itself lie behind a symbolic link, so the expected path is
  // resolved as well and not just put together from dir.
  const auto canonical_real = fs::canonical(dir / "real" / "sub");

  // Relative, through a link: joined to the current directory and stored
  // without the link.
  auto options = app_options();
  options.work_dir = fs::path("link") / "sub";
  auto rt = build(std::move(options));
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->config.work_dir, canonical_real);
  EXPECT_EQ(rt->work_dir, canonical_real);

  // The configuration's own work_dir is the candidate when no option is set.
  auto config = two_provider_config();
  config.work_dir = fs::path("real") / "sub";
  rt = build(app_options(config));
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->work_dir, canonical_real);

  // The message shows the joined path, so the expected text starts from the current directory as
  // the process reports it, which can be spelled differently from dir.
  const auto cwd_text = fs::current_path().string();
  auto a_file = app_options();
  a_file.work_dir = "file.txt";
  EXPECT_EQ(build_error(std::move(a_file)),
            "Config error: work_dir '" + cwd_text + "/file.txt' is not a directory");

  auto missing = app_options();
  missing.work_dir = dir / "absent";
  EXPECT_EQ(build_error(std::move(missing)), "Config error: work_dir '" +
                                                 (dir / "absent").string() +
                                                 "' is inaccessible: No such file or directory");

  // No candidate anywhere: the process's current directory.
  rt = build(app_options());
  ASSERT_NE(rt, nullptr);
  // The fallback goes into the runtime only; the configuration keeps saying that no directory was
  // chosen.
  EXPECT_FALSE(rt->config.work_dir);
  EXPECT_EQ(rt->work_dir, fs::current_path());
}

TEST_F(EngineClientTest, SkillAndToolListOptions) {
  // default_skills is a plain list, so empty has to mean "not given" and cannot clear the
  // configured skills. always_allowed is optional, so an unset value and an empty list can mean
  // different things.
  struct Case {
    std::vector<std::string> default_skills;
    std::optional<std::vector<std::string>> always_allowed;
    std::vector<std::string> want_skills;
    std::vector<std::string> want_allowed;
  };
  const Case cases[] = {
      // Empty skills keep the configuration's; absent tools keep its list.
      {{}, std::nullopt, {"style"}, {"read_file"}},
      // Present but empty tools clear the list.
      {{}, std::vector<std::string>{}, {"style"}, {}},
      {{"terse"},
       std::vector<std::string>{"search", "list_dir"},
       {"terse"},
       {"search", "list_dir"}},
  };
  for (const auto& c : cases) {
    auto options = app_options();
    options.default_skills = c.default_skills;
    options.always_allowed_tools = c.always_allowed;
    auto rt = build(std::move(options));
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->config.default_skills, c.want_skills);
    EXPECT_EQ(rt->files.default_skills, c.want_skills);
    EXPECT_EQ(rt->config.always_allowed_tools, c.want_allowed);
    EXPECT_EQ(*rt->always_allowed_tools,
              AlwaysAllowedTools(c.want_allowed.begin(), c.want_allowed.end()));
  }
}

TEST_F(EngineClientTest, McpServerOptionsAddToAndReplaceConfiguredOnes) {
  auto config = two_provider_config();
  // The configured "shared" entry has a command and the option's entry has a URL. If the two were
  // merged field by field, the old command would survive, and the checks on the entry and its
  // status would reveal it.
  McpServerConfig old_entry;
  old_entry.command = "old-server";
  config.mcp_servers.emplace("shared", old_entry);
  McpServerConfig kept;
  kept.command = "kept-server";
  config.mcp_servers.emplace("kept", kept);

  auto options = app_options(config);
  McpServerConfig replacement;
  replacement.url = "http://127.0.0.1:1/mcp";
  options.mcp_servers.emplace("shared", replacement);
  McpServerConfig added;
  added.command = "added-server";
  options.mcp_servers.emplace("added", added);

  std::vector<std::string> started;
  AssemblyServices services = default_assembly_services();
  // Guards started, in case servers are started from several threads. The lambda holds references,
  // so both objects have to outlive the calls made through services.
  std::mutex mu;
  // Records the name and returns an empty tool list, so no process is launched and no address
  // contacted.
  services.start_mcp_server =
      [&](const std::string& name, const McpServerConfig&, std::chrono::seconds,
          std::stop_token) -> EngineResult<std::vector<std::shared_ptr<const Tool>>> {
    std::lock_guard lk(mu);
    started.push_back(name);
    return std::vector<std::shared_ptr<const Tool>>{};
  };
  auto client = build_engine_client(std::move(options), services);
  ASSERT_TRUE(client) << client.error().display();
  const auto& rt = *client->runtime();

  EXPECT_EQ(rt.config.mcp_servers.at("shared"), replacement);
  EXPECT_EQ(rt.config.mcp_servers.at("kept"), kept);
  EXPECT_EQ(rt.config.mcp_servers.at("added"), added);
  ASSERT_EQ(rt.mcp_statuses.size(), 3u);
  // Statuses come sorted by name, whichever of the two sources an entry came from.
  EXPECT_EQ(rt.mcp_statuses[0].name, "added");
  EXPECT_EQ(rt.mcp_statuses[1].name, "kept");
  EXPECT_EQ(rt.mcp_statuses[2].name, "shared");
  EXPECT_EQ(rt.mcp_statuses[2].transport, "http");
  EXPECT_FALSE(rt.mcp_statuses[2].command);
  EXPECT_EQ(started.size(), 3u);
}

TEST_F(EngineClientTest, ExtraToolsAndAllowShellReachTheRegistry) {
  auto own_search = test::fake_tool("search", search_tool_traits());
  auto options = app_options();
  options.allow_shell = true;
  options.extra_tools = {own_search, test::fake_tool("remember_shared")};
  auto rt = build(std::move(options));
  ASSERT_NE(rt, nullptr);
  EXPECT_TRUE(rt->config.allow_shell);
  const auto& registry = dynamic_cast<const ToolRegistry&>(*rt->tools);
  EXPECT_NE(registry.find("execute_command"), nullptr);
  // Compared by pointer: the lookup has to return the very object passed in, not just some tool
  // called "search".
  EXPECT_EQ(registry.find("search"), own_search);
  EXPECT_NE(registry.find("remember_shared"), nullptr);
  // Not among the extras: the build adds this tool itself, next to the ones it was given.
  EXPECT_NE(registry.find("delegate_task"), nullptr);
}

}  // namespace
}  // namespace quillmar
