#include "app/shell/folder_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <queue>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace quillmar::app::shell {
namespace {

namespace fs = std::filesystem;

AppError cannot_open(std::string_view shown, int err) {
  std::string message = fmt::format("can't open '{}': {}", shown,
                                    std::error_code(err, std::generic_category()).message());
  return err == ENOENT ? AppError::not_found(std::move(message))
                       : AppError::invalid(std::move(message));
}

// Whether the entry is a folder, or a link to one: choosing a link is
// choosing its folder, which the project's own checks resolve.
bool is_folder(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(::dirfd(dir), entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

AppResult<FolderListing> list_folders(std::string_view path, const fs::path& home,
                                      const FolderListLimits& limits) {
  if (path.find('\0') != std::string_view::npos) {
    return qm::Unexpected{AppError::invalid("a folder path can't contain a NUL byte")};
  }
  fs::path wanted;
  if (path.empty() || path == "~") {
    wanted = home;
  } else if (path.starts_with("~/")) {
    wanted = home / std::string(path.substr(2));
  } else {
    wanted = std::string(path);
  }
  if (wanted.empty()) return qm::Unexpected{AppError::not_found("the home folder is not known")};
  if (!wanted.is_absolute()) {
    return qm::Unexpected{AppError::invalid(
        fmt::format("'{}' is not a full path: start it with / or ~/", std::string(path)))};
  }

  // The folder is opened once and read through its descriptor, so the
  // listing is of the folder whose canonical name is answered even if a
  // link along the way changes meanwhile.
  const std::string shown = wanted.string();
  const int fd = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return qm::Unexpected{cannot_open(shown, errno)};
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return qm::Unexpected{cannot_open(shown, err)};
  }
  char resolved[PATH_MAX];
  if (::realpath(fmt::format("/proc/self/fd/{}", fd).c_str(), resolved) == nullptr &&
      ::realpath(shown.c_str(), resolved) == nullptr) {
    return qm::Unexpected{cannot_open(shown, errno)};
  }

  FolderListing out;
  out.path = resolved;
  const fs::path canonical(out.path);
  if (canonical.has_relative_path()) out.parent = canonical.parent_path().string();

  // The first max_folders names seen so far, the greatest on top, so that
  // a folder of millions of entries costs time but not memory.
  std::priority_queue<std::string> first;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return qm::Unexpected{cannot_open(shown, errno)};
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Names that could not be among the first are not worth a stat.
    if (first.size() == limits.max_folders && (first.empty() || name >= first.top())) {
      if (!out.truncated) out.truncated = is_folder(dir.get(), *entry) && qm::is_valid_utf8(name);
      continue;
    }
    if (!is_folder(dir.get(), *entry) || !qm::is_valid_utf8(name)) continue;
    first.emplace(name);
    if (first.size() > limits.max_folders) {
      first.pop();
      out.truncated = true;
    }
  }
  out.folders.resize(first.size());
  for (auto slot = out.folders.rbegin(); slot != out.folders.rend(); ++slot) {
    *slot = first.top();
    first.pop();
  }
  return out;
}

nlohmann::ordered_json folder_listing_json(const FolderListing& listing) {
  nlohmann::ordered_json out;
  out["path"] = listing.path;
  out["parent"] = listing.parent ? nlohmann::ordered_json(*listing.parent) : nullptr;
  out["folders"] = listing.folders;
  out["truncated"] = listing.truncated;
  return out;
}

}  // namespace quillmar::app::shell
