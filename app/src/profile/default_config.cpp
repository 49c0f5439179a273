// The text of a new agent's config.toml.
#include <string>

#include "app/profile/config_file.hpp"
#include "profile/internal.hpp"

namespace quillmar::app {

std::string default_config_toml() {
  std::string out = "# Quillmar Configuration\n# ";
  out += detail::kConfigDocsUrl;
  // Everything after default_skills is comment: it stays the file's trailing
  // text, so the provider tables that the set-up writes in land above it.
  out += R"(

default_provider = "anthropic"
max_iterations = 10
default_skills = []

# Root directory the agent is allowed to read/write.
# Ignored by the desktop app, which always sandboxes the agent to its own
# workspace directory under the app data folder.
# work_dir = "/home/user/projects/myproject"

# Whether to allow the LLM to execute shell commands via the execute_command tool.
# Disabled by default; set to true to expose the tool to the LLM.
# allow_shell = true

# Tools that run without asking for approval (MCP tools as "{server_name}__{tool_name}").
# Covers every call to a listed tool: listing execute_command allows every shell command.
# always_allowed_tools = ["read_file", "list_dir", "search"]

# Providers are shared by every agent: saving them in Settings → Providers
# writes them in below, replacing the [providers.*] tables here. Edits made
# here last until then.

# --- MCP Server Configuration (Model Context Protocol) ---
# Tools are exposed to the LLM as "{server_name}__{tool_name}".
#
# [mcp_servers.filesystem]
# command = "npx"
# args = ["-y", "@modelcontextprotocol/server-filesystem", "/tmp"]
#
# [mcp_servers.remote-tools]
# url = "http://localhost:8080/mcp"
)";
  return out;
}

}  // namespace quillmar::app
