#include "engine/core/runtime/assembly.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "../agent/test_tools.hpp"
#include "../mcp/mcp_peers.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/tool_handler.hpp"
#include "engine/rag/memory.hpp"
#include "engine/tools/delegate.hpp"
#include "engine/tools/registry.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Tools = std::vector<std::shared_ptr<const Tool>>;

// The assembly hands the memory service around and reads only what its
// tools describe (whether it has an embedder), so a keyword-only service
// without a store stands for an opened one. It must be a real service: the
// tool definitions call into it.
std::shared_ptr<MemoryService> opaque_memory_service() {
  return std::make_shared<MemoryService>(nullptr, nullptr, 5);
}

std::vector<std::string> names_of(const ToolExecutor& tools) {
  std::vector<std::string> names;
  for (const auto& d : tools.definitions()) names.push_back(d.name);
  return names;
}

const ToolRegistry& registry_of(const RuntimeState& rt) {
  return dynamic_cast<const ToolRegistry&>(*rt.tools);
}

McpServerConfig stdio_server(std::string command) {
  McpServerConfig c;
  c.command = std::move(command);
  return c;
}

McpServerConfig http_server(std::string url) {
  McpServerConfig c;
  c.url = std::move(url);
  return c;
}

class AssemblyTest : public ::testing::Test {
 protected:
  AssemblyTest() {
    ProviderConfig main;
    main.api_base = "http://127.0.0.1:9/v1";
    main.default_model = "m1";
    main.models = {"m1"};
    main.timeout_secs = 33;
    input.config.default_provider = "main";
    input.config.providers.emplace("main", main);
    input.config.work_dir = dir / "work";
    input.config.always_allowed_tools = {"read_file", "search"};
    input.default_resolved = resolve_model(input.config, std::nullopt).value();
    input.config_file = dir / "data" / "config.toml";
    input.data_dir = dir / "data";
    input.history_dir = dir / "data" / "history";
    input.skills_dir = dir / "data" / "skills";
    input.system_prompt_path = dir / "data" / "system.md";
    input.default_skills = {"style"};
    fs::create_directories(dir / "work");
  }

  qm::testing::TempDir dir;
  AssemblyInput input;
  AssemblyServices services = default_assembly_services();
};

TEST_F(AssemblyTest, FillsTheRuntimeFromTheInput) {
  auto rt = assemble_runtime(input, services).value();

  EXPECT_EQ(rt->default_resolved, input.default_resolved);
  EXPECT_EQ(rt->config, input.config);
  EXPECT_EQ(rt->work_dir, dir / "work");
  EXPECT_EQ(rt->data_dir, dir / "data");
  EXPECT_EQ(rt->config_file, dir / "data" / "config.toml");
  EXPECT_EQ(rt->files.history_dir, input.history_dir);
  EXPECT_EQ(rt->files.skills_dir, input.skills_dir);
  EXPECT_EQ(rt->files.system_prompt_path, input.system_prompt_path);
  EXPECT_THAT(rt->files.default_skills, ElementsAre("style"));
  EXPECT_THAT(*rt->always_allowed_tools, ElementsAre("read_file", "search"));
  EXPECT_EQ(rt->session_count(), 0u);
  EXPECT_THAT(rt->mcp_statuses, IsEmpty());
  // No memory handed in: the configured one, in the data directory.
  ASSERT_NE(rt->memory, nullptr);
  EXPECT_TRUE(fs::exists(dir / "data" / "memory.db"));

  // The provider's client is the cache's one for its time-out, and the
  // delegate template works with the same provider and cache.
  ASSERT_NE(rt->provider, nullptr);
  EXPECT_EQ(rt->http_clients->size(), 1u);
  ASSERT_NE(rt->delegate_template, nullptr);
  EXPECT_EQ(rt->delegate_template->provider(), rt->provider);
  EXPECT_EQ(rt->delegate_template->provider_settings(), rt->default_resolved);
}

