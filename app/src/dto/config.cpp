/*
 * Translates the configuration payloads between C++ structs and JSON: general settings, model
 * providers and MCP servers. Most come as a pair, a record that describes what is configured and
 * an input record that carries an edit, and the two differ in which members they have and which
 * they demand. Decoders open the value against a spec and stop at the first member that fails;
 * encoders write the same keys back. The general settings pair has identical members, so one
 * template serves both, while the other pairs are spelled out in full.
 */
#include "app/dto/config.hpp"

#include "codec_impl.hpp"

namespace quillmar::app::dto {

using detail::or_null;
using detail::record;
namespace json = qm::json;

namespace {

// Indexed by the numeric value of ProviderKindName, so the order here must follow the enum.
// Another table of this name exists for connection kinds; the unnamed namespace keeps the two
// apart.
constexpr std::string_view kKindNames[] = {"openai", "anthropic", "gemini", "openai_compatible"};

// AppConfigDto and GeneralSettingsInput share their keys.
constexpr std::string_view kGeneralFields[] = {"defaultProvider", "maxIterations", "allowShell",
                                               "alwaysAllowedTools", "defaultSkills"};
// The two specs differ only in the type name, so that a decode error says which record was being
// read.
constexpr auto kAppConfigSpec = record("struct AppConfigDto", kGeneralFields);
constexpr auto kGeneralInputSpec = record("struct GeneralSettingsInput", kGeneralFields);

// Lists hasApiKey but no key: this record tells whether a key is set without containing it.
constexpr std::string_view kProviderFields[] = {
    "name",      "kind",        "apiBase",   "defaultModel",  "models",         "envVar",
    "hasApiKey", "timeoutSecs", "maxTokens", "contextWindow", "replayThinking", "effort"};
constexpr auto kProviderSpec = record("struct ProviderDto", kProviderFields);

// Has no name member, so an input alone does not say which provider it is for; the caller must
// know that from elsewhere.
constexpr std::string_view kProviderInputFields[] = {
    "kind",        "apiBase",     "defaultModel", "models",        "envVar",         "apiKey",
    "clearApiKey", "timeoutSecs", "maxTokens",    "contextWindow", "replayThinking", "effort"};
constexpr auto kProviderInputSpec = record("struct ProviderInput", kProviderInputFields);

// Describes a provider with display texts and defaults; it has no key, limit or timeout members.
constexpr std::string_view kKnownFields[] = {
    "name", "displayName", "description", "apiBase", "defaultModel", "models", "envVar", "effort"};
constexpr auto kKnownSpec = record("struct KnownProviderDto", kKnownFields);

constexpr std::string_view kMcpServerFields[] = {"name", "command", "args",           "env",
                                                 "url",  "headers", "toolTimeoutSecs"};
constexpr auto kMcpServerSpec = record("struct McpServerDto", kMcpServerFields);

// The same members as the server record above, less the name.
constexpr std::string_view kMcpInputFields[] = {"command", "args",    "env",
                                                "url",     "headers", "toolTimeoutSecs"};
constexpr auto kMcpInputSpec = record("struct McpServerInput", kMcpInputFields);

// The five general settings, whichever of the two records holds them.
template <class T>
json::Decoded<T> decode_general(json::Value v, const json::RecordSpec& spec) {
  json::Record r = TRY(json::Record::open(v, spec));
  T out;
  out.default_provider = TRY(r.required("defaultProvider", json::decode_string));
  // Read as an unsigned 64-bit number, with no upper or lower limit applied here: 0 decodes like
  // any other count.
  out.max_iterations = TRY(r.required("maxIterations", json::decode_u64));
  out.allow_shell = TRY(r.required("allowShell", json::decode_bool));
  out.always_allowed_tools = TRY(r.required("alwaysAllowedTools", detail::decode_strings));
  out.default_skills = TRY(r.required("defaultSkills", detail::decode_strings));
  return out;
}

// The counterpart of decode_general. All five keys are written and none can be null, which matches
// the decoder requiring each of them.
template <class T>
Json encode_general(const T& settings) {
  Json out = Json::object();
  out["defaultProvider"] = settings.default_provider;
  out["maxIterations"] = settings.max_iterations;
  out["allowShell"] = settings.allow_shell;
  out["alwaysAllowedTools"] = detail::strings(settings.always_allowed_tools);
  out["defaultSkills"] = detail::strings(settings.default_skills);
  return out;
}

}  // namespace

// The enum value must lie within the table, as the index is not checked. The result refers to
// static text and needs no copying to outlive the call.
std::string_view wire_name(ProviderKindName kind) noexcept {
  return kKindNames[static_cast<std::size_t>(kind)];
}

template <>
json::Decoded<ProviderKindName> decode<ProviderKindName>(json::Value v) {
  return json::decode_enum<ProviderKindName>(v, "enum ProviderKindName", kKindNames);
}

// Specialisations can't share a body by themselves, so this and the next one only choose the type
// and its spec.
template <>
json::Decoded<AppConfigDto> decode<AppConfigDto>(json::Value v) {
  return decode_general<AppConfigDto>(v, kAppConfigSpec);
}

template <>
json::Decoded<GeneralSettingsInput> decode<GeneralSettingsInput>(json::Value v) {
  return decode_general<GeneralSettingsInput>(v, kGeneralInputSpec);
}

template <>
json::Decoded<ProviderDto> decode<ProviderDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kProviderSpec));
  ProviderDto out;
  out.name = TRY(r.required("name", json::decode_string));
  out.kind = TRY(r.required("kind", decode<ProviderKindName>));
  out.api_base = TRY(r.required("apiBase", json::decode_string));
  out.default_model = TRY(r.required("defaultModel", json::decode_string));
  out.models = TRY(r.required("models", detail::decode_strings));
  // A provider may have no environment variable, and then the field is empty, not an empty string.
  out.env_var = TRY(r.optional("envVar", json::decode_string));
  out.has_api_key = TRY(r.required("hasApiKey", json::decode_bool));
  // Timeout, token limit and context window may each be unset. An unset limit stays distinct from
  // 0, and no default is filled in here.
  out.timeout_secs = TRY(r.optional("timeoutSecs", json::decode_u64));
  // Held in 32 bits, unlike the two 64-bit numbers around it; widening it means changing the
  // struct field and this decoder together.
  out.max_tokens = TRY(r.optional("maxTokens", json::decode_u32));
  out.context_window = TRY(r.optional("contextWindow", json::decode_u64));
  out.replay_thinking = TRY(r.required("replayThinking", json::decode_bool));
  out.effort = TRY(r.required("effort", decode<EffortLevel>));
  return out;
}

