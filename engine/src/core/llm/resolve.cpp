/*
 * Turns the configuration into the settings one model session runs on, and describes the model and
 * effort choices offered to the user. Each resolve function picks a provider entry, validates it,
 * and only then copies it into a ResolvedProvider together with the chosen model, so a bad entry
 * surfaces as a config error before any request. HTTP clients are shared per time-out through a
 * cache guarded by a mutex. The session options are built from the same provider entries and
 * written out as JSON.
 */
#include "engine/core/llm/resolve.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "support/utf8.hpp"

namespace quillmar {

namespace {

std::string in_quotes(std::string_view name) {
  return "'" + std::string(name) + "'";
}

// The match is exact, including case, and an empty list contains nothing; callers for which an
// empty list means "no restriction" must test for that first.
bool lists(const std::vector<std::string>& models, std::string_view model) {
  return std::find(models.begin(), models.end(), model) != models.end();
}

std::string provider_names(const Config& config) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : config.providers) names.push_back(name);
  std::sort(names.begin(), names.end());
  return join_strings(names, ", ");
}

}  // namespace

std::string join_strings(std::span<const std::string> texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

// The result points into config.providers, so it is valid only while the config lives and that
// entry stays in place.
EngineResult<const ProviderConfig*> find_provider(const Config& config, std::string_view name) {
  for (const auto& [key, entry] : config.providers) {
    if (key == name) return &entry;
  }
  return qm::Unexpected{
      EngineError::config("Provider " + in_quotes(name) +
                          " not found in config. Available providers: " + provider_names(config))};
}

// The environment variable wins over the key in the config, but only when it is set, valid UTF-8
// and not blank; otherwise the config key is used. The value is returned untrimmed, and an empty
// result means that no key is configured.
std::string resolve_api_key(const ProviderConfig& entry) {
  if (entry.env_var) {
    // getenv is safe here as long as nothing changes the environment while
    // threads run, which the program never does after start-up.
    if (const char* v = std::getenv(entry.env_var->c_str())) {
      std::string_view value(v);
      if (qm::is_valid_utf8(value) && !qm::is_blank(value)) return std::string(value);
    }
  }
  if (entry.api_key) return *entry.api_key;
  return {};
}

// Checks run in order and the first failure is the one reported. The key check goes through
// resolve_api_key, so the same entry can pass or fail depending on the environment of the process.
EngineResult<void> validate_provider(std::string_view name, const ProviderConfig& entry) {
  const std::string& base = entry.api_base;
  auto fail = [&](std::string text) {
    return EngineResult<void>(qm::Unexpected{EngineError::config(std::move(text))});
  };
  if (base.empty()) return fail("Provider " + in_quotes(name) + " has an empty api_base");
  if (base.starts_with("http://") && !resolve_api_key(entry).empty()) {
    return fail("Provider " + in_quotes(name) + " api_base " + in_quotes(base) +
                " uses http:// but has an API key configured; credentials must not be sent "
                "over an unencrypted connection. Use https:// or drop the API key for keyless "
                "local endpoints");
  }
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    return fail("Provider " + in_quotes(name) + " api_base " + in_quotes(base) +
                " must start with http:// or https://");
  }
  if (entry.context_window && *entry.context_window == 0) {
    return fail("Provider " + in_quotes(name) + " context_window must be greater than 0");
  }
  // An empty models list places no restriction on the default model; a non-empty one has to
  // contain it.
  if (!entry.models.empty() && !lists(entry.models, entry.default_model)) {
    return fail("Provider " + in_quotes(name) + " default_model " + in_quotes(entry.default_model) +
                " is not listed in models: [" + join_strings(entry.models, ", ") + "]");
  }
  return {};
}

// An explicit kind in the entry beats the name. Without one, only the three exact names select a
// native kind, and any other name is treated as an OpenAI-compatible endpoint.
ProviderKind resolve_kind(std::string_view name, const ProviderConfig& entry) {
  if (entry.kind) return *entry.kind;
  if (name == "openai") return ProviderKind::OpenAi;
  if (name == "anthropic") return ProviderKind::Anthropic;
  if (name == "gemini") return ProviderKind::Gemini;
  return ProviderKind::OpenAiCompatible;
}

// Does no checking of its own and cannot fail: callers run validate_provider on the entry first.
// The key is looked up again here, and unset time-out and replay settings take their defaults.
ResolvedProvider resolve_provider_settings(std::uint64_t max_iterations, std::string_view name,
                                           const ProviderConfig& entry, std::string model) {
  ResolvedProvider r;
  r.provider_name = std::string(name);
  r.kind = resolve_kind(name, entry);
  r.api_base = entry.api_base;
  r.api_key = resolve_api_key(entry);
  r.model = std::move(model);
  r.max_tokens = entry.max_tokens;
  r.context_window = entry.context_window;
  r.max_iterations = max_iterations;
  r.timeout_secs = entry.timeout_secs.value_or(kDefaultTimeoutSecs);
  r.replay_thinking = entry.replay_thinking.value_or(false);
  r.effort = entry.effort;
  return r;
}

EngineResult<ResolvedProvider> resolve_provider(const Config& config, std::string_view name) {
  const ProviderConfig* entry = TRY(find_provider(config, name));
  TRY(validate_provider(name, *entry));
  return resolve_provider_settings(config.max_iterations, name, *entry, entry->default_model);
}