// Where clients read the servers' states: a server that ends after its
// start reads stopped, with how it ended, instead of connected.
TEST_F(AssemblyTest, AServerThatEndsAfterItsStartReadsStoppedWithItsStatus) {
  const auto script = dir / "server.sh";
  std::ofstream(script) << "#!/bin/sh\n" << mcp_test::sh_mcp_server("exit 3");
  fs::permissions(script, fs::perms::owner_all);
  input.config.mcp_servers.emplace("quits", stdio_server(script.string()));
  auto rt = assemble_runtime(input, services).value();
  ASSERT_EQ(rt->mcp_statuses.size(), 1u);
  ASSERT_TRUE(rt->mcp_statuses[0].connected) << rt->mcp_statuses[0].error.value_or("");

  ASSERT_TRUE(qm::testing::eventually([&] {
    auto now = rt->current_mcp_statuses();
    return now.size() == 1 && now[0].error && now[0].error->find("exited") != std::string::npos;
  }));
  const auto now = rt->current_mcp_statuses()[0];
  EXPECT_FALSE(now.connected);
  EXPECT_EQ(now.error, "MCP server 'quits' stopped: its process exited with code 3");
  EXPECT_EQ(now.tool_count, 1u);
  // The record of the start itself is unchanged.
  EXPECT_TRUE(rt->mcp_statuses[0].connected);
}

TEST_F(AssemblyTest, UnsetWorkDirIsTheCurrentDirectoryAtBuildTime) {
  input.config.work_dir.reset();
  auto rt = assemble_runtime(input, services).value();
  EXPECT_EQ(rt->work_dir, fs::current_path());
}

TEST_F(AssemblyTest, RegistersInOrderSoLaterToolsReplaceEarlierOnes) {
  auto own_read_file = test::fake_tool("read_file", test::kReadTraits);
  auto extra_remember = test::fake_tool("remember");
  auto extra_delegate = test::fake_tool("delegate_task");
  auto mcp_tool = test::fake_tool("srv__read_file");
  auto extra_over_mcp = test::fake_tool("srv__other");
  input.config.mcp_servers.emplace("srv", stdio_server("srv"));
  input.extra_tools = {own_read_file, test::fake_tool("extra"), extra_remember, extra_delegate,
                       extra_over_mcp};
  services.start_mcp_server = [&](const std::string&, const McpServerConfig&, std::chrono::seconds,
                                  std::stop_token) -> EngineResult<Tools> {
    return Tools{mcp_tool, test::fake_tool("srv__other")};
  };
  Tools memory_tools = {test::fake_tool("remember"), test::fake_tool("search_memory"),
                        test::fake_tool("edit_memory"), test::fake_tool("forget")};
  std::shared_ptr<MemoryService> seen_service;
  services.memory_tools = [&](const std::shared_ptr<MemoryService>& service) {
    seen_service = service;
    return memory_tools;
  };
  input.memory = opaque_memory_service();
  const auto memory = input.memory;

  auto rt = assemble_runtime(input, services).value();
  const auto& registry = registry_of(*rt);

  EXPECT_THAT(names_of(registry),
              ElementsAre("delegate_task", "edit_file", "edit_memory", "extra", "forget",
                          "list_dir", "read_file", "remember", "search", "search_memory",
                          "srv__other", "srv__read_file", "web_fetch", "write_file"));
  EXPECT_EQ(registry.find("read_file"), own_read_file);
  EXPECT_EQ(registry.find("srv__read_file"), mcp_tool);
  EXPECT_EQ(registry.find("srv__other"), extra_over_mcp);
  // The server's status counts the one tool of it the agent offers.
  ASSERT_EQ(rt->mcp_statuses.size(), 1u);
  EXPECT_EQ(rt->mcp_statuses[0].tool_count, 1u);
  EXPECT_EQ(registry.find("remember"), memory_tools[0]);
  EXPECT_EQ(registry.find("forget"), memory_tools[3]);
  EXPECT_NE(std::dynamic_pointer_cast<const DelegateTool>(registry.find("delegate_task")), nullptr);
  EXPECT_EQ(seen_service, memory);
  EXPECT_EQ(rt->memory, memory);

  // Subagents work with everything registered before delegate_task, so the
  // extra tool of that name is the one they see, never the real delegate.
  const auto& snapshot = dynamic_cast<const ToolRegistry&>(*rt->delegate_template->tools());
  EXPECT_EQ(snapshot.find("delegate_task"), extra_delegate);
  EXPECT_EQ(snapshot.find("read_file"), own_read_file);
  EXPECT_EQ(snapshot.find("remember"), memory_tools[0]);
  auto registered = std::dynamic_pointer_cast<const DelegateTool>(registry.find("delegate_task"));
  EXPECT_EQ(registered->tools(), rt->delegate_template->tools());
}

