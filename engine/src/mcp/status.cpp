/*
 * Turns one server's status into a JSON object whose keys keep the order of assignment; command,
 * url and error appear only when they are set.
 */
#include "engine/mcp/status.hpp"

#include <nlohmann/json.hpp>

namespace quillmar {

nlohmann::ordered_json to_json(const McpServerStatus& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = status.name;
  j["transport"] = status.transport;
  if (status.command) j["command"] = *status.command;
  if (status.url) j["url"] = *status.url;
  j["connected"] = status.connected;
  j["tool_count"] = status.tool_count;
  if (status.error) j["error"] = *status.error;
  return j;
}

}  // namespace quillmar
