// Project folders on disk: opening one as a descriptor, the canonical paths
// the folder rules are checked on, and the rule that keeps projects off the
// data folder. Used by the project and files commands and by the start of a
// project's connection. Functions block on the file system; thread-safe.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "app/error.hpp"
#include "support/fs.hpp"
#include "support/result.hpp"

namespace quillmar::app {

// The absolute path with every link and "." or ".." resolved (realpath);
// the error of the first component that cannot be resolved. The caller
// refuses a path holding NUL first.
qm::Result<std::filesystem::path, std::error_code> canonical_path(
    const std::filesystem::path& path);

// Where the system says the directory or file `fd` is now (its final path),
// so that a check made on that path is a check of what the descriptor holds,
// whatever names were swapped since it was opened. Falls back to the
// canonical form of `opened_as` where /proc is not mounted.
qm::Result<std::filesystem::path, std::error_code> final_path(
    int fd, const std::filesystem::path& opened_as);

// True when `path`'s components begin with all of `prefix`'s (both
// canonical): "/a/b" starts with "/a" and "/a/b", not with "/a/bc".
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The rule that keeps projects off the application's data directory: a
// folder inside it, or one that holds it, would give a project's agent the
// other agents' config and the provider keys. `folder` is canonical;
// `data_dir` as the state has it. Invalid "'<folder>' overlaps the app's own
// data folder, where agents keep their config" when the rule is broken.
AppResult<void> check_data_dir_overlap(const std::filesystem::path& folder,
                                       const std::filesystem::path& data_dir);

// Whether this process can open the folder `path` for reading, list its
// entries and look names up in it: what the project's agent and the files
// view will do with it. NotFound "can't open '<path>': <the system's reason>"
// otherwise, as for any folder rule's "can't open". A check made once, when the user
// chooses the folder, so that a folder no one here can read is refused with
// the reason instead of becoming a project whose every listing fails; the
// permissions may change later, and every use reports its own failure.
// Blocks on the file system; thread-safe.
AppResult<void> check_folder_readable(const std::filesystem::path& path);

// A folder held open. Everything inside it is reached from `fd`, one name
// at a time and never through a link that the check by name did not see, so
// a link swapped in for a directory of the folder while a command runs
// leads nowhere else. Move-only.
struct FolderHandle {
  qm::UniqueFd fd;  // the directory itself (O_PATH)
  // Its canonical path: where the system says `fd` is, taken when it was
  // opened. The folder rules are checked on this path.
  std::filesystem::path path;
};

// Opens the folder `path` (links followed). NotFound "can't open '<path>':
// <error>" when it cannot be opened as a directory. Blocks on the file
// system.
AppResult<FolderHandle> open_folder(const std::filesystem::path& path);

}  // namespace quillmar::app
