// An agent's MCP server entries, the `mcp_servers` tables of its config.toml.
#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "app/commands/settings.hpp"
#include "app/dto/config.hpp"
#include "app/dto/params.hpp"
#include "app/profile/config_file.hpp"
#include "commands/common.hpp"
#include "support/utf8.hpp"

namespace quillmar::app::commands {

namespace {

using Context = std::shared_ptr<const SettingsContext>;

using EntryMap = std::unordered_map<std::string, std::string>;

// The largest count a TOML integer (signed 64-bit) holds.
constexpr std::uint64_t kLargestCount = std::numeric_limits<std::int64_t>::max();

// Keys trimmed, blank keys dropped, values as sent.
EntryMap trim_map_keys(const dto::StringMap& map) {
  // Keys that trim to the same text, such as "A" and " A ", collapse into one entry, and the value
  // visited last wins.
  EntryMap out;
  for (const auto& [key, value] : map) {
    std::string_view trimmed = qm::trim_white_space(key);
    if (!trimmed.empty()) out[std::string(trimmed)] = value;
  }
  return out;
}

// Blank text counts as absent, so an empty or all-space field is treated like one that was not
// sent.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = qm::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The profile travels with its config because saving the config again needs the profile's folder.
struct AgentConfig {
  std::shared_ptr<ProfileRuntime> profile;
  Config config;
};

// Loads the config anew for each command. Callers change this copy in memory, and their change
// takes effect only through save_profile_config.
AppResult<AgentConfig> agent_config(const SettingsContext& ctx,
                                    const std::optional<std::string>& profile_id) {
  auto profile = TRY(resolve_profile(*ctx.state, profile_id));
  Config config = TRY(load_profile_config(profile->dir));
  return AgentConfig{std::move(profile), std::move(config)};
}

AppResult<dto::McpServerDto> get_mcp_server(const SettingsContext& ctx,
                                            const dto::ProfileNameParams& params) {
  AgentConfig agent = TRY(agent_config(ctx, params.profile_id));
  const std::string& name = params.name;
  // The name is matched exactly as sent, without the trimming that save_mcp_server applies.
  auto found = agent.config.mcp_servers.find(name);
  if (found == agent.config.mcp_servers.end())
    return qm::Unexpected{AppError::not_found("MCP server '" + name + "' not found")};
  const McpServerConfig& entry = found->second;
  dto::McpServerDto out;
  out.name = name;
  out.command = entry.command;
  out.args = entry.args;
  out.env.insert(entry.env.begin(), entry.env.end());
  out.url = entry.url;
  out.headers.insert(entry.headers.begin(), entry.headers.end());
  out.tool_timeout_secs = entry.tool_timeout_secs;
  return out;
}

// The input is checked before the config is loaded, and the tables are changed only in memory, so
// a refusal at any step saves nothing.
AppResult<void> save_mcp_server(const SettingsContext& ctx,
                                const dto::SaveMcpServerParams& params) {
  const dto::McpServerInput& input = params.input;

  // The name is a table key that the user may edit by hand: only a plain
  // word, never a path or a quoted key.
  const std::string name(qm::trim_white_space(params.name));
  if (!detail::is_plain_name(name)) {
    return qm::Unexpected{
        AppError::invalid("Name must be letters, digits, hyphens and underscores only")};
  }
  std::optional<std::string> command = trimmed_or_none(input.command);
  std::optional<std::string> url = trimmed_or_none(input.url);
  // Equal flags mean both or neither: a command with a blank URL passes, while two blank or two
  // filled fields are refused.
  if (command.has_value() == url.has_value())
    return qm::Unexpected{AppError::invalid("Provide either a command or a URL")};
  // 9223372036854775807 still passes and one more is refused; an absent timeout skips the check.
  if (input.tool_timeout_secs && *input.tool_timeout_secs > kLargestCount) {
    return qm::Unexpected{
        AppError::invalid(fmt::format("`toolTimeoutSecs` = {} is too large: it may be at most {}",
                                      *input.tool_timeout_secs, kLargestCount))};
  }

  // Built from nothing rather than from the stored entry, so a save replaces every field. Only the
  // chosen kind's fields are filled: `env` or `args` sent along with a URL are dropped, as are
  // `headers` sent with a command.
  McpServerConfig entry;
  if (command) {
    entry.command = std::move(command);
    entry.args = input.args;
    entry.env = trim_map_keys(input.env);
  } else {
    entry.url = std::move(url);
    entry.headers = trim_map_keys(input.headers);
  }
  entry.tool_timeout_secs = input.tool_timeout_secs;

  AgentConfig agent = TRY(agent_config(ctx, params.profile_id));
  auto& servers = agent.config.mcp_servers;
  const std::optional<std::string>& original = params.original_name;
  // Saving "a" with original "a" replaces it in place. Renaming "a" to "b" is refused if "b"
  // exists; otherwise "a" goes and "b" is added. Without an original name, "b" must be free. The
  // clash test has to come before the rename's erase, and an original that is no longer in the
  // table erases nothing, so the save then simply adds the entry.
  if (original && *original == name) {
    servers.erase(name);
  } else if (servers.contains(name)) {
    return qm::Unexpected{AppError::invalid("An MCP server named '" + name + "' already exists")};
  } else if (original) {
    servers.erase(*original);
  }
  servers[name] = std::move(entry);
  return save_profile_config(agent.profile->dir, agent.config);
}

AppResult<void> delete_mcp_server(const SettingsContext& ctx,
                                  const dto::ProfileNameParams& params) {
  AgentConfig agent = TRY(agent_config(ctx, params.profile_id));
  // Erasing an unknown name does nothing, so deleting a missing server is no error and the config
  // is still saved.
  agent.config.mcp_servers.erase(params.name);
  return save_profile_config(agent.profile->dir, agent.config);
}

}  // namespace

// Each handler keeps its own shared pointer to the context, which therefore lives as long as any
// of them. The first failed bind ends the registration with its error.
qm::Result<void, std::string> add_mcp_handlers(ipc::CommandHandlers& handlers, Context context) {
  TRY(handlers.bind("get_mcp_server", [ctx = context](const dto::ProfileNameParams& params) {
    return get_mcp_server(*ctx, params);
  }));
  TRY(handlers.bind("save_mcp_server", [ctx = context](const dto::SaveMcpServerParams& params) {
    return save_mcp_server(*ctx, params);
  }));
  TRY(handlers.bind("delete_mcp_server", [ctx = context](const dto::ProfileNameParams& params) {
    return delete_mcp_server(*ctx, params);
  }));
  return {};
}

}  // namespace quillmar::app::commands
