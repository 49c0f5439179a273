// The payload types of connections, remote servers and an agent's
// catalogue: the live connections, the stored remote servers, and the
// models, tools, MCP servers and subagents a connection's agent offers. The
// application writes them; the front end only reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dto/codec.hpp"

namespace quillmar::app::dto {

// Where the agent behind a connection runs. Wire names "embedded",
// "subprocess" (never reported by this system), "remote_ws".
enum class ConnectionKind { Embedded, Subprocess, RemoteWs };

std::string_view wire_name(ConnectionKind kind) noexcept;

// What the front end renders for one live connection.
struct ConnectionDescriptor {
  std::string id;
  std::string name;
  ConnectionKind kind = ConnectionKind::Embedded;
  bool can_edit_host_config = false;
  bool supports_delete = false;
  // "connected", or "disconnected" for a remote connection whose socket
  // ended (it stays listed until it is dialled again or removed).
  std::string status;
  // The address a remote connection dials. Unlike every other optional
  // value of the payload types, an absent url leaves its key out.
  std::optional<std::string> url;
  friend bool operator==(const ConnectionDescriptor&, const ConnectionDescriptor&) = default;
};

// One stored remote server. The token itself never travels.
struct ServerDto {
  std::string id;
  std::string name;
  std::string url;
  bool has_auth_token = false;
  std::int64_t created_at = 0;  // seconds since the Unix epoch
  bool is_active = false;
  std::string connection_id;  // "remote:" and the id
  friend bool operator==(const ServerDto&, const ServerDto&) = default;
};

// The models of one provider.
struct ProviderModelsDto {
  std::string name;
  std::string default_model;
  std::vector<std::string> models;
  friend bool operator==(const ProviderModelsDto&, const ProviderModelsDto&) = default;
};

// A connection's model catalogue, providers in byte order of their names.
struct ModelsDto {
  std::string default_provider;
  std::vector<ProviderModelsDto> providers;
  friend bool operator==(const ModelsDto&, const ModelsDto&) = default;
};

// One tool the agent offers its model, without its parameter schema.
struct ToolSummaryDto {
  std::string name;
  std::string description;
  friend bool operator==(const ToolSummaryDto&, const ToolSummaryDto&) = default;
};

// The state of one configured MCP server of the agent.
struct McpStatusDto {
  std::string name;
  std::string transport;  // "stdio" or "http"
  bool connected = false;
  std::uint64_t tool_count = 0;
  std::optional<std::string> error;
  friend bool operator==(const McpStatusDto&, const McpStatusDto&) = default;
};

// One subagent defined for an agent.
struct SubagentDto {
  std::string name;
  std::string description;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  // None when the definition gives no list; an empty list stays empty.
  std::optional<std::vector<std::string>> tools;
  std::optional<std::uint64_t> max_iterations;
  // Why the file defines no subagent (a front matter that does not parse):
  // it is listed all the same, to be mended or deleted. None for a good one.
  std::optional<std::string> error;
  friend bool operator==(const SubagentDto&, const SubagentDto&) = default;
};

template <>
qm::json::Decoded<ConnectionKind> decode<ConnectionKind>(qm::json::Value v);
template <>
qm::json::Decoded<ConnectionDescriptor> decode<ConnectionDescriptor>(qm::json::Value v);
template <>
qm::json::Decoded<ServerDto> decode<ServerDto>(qm::json::Value v);
template <>
qm::json::Decoded<ProviderModelsDto> decode<ProviderModelsDto>(qm::json::Value v);
template <>
qm::json::Decoded<ModelsDto> decode<ModelsDto>(qm::json::Value v);
template <>
qm::json::Decoded<ToolSummaryDto> decode<ToolSummaryDto>(qm::json::Value v);
template <>
qm::json::Decoded<McpStatusDto> decode<McpStatusDto>(qm::json::Value v);
template <>
qm::json::Decoded<SubagentDto> decode<SubagentDto>(qm::json::Value v);

Json encode(ConnectionKind kind);
Json encode(const ConnectionDescriptor& descriptor);
Json encode(const ServerDto& server);
Json encode(const ProviderModelsDto& provider);
Json encode(const ModelsDto& models);
Json encode(const ToolSummaryDto& tool);
Json encode(const McpStatusDto& status);
Json encode(const SubagentDto& subagent);

}  // namespace quillmar::app::dto
