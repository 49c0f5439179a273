// The last step of building an engine client: a settled configuration becomes
// a live RuntimeState with its provider instance, work directory, filled tool
// registry, MCP server statuses, memory service and empty session map.
//
// The MCP client and the memory store are reached only through
// AssemblyServices, so the assembly can be exercised (and built) without
// them; default_assembly_services() is what a normal build uses.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/config.hpp"
#include "engine/core/llm/resolve.hpp"
#include "engine/core/runtime/runtime.hpp"
#include "engine/error.hpp"
#include "engine/tools/tool.hpp"

namespace quillmar {

// How long one MCP server may take to start and list its tools.
inline constexpr std::chrono::seconds kMcpStartLimit{60};

// What the builder hands to the assembly. The configuration's work_dir, when
// set, has already been validated and canonicalised.
struct AssemblyInput {
  Config config;
  ResolvedProvider default_resolved;
  std::filesystem::path config_file;
  std::filesystem::path data_dir;
  std::filesystem::path history_dir;
  std::filesystem::path skills_dir;
  std::filesystem::path system_prompt_path;
  std::vector<std::string> default_skills;
  // Registered after the MCP tools, in this order.
  std::vector<std::shared_ptr<const Tool>> extra_tools;
  // An already opened service; absent: the one the configuration describes.
  std::shared_ptr<MemoryService> memory;
  // Abandons the build: the MCP starts give up, and the assembly answers
  // that it was cancelled.
  std::stop_token stop;
};

// The services the assembly needs from the MCP client and the memory store.
// Every member must be set (default_assembly_services() sets them all).
struct AssemblyServices {
  // Starts one server (`name`, its entry, the start-up limit) and returns its
  // tools in the server's order. Called concurrently for different servers,
  // each call on a thread of its own; it must honour the limit itself, and
  // give up soon once `stop` fires.
  using StartMcpServer = std::function<EngineResult<std::vector<std::shared_ptr<const Tool>>>(
      const std::string& name, const McpServerConfig& entry, std::chrono::seconds limit,
      std::stop_token stop)>;
  // Opens the memory service the configuration's `memory` table describes,
  // with `data_dir` as the default place of its database. A null service
  // (not an error) means this build has no memory store: no memory tools
  // are registered then.
  using OpenMemory = std::function<EngineResult<std::shared_ptr<MemoryService>>(
      const Config& config, const std::filesystem::path& data_dir)>;
  // The tools remember, search_memory, edit_memory and forget, in this order,
  // each holding `service` (never null when called).
  using MemoryTools = std::function<std::vector<std::shared_ptr<const Tool>>(
      const std::shared_ptr<MemoryService>& service)>;

  StartMcpServer start_mcp_server;
  OpenMemory open_memory;
  MemoryTools memory_tools;
};

// The services of this build: MCP servers are started by start_mcp_server
// (engine/mcp/client.hpp); memory is open_memory_from_config (engine/rag/memory.hpp) with its four
// tools (engine/rag/tool.hpp).
AssemblyServices default_assembly_services();

// Assembles the runtime. Registration order (a later tool replaces an earlier
// one of the same name): execute_command (only with allow_shell), read_file,
// write_file, edit_file, list_dir, search, web_fetch, the MCP tools (servers
// in name order), the extra tools, the memory tools, delegate_task. The
// delegate_task tool and the runtime's delegate_template work over a
// snapshot of the registry taken just before delegate_task is registered.
//
// Errors: the HTTP client's Other error; Config "failed to determine current
// directory for work_dir: ..." without a configured work_dir and a readable
// current directory; the memory service's error; Io when the agents
// directory of `data_dir` exists but cannot be listed. A server that fails to
// start is no error: its status records the failure.
//
// Blocking: waits for every MCP server start (they run concurrently) and
// reads the subagent definitions.
EngineResult<RuntimeHandle> assemble_runtime(AssemblyInput input, const AssemblyServices& services);
EngineResult<RuntimeHandle> assemble_runtime(AssemblyInput input);

}  // namespace quillmar
