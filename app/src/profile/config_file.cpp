// Reading and saving an agent's config.toml, and the file plumbing that
// providers.toml shares with it.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "app/profile/config_file.hpp"
#include "app/profile/toml_merge.hpp"
#include "engine/file_read.hpp"
#include "profile/internal.hpp"
#include "support/toml.hpp"
#include "support/utf8.hpp"

namespace quillmar::app {

namespace detail {
namespace {

// The mutex guards the map alone, not the files. Entries are weak, so a file's mutex lives as long
// as some FileLock holds or waits for it.
struct LockTable {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> locks;
};

LockTable& lock_table() {
  static LockTable table;
  return table;
}

}  // namespace

// A path whose links cannot be followed, or that cannot be made absolute, still gets a key from
// the last form reached. The final step works on the text: "/p/./a/../config.toml" becomes
// "/p/config.toml".
std::string FileLock::key(const std::filesystem::path& path) {
  auto followed = qm::follow_symlinks(path);
  const std::filesystem::path target = followed ? *followed : path;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(target, ec);
  return (ec ? target : absolute).lexically_normal().native();
}

FileLock::FileLock(const std::filesystem::path& path) {
  const std::string key = FileLock::key(path);
  LockTable& table = lock_table();
  {
    // Held for the lookup alone and released before the wait on the file's own mutex; otherwise
    // one slow save would hold up locks on unrelated files.
    std::lock_guard guard(table.mutex);
    std::weak_ptr<std::mutex>& slot = table.locks[key];
    mutex_ = slot.lock();
    if (!mutex_) {
      mutex_ = std::make_shared<std::mutex>();
      // The slot must be filled before the sweep below, which would drop it as expired. With
      // mutex_ sharing ownership, this file's entry survives.
      slot = mutex_;
    }
    // Files no one holds any more drop out, so the table stays as small as
    // the number of files being written at once.
    std::erase_if(table.locks, [](const auto& entry) { return entry.second.expired(); });
  }
  // May block until another holder is done. hold_ is declared after mutex_, so it is destroyed
  // first and unlocks a mutex that still exists.
  hold_ = std::unique_lock(*mutex_);
}

// The limit itself is allowed: a text of exactly kMaxSettingsFileBytes passes, one byte more is
// refused. The file name is repaired for the message because a native path need not be UTF-8.
AppResult<void> check_settings_file_size(const std::filesystem::path& path, std::size_t size) {
  if (size <= kMaxSettingsFileBytes) return {};
  return qm::Unexpected{AppError::invalid(
      fmt::format("{} would be {} bytes, more than the {} bytes (4 MiB) that a settings file may "
                  "hold; nothing was saved",
                  qm::repair_utf8(path.filename().native()), size, kMaxSettingsFileBytes))};
}

AppResult<void> write_config_file(const std::filesystem::path& path, std::string_view text,
                                  qm::FileOps& files) {
  TRY(check_settings_file_size(path, text.size()));
  qm::DurableWriteOptions options;
  options.new_file_mode = 0600;  // API keys
  options.ops = &files;
  auto written = qm::write_file_durable(path, text, options);
  if (!written) return qm::Unexpected{io_error_to_app_error(written.error())};
  return {};
}

std::optional<std::string> read_current(const std::filesystem::path& path) {
  auto text = qm::read_text_file(path, kMaxSettingsFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

AppResult<std::string> merged_text(const std::optional<std::string>& current,
                                   const qm::toml::Document& fresh, const BaseOf& base_of) {
  // Three cases give up the old text and return the fresh one whole: no current text, text that is
  // not TOML, and TOML that base_of finds no record in. Comments in the old file are then lost.
  if (!current) return fresh.to_string();
  auto doc = qm::toml::Document::parse(*current);
  if (!doc) return fresh.to_string();
  std::optional<AppResult<qm::toml::Document>> base = base_of(*doc, *current);
  if (!base) return fresh.to_string();
  // A base that was attempted but failed is an error, unlike an absent one, so the caller stops
  // before anything is written.
  const qm::toml::Document base_doc = TRY(std::move(*base));
  doc->set_newline("\n");
  merge_toml_table(doc->root(), fresh.root(), &base_doc.root());
  return doc->to_string();
}

}  // namespace detail

namespace {

constexpr std::string_view kConfigFile = "config.toml";

// The caller must already hold the FileLock of this path, since the text read here has to be still
// current at the write. The merged text is complete before writing starts, so a failed merge
// leaves the file as it was.
AppResult<void> save_locked(const std::filesystem::path& path, const Config& config,
                            qm::FileOps& files) {
  const std::string text = TRY(merged_config_text(detail::read_current(path), config));
  return detail::write_config_file(path, text, files);
}

}  // namespace

AppResult<std::string> merged_config_text(const std::optional<std::string>& current,
                                          const Config& config) {
  // Built before the current text is looked at, so a config that cannot be written as TOML fails
  // whatever the file holds.
  const qm::toml::Document fresh = TRY(detail::agent_config_document(config));
  // The base comes from the same writer as the fresh document, so the two differ only where the
  // records do. If the file says max_iterations = 10 and the config 20, with all else equal, that
  // value is the one difference.
  auto base_of = [](const qm::toml::Document& doc,
                    std::string_view source) -> std::optional<AppResult<qm::toml::Document>> {
    auto parsed = read_config(doc, source);
    if (!parsed) return std::nullopt;
    return detail::agent_config_document(parsed->config);
  };
  return detail::merged_text(current, fresh, base_of);
}

AppResult<Config> detail::profile_config_of(std::string_view text) {
  auto parsed = parse_config(text);
  if (!parsed) {
    return qm::Unexpected{AppError::other("config.toml doesn't parse: " + parsed.error().text())};
  }
  return std::move(parsed->config);
}

AppResult<Config> load_profile_config(const std::filesystem::path& dir) {
  // Reads under the same size limit that saves are checked against. Here an unreadable file is an
  // error, whereas read_current turns it into nothing.
  auto text = qm::read_text_file(dir / kConfigFile, kMaxSettingsFileBytes);
  if (!text) return qm::Unexpected{io_error_to_app_error(text.error())};
  return detail::profile_config_of(*text);
}

AppResult<ProviderMap> deserialize_provider_config(const qm::toml::Item& providers,
                                                   std::string_view source) {
  auto map = read_provider_table(providers, source);
  if (!map) return qm::Unexpected{AppError::other(map.error().text())};
  return std::move(*map);
}

AppResult<void> save_profile_config(const std::filesystem::path& dir, const Config& config,
                                    qm::FileOps& files) {
  const std::filesystem::path path = dir / kConfigFile;
  // Lives until the return, so it covers both the read of the old text and the write.
  detail::FileLock lock(path);
  return save_locked(path, config, files);
}

// Replaces the whole provider map and takes the other settings from the file. The file must
// therefore exist and parse: a load error ends the call with the file untouched, where
// save_profile_config would write fresh text over it.
AppResult<void> write_profile_providers(const std::filesystem::path& dir,
                                        const ProviderMap& providers, qm::FileOps& files) {
  const std::filesystem::path path = dir / kConfigFile;
  // One hold for the load and the save: a save of another setting in
  // between would otherwise be undone by this one.
  detail::FileLock lock(path);
  Config config = TRY(load_profile_config(dir));
  config.providers = providers;
  // Not save_profile_config, which would take the same lock again and wait on itself.
  return save_locked(path, config, files);
}

}  // namespace quillmar::app