template <>
json::Decoded<ProviderInput> decode<ProviderInput>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kProviderInputSpec));
  ProviderInput out;
  // The kind may be left out of an input though ProviderDto requires it. Code that uses the result
  // must handle an unset kind.
  out.kind = TRY(r.optional("kind", decode<ProviderKindName>));
  out.api_base = TRY(r.required("apiBase", json::decode_string));
  out.default_model = TRY(r.required("defaultModel", json::decode_string));
  out.models = TRY(r.required("models", detail::decode_strings));
  out.env_var = TRY(r.optional("envVar", json::decode_string));
  // The key and the clear flag are separate members, so an input can give a new key, ask for the
  // old one to go, or do neither. A missing key therefore does not by itself mean "clear". The
  // decoder does not rule out both at once; which one wins is settled by the code that applies the
  // input.
  out.api_key = TRY(r.optional("apiKey", json::decode_string));
  out.clear_api_key = TRY(r.required("clearApiKey", json::decode_bool));
  out.timeout_secs = TRY(r.optional("timeoutSecs", json::decode_u64));
  out.max_tokens = TRY(r.optional("maxTokens", json::decode_u32));
  out.context_window = TRY(r.optional("contextWindow", json::decode_u64));
  out.replay_thinking = TRY(r.required("replayThinking", json::decode_bool));
  out.effort = TRY(r.required("effort", decode<EffortLevel>));
  return out;
}

// Only the environment variable is optional; the other members, display texts included, must be
// present.
template <>
json::Decoded<KnownProviderDto> decode<KnownProviderDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kKnownSpec));
  KnownProviderDto out;
  out.name = TRY(r.required("name", json::decode_string));
  out.display_name = TRY(r.required("displayName", json::decode_string));
  out.description = TRY(r.required("description", json::decode_string));
  out.api_base = TRY(r.required("apiBase", json::decode_string));
  out.default_model = TRY(r.required("defaultModel", json::decode_string));
  out.models = TRY(r.required("models", detail::decode_strings));
  out.env_var = TRY(r.optional("envVar", json::decode_string));
  out.effort = TRY(r.required("effort", decode<EffortLevel>));
  return out;
}

// Command and url are both optional, as a server may be described by either. The decoder does not
// check that one of them is given.
template <>
json::Decoded<McpServerDto> decode<McpServerDto>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kMcpServerSpec));
  McpServerDto out;
  out.name = TRY(r.required("name", json::decode_string));
  out.command = TRY(r.optional("command", json::decode_string));
  out.args = TRY(r.required("args", detail::decode_strings));
  // The map decoder refuses a repeated name, so {"A": "1", "A": "2"} fails instead of keeping one
  // of the two values.
  out.env = TRY(r.required("env", decode<StringMap>));
  out.url = TRY(r.optional("url", json::decode_string));
  out.headers = TRY(r.required("headers", decode<StringMap>));
  out.tool_timeout_secs = TRY(r.optional("toolTimeoutSecs", json::decode_u64));
  return out;
}

