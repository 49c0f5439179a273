// One tool of an MCP server as an agent tool: its definition under the
// exposed name, and calls sent through the server's shared McpClient under
// the server's time limit for calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/error.hpp"
#include "engine/mcp/client.hpp"
#include "engine/tools/tool.hpp"

namespace quillmar {

// Immutable; shared by the registry and any number of concurrent calls.
class McpToolHandler final : public Tool {
 public:
  McpToolHandler(std::string tool_name, std::string exposed_name, std::string description,
                 nlohmann::ordered_json parameters, std::shared_ptr<const McpClient> client);

  // Type "function", the exposed name, the description, a copy of the
  // parameters.
  ToolDefinition definition() const override;

  // Sends the call and renders the result (render_mcp_result). Errors: Json
  // for arguments that are not one JSON object (nothing is sent);
  // ToolExecution "MCP tool '<tool>' on '<server>' did not finish within
  // <n>s" when the server's tool_timeout passes first; the client's errors;
  // ToolExecution with the rendered text when the result has isError true.
  // Blocking: at most the tool timeout. A cancelled turn (ctx.cancel_token)
  // abandons the call at once and fails it.
  EngineResult<std::string> execute(std::string_view arguments,
                                    const ToolContext& ctx) const override;

  // other_tool_traits().
  ToolTraits traits() const override;

  const std::string& tool_name() const noexcept { return tool_name_; }
  const std::string& exposed_name() const noexcept { return exposed_name_; }
  const std::shared_ptr<const McpClient>& client() const noexcept { return client_; }

 private:
  std::string tool_name_;
  std::string exposed_name_;
  std::string description_;
  nlohmann::ordered_json parameters_;
  std::shared_ptr<const McpClient> client_;
};

// A tool call's arguments text: nullopt (no arguments) for an empty,
// blank or exactly "{}" text after trimming Unicode white space; otherwise
// the one JSON object it must hold. Json error with the reader's message for
// anything else.
EngineResult<std::optional<nlohmann::ordered_json>> parse_mcp_arguments(std::string_view arguments);

// The text of a `tools/call` result: one text per content item, joined by
// line feeds: text as is, "[image: <mime>]", "[audio: <mime>]", an embedded
// resource's text, "[blob: <uri> (<mime or unknown>)]", "[resource: <uri>]".
struct RenderedMcpResult {
  std::string text;
  bool is_error = false;
};
// Fails with the reason when the result is not a tool result (not an object,
// `content` not an array, an item of an unknown kind or without its fields).
qm::Result<RenderedMcpResult, std::string> render_mcp_result(const nlohmann::ordered_json& result);

}  // namespace quillmar
