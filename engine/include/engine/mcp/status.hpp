// What the engine reports about one configured MCP server: recorded once,
// when the engine is built, and shown to clients in `initialize`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quillmar {

struct McpServerStatus {
  std::string name;
  // "stdio" (the entry has a command), "http" (it has a url) or "unknown".
  std::string transport;
  std::optional<std::string> command;
  // With the password of its user information written "***".
  std::optional<std::string> url;
  bool connected = false;
  std::uint64_t tool_count = 0;
  // The display text of the start's error; absent when the server started.
  std::optional<std::string> error;
  friend bool operator==(const McpServerStatus&, const McpServerStatus&) = default;
};

// {"name", "transport", "command"?, "url"?, "connected", "tool_count", "error"?}:
// optional fields only when set.
nlohmann::ordered_json to_json(const McpServerStatus& status);

}  // namespace quillmar
