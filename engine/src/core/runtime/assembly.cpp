#include "engine/core/runtime/assembly.hpp"

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/core/llm/factory.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/tool_handler.hpp"
#include "engine/rag/memory.hpp"
#include "engine/rag/tool.hpp"
#include "engine/subagents.hpp"
#include "engine/tools/delegate.hpp"
#include "engine/tools/edit_file.hpp"
#include "engine/tools/execute_command.hpp"
#include "engine/tools/list_dir.hpp"
#include "engine/tools/read_file.hpp"
#include "engine/tools/registry.hpp"
#include "engine/tools/search.hpp"
#include "engine/tools/web_fetch.hpp"
#include "engine/tools/write_file.hpp"

namespace quillmar {

namespace fs = std::filesystem;

namespace {

using Tools = std::vector<std::shared_ptr<const Tool>>;
using McpTools = Tools;

McpServerStatus status_of(const std::string& name, const McpServerConfig& entry,
                          const EngineResult<McpTools>& started) {
  McpServerStatus status;
  status.name = name;
  if (entry.command) {
    status.transport = "stdio";
    status.command = entry.command;
  } else if (entry.url) {
    status.transport = "http";
    // Clients are shown the address, never a password written into it.
    status.url = redact_url_password(*entry.url);
  } else {
    status.transport = "unknown";
  }
  status.connected = started.has_value();
  status.tool_count = started ? started->size() : 0;
  if (!started) status.error = started.error().display();
  return status;
}

// The client that a server's tools share; null for a server with no tools
// (its session is closed already) or tools that are not MCP tools.
std::shared_ptr<const McpClient> client_of(const McpTools& tools) {
  for (const auto& tool : tools) {
    if (const auto* mcp = dynamic_cast<const McpToolHandler*>(tool.get())) return mcp->client();
  }
  return nullptr;
}

// One thread per server, so the assembly waits as long as the slowest start
// rather than the sum of them; results are indexed by the servers' (name)
// order, so neither statuses nor registration depend on who finishes first.
std::vector<EngineResult<McpTools>> start_mcp_servers(
    const std::map<std::string, McpServerConfig>& servers,
    const AssemblyServices::StartMcpServer& start, const std::stop_token& stop) {
  std::vector<std::optional<EngineResult<McpTools>>> slots(servers.size());
  {
    std::vector<std::jthread> starters;
    starters.reserve(servers.size());
    std::size_t index = 0;
    for (const auto& [name, entry] : servers) {
      auto& slot = slots[index++];
      // Init-captures: clang before 16 cannot capture a structured binding.
      auto job = [&slot, &name = name, &entry = entry, &start, &stop] {
        try {
          slot.emplace(start(name, entry, kMcpStartLimit, stop));
        } catch (const std::exception& e) {
          slot.emplace(qm::Unexpected{
              EngineError::other("MCP server '" + name + "' failed to start: " + e.what())});
        }
      };
      try {
        starters.emplace_back(job);
      } catch (const std::system_error&) {
        // No thread to spare: this server starts on the calling thread.
        job();
      }
    }
  }  // joins every starter
  std::vector<EngineResult<McpTools>> results;
  results.reserve(slots.size());
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

// Names every MCP tool of `servers` apart from the others and from
// `reserved` (mcp_tool_names), replacing each tool whose name changes by one
// under its new name that calls the same tool. Tools that are not MCP tools
// keep the names they have.
void rename_mcp_tools(std::vector<McpTools>& servers,
                      const std::set<std::string, std::less<>>& reserved) {
  std::vector<McpToolKey> keys;
  std::vector<std::shared_ptr<const Tool>*> named;
  for (auto& tools : servers) {
    for (auto& tool : tools) {
      if (const auto* mcp = dynamic_cast<const McpToolHandler*>(tool.get())) {
        keys.push_back({mcp->client()->name(), mcp->tool_name()});
        named.push_back(&tool);
      }
    }
  }
  const auto names = mcp_tool_names(keys, reserved);
  for (std::size_t i = 0; i < named.size(); ++i) {
    auto& tool = *named[i];
    const auto& mcp = static_cast<const McpToolHandler&>(*tool);
    if (mcp.exposed_name() == names[i]) continue;
    auto definition = mcp.definition();
    tool = std::make_shared<const McpToolHandler>(mcp.tool_name(), names[i],
                                                  std::move(definition.description),
                                                  std::move(definition.parameters), mcp.client());
  }
}

}  // namespace

AssemblyServices default_assembly_services() {
  AssemblyServices services;
  services.start_mcp_server = [](const std::string& name, const McpServerConfig& entry,
                                 std::chrono::seconds limit,
                                 std::stop_token stop) -> EngineResult<McpTools> {
    return start_mcp_server(name, entry, limit, {}, std::move(stop));
  };
  services.open_memory =
      [](const Config& config,
         const fs::path& data_dir) -> EngineResult<std::shared_ptr<MemoryService>> {
    return open_memory_from_config(config, data_dir);
  };
  services.memory_tools = [](const std::shared_ptr<MemoryService>& service) {
    return memory_tools(service);
  };
  return services;
}

EngineResult<RuntimeHandle> assemble_runtime(AssemblyInput input) {
  return assemble_runtime(std::move(input), default_assembly_services());
}

EngineResult<RuntimeHandle> assemble_runtime(AssemblyInput input,
                                             const AssemblyServices& services) {
  auto http_clients = std::make_shared<HttpClientCache>();
  auto client = TRY(http_client_for_timeout(*http_clients, input.default_resolved.timeout_secs));
  auto provider = create_provider(input.default_resolved, std::move(client));

  fs::path work_dir;
  if (input.config.work_dir) {
    work_dir = *input.config.work_dir;
  } else {
    std::error_code ec;
    work_dir = fs::current_path(ec);
    if (ec) {
      return qm::Unexpected{EngineError::config(
          "failed to determine current directory for work_dir: " + ec.message())};
    }
  }

  auto registry = std::make_shared<ToolRegistry>();
  if (input.config.allow_shell) register_tool(*registry, make_execute_command_tool());
  register_tool(*registry, make_read_file_tool());
  register_tool(*registry, make_write_file_tool());
  register_tool(*registry, make_edit_file_tool());
  register_tool(*registry, make_list_dir_tool());
  register_tool(*registry, make_search_tool());
  register_tool(*registry, make_web_fetch_tool());

  std::vector<McpServerStatus> mcp_statuses;
  std::vector<std::shared_ptr<const McpClient>> mcp_clients;
  std::vector<McpTools> mcp_tools;
  {
    auto started =
        start_mcp_servers(input.config.mcp_servers, services.start_mcp_server, input.stop);
    // The servers that did start are let go with `started`.
    if (input.stop.stop_requested())
      return qm::Unexpected{EngineError::other("the operation was cancelled")};
    std::size_t index = 0;
    for (const auto& [name, entry] : input.config.mcp_servers) {
      auto& result = started[index++];
      mcp_statuses.push_back(status_of(name, entry, result));
      mcp_clients.push_back(result ? client_of(*result) : nullptr);
      mcp_tools.push_back(result ? std::move(*result) : McpTools{});
    }
  }

  auto memory = std::move(input.memory);
  if (!memory) memory = TRY(services.open_memory(input.config, input.data_dir));
  const Tools memory_tools = memory ? services.memory_tools(memory) : Tools{};

  // Each server named its own tools apart; across servers, and against the
  // agent's other tools, names may still meet, and a tool registered under a
  // name another takes could never be called.
  {
    std::set<std::string, std::less<>> reserved;
    for (const auto& definition : registry->definitions()) reserved.insert(definition.name);
    for (const Tools* others : {&std::as_const(input.extra_tools), &memory_tools}) {
      for (const auto& tool : *others) {
        if (tool) reserved.insert(tool->definition().name);
      }
    }
    reserved.insert(std::string(kDelegateToolName));
    rename_mcp_tools(mcp_tools, reserved);
  }
  for (const auto& tools : mcp_tools) {
    for (const auto& tool : tools) register_tool(*registry, tool);
  }
  for (auto& tool : input.extra_tools) register_tool(*registry, std::move(tool));
  for (const auto& tool : memory_tools) register_tool(*registry, tool);

  auto subagents = TRY(load_subagent_definitions(input.data_dir / "agents"));

  // Subagents get the tools registered so far and never delegate_task
  // itself, so a subagent cannot delegate further.
  std::shared_ptr<const ToolExecutor> snapshot = std::make_shared<const ToolRegistry>(*registry);
  register_tool(*registry, std::make_shared<const DelegateTool>(input.default_resolved, subagents,
                                                                input.config, snapshot, provider,
                                                                http_clients));
  auto delegate_template = std::make_shared<const DelegateTool>(
      input.default_resolved, std::move(subagents), input.config, snapshot, provider, http_clients);

  auto runtime = std::make_shared<RuntimeState>();
  runtime->default_resolved = std::move(input.default_resolved);
  runtime->provider = std::move(provider);
  runtime->http_clients = std::move(http_clients);
  runtime->work_dir = std::move(work_dir);
  runtime->data_dir = std::move(input.data_dir);
  runtime->config_file = std::move(input.config_file);
  runtime->files = AgentFiles{std::move(input.history_dir), std::move(input.skills_dir),
                              std::move(input.system_prompt_path), std::move(input.default_skills)};
  // What a server offers is what the agent can call: its tools that no
  // later one replaced.
  for (std::size_t i = 0; i < mcp_statuses.size(); ++i) {
    if (!mcp_statuses[i].connected) continue;
    mcp_statuses[i].tool_count = 0;
    for (const auto& tool : mcp_tools[i]) {
      if (registry->find(tool->definition().name) == tool) ++mcp_statuses[i].tool_count;
    }
  }
  runtime->mcp_statuses = std::move(mcp_statuses);
  runtime->mcp_clients = std::move(mcp_clients);
  runtime->tools = std::move(registry);
  runtime->memory = std::move(memory);
  runtime->delegate_template = std::move(delegate_template);
  runtime->always_allowed_tools = std::make_shared<const AlwaysAllowedTools>(
      input.config.always_allowed_tools.begin(), input.config.always_allowed_tools.end());
  runtime->config = std::move(input.config);
  return runtime;
}

}  // namespace quillmar
