// An agent's own files in its directory (its working folder, config.toml,
// system.md), made where missing and never replaced, for the set-up step and
// for the commands that add an agent.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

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

}  // namespace quillmar::app
