/*
 * Runs one tool of an MCP server and turns its reply into plain text. A call parses the argument
 * string, runs the client call under a deadline and the caller's cancel token, then renders the
 * JSON result item by item. Failures at each step come back as an EngineError, and so does a
 * well-formed result that the server itself marked as an error.
 */
#include "engine/mcp/tool_handler.hpp"

#include <utility>

#include "mcp/bounded.hpp"
#include "support/json_reader.hpp"
#include "support/utf8.hpp"

namespace quillmar {

using Json = nlohmann::ordered_json;

McpToolHandler::McpToolHandler(std::string tool_name, std::string exposed_name,
                               std::string description, Json parameters,
                               std::shared_ptr<const McpClient> client)
    : tool_name_(std::move(tool_name)),
      exposed_name_(std::move(exposed_name)),
      description_(std::move(description)),
      parameters_(std::move(parameters)),
      client_(std::move(client)) {}

ToolDefinition McpToolHandler::definition() const {
  return new_tool_definition(exposed_name_, description_, parameters_);
}

ToolTraits McpToolHandler::traits() const {
  return other_tool_traits();
}

// Blank input and a bare `{}` both give nullopt, meaning no arguments. Other text must parse to a
// JSON object: `[1]` is an error, while `{ }` misses the shortcut and gives an empty object.
EngineResult<std::optional<Json>> parse_mcp_arguments(std::string_view arguments) {
  auto trimmed = qm::trim_white_space(arguments);
  if (trimmed.empty() || trimmed == "{}") return std::optional<Json>{};
  auto doc = qm::json::read(trimmed);
  if (!doc) return qm::Unexpected{EngineError::json(doc.error().to_string())};
  auto root = doc->root();
  if (!root.is_object()) {
    return qm::Unexpected{EngineError::json(root.invalid_type("a map").to_string())};
  }
  return std::optional<Json>{root.to_ordered_json()};
}

namespace {

// The result points into `object`, so it holds only while that value lives unchanged. A null
// member still gives a non-null pointer, which callers must check for.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  const Json* m = member(object, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Media and links become short placeholders, so an image of type image/png reads `[image:
// image/png]` and its data is left out.
qm::Result<std::string, std::string> render_item(const Json& item) {
  auto type = string_member(item, "type");
  if (!type) return qm::Unexpected{std::string("a content item without a type")};
  auto required = [&](const Json& from, const char* key) -> qm::Result<std::string, std::string> {
    auto v = string_member(from, key);
    if (!v) return qm::Unexpected{"a " + *type + " content item without `" + key + "`"};
    return *v;
  };
  if (*type == "text") return required(item, "text");
  if (*type == "image") return "[image: " + TRY(required(item, "mimeType")) + "]";
  if (*type == "audio") return "[audio: " + TRY(required(item, "mimeType")) + "]";
  if (*type == "resource_link") return "[resource: " + TRY(required(item, "uri")) + "]";
  if (*type == "resource") {
    const Json* resource = member(item, "resource");
    if (!resource || !resource->is_object()) {
      return qm::Unexpected{std::string("a resource content item without `resource`")};
    }
    // Text wins when a resource has both; a blob without a mimeType reads `[blob: <uri>
    // (unknown)]`, but one without a uri is an error.
    if (auto text = string_member(*resource, "text")) return *text;
    if (string_member(*resource, "blob")) {
      auto uri = TRY(required(*resource, "uri"));
      return "[blob: " + uri + " (" + string_member(*resource, "mimeType").value_or("unknown") +
             ")]";
    }
    return qm::Unexpected{std::string("a resource content item with neither text nor blob")};
  }
  return qm::Unexpected{"a content item of unknown type `" + *type + "`"};
}

}  // namespace

// One item that cannot be rendered fails the whole result, dropping the text gathered so far.
// Absent or null `content` is valid and gives empty text, with is_error already set from
// `isError`.
qm::Result<RenderedMcpResult, std::string> render_mcp_result(const Json& result) {
  if (!result.is_object()) return qm::Unexpected{std::string("the result is not an object")};
  RenderedMcpResult out;
  if (const Json* is_error = member(result, "isError"); is_error && !is_error->is_null()) {
    if (!is_error->is_boolean()) return qm::Unexpected{std::string("`isError` is not a boolean")};
    out.is_error = is_error->get<bool>();
  }
  const Json* content = member(result, "content");
  if (!content || content->is_null()) return out;
  if (!content->is_array()) return qm::Unexpected{std::string("`content` is not an array")};
  // A flag, not a test for empty text, decides on the separator: items "" and "a" must give "\na",
  // keeping the empty item's line.
  bool first = true;
  for (const auto& item : *content) {
    auto text = TRY(render_item(item));
    if (!first) out.text += '\n';
    out.text += text;
    first = false;
  }
  return out;
}

EngineResult<std::string> McpToolHandler::execute(std::string_view arguments,
                                                  const ToolContext& ctx) const {
  auto args = TRY(parse_mcp_arguments(arguments));
  const auto& clock = client_->clock();
  const auto deadline = mcp_detail::deadline_after(clock.now(), client_->tool_timeout_secs());
  // The call gets the token that run_bounded passes in, not ctx.cancel_token, so it can be stopped
  // for the deadline as well as for a cancel.
  auto call = mcp_detail::run_bounded(clock, deadline, ctx.cancel_token, [&](std::stop_token stop) {
    return client_->call_mcp_tool(tool_name_, args, stop);
  });
  // Checked before the result is unwrapped, so that a timeout is reported with the tool, the
  // server and the limit.
  if (call.timed_out) {
    return qm::Unexpected{EngineError::tool_execution(
        "MCP tool '" + tool_name_ + "' on '" + client_->name() + "' did not finish within " +
        std::to_string(client_->tool_timeout_secs()) + "s")};
  }
  Json result = TRY(std::move(call.result));
  auto rendered = render_mcp_result(result);
  if (!rendered) {
    return qm::Unexpected{EngineError::tool_execution(
        "MCP tool '" + tool_name_ + "' on '" + client_->name() + "' failed: " + rendered.error())};
  }
  // The server's own error text is passed on without the tool and server names.
  if (rendered->is_error) return qm::Unexpected{EngineError::tool_execution(rendered->text)};
  return std::move(rendered->text);
}

}  // namespace quillmar
