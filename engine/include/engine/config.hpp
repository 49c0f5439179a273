// An agent's configuration as read from its config.toml.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core/models.hpp"
#include "engine/error.hpp"

namespace qm::toml {
class Document;
class Item;
}  // namespace qm::toml

namespace quillmar {

struct TuiConfig {
  std::optional<std::string> theme_color;
  friend bool operator==(const TuiConfig&, const TuiConfig&) = default;
};

struct MemoryConfig {
  std::optional<std::string> embedding_provider;
  std::optional<std::string> embedding_model;
  std::optional<std::filesystem::path> db_path;
  std::uint64_t top_k = 5;
  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};

struct ProviderConfig {
  std::optional<ProviderKind> kind;  // absent: derived from the provider's name
  std::string api_base;
  std::string default_model;
  std::vector<std::string> models;
  std::optional<std::string> env_var;
  std::optional<std::string> api_key;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> context_window;
  Effort effort = Effort::Default;
  std::optional<bool> replay_thinking;
  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

struct McpServerConfig {
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::unordered_map<std::string, std::string> env;
  std::optional<std::string> url;
  std::unordered_map<std::string, std::string> headers;
  std::optional<std::uint64_t> tool_timeout_secs;
  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

struct Config {
  std::string default_provider;
  std::uint64_t max_iterations = 10;
  TuiConfig tui;
  // Ordered by the names' bytes, whatever their order in the file.
  std::map<std::string, ProviderConfig> providers;
  std::map<std::string, McpServerConfig> mcp_servers;
  std::vector<std::string> default_skills;
  std::optional<std::filesystem::path> work_dir;
  bool allow_shell = false;
  std::vector<std::string> always_allowed_tools;
  std::optional<MemoryConfig> memory;
  std::optional<std::filesystem::path> data_dir;
  friend bool operator==(const Config&, const Config&) = default;
};

struct ParsedConfig {
  Config config;
  // Dotted paths of the keys no field took, in the order they were met.
  std::vector<std::string> ignored;
};

// These calls keep no state and cache nothing; the loads read the file afresh
// with blocking I/O on every call.

// ".quillmar" in the home directory ($HOME when set and not empty, else the
// password database's entry). Config "Could not determine home directory"
// when neither gives one.
EngineResult<std::filesystem::path> config_dir();
// config_dir() / "config.toml"; fails as config_dir does.
EngineResult<std::filesystem::path> config_path();
// load_agent_config(config_path()), failing first if config_path() fails.
EngineResult<Config> load_config();
// Reads the file as UTF-8 and parses it; unknown keys are dropped silently.
// A missing file is Config "Config file not found at <path>." followed by
// " Run `quillmar init` to create one." when `path` is the default file
// (compared component by component, without consulting the disk); any other
// read failure, invalid UTF-8 included, is Io; parse errors as parse_config.
EngineResult<Config> load_agent_config(const std::filesystem::path& path);
// The Config of a file's text (a leading byte-order mark is skipped), with the
// keys that no field took. Every failure is Toml, whose text is the whole
// rendered error: "TOML parse error at line L, column C", the one source line
// at fault with carets under the key, value or table, then the reason.
EngineResult<ParsedConfig> parse_config(std::string_view text);
// parse_config of a document already parsed from `text` (the text gives the
// error positions).
EngineResult<ParsedConfig> read_config(const qm::toml::Document& doc, std::string_view text);
// The value of a `providers` key of a document parsed from `text`, read as
// parse_config reads it: a table whose every entry is a provider table.
// Failures as parse_config's.
EngineResult<std::map<std::string, ProviderConfig>> read_provider_table(
    const qm::toml::Item& providers, std::string_view text);

}  // namespace quillmar
