/*
 * Tells whether a provider has a usable key, from its environment variable or else its stored one,
 * and uses that to pick an entry when a requested name is not configured.
 */
#include <cstdlib>

#include "app/profile/config_file.hpp"
#include "support/utf8.hpp"

namespace quillmar::app {

namespace {

bool holds_text(std::string_view value) {
  return qm::is_valid_utf8(value) && !qm::is_blank(value);
}

}  // namespace

bool provider_has_credentials(const ProviderConfig& provider) {
  if (provider.env_var) {
    // Read afresh: a key exported after start-up counts at the next call.
    const char* value = std::getenv(provider.env_var->c_str());
    if (value && holds_text(value)) return true;
  }
  return provider.api_key && holds_text(*provider.api_key);
}

// A known name, or any name when the map is empty, comes back unchanged. Otherwise the first entry
// that names no variable or has credentials wins, and failing that the first entry.
std::string find_provider_config(const ProviderMap& providers, std::string_view name) {
  if (providers.empty() || providers.contains(std::string(name))) return std::string(name);
  for (const auto& [entry, provider] : providers) {
    if (!provider.env_var || provider_has_credentials(provider)) return entry;
  }
  return providers.begin()->first;
}

}  // namespace quillmar::app