TEST_F(AssemblyTest, DelegateSnapshotHoldsNeitherItselfNorAShellWithoutAllowShell) {
  for (bool allow_shell : {false, true}) {
    SCOPED_TRACE(allow_shell);
    input.config.allow_shell = allow_shell;
    auto rt = assemble_runtime(input, services).value();
    const auto& registry = registry_of(*rt);
    const auto& snapshot = *rt->delegate_template->tools();

    EXPECT_EQ(registry.find("execute_command") != nullptr, allow_shell);
    EXPECT_NE(registry.find("delegate_task"), nullptr);
    std::vector<std::string> expected = {"edit_file", "edit_memory", "forget", "list_dir",
                                         "read_file", "remember",    "search", "search_memory",
                                         "web_fetch", "write_file"};
    if (allow_shell) expected.insert(expected.begin() + 2, "execute_command");
    EXPECT_THAT(names_of(snapshot), ElementsAreArray(expected));
  }
}

TEST_F(AssemblyTest, StartsMcpServersTogetherAndRecordsStatusesInNameOrder) {
  input.config.mcp_servers.emplace("b", stdio_server("run-b"));
  // A password in the address is not shown to clients.
  input.config.mcp_servers.emplace("a", http_server("http://me:hunter2@127.0.0.1:1/mcp"));
  input.config.mcp_servers.emplace("c", McpServerConfig{});
  auto both = stdio_server("run-d");
  both.url = "http://127.0.0.1:1/d";
  input.config.mcp_servers.emplace("d", both);

  // Every start waits until all four have begun: started one after another,
  // the first would give up and the test would fail instead of hanging.
  test::Latch all_started(4);
  std::mutex mu;
  std::vector<std::chrono::seconds> limits;
  services.start_mcp_server = [&](const std::string& name, const McpServerConfig&,
                                  std::chrono::seconds limit,
                                  std::stop_token) -> EngineResult<Tools> {
    {
      std::lock_guard lk(mu);
      limits.push_back(limit);
    }
    all_started.count_down();
    if (!all_started.wait()) return qm::Unexpected{EngineError::other("not started together")};
    if (name == "a") {
      return Tools{test::fake_tool("a__one"), test::fake_tool("a__two"),
                   test::fake_tool("a__three")};
    }
    if (name == "d") return Tools{};
    if (name == "b")
      return qm::Unexpected{EngineError::io(
          std::make_error_code(std::errc::no_such_file_or_directory), "spawn failed")};
    return qm::Unexpected{EngineError::config("MCP server 'c' has neither command nor url")};
  };

  auto rt = assemble_runtime(input, services).value();

  McpServerStatus a{"a",  "http", std::nullopt, "http://me:***@127.0.0.1:1/mcp",
                    true, 3,      std::nullopt};
  McpServerStatus b{"b", "stdio", "run-b", std::nullopt, false, 0, "IO error: spawn failed"};
  const std::string c_error = "Config error: MCP server 'c' has neither command nor url";
  McpServerStatus c{"c", "unknown", std::nullopt, std::nullopt, false, 0, c_error};
  McpServerStatus d{"d", "stdio", "run-d", std::nullopt, true, 0, std::nullopt};
  EXPECT_THAT(rt->mcp_statuses, ElementsAre(a, b, c, d));
  EXPECT_THAT(limits, ElementsAre(std::chrono::seconds(60), std::chrono::seconds(60),
                                  std::chrono::seconds(60), std::chrono::seconds(60)));
  const auto& registry = registry_of(*rt);
  for (const char* name : {"a__one", "a__two", "a__three"}) {
    EXPECT_NE(registry.find(name), nullptr) << name;
  }
}

