/*
 * Translates to and from JSON the payloads that describe connections and what is found behind
 * them: saved servers, models, tools, MCP server states and subagents. Each record follows one
 * pattern, with a key list and spec at the top, a decoder that reads member by member and returns
 * the first error, and an encoder that writes the keys back. Model lists nest one record in
 * another; the rest are flat. Optional members are written as null when unset, except the url of a
 * connection, which is left out.
 */
#include "app/dto/connection.hpp"

#include "codec_impl.hpp"

namespace quillmar::app::dto {

using detail::or_null;
using detail::record;
namespace json = qm::json;

namespace {

// Position is meaning here: wire_name indexes this table with the enum's value, and the decoder
// maps a name back by its place. New kinds must be added at the same place in both the table and
// the enum.
constexpr std::string_view kKindNames[] = {"embedded", "subprocess", "remote_ws"};

constexpr std::string_view kDescriptorFields[] = {
    "id", "name", "kind", "canEditHostConfig", "supportsDelete", "status", "url"};
constexpr auto kDescriptorSpec = record("struct ConnectionDescriptor", kDescriptorFields);

// Carries a flag for the token, not the token, so a listing of servers does not include it.
constexpr std::string_view kServerFields[] = {
    "id", "name", "url", "hasAuthToken", "createdAt", "isActive", "connectionId"};
constexpr auto kServerSpec = record("struct ServerDto", kServerFields);

constexpr std::string_view kProviderModelsFields[] = {"name", "defaultModel", "models"};
constexpr auto kProviderModelsSpec = record("struct ProviderModelsDto", kProviderModelsFields);

constexpr std::string_view kModelsFields[] = {"defaultProvider", "providers"};
constexpr auto kModelsSpec = record("struct ModelsDto", kModelsFields);

constexpr std::string_view kToolFields[] = {"name", "description"};
constexpr auto kToolSpec = record("struct ToolSummaryDto", kToolFields);

constexpr std::string_view kMcpStatusFields[] = {"name", "transport", "connected", "toolCount",
                                                 "error"};
constexpr auto kMcpStatusSpec = record("struct McpStatusDto", kMcpStatusFields);

// Here description is a required member while most of the others are optional; the list itself
// does not show this, only the decoder does.
constexpr std::string_view kSubagentFields[] = {"name",  "description",   "model", "provider",
                                                "tools", "maxIterations", "error"};
constexpr auto kSubagentSpec = record("struct SubagentDto", kSubagentFields);

}  // namespace

// Expects a kind that has an entry in the table, since the index is used unchecked.
std::string_view wire_name(ConnectionKind kind) noexcept {
  return kKindNames[static_cast<std::size_t>(kind)];
}

template <>
json::Decoded<ConnectionKind> decode<ConnectionKind>(json::Value v) {
  return json::decode_enum<ConnectionKind>(v, "enum ConnectionKind", kKindNames);
}

// The two capability flags are required: a sender has to state them, as no default is assumed when
// one is missing.
template <>
json::Decoded<ConnectionDescriptor> decode<ConnectionDescriptor>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kDescriptorSpec));
  ConnectionDescriptor out;
  out.id = TRY(r.required("id", json::decode_string));
  out.name = TRY(r.required("name", json::decode_string));
  out.kind = TRY(r.required("kind", decode<ConnectionKind>));
  out.can_edit_host_config = TRY(r.required("canEditHostConfig", json::decode_bool));
  out.supports_delete = TRY(r.required("supportsDelete", json::decode_bool));
  // Free text, not an enum like the kind, so an unknown status decodes without an error.
  out.status = TRY(r.required("status", json::decode_string));
  out.url = TRY(r.optional("url", json::decode_string));
  return out;
}

// The url is required here, while ConnectionDescriptor leaves it optional: a descriptor can be for
// a kind of connection that has none.
template <>
json::Decoded<ServerDto> decode<ServerDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kServerSpec));
  ServerDto out;
  out.id = TRY(r.required("id", json::decode_string));
  out.name = TRY(r.required("name", json::decode_string));
  out.url = TRY(r.required("url", json::decode_string));
  out.has_auth_token = TRY(r.required("hasAuthToken", json::decode_bool));
  // A signed 64-bit number, unlike the creation time of a conversation, which is sent as text; the
  // two can't be compared or shown by the same code.
  out.created_at = TRY(r.required("createdAt", json::decode_i64));
  out.is_active = TRY(r.required("isActive", json::decode_bool));
  out.connection_id = TRY(r.required("connectionId", json::decode_string));
  return out;
}

template <>
json::Decoded<ProviderModelsDto> decode<ProviderModelsDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kProviderModelsSpec));
  ProviderModelsDto out;
  out.name = TRY(r.required("name", json::decode_string));
  out.default_model = TRY(r.required("defaultModel", json::decode_string));
  out.models = TRY(r.required("models", detail::decode_strings));
  return out;
}

