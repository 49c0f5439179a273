// Building one agent's engine: from a loaded configuration, a configuration
// file or a provider given in memory, to a ready runtime that the ACP server
// and the application's own connection work on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config.hpp"
#include "engine/core/models.hpp"
#include "engine/core/runtime/assembly.hpp"
#include "engine/core/runtime/runtime.hpp"
#include "engine/error.hpp"
#include "engine/tools/tool.hpp"

namespace quillmar {

// Public base URLs and default models of the providers an engine can be
// started with without a configuration file.
inline constexpr std::string_view kOpenAiDefaultBase = "https://api.openai.com/v1";
inline constexpr std::string_view kAnthropicDefaultBase = "https://api.anthropic.com/v1";
inline constexpr std::string_view kGeminiDefaultBase =
    "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view kOpenAiDefaultModel = "gpt-4o";
inline constexpr std::string_view kAnthropicDefaultModel = "claude-sonnet-4-6";
inline constexpr std::string_view kGeminiDefaultModel = "gemini-3.8-flash";

// What to build. Every field may be left out; one left out changes nothing.
struct EngineClientOptions {
  // A configuration the caller has already loaded; used instead of a file.
  // Cannot be combined with provider, api_key or api_base.
  std::optional<Config> app_config;
  // The file read when there is no app_config; its directory is also the
  // default data directory.
  std::optional<std::filesystem::path> config_file;
  // Any of these three builds a one-provider configuration in memory
  // (provider "openai" when only a key or base URL is given).
  std::optional<std::string> provider;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  // The in-memory provider's model, or the model looked up in the
  // configuration.
  std::optional<std::string> model;
  // Overrides of the default provider's settings.
  std::optional<std::uint64_t> max_iterations;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint32_t> max_tokens;
  // Also written into the configuration's entry of the default provider.
  std::optional<Effort> effort;
  // Replaces the configuration's list when not empty.
  std::vector<std::string> default_skills;
  // Replaces the configuration's list when present, even when empty.
  std::optional<std::vector<std::string>> always_allowed_tools;
  std::optional<bool> allow_shell;
  // Relative paths are taken against the current directory; must name a
  // directory.
  std::optional<std::filesystem::path> work_dir;
  // Where history, skills, agents, system.md and the memory database live.
  std::optional<std::filesystem::path> data_dir;
  // Added to the configuration's servers; a name it already has is replaced.
  std::map<std::string, McpServerConfig> mcp_servers;
  // Registered after the agent's own tools (the application's shared-memory
  // tools come this way).
  std::vector<std::shared_ptr<const Tool>> extra_tools;
  // An already opened memory service; absent: the configured one is opened.
  std::shared_ptr<MemoryService> memory;
  // Abandons the build while it waits for the MCP servers to start.
  std::stop_token stop;
};

// One built engine. Copies share one runtime, which lives until its last
// holder (client, ACP server, application connection) lets it go.
class EngineClient {
 public:
  explicit EngineClient(RuntimeHandle runtime) : runtime_(std::move(runtime)) {}

  const RuntimeHandle& runtime() const noexcept { return runtime_; }

 private:
  RuntimeHandle runtime_;
};

// Settles the configuration (options over the file or app_config), resolves
// the default provider, validates the work directory, creates the data
// directory's history and skills directories and assembles the runtime.
// The first failure is returned: the combination of app_config with an
// in-memory provider (Config), the loader's or resolver's error, the
// work_dir checks (Config), an empty config_file (Io), an unknown home
// directory, a directory that cannot be created (Io), or the assembly's
// error. Nothing is contacted over the network; blocking file work only,
// plus the MCP server starts of the assembly.
EngineResult<EngineClient> build_engine_client(EngineClientOptions options);
// The same with the given MCP and memory services (tests, hosts that bring
// their own).
EngineResult<EngineClient> build_engine_client(EngineClientOptions options,
                                               const AssemblyServices& services);

}  // namespace quillmar
