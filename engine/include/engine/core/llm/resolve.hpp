// From the provider table of the configuration to what a provider client
// needs: choosing and checking an entry, flattening it with every default
// applied, the shared HTTP clients, and the session options that let a client
// pick a model and an effort.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "support/concurrency.hpp"
#include "support/http.hpp"

namespace quillmar {

inline constexpr std::uint64_t kDefaultTimeoutSecs = 120;

// One provider entry with all defaults applied.
struct ResolvedProvider {
  std::string provider_name;
  ProviderKind kind = ProviderKind::OpenAiCompatible;
  std::string api_base;
  std::string api_key;  // may be empty
  std::string model;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> context_window;
  std::uint64_t max_iterations = 0;
  std::uint64_t timeout_secs = kDefaultTimeoutSecs;
  bool replay_thinking = false;
  Effort effort = Effort::Default;
  friend bool operator==(const ResolvedProvider&, const ResolvedProvider&) = default;
};

// The texts joined with `separator` between neighbours.
std::string join_strings(std::span<const std::string> texts, std::string_view separator);

// The entry of that exact name, or Config "Provider '<name>' not found in
// config. Available providers: <names, joined, ascending>".
EngineResult<const ProviderConfig*> find_provider(const Config& config, std::string_view name);

// The first failed check: empty api_base; http:// with an API key; a scheme
// other than http:// or https:// (case-sensitive); context_window 0;
// default_model missing from a non-empty models list. Reads the environment.
EngineResult<void> validate_provider(std::string_view name, const ProviderConfig& entry);

// The variable named by env_var when set, valid UTF-8 and not blank (used
// untrimmed); else api_key; else "". Never fails.
std::string resolve_api_key(const ProviderConfig& entry);

// The kind: the entry's own, or taken from its name ("openai", "anthropic",
// "gemini", anything else openai_compatible; byte-exact).
ProviderKind resolve_kind(std::string_view name, const ProviderConfig& entry);

ResolvedProvider resolve_provider_settings(std::uint64_t max_iterations, std::string_view name,
                                           const ProviderConfig& entry, std::string model);

// No model: the default provider with its default model. A model: the
// default provider when its models list holds it, else the first provider,
// in name order, whose list holds it (validated; a failure is returned, no
// further entry is tried).
EngineResult<ResolvedProvider> resolve_model(const Config& config,
                                             std::optional<std::string_view> model);
EngineResult<ResolvedProvider> resolve_provider(const Config& config, std::string_view name);
EngineResult<ResolvedProvider> resolve_provider_with_model(const Config& config,
                                                           std::string_view name,
                                                           std::string_view model);

// One shared HTTP client per time-out, for the life of the runtime. All
// sessions and sub-agents with the same time-out share one client and thereby
// its connections. Thread-safe: callers are serialised while a missing client
// is built, so two callers asking for the same new time-out get one client.
class HttpClientCache {
 public:
  // Connect and idle time-out of `timeout_secs`, no total time-out, no
  // redirects. Fails with Other "failed to build HTTP client: <error>".
  EngineResult<std::shared_ptr<qm::HttpClient>> client_for_timeout(std::uint64_t timeout_secs);
  std::size_t size() const;

 private:
  mutable qm::Mutex mu_;  // held only while looking up and building (no I/O)
  std::map<std::uint64_t, std::shared_ptr<qm::HttpClient>> clients_ QM_GUARDED_BY(mu_);
};

EngineResult<std::shared_ptr<qm::HttpClient>> http_client_for_timeout(HttpClientCache& cache,
                                                                      std::uint64_t timeout_secs);

// An ACP session configuration option of the "select" kind.
struct SessionConfigChoice {
  std::string value;
  std::string name;
  std::optional<std::string> description;
  std::optional<nlohmann::ordered_json> meta;  // "_meta"
  friend bool operator==(const SessionConfigChoice&, const SessionConfigChoice&) = default;
};
struct SessionConfigOption {
  std::string id;
  std::string name;
  std::string category;
  std::string current_value;
  std::vector<SessionConfigChoice> options;
  std::optional<nlohmann::ordered_json> meta;  // "_meta"
  friend bool operator==(const SessionConfigOption&, const SessionConfigOption&) = default;
};
// Wire form: "id", "name", "category", "type" "select", "currentValue",
// "options" (each "value", "name", then "description" and "_meta" when
// present), then "_meta" when present.
nlohmann::ordered_json to_json(const SessionConfigOption& option);

// The "model" option (every model of every provider, providers in name
// order, each choice's _meta {"provider": name}; its own _meta {"provider":
// current_provider}) and the "effort" option.
std::vector<SessionConfigOption> session_config_options(const Config& config,
                                                        std::string_view current_provider,
                                                        std::string_view current_model,
                                                        Effort current_effort);

}  // namespace quillmar
