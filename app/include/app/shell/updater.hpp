// The self-updater: asks the update server for a manifest, takes only
// versions newer than the running one, downloads the archive, checks its
// minisign signature and swaps the installed tree for the archive's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/error.hpp"
#include "support/fs.hpp"
#include "support/http.hpp"

namespace quillmar::app::shell {

struct UpdaterSettings {
  // The manifest's address, with "{{target}}", "{{arch}}" and
  // "{{current_version}}" filled in before each check. Empty: there is no
  // update server, and check_for_update() finds nothing without touching the
  // network.
  std::string endpoint;
  // The signing key: the base64 of a minisign public key file's text (the
  // file's text or its key line are accepted too).
  std::string public_key;
  std::string current_version;
  std::string target = "linux";
  std::string arch;
  // The installed tree an update replaces: the archive holds this
  // directory's contents (`tar -czf update.tar.gz -C <install_dir> .`).
  std::filesystem::path install_dir;
  // The running program's data folder (empty: none). Kept in the installed
  // tree, it is carried into the new tree as everything else the update
  // does not install is; an update that installs something in its place
  // is refused.
  std::filesystem::path data_dir;
  qm::HttpClientOptions http;
  // The longest an update's download may take, from the request to the
  // archive's last byte. The idle time-out of `http` alone would let a
  // server that sends a byte now and then hold a download for ever.
  std::chrono::milliseconds download_time_limit{std::chrono::hours(1)};
};

// The compiled-in settings: endpoint and key from the build settings
// QM_UPDATER_ENDPOINT and QM_UPDATER_PUBKEY (empty by default), the version
// kAppVersion, this machine's architecture, and as install_dir the directory
// of the running executable's directory ("/opt/quillmar-studio" for
// "/opt/quillmar-studio/bin/quillmar-studio").
UpdaterSettings default_updater_settings();

// An update the server offers.
struct UpdateInfo {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;   // "pub_date"
  std::optional<std::string> notes;  // "notes"
  std::string url;
  std::string signature;  // the minisign signature, or its base64
  nlohmann::ordered_json raw_json;
};

// Semantic versions ("1.2.3", "1.2.3-rc.1", "v1.2.3", build metadata
// ignored): negative, zero or positive as `a` is older than, as old as or
// newer than `b`; nullopt when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Whether the updater may fetch `url`: HTTPS, or plain HTTP to 127.0.0.1.
bool is_allowed_update_url(std::string_view url);

// Blocking calls; `stop` cancels the transfer at once. Thread-safe.
//
// The server answers 204, or a manifest with a version that is not newer
// than settings.current_version: no update. A manifest is either one
// update ("version", "url", "signature", optional "notes" and "pub_date") or
// one per platform under "platforms", keyed "<target>-<arch>".
AppResult<std::optional<UpdateInfo>> check_for_update(const UpdaterSettings& settings,
                                                      std::stop_token stop);

// A downloaded archive that passed its signature check, in a staging
// directory of its own beside settings.install_dir. Move-only; the
// directory is removed with the last owner.
class StagedUpdate {
 public:
  StagedUpdate(StagedUpdate&& other) noexcept;
  StagedUpdate& operator=(StagedUpdate&& other) noexcept;
  ~StagedUpdate();

  const std::filesystem::path& archive() const noexcept { return archive_; }

 private:
  friend AppResult<StagedUpdate> download_update(const UpdaterSettings&, const UpdateInfo&,
                                                 std::stop_token);
  StagedUpdate(std::filesystem::path dir, qm::UniqueFd lock);
  void remove() noexcept;
  std::filesystem::path dir_;
  std::filesystem::path archive_;
  // Holds the directory's lock (see remove_leftover_update_staging).
  qm::UniqueFd lock_;
};

// Downloads the update's archive into a staging file as it arrives and
// checks that file's signature with the settings' key. Errors name the
// limit a download ran into: its size, settings.download_time_limit, or
// the idle time-out. A download that fails leaves nothing staged.
AppResult<StagedUpdate> download_update(const UpdaterSettings& settings, const UpdateInfo& update,
                                        std::stop_token stop);

// Removes the staging directories beside settings.install_dir that a run
// left behind when it was killed in a download or an install (an archive of
// up to a gigabyte each), but none that is still in use: every staging
// directory is held locked while it is. Only the directories named as
// staging directories of this tree are looked at, links are not followed,
// and what cannot be removed stays. What an install killed before its swap
// had moved out of the tree (see install_update) is put back first.
// Blocking file-system work; any thread.
void remove_leftover_update_staging(const UpdaterSettings& settings);

// Unpacks a downloaded, checked archive file (a StagedUpdate's) beside
// settings.install_dir and swaps it in by rename: the old tree is removed
// only once the new one is in place, and a failure before the swap leaves
// the old tree untouched. What the old tree holds that the update does not
// install (a data folder kept there, the user's own files) is moved into
// the new tree, as it is, before the swap. An update that would lose some
// of it (one that puts a file in place of a folder, or installs something
// where settings.data_dir is) is refused before anything changes, saying
// why.
AppResult<void> install_update(const UpdaterSettings& settings,
                               const std::filesystem::path& archive);

}  // namespace quillmar::app::shell