// A stdio MCP server in sh that lists `tools` and answers each call with
// "<label> ran <the name called>".
std::string sh_listing_server(const std::string& label, const std::vector<std::string>& tools) {
  std::string list;
  for (const auto& tool : tools) {
    if (!list.empty()) list += ',';
    list += R"({"name":)" + nlohmann::json(tool).dump() + R"(,"inputSchema":{"type":"object"}})";
  }
  // Both go into the script between single quotes.
  EXPECT_EQ(list.find('\''), std::string::npos);
  EXPECT_EQ(label.find('\''), std::string::npos);
  return R"SH(#!/bin/sh
id_of() { printf '%s\n' "$1" | sed -n 's/.*"id":\([0-9][0-9]*\).*/\1/p'; }
while read -r line; do
  case "$line" in
    *'"initialize"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"sh","version":"1"}}}\n' "$(id_of "$line")";;
    *'"tools/list"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[%s]}}\n' "$(id_of "$line")" ')SH" +
         list + R"SH(';;
    *'"tools/call"'*)
      name=$(printf '%s\n' "$line" | sed -n 's/.*"name":"\([^"]*\)".*/\1/p')
      printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"%s ran %s"}]}}\n' "$(id_of "$line")" ')SH" +
         label + R"SH(' "$name";;
  esac
done
)SH";
}

// Tools whose names come out alike once made safe, on one server and
// across two, are each offered under a name of their own that runs that
// tool, the same names at every start, and each server's status counts the
// tools the agent offers.
TEST_F(AssemblyTest, McpToolsNamedAlikeAreEachOfferedAndRunTheirOwnTool) {
  const std::vector<std::string> listed = {
      "fs.read",           "fs_read", "my tool", "my-tool", "my_tool", "\xC3\xBCn\xC3\xAF",
      "\xC3\x9Cn\xC3\xAF", "搜索",    "翻译",    "",        "echo"};
  const std::map<std::string, std::vector<std::string>> servers = {
      {"s", listed}, {"x", {"_y"}}, {"x_", {"y"}}};
  for (const auto& [name, tools] : servers) {
    const auto script = dir / ("server-" + name + ".sh");
    std::ofstream(script) << sh_listing_server(name, tools);
    fs::permissions(script, fs::perms::owner_all);
    input.config.mcp_servers.emplace(name, stdio_server(script.string()));
  }
  // Names another tool of the agent has are not given to a server's tool.
  input.extra_tools = {test::fake_tool(mcp_tool_name("s", "echo"))};

  std::map<std::string, std::string> first_names;  // "<server> ran <tool>" -> name
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "next start");
    auto rt = assemble_runtime(input, services).value();
    ASSERT_EQ(rt->mcp_statuses.size(), 3u);
    std::set<std::string> mcp_names;
    std::map<std::string, std::string> names;
    std::map<std::string, std::uint64_t> offered;
    for (const auto& definition : rt->tools->definitions()) {
      if (!std::dynamic_pointer_cast<const McpToolHandler>(registry_of(*rt).find(definition.name)))
        continue;
      auto ran = rt->tools->execute(definition.name, "{}", ToolContext{});
      ASSERT_TRUE(ran.has_value()) << definition.name << ": " << ran.error().display();
      EXPECT_TRUE(std::regex_match(definition.name, std::regex("^[A-Za-z_][A-Za-z0-9_]{0,63}$")))
          << definition.name;
      EXPECT_TRUE(names.emplace(*ran, definition.name).second) << *ran << " twice";
      ++offered[ran->substr(0, ran->find(' '))];
    }
    for (const auto& [server, tools] : servers) {
      for (const auto& tool : tools) {
        EXPECT_TRUE(names.contains(server + " ran " + tool)) << server << " / '" << tool << "'";
      }
    }
    EXPECT_EQ(names.size(), listed.size() + 2);
    for (const auto& status : rt->mcp_statuses) {
      EXPECT_TRUE(status.connected) << status.name << ": " << status.error.value_or("");
      EXPECT_EQ(status.tool_count, servers.at(status.name).size()) << status.name;
      EXPECT_EQ(status.tool_count, offered[status.name]) << status.name;
    }
    EXPECT_EQ(registry_of(*rt).find(mcp_tool_name("s", "echo")), input.extra_tools[0]);
    if (start == 0) {
      first_names = names;
    } else {
      EXPECT_EQ(names, first_names);
    }
  }
}

