// providers.toml: the providers shared by every agent, and their copy into
// each agent's config.toml.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/profile/config_file.hpp"
#include "engine/core/llm/resolve.hpp"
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

namespace {

// The new text of providers.toml whose current text is `current` (nothing:
// no readable file) once `providers` is saved into it.
AppResult<std::string> merged_providers_text(const std::optional<std::string>& current,
                                             const ProviderMap& providers) {
  const qm::toml::Document fresh = TRY(detail::providers_file_document(providers));
  auto base_of = [](const qm::toml::Document& doc,
                    std::string_view source) -> std::optional<AppResult<qm::toml::Document>> {
    auto map = read_providers_text(doc, source);
    if (!map) return std::nullopt;
    return detail::providers_file_document(*map);
  };
  return detail::merged_text(current, fresh, base_of);
}

// The text of providers.toml, seeded first when the file is missing. The
// caller holds the file's lock.
AppResult<std::string> providers_text_locked(const std::filesystem::path& path,
                                             qm::FileOps& files) {
  auto text = qm::read_text_file(path, kMaxSettingsFileBytes);
  if (!text && text.error() == std::errc::no_such_file_or_directory) {
    std::string seed = default_providers_toml();
    TRY(detail::write_config_file(path, seed, files));
    return seed;
  }
  if (!text) return qm::Unexpected{io_error_to_app_error(text.error())};
  return std::move(*text);
}

// The locks of several files, taken in the order of their keys and once per
// file (two agents may share one config.toml through links).
class FileLocks {
 public:
  explicit FileLocks(const std::vector<std::filesystem::path>& paths) {
    std::map<std::string, std::filesystem::path> by_key;
    for (const auto& path : paths) by_key.emplace(detail::FileLock::key(path), path);
    for (const auto& [key, path] : by_key)
      held_.push_back(std::make_unique<detail::FileLock>(path));
  }

 private:
  std::vector<std::unique_ptr<detail::FileLock>> held_;
};

// One file of a provider change, made whole before any file is written.
struct PlannedWrite {
  std::filesystem::path path;
  std::string old_text;  // put back when another file of the change fails
  std::string new_text;
  std::string label;  // how a report names the file
  std::optional<AppError> failure;
};

std::string agent_label(const ProfileDir& agent) {
  return "the config.toml of agent '" + agent.id + "'";
}

// The agent's config.toml with `providers` in it, or why it cannot be had.
// The caller holds the file's lock.
AppResult<PlannedWrite> plan_agent(const ProfileDir& agent, const ProviderMap& providers) {
  auto wrapped = [&](const AppError& error) {
    return qm::Unexpected{AppError::other("couldn't update the config.toml of agent '" + agent.id +
                                          "': " + error.message())};
  };
  const std::filesystem::path path = agent.dir / "config.toml";
  auto text = qm::read_text_file(path, kMaxSettingsFileBytes);
  if (!text) return wrapped(io_error_to_app_error(text.error()));
  auto config = detail::profile_config_of(*text);
  if (!config) return wrapped(config.error());
  config->providers = providers;
  auto merged = merged_config_text(*text, *config);
  if (!merged) return wrapped(merged.error());
  if (auto fits = detail::check_settings_file_size(path, merged->size()); !fits) {
    return wrapped(fits.error());
  }
  return PlannedWrite{path, std::move(*text), std::move(*merged), agent_label(agent), {}};
}

// Writes every planned file. When one fails, those already written get their
// old text back, so the change is made in every file or in none; the answer
// is the first failure, with the files that could not be put back, if any.
// The caller holds every file's lock.
AppResult<void> write_planned(std::vector<PlannedWrite>& plan, qm::FileOps& files) {
  // Every file is written durably, and each fsync waits for the disk: a few
  // writers at once let the file system commit their syncs together.
  constexpr std::size_t kWriters = 4;
  std::atomic<std::size_t> next{0};
  auto write_some = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < plan.size();) {
      auto written = detail::write_config_file(plan[i].path, plan[i].new_text, files);
      if (!written) plan[i].failure = std::move(written).error();
    }
  };
  {
    std::vector<std::jthread> helpers;
    try {
      for (std::size_t t = 1; t < std::min(kWriters, plan.size()); ++t) {
        helpers.emplace_back(write_some);
      }
    } catch (const std::system_error&) {
      // No more threads to be had: the ones there are, and this one, do it all.
    }
    write_some();
  }  // joins the helpers

  const auto failed =
      std::find_if(plan.begin(), plan.end(), [](const PlannedWrite& w) { return w.failure; });
  if (failed == plan.end()) return {};
  std::vector<std::string> kept;
  for (const PlannedWrite& w : plan) {
    if (w.failure) continue;
    if (!detail::write_config_file(w.path, w.old_text, files)) kept.push_back(w.label);
  }
  std::string message = failed->failure->message();
  if (failed->label != "providers.toml") {
    message = "couldn't update " + failed->label + ": " + message;
  }
  if (kept.empty()) {
    message += " (no file was changed)";
  } else {
    message += " (changed all the same: " + join_strings(kept, ", ") + ")";
  }
  // Only a write of providers.toml itself keeps its kind, as before this
  // copy into the agents was made all or nothing.
  const bool not_found =
      failed->label == "providers.toml" && failed->failure->kind() == AppErrorKind::NotFound;
  return qm::Unexpected{not_found ? AppError::not_found(std::move(message))
                                  : AppError::other(std::move(message))};
}

}  // namespace

AppResult<void> save_providers_file(const std::filesystem::path& path, const ProviderMap& providers,
                                    qm::FileOps& files) {
  detail::FileLock lock(path);
  const std::string text = TRY(merged_providers_text(detail::read_current(path), providers));
  return detail::write_config_file(path, text, files);
}

AppResult<void> sync_providers_to_profiles(std::span<const ProfileDir> profiles,
                                           const ProviderMap& providers, qm::FileOps& files) {
  std::vector<std::filesystem::path> paths;
  for (const ProfileDir& agent : profiles) paths.push_back(agent.dir / "config.toml");
  FileLocks locks(paths);
  std::vector<PlannedWrite> plan;
  for (const ProfileDir& agent : profiles) plan.push_back(TRY(plan_agent(agent, providers)));
  return write_planned(plan, files);
}

AppResult<void> change_providers(const std::filesystem::path& path,
                                 std::span<const ProfileDir> profiles,
                                 const std::function<AppResult<void>(ProviderMap&)>& change,
                                 qm::FileOps& files) {
  std::vector<std::filesystem::path> paths{path};
  for (const ProfileDir& agent : profiles) paths.push_back(agent.dir / "config.toml");
  // Held from the read of every file to the last rename, so that no other
  // save lands in between and is then undone.
  FileLocks locks(paths);
  std::string current = TRY(providers_text_locked(path, files));
  ProviderMap providers = TRY(parse_providers_file(current));
  TRY(change(providers));

  std::vector<PlannedWrite> plan;
  std::string text = TRY(merged_providers_text(current, providers));
  TRY(detail::check_settings_file_size(path, text.size()));
  plan.push_back({path, std::move(current), std::move(text), "providers.toml", {}});
  for (const ProfileDir& agent : profiles) plan.push_back(TRY(plan_agent(agent, providers)));
  return write_planned(plan, files);
}

}  // namespace quillmar::app