EngineResult<ResolvedProvider> resolve_model(const Config& config,
                                             std::optional<std::string_view> model) {
  // Without a model the default provider is used with its own default_model.
  if (!model) return resolve_provider(config, config.default_provider);
  auto settle = [&](const std::string& name,
                    const ProviderConfig& entry) -> EngineResult<ResolvedProvider> {
    // Only the provider that was picked is validated, so a broken entry elsewhere does no harm. If
    // the picked one fails, its error is returned and no other provider listing the model is
    // tried.
    TRY(validate_provider(name, entry));
    return resolve_provider_settings(config.max_iterations, name, entry, std::string(*model));
  };
  // A bare name is what the user sees without a provider beside it; when
  // the default provider offers it, that is the one the user expects.
  if (auto it = config.providers.find(config.default_provider);
      it != config.providers.end() && lists(it->second.models, *model)) {
    return settle(it->first, it->second);
  }
  // The map is ordered by name, so the first hit is the lowest name.
  for (const auto& [name, entry] : config.providers) {
    // Only explicit lists are searched: a provider with an empty models list is not found this
    // way, even when the name equals its default_model.
    if (lists(entry.models, *model)) return settle(name, entry);
  }
  return qm::Unexpected{EngineError::config(
      "Model " + in_quotes(*model) +
      " not found in any provider. Check the [providers] section in your config file.")};
}

EngineResult<ResolvedProvider> resolve_provider_with_model(const Config& config,
                                                           std::string_view name,
                                                           std::string_view model) {
  const ProviderConfig* entry = TRY(find_provider(config, name));
  TRY(validate_provider(name, *entry));
  // With a provider named explicitly, an empty list lets any model name through, unlike the search
  // by model alone.
  if (!entry->models.empty() && !lists(entry->models, model)) {
    return qm::Unexpected{EngineError::config(
        "Model " + in_quotes(model) + " is not allowed for provider " + in_quotes(name) +
        ". Allowed models: [" + join_strings(entry->models, ", ") + "]")};
  }
  return resolve_provider_settings(config.max_iterations, name, *entry, std::string(model));
}

// ---------------------------------------------------------------------------

EngineResult<std::shared_ptr<qm::HttpClient>> HttpClientCache::client_for_timeout(
    std::uint64_t timeout_secs) {
  // The lock is held through the creation of the client, so two threads asking for the same
  // time-out cannot build two clients.
  qm::MutexLock lk(mu_);
  if (auto it = clients_.find(timeout_secs); it != clients_.end()) return it->second;
  // Beyond about 292 years of milliseconds the count would overflow; any
  // such time-out means "never" in practice.
  constexpr std::uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
  // The cap applies to the duration only. The cache key stays the requested number, so two
  // different values above the cap get separate clients with equal time-outs.
  std::chrono::milliseconds timeout(static_cast<std::int64_t>(std::min(timeout_secs, kMaxSecs)) *
                                    1000);
  qm::HttpClientOptions options;
  options.connect_timeout = timeout;
  options.idle_timeout = timeout;
  options.max_redirects = 0;
  auto client = qm::HttpClient::create(options);
  // A failure is not cached; the next call with this time-out tries again.
  if (!client) {
    return qm::Unexpected{
        EngineError::other("failed to build HTTP client: " + client.error().display())};
  }
  clients_.emplace(timeout_secs, client.value());
  return client.value();
}

std::size_t HttpClientCache::size() const {
  qm::MutexLock lk(mu_);
  return clients_.size();
}

EngineResult<std::shared_ptr<qm::HttpClient>> http_client_for_timeout(HttpClientCache& cache,
                                                                      std::uint64_t timeout_secs) {
  return cache.client_for_timeout(timeout_secs);
}

// ---------------------------------------------------------------------------

nlohmann::ordered_json to_json(const SessionConfigOption& option) {
  nlohmann::ordered_json choices = nlohmann::ordered_json::array();
  for (const auto& c : option.options) {
    // A braced list of pairs that each start with a string becomes a JSON object, not an array of
    // arrays.
    nlohmann::ordered_json choice = {{"value", c.value}, {"name", c.name}};
    // Absent optional fields are left out of the object instead of being written as null.
    if (c.description) choice["description"] = *c.description;
    if (c.meta) choice["_meta"] = *c.meta;
    choices.push_back(std::move(choice));
  }
  nlohmann::ordered_json out{{"id", option.id},
                             {"name", option.name},
                             {"category", option.category},
                             {"type", "select"},
                             {"currentValue", option.current_value},
                             {"options", std::move(choices)}};
  if (option.meta) out["_meta"] = *option.meta;
  return out;
}

std::vector<SessionConfigOption> session_config_options(const Config& config,
                                                        std::string_view current_provider,
                                                        std::string_view current_model,
                                                        Effort current_effort) {
  // Two providers may list the current model under the same value; the
  // option's own _meta says which of them the session runs on.
  SessionConfigOption model{"model", "Model",
                            "model", std::string(current_model),
                            {},      nlohmann::ordered_json{{"provider", current_provider}}};
  // A model listed by two providers appears twice with the same value and name, and only _meta
  // tells the entries apart. Providers with an empty models list add no choices.
  for (const auto& [name, entry] : config.providers) {
    for (const auto& m : entry.models) {
      model.options.push_back({m, m, std::nullopt, nlohmann::ordered_json{{"provider", name}}});
    }
  }
  SessionConfigOption effort{
      "effort", "Effort", "thought_level", std::string(to_string(current_effort)), {}, {}};
  // The current value comes from to_string, so these values have to stay equal to the words it
  // returns for the selection to match a choice.
  effort.options = {
      {"default", "Default", "The provider's own default; no effort parameters sent.", {}},
      {"low", "Low", std::nullopt, {}},
      {"medium", "Medium", std::nullopt, {}},
      {"high", "High", std::nullopt, {}},
  };
  return {std::move(model), std::move(effort)};
}

}  // namespace quillmar
