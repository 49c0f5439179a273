// The subfolders of one folder, for choosing a folder in the page where no
// native folder dialog exists (the loopback transport serves no display).
// The page completes a typed path and browses with it; the choice itself is
// checked by the command it goes to (add_project, relocate_project).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/error.hpp"

namespace quillmar::app::shell {

struct FolderListLimits {
  // The most subfolders answered: the first in name order, the rest left out
  // and `truncated` set. The folder is read to its end so that these are
  // the first of all its subfolders, but never more names than this are
  // held at once.
  std::size_t max_folders = 1000;
};

struct FolderListing {
  // The folder listed, absolute and canonical (links resolved).
  std::string path;
  // Its parent; none for "/".
  std::optional<std::string> parent;
  // The names of its subfolders (links to folders included), sorted by
  // byte value. Names that are not valid UTF-8 are left out: the page could
  // neither show nor send them back.
  std::vector<std::string> folders;
  // Whether subfolders past the first `max_folders` were left out.
  bool truncated = false;
};

// Lists the subfolders of `path`. An empty `path` or "~" means `home`;
// "~/rest" is taken under `home`. Other paths must be absolute.
//
// Fails with Invalid for a path that holds a NUL byte or is relative, and
// with NotFound or Invalid (the system's text) when the folder cannot be
// opened or read by this process's user, so nothing beyond what that user
// may read is listed. Thread-safe; blocks on the file system.
AppResult<FolderListing> list_folders(std::string_view path, const std::filesystem::path& home,
                                      const FolderListLimits& limits = {});

// {"path", "parent" (string or null), "folders": [names], "truncated"}.
nlohmann::ordered_json folder_listing_json(const FolderListing& listing);

}  // namespace quillmar::app::shell