// The default provider is only a name. It is not looked up in the list, so a name that matches no
// entry still decodes, and so does an empty list.
template <>
json::Decoded<ModelsDto> decode<ModelsDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kModelsSpec));
  ModelsDto out;
  out.default_provider = TRY(r.required("defaultProvider", json::decode_string));
  out.providers = TRY(r.required("providers", detail::decode_list<ProviderModelsDto>));
  return out;
}

template <>
json::Decoded<ToolSummaryDto> decode<ToolSummaryDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kToolSpec));
  ToolSummaryDto out;
  out.name = TRY(r.required("name", json::decode_string));
  out.description = TRY(r.required("description", json::decode_string));
  return out;
}

// The error is optional and is not compared with the connected flag; a record with both, or with
// neither, is accepted.
template <>
json::Decoded<McpStatusDto> decode<McpStatusDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kMcpStatusSpec));
  McpStatusDto out;
  out.name = TRY(r.required("name", json::decode_string));
  out.transport = TRY(r.required("transport", json::decode_string));
  out.connected = TRY(r.required("connected", json::decode_bool));
  // Required even for a server that is not connected, so the sender must give a number, such as 0,
  // and can't leave it out.
  out.tool_count = TRY(r.required("toolCount", json::decode_u64));
  out.error = TRY(r.optional("error", json::decode_string));
  return out;
}

// Only name and description are required, so an entry can be sent with just those and an error
// text.
template <>
json::Decoded<SubagentDto> decode<SubagentDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kSubagentSpec));
  SubagentDto out;
  out.name = TRY(r.required("name", json::decode_string));
  out.description = TRY(r.required("description", json::decode_string));
  out.model = TRY(r.optional("model", json::decode_string));
  out.provider = TRY(r.optional("provider", json::decode_string));
  // Unset and empty are two different things here: no tools member gives an empty optional, while
  // [] gives an optional that holds an empty list.
  out.tools = TRY(r.optional("tools", detail::decode_strings));
  out.max_iterations = TRY(r.optional("maxIterations", json::decode_u64));
  out.error = TRY(r.optional("error", json::decode_string));
  return out;
}

Json encode(ConnectionKind kind) {
  return Json(wire_name(kind));
}

Json encode(const ConnectionDescriptor& descriptor) {
  Json out = Json::object();
  out["id"] = descriptor.id;
  out["name"] = descriptor.name;
  out["kind"] = encode(descriptor.kind);
  out["canEditHostConfig"] = descriptor.can_edit_host_config;
  out["supportsDelete"] = descriptor.supports_delete;
  out["status"] = descriptor.status;
  // The key is dropped when there is no url, where the other encoders here write null. A reader
  // must test for the key's presence; the decoder reads it as optional.
  if (descriptor.url) out["url"] = *descriptor.url;
  return out;
}

Json encode(const ServerDto& server) {
  Json out = Json::object();
  out["id"] = server.id;
  out["name"] = server.name;
  out["url"] = server.url;
  out["hasAuthToken"] = server.has_auth_token;
  out["createdAt"] = server.created_at;
  out["isActive"] = server.is_active;
  out["connectionId"] = server.connection_id;
  return out;
}

// The default model is written as it is, without checking that it appears in the list of models.
Json encode(const ProviderModelsDto& provider) {
  Json out = Json::object();
  out["name"] = provider.name;
  out["defaultModel"] = provider.default_model;
  out["models"] = detail::strings(provider.models);
  return out;
}

Json encode(const ModelsDto& models) {
  Json out = Json::object();
  out["defaultProvider"] = models.default_provider;
  // Each provider in the list goes through its own encoder above, so its keys are set in one
  // place.
  out["providers"] = encode(models.providers);
  return out;
}

Json encode(const ToolSummaryDto& tool) {
  Json out = Json::object();
  out["name"] = tool.name;
  out["description"] = tool.description;
  return out;
}

Json encode(const McpStatusDto& status) {
  Json out = Json::object();
  out["name"] = status.name;
  out["transport"] = status.transport;
  out["connected"] = status.connected;
  out["toolCount"] = status.tool_count;
  // A server without an error still has the key, with null as its value.
  out["error"] = or_null(status.error);
  return out;
}

Json encode(const SubagentDto& subagent) {
  Json out = Json::object();
  out["name"] = subagent.name;
  out["description"] = subagent.description;
  out["model"] = or_null(subagent.model);
  out["provider"] = or_null(subagent.provider);
  // Keeps the difference the decoder makes: an unset list becomes null and an empty one becomes
  // []. Writing [] for both would lose it.
  out["tools"] = subagent.tools ? detail::strings(*subagent.tools) : Json(nullptr);
  out["maxIterations"] = or_null(subagent.max_iterations);
  out["error"] = or_null(subagent.error);
  return out;
}

}  // namespace quillmar::app::dto
