// What the readers and writers of the configuration files share.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.hpp"
#include "app/profile/config_file.hpp"
#include "support/fs.hpp"
#include "support/toml/document.hpp"

namespace quillmar::app::detail {

// Named in the comments at the top of config.toml and providers.toml.
inline constexpr std::string_view kConfigDocsUrl = "https://docs.quillmar.io/configuration";

// Holds the in-process lock of one configuration file from the read of its
// current text to the rename of the new one. Files are told apart by the path
// that links lead to, so two links to one file share a lock. Not reentrant.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);

  // What tells two paths of one file apart from those of others: the path
  // that links lead to, absolute. Locks taken together are taken in the
  // order of their keys, once per key, so that holders of several never
  // wait on each other in a circle.
  static std::string key(const std::filesystem::path& path);

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> hold_;
};

// Refuses a text that the readers of settings files would refuse for its
// size (kMaxSettingsFileBytes): Invalid naming the file. Checked before a
// write, so that a save never leaves a file that no load takes.
AppResult<void> check_settings_file_size(const std::filesystem::path& path, std::size_t size);

// Replaces the file durably: 0600 when new, its own mode otherwise, through
// links. A text too large to be read back is refused first
// (check_settings_file_size). A failure through io_error_to_app_error.
AppResult<void> write_config_file(const std::filesystem::path& path, std::string_view text,
                                  qm::FileOps& files);

// The Config that the text of a config.toml means, with load_profile_config's
// parse error.
AppResult<Config> profile_config_of(std::string_view text);

// The current text of a file, or nothing when it cannot be read as UTF-8
// text for any reason (a save then writes the fresh text alone).
std::optional<std::string> read_current(const std::filesystem::path& path);

// The record as the document of its fresh text (serialize_agent_config and
// serialize_providers_file are these, written out).
AppResult<qm::toml::Document> agent_config_document(const Config& config);
AppResult<qm::toml::Document> providers_file_document(const ProviderMap& providers);

// The new content of a file: `fresh` merged into `current` against the base
// that `base_of` builds from the parsed current document (nothing when that
// document does not mean a record, and then the new content is `fresh`
// written out). `current` nothing also gives `fresh`. An error of `base_of`
// is returned.
using BaseOf = std::function<std::optional<AppResult<qm::toml::Document>>(
    const qm::toml::Document& current, std::string_view source)>;
AppResult<std::string> merged_text(const std::optional<std::string>& current,
                                   const qm::toml::Document& fresh, const BaseOf& base_of);

}  // namespace quillmar::app::detail
