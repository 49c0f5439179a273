// An agent's own files in its directory (its working folder, config.toml,
// system.md), made where missing and never replaced, for the set-up step and
// for the commands that add an agent.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/error.hpp"
#include "app/state.hpp"
#include "support/concurrency.hpp"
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

// A deleted agent's folder, at its deletion or at the start after a
// deletion that a kill cut short: the folder `profiles_dir`/`id` is moved
// aside, under a new name of its own ("." + a new UUID + ".removing", which
// no agent id or staging name can be), and the profiles folder synced, so
// that the removal, however deep the folder, can run beside the program and
// never reaches a new agent's folder of that id. No error when nothing has
// that name (or the id is not a plain name). `set_aside`, when given, gets
// the new name once the folder has it (left empty when nothing was moved).
// Blocking; any thread.
std::error_code set_deleted_profile_folder_aside(const std::filesystem::path& profiles_dir,
                                                 std::string_view id,
                                                 std::string* set_aside = nullptr);

// The names of the folders in `profiles_dir` that were set aside for
// removal, a removal that ended early included. Blocking; any thread.
std::vector<std::string> profile_folders_set_aside(const std::filesystem::path& profiles_dir);

// How a folder set aside is removed: as qm::remove_tree_at(dir_fd, name,
// stop) does (tests hold it).
using SetAsideRemover =
    std::function<std::error_code(int dir_fd, const char* name, std::stop_token stop)>;

// Removes, on a task of `tasks`, the folders `names` set aside in
// `profiles_dir`, by `remove` (empty: qm::remove_tree_at). A folder may be
// as deep as an agent made it, so the removal runs beside the program; a
// stop of the group ends it promptly, and what is left goes at the next
// start. A failure is written to standard error: whoever asked may be gone
// by then. Returns at once.
void remove_profile_folders_set_aside(qm::TaskGroup& tasks,
                                      const std::filesystem::path& profiles_dir,
                                      std::vector<std::string> names, SetAsideRemover remove);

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
