// The payload types of an agent's configuration: its general settings
// (config.toml), the provider entries (providers.toml), the built-in
// provider catalogue and its MCP server entries. The `...Input` records and
// GeneralSettingsInput are command arguments; the others are answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dto/chat.hpp"
#include "app/dto/codec.hpp"

namespace quillmar::app::dto {

// The engine's provider kind as the front end sees it, with the same wire
// names: "openai", "anthropic", "gemini", "openai_compatible".
enum class ProviderKindName { OpenAi, Anthropic, Gemini, OpenAiCompatible };

std::string_view wire_name(ProviderKindName kind) noexcept;

// An agent's general settings from its config.toml, as the engine's
// configuration reader gives them (defaults filled in).
struct AppConfigDto {
  std::string default_provider;
  std::uint64_t max_iterations = 0;
  bool allow_shell = false;
  std::vector<std::string> always_allowed_tools;
  std::vector<std::string> default_skills;
  friend bool operator==(const AppConfigDto&, const AppConfigDto&) = default;
};

// The same five settings as the argument of `save_general_settings`; every
// key is required.
struct GeneralSettingsInput {
  std::string default_provider;
  std::uint64_t max_iterations = 0;
  bool allow_shell = false;
  std::vector<std::string> always_allowed_tools;
  std::vector<std::string> default_skills;
  friend bool operator==(const GeneralSettingsInput&, const GeneralSettingsInput&) = default;
};

// One entry of providers.toml. The inline API key never travels outward:
// `has_api_key` is its only trace.
struct ProviderDto {
  std::string name;
  ProviderKindName kind = ProviderKindName::OpenAiCompatible;  // resolved, never none
  std::string api_base;
  std::string default_model;
  std::vector<std::string> models;
  std::optional<std::string> env_var;
  bool has_api_key = false;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> context_window;
  bool replay_thinking = false;
  EffortLevel effort = EffortLevel::Default;
  friend bool operator==(const ProviderDto&, const ProviderDto&) = default;
};

// The `input` argument of `save_provider`; the entry's name is a separate
// argument.
struct ProviderInput {
  // None keeps whatever kind the file holds.
  std::optional<ProviderKindName> kind;
  std::string api_base;
  std::string default_model;
  std::vector<std::string> models;
  std::optional<std::string> env_var;
  // A value sets the inline key; none leaves it alone.
  std::optional<std::string> api_key;
  // Removes any inline key; wins over `api_key`.
  bool clear_api_key = false;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> context_window;
  bool replay_thinking = false;
  EffortLevel effort = EffortLevel::Default;
  friend bool operator==(const ProviderInput&, const ProviderInput&) = default;
};

// One row of the built-in provider catalogue.
struct KnownProviderDto {
  std::string name;
  std::string display_name;
  std::string description;
  std::string api_base;
  std::string default_model;
  std::vector<std::string> models;
  std::optional<std::string> env_var;  // none for a provider that needs no key
  EffortLevel effort = EffortLevel::Default;
  friend bool operator==(const KnownProviderDto&, const KnownProviderDto&) = default;
};

// One MCP server entry of config.toml: a command or a URL.
struct McpServerDto {
  std::string name;
  std::optional<std::string> command;
  std::vector<std::string> args;
  StringMap env;
  std::optional<std::string> url;
  StringMap headers;
  std::optional<std::uint64_t> tool_timeout_secs;
  friend bool operator==(const McpServerDto&, const McpServerDto&) = default;
};

// The `input` argument of `save_mcp_server`. Every key may be missing:
// `args`, `env` and `headers` are then empty (but null is refused), the
// others none.
struct McpServerInput {
  std::optional<std::string> command;
  std::vector<std::string> args;
  StringMap env;
  std::optional<std::string> url;
  StringMap headers;
  std::optional<std::uint64_t> tool_timeout_secs;
  friend bool operator==(const McpServerInput&, const McpServerInput&) = default;
};

template <>
qm::json::Decoded<ProviderKindName> decode<ProviderKindName>(qm::json::Value v);
template <>
qm::json::Decoded<AppConfigDto> decode<AppConfigDto>(qm::json::Value v);
template <>
qm::json::Decoded<GeneralSettingsInput> decode<GeneralSettingsInput>(qm::json::Value v);
template <>
qm::json::Decoded<ProviderDto> decode<ProviderDto>(qm::json::Value v);
template <>
qm::json::Decoded<ProviderInput> decode<ProviderInput>(qm::json::Value v);
template <>
qm::json::Decoded<KnownProviderDto> decode<KnownProviderDto>(qm::json::Value v);
template <>
qm::json::Decoded<McpServerDto> decode<McpServerDto>(qm::json::Value v);
template <>
qm::json::Decoded<McpServerInput> decode<McpServerInput>(qm::json::Value v);

Json encode(ProviderKindName kind);
Json encode(const AppConfigDto& config);
Json encode(const GeneralSettingsInput& settings);
Json encode(const ProviderDto& provider);
Json encode(const ProviderInput& input);
Json encode(const KnownProviderDto& provider);
Json encode(const McpServerDto& server);
Json encode(const McpServerInput& input);

}  // namespace quillmar::app::dto
