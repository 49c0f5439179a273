// providers.toml: the providers shared by every agent, and their copy into
// each agent's config.toml.
#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/profile/config_file.hpp"
#include "engine/file_read.hpp"
#include "profile/internal.hpp"
#include "support/toml.hpp"

namespace quillmar::app {
namespace {

constexpr std::string_view kParseFailure = "providers.toml doesn't parse: ";

// The map of a providers file's text; a missing `providers` is an empty map.
qm::Result<ProviderMap, std::string> read_providers_text(const qm::toml::Document& doc,
                                                         std::string_view text) {
  const qm::toml::Item* providers = doc.root().get("providers");
  if (!providers) return ProviderMap{};
  auto map = read_provider_table(*providers, text);
  if (!map) return qm::Unexpected{map.error().text()};
  return std::move(*map);
}

AppResult<ProviderMap> parse_providers_file(std::string_view text) {
  auto doc = qm::toml::Document::parse(text);
  if (!doc) {
    return qm::Unexpected{AppError::other(std::string(kParseFailure) + doc.error().render(text))};
  }
  auto map = read_providers_text(*doc, text);
  if (!map) return qm::Unexpected{AppError::other(std::string(kParseFailure) + map.error())};
  return std::move(*map);
}

}  // namespace

AppResult<ProviderMap> load_providers(const std::filesystem::path& path, qm::FileOps& files) {
  auto text = qm::read_text_file(path, kMaxSettingsFileBytes);
  if (!text && text.error() == std::errc::no_such_file_or_directory) {
    detail::FileLock lock(path);
    // A save may have created the file since the first look; a seed written
    // now would undo it.
    text = qm::read_text_file(path, kMaxSettingsFileBytes);
    if (!text && text.error() == std::errc::no_such_file_or_directory) {
      std::string seed = default_providers_toml();
      TRY(detail::write_config_file(path, seed, files));
      text = std::move(seed);
    }
  }
  if (!text) return qm::Unexpected{io_error_to_app_error(text.error())};
  return parse_providers_file(*text);
}

std::string providers_toml_entry(const KnownProvider& row) {
  std::string out;
  out += "[providers.";
  out += row.name;
  out += "]\n";
  out += "api_base = \"";
  out += row.api_base;
  out += "\"\n";
  out += "default_model = \"";
  out += row.default_model;
  out += "\"\n";
  out += "models = [";
  for (std::size_t i = 0; i < row.models.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += row.models[i];
    out += '"';
  }
  out += "]\n";
  if (row.env_var) {
    out += "env_var = \"";
    out += *row.env_var;
    out += "\"\n";
  }
  if (row.effort != Effort::Default) {
    out += "effort = \"";
    out += to_string(row.effort);
    out += "\"\n";
  }
  out += "# timeout_secs = 120  # Connect and idle-read timeout in seconds (default: 120)\n";
  out +=
      "# context_window = 200000  # The models' context window in tokens; set so long sessions "
      "drop the oldest turns before a request is sent\n";
  return out;
}

std::string default_providers_toml() {
  std::string out;
  out += "# Quillmar providers, shared by every agent.\n";
  out += "# Each agent picks its default one in its own config.toml (default_provider).\n";
  out += "# ";
  out += detail::kConfigDocsUrl;
  out += "\n\n";
  for (const KnownProvider& row : KNOWN_PROVIDERS) {
    if (row.seed_active) {
      out += providers_toml_entry(row);
      out += '\n';
    } else if (row.name == "gemini") {
      // One commented example shows the shape of an entry without making a
      // provider that has no key yet.
      out += "# Google Gemini\n";
      const std::string entry = providers_toml_entry(row);
      std::size_t start = 0;
      while (start < entry.size()) {
        const std::size_t end = entry.find('\n', start);
        out += "# ";
        out.append(entry, start, end - start + 1);
        start = end + 1;
      }
      out += '\n';
    }
  }
  return out;
}

AppResult<void> save_providers_file(const std::filesystem::path& path, const ProviderMap& providers,
                                    qm::FileOps& files) {
  detail::FileLock lock(path);
  const qm::toml::Document fresh = TRY(detail::providers_file_document(providers));
  auto base_of = [](const qm::toml::Document& doc,
                    std::string_view source) -> std::optional<AppResult<qm::toml::Document>> {
    auto current = read_providers_text(doc, source);
    if (!current) return std::nullopt;
    return detail::providers_file_document(*current);
  };
  const std::string text = TRY(detail::merged_text(detail::read_current(path), fresh, base_of));
  return detail::write_config_file(path, text, files);
}

AppResult<void> sync_providers_to_profiles(std::span<const ProfileDir> profiles,
                                           const ProviderMap& providers, qm::FileOps& files) {
  // Every file is written durably, and each fsync waits for the disk: a few
  // writers at once let the file system commit their syncs together.
  constexpr std::size_t kWriters = 4;
  std::vector<std::optional<AppError>> failures(profiles.size());
  std::atomic<std::size_t> next{0};
  auto write_some = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < profiles.size();) {
      auto written = write_profile_providers(profiles[i].dir, providers, files);
      if (!written) failures[i] = std::move(written).error();
    }
  };
  {
    std::vector<std::jthread> helpers;
    try {
      for (std::size_t t = 1; t < std::min(kWriters, profiles.size()); ++t) {
        helpers.emplace_back(write_some);
      }
    } catch (const std::system_error&) {
      // No more threads to be had: the ones there are, and this one, do it all.
    }
    write_some();
  }  // joins the helpers
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (failures[i]) {
      return qm::Unexpected{AppError::other("couldn't update the config.toml of agent '" +
                                            profiles[i].id + "': " + failures[i]->message())};
    }
  }
  return {};
}

}  // namespace quillmar::app
