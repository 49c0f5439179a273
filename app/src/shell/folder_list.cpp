#include "app/shell/folder_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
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

  std::size_t read = 0;
  for (;;) {
    if (read == limits.max_entries) {
      out.truncated = true;
      break;
    }
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return qm::Unexpected{cannot_open(shown, errno)};
      break;
    }
    ++read;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      // A link to a folder is offered as one: choosing it is choosing the
      // folder, which the project's own checks resolve.
      struct stat st {};
      folder = ::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (!folder || !qm::is_valid_utf8(name)) continue;
    out.folders.emplace_back(name);
  }
  std::sort(out.folders.begin(), out.folders.end());
  if (out.folders.size() > limits.max_folders) {
    out.folders.resize(limits.max_folders);
    out.truncated = true;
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