TEST_F(AssemblyTest, DefaultServicesRecordFailedMcpStartsAndOpenTheConfiguredMemory) {
  input.config.mcp_servers.emplace("files", stdio_server("mcp-files"));
  auto rt = assemble_runtime(input).value();

  ASSERT_EQ(rt->mcp_statuses.size(), 1u);
  const auto& status = rt->mcp_statuses[0];
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.tool_count, 0u);
  // No such program: the start fails at the spawn.
  EXPECT_EQ(status.error, "MCP spawn 'files' failed: No such file or directory");
  ASSERT_NE(rt->memory, nullptr);
  EXPECT_EQ(rt->memory->embedder(), nullptr);  // no [memory] table: keyword-only
  EXPECT_THAT(
      names_of(*rt->tools),
      ElementsAre("delegate_task", "edit_file", "edit_memory", "forget", "list_dir", "read_file",
                  "remember", "search", "search_memory", "web_fetch", "write_file"));
}

TEST_F(AssemblyTest, OpensTheConfiguredMemoryOnlyWhenNoneIsHandedIn) {
  int opened = 0;
  fs::path opened_in;
  const auto service = opaque_memory_service();
  services.open_memory =
      [&](const Config&, const fs::path& data_dir) -> EngineResult<std::shared_ptr<MemoryService>> {
    ++opened;
    opened_in = data_dir;
    return service;
  };
  auto rt = assemble_runtime(input, services).value();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(opened_in, dir / "data");
  EXPECT_EQ(rt->memory, service);

  input.memory = opaque_memory_service();
  rt = assemble_runtime(input, services).value();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(rt->memory, input.memory);
}

TEST_F(AssemblyTest, FailuresOfMemoryAndAgentsDirectoryEndTheAssembly) {
  services.open_memory = [](const Config&,
                            const fs::path&) -> EngineResult<std::shared_ptr<MemoryService>> {
    return qm::Unexpected{
        EngineError::config("[memory] embedding_model is required when embedding_provider is set")};
  };
  auto failed = assemble_runtime(input, services);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "Config error: [memory] embedding_model is required when embedding_provider is set");

  // An agents "directory" that cannot be listed.
  fs::create_directories(dir / "data");
  std::ofstream(dir / "data" / "agents") << "not a directory";
  failed = assemble_runtime(input);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineErrorKind::Io);
}

TEST_F(AssemblyTest, DelegateKnowsTheSubagentsOfTheAgentsDirectory) {
  fs::create_directories(dir / "data" / "agents");
  std::ofstream(dir / "data" / "agents" / "reviewer.md")
      << "+++\ndescription = \"Reviews diffs\"\n+++\nYou review.\n";
  std::ofstream(dir / "data" / "agents" / "broken.md") << "+++\nunterminated\n";

  auto rt = assemble_runtime(input, services).value();
  const auto& subagents = rt->delegate_template->subagents();
  ASSERT_EQ(subagents.size(), 1u);
  EXPECT_EQ(subagents[0].name, "reviewer");
  auto registered =
      std::dynamic_pointer_cast<const DelegateTool>(registry_of(*rt).find("delegate_task"));
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->subagents(), subagents);
}

}  // namespace
}  // namespace quillmar
