// An agent's own files in its directory (its working folder, config.toml,
// system.md), made where missing and never replaced, for the set-up step and
// for the commands that add an agent.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/error.hpp"
#include "app/state.hpp"
#include "support/fs.hpp"

namespace quillmar::app {

// Directories that hold app.db, providers.toml and agents' config.toml
// (tokens and API keys) are made for their owner alone.
inline constexpr mode_t kPrivateDirMode = 0700;

// Creates `path` with `mode`, and its missing parents with the same mode; an
// existing directory (or a link to one) is fine and keeps its mode. Anything
// else already there is EEXIST.
std::error_code ensure_directory(const std::filesystem::path& path, mode_t mode);

// Makes sure the profile's directory holds `workspace`, `config.toml` and
// `system.md`, never replacing an existing one (a symbolic link counts as
// the file it leads to). The profile's directory is created 0700, since
// config.toml may hold API keys.
//
// A missing config.toml is built whole first (the seed configuration with
// the shared providers written into it, which reads providers.toml and seeds
// that file when it is missing) and then moved into place by a rename that
// never replaces: a config.toml that appears meanwhile is kept, and the
// built one dropped. The new file is 0600. A config.toml that exists but
// whose information cannot be read (other than not existing) is an error,
// and is not touched.
//
// Blocks on the file system; any thread. Errors: the I/O failure through
// io_error_to_app_error, the providers file's and the configuration
// writer's AppErrors unchanged.
AppResult<void> ensure_profile_files(const ProfileRuntime& runtime);
// The same with the file seam of the configuration writers (tests): the
// providers file's seed and the new config.toml are written through `files`.
AppResult<void> ensure_profile_files(const ProfileRuntime& runtime, qm::FileOps& files);

// ---- creating an agent all at once ----------------------------------------------
//
// A new agent's directory is built whole under a staging name in the
// profiles folder and gets its id as its name only after its row is in
// app.db. The row is the point of no return: a creation cut short before it
// leaves only a staging folder (no agent), one cut short after it leaves a
// row and its staging folder, which the next start moves into place.
// Staging names begin with a dot, which no agent id does.

// "." + id + "." + a new UUID + ".creating", of an id over 200 bytes only
// its first 200. Pure but for the UUID.
std::string staging_dir_name(std::string_view id);

// Syncs the staging folder and the profiles folder, so that what was built
// is on disk before the row that makes it an agent. Blocking; any thread.
// Errors: the I/O failure through io_error_to_app_error.
AppResult<void> sync_staged_profile(const std::filesystem::path& profiles_dir,
                                    std::string_view staging);

// Renames `profiles_dir`/`staging` to `profiles_dir`/`id`, never replacing
// anything of that name (EEXIST then), and syncs the profiles folder.
// Blocking; any thread. Errors: the I/O failure through
// io_error_to_app_error.
AppResult<void> place_staged_profile(const std::filesystem::path& profiles_dir,
                                     std::string_view staging, std::string_view id);

// Removes `profiles_dir`/`name` and everything in it as qm::remove_tree_at
// does: by descriptor, never following a link (a link is removed as
// itself), with neither descriptors nor stack growing with the depth. Best
// effort: what cannot be removed stays. Blocking; any thread.
void remove_profile_tree(const std::filesystem::path& profiles_dir, std::string_view name);

// Removes the folder `profiles_dir`/`id` of a deleted agent, as
// remove_profile_tree does. No error once nothing of that name is left (an
// id that is not a plain name has nothing there); otherwise the first
// failure met, or ENOTEMPTY when something came back meanwhile. Blocking;
// any thread.
std::error_code remove_deleted_profile_folder(const std::filesystem::path& profiles_dir,
                                              std::string_view id);

// The start's part of a deletion that a kill cut short: the folder
// `profiles_dir`/`id` is moved aside, under a new name of its own
// ("." + a new UUID + ".removing", which no agent id or staging name can
// be), and the profiles folder synced, so that the removal, however deep the
// folder, can run beside the program and never reaches a new agent's folder
// of that id. No error when nothing has that name (or the id is not a plain
// name). Blocking; any thread.
std::error_code set_deleted_profile_folder_aside(const std::filesystem::path& profiles_dir,
                                                 std::string_view id);

// The names of the folders in `profiles_dir` that were set aside for
// removal, a removal that ended early included. Blocking; any thread.
std::vector<std::string> profile_folders_set_aside(const std::filesystem::path& profiles_dir);

// Removes every staging folder of the agent `id` in `profiles_dir`, as
// remove_profile_tree does. For a creation about to start: commands that
// create agents run one at a time, so these are earlier, failed ones. Best
// effort. Blocking; any thread.
void remove_staged_profiles_of(const std::filesystem::path& profiles_dir, std::string_view id);

// The start-up step after a kill: in `profiles_dir`, a staging folder is
// moved into place when exactly one agent of `row_ids` it may be built for
// has no folder yet; every other staging folder is removed, and so are the temporary files that
// seeding config.toml and system.md leaves in an agent's folder
// (".config.toml.<uuid>.tmp", ".system.md.<uuid>.tmp"). Only directories
// and regular files of ours with exactly those names are touched; links are
// never followed. Must run while this process alone may write the data
// folder (its single-instance lock held) and before the agents' files are
// seeded. Blocking; nothing is reported: what cannot be moved or removed
// stays for the next start.
void settle_profile_creations(const std::filesystem::path& profiles_dir,
                              const std::set<std::string, std::less<>>& row_ids);

}  // namespace quillmar::app