template <>
json::Decoded<McpServerInput> decode<McpServerInput>(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kMcpInputSpec));
  McpServerInput out;
  out.command = TRY(r.optional("command", json::decode_string));
  // Unlike in McpServerDto, args, env and headers may be left out and then come out empty. An
  // input with only a command, say {"command": "run"}, is therefore enough.
  out.args = TRY(r.or_default("args", detail::decode_strings, std::vector<std::string>{}));
  out.env = TRY(r.or_default("env", decode<StringMap>, StringMap{}));
  out.url = TRY(r.optional("url", json::decode_string));
  out.headers = TRY(r.or_default("headers", decode<StringMap>, StringMap{}));
  out.tool_timeout_secs = TRY(r.optional("toolTimeoutSecs", json::decode_u64));
  return out;
}

Json encode(ProviderKindName kind) {
  return Json(wire_name(kind));
}

// Both overloads forward to the shared template, so a new general setting is added there and in
// the shared key list, once for both types.
Json encode(const AppConfigDto& config) {
  return encode_general(config);
}

Json encode(const GeneralSettingsInput& settings) {
  return encode_general(settings);
}

// Writes the flag about the key, not the key; the record has no field that could hold it.
Json encode(const ProviderDto& provider) {
  Json out = Json::object();
  out["name"] = provider.name;
  out["kind"] = encode(provider.kind);
  out["apiBase"] = provider.api_base;
  out["defaultModel"] = provider.default_model;
  out["models"] = detail::strings(provider.models);
  out["envVar"] = or_null(provider.env_var);
  out["hasApiKey"] = provider.has_api_key;
  // Unset numbers are written as null, so a reader can tell "no limit set" from a limit of 0.
  out["timeoutSecs"] = or_null(provider.timeout_secs);
  out["maxTokens"] = or_null(provider.max_tokens);
  out["contextWindow"] = or_null(provider.context_window);
  out["replayThinking"] = provider.replay_thinking;
  out["effort"] = encode(provider.effort);
  return out;
}

// Unlike the encoder for ProviderDto, this writes the key text itself when one is set, so the
// output must be handled as a secret.
Json encode(const ProviderInput& input) {
  Json out = Json::object();
  // The kind is optional in this record, so this takes an optional value, not the plain enum as in
  // ProviderDto.
  out["kind"] = encode(input.kind);
  out["apiBase"] = input.api_base;
  out["defaultModel"] = input.default_model;
  out["models"] = detail::strings(input.models);
  out["envVar"] = or_null(input.env_var);
  out["apiKey"] = or_null(input.api_key);
  out["clearApiKey"] = input.clear_api_key;
  out["timeoutSecs"] = or_null(input.timeout_secs);
  out["maxTokens"] = or_null(input.max_tokens);
  out["contextWindow"] = or_null(input.context_window);
  out["replayThinking"] = input.replay_thinking;
  out["effort"] = encode(input.effort);
  return out;
}

Json encode(const KnownProviderDto& provider) {
  Json out = Json::object();
  out["name"] = provider.name;
  out["displayName"] = provider.display_name;
  out["description"] = provider.description;
  out["apiBase"] = provider.api_base;
  out["defaultModel"] = provider.default_model;
  out["models"] = detail::strings(provider.models);
  out["envVar"] = or_null(provider.env_var);
  out["effort"] = encode(provider.effort);
  return out;
}

// The arguments and both maps are written even when empty, which the decoder for this record
// relies on, as it requires them.
Json encode(const McpServerDto& server) {
  Json out = Json::object();
  out["name"] = server.name;
  out["command"] = or_null(server.command);
  out["args"] = detail::strings(server.args);
  out["env"] = encode(server.env);
  out["url"] = or_null(server.url);
  out["headers"] = encode(server.headers);
  out["toolTimeoutSecs"] = or_null(server.tool_timeout_secs);
  return out;
}

// Writes out what the decoder may have filled in: an input that left out args comes back with an
// empty list. Decoding and encoding again can thus add keys, but keeps the meaning.
Json encode(const McpServerInput& input) {
  Json out = Json::object();
  out["command"] = or_null(input.command);
  out["args"] = detail::strings(input.args);
  out["env"] = encode(input.env);
  out["url"] = or_null(input.url);
  out["headers"] = encode(input.headers);
  out["toolTimeoutSecs"] = or_null(input.tool_timeout_secs);
  return out;
}

}  // namespace quillmar::app::dto
