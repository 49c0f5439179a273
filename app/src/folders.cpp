/*
 * Resolves and checks folders before the app works in them. open_folder pins a directory with a
 * descriptor and asks final_path where that descriptor really is, check_folder_readable tests the
 * access rights, and check_data_dir_overlap refuses a folder that contains, equals or lies inside
 * the app's data directory. Folders that cannot be opened are reported as NotFound with the
 * system's reason, an overlap as Invalid.
 */
#include "app/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/utf8.hpp"

namespace quillmar::app {

namespace fs = std::filesystem;

qm::Result<fs::path, std::error_code> canonical_path(const fs::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return qm::Unexpected{std::error_code(errno, std::system_category())};
  return fs::path(resolved.get());
}

qm::Result<fs::path, std::error_code> final_path(int fd, const fs::path& opened_as) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) break;
    // readlink neither terminates the text nor reports that it cut it, so a completely filled
    // buffer counts as cut. A target of exactly 256 bytes therefore takes a second round with 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      // Anything but an absolute path (an anonymous or deleted object) says
      // nothing about where the directory is.
      if (target.starts_with('/')) return fs::path(target);
      break;
    }
    target.resize(target.size() * 2);
  }
  return canonical_path(opened_as);
}

// Compares whole components, so /a/bc does not start with /a/b although the strings do. Nothing is
// resolved on disk: links and ".." count as written.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    // A trailing separator parses as an empty last component: nothing to match.
    if (q->empty() && std::next(q) == prefix.end()) break;
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

AppResult<void> check_data_dir_overlap(const fs::path& folder, const fs::path& data_dir) {
  auto canonical = canonical_path(data_dir);
  // A data directory that cannot be resolved is compared as given. The folder is never resolved
  // here, so callers should pass a canonical path.
  const fs::path& data = canonical ? canonical.value() : data_dir;
  if (starts_with_components(folder, data) || starts_with_components(data, folder))
    return qm::Unexpected{AppError::invalid(
        fmt::format("'{}' overlaps the app's own data folder, where agents keep their config",
                    qm::repair_utf8(folder.native())))};
  return {};
}

AppResult<void> check_folder_readable(const fs::path& path) {
  // NotFound, as every other folder that cannot be opened for a project.
  auto cannot_open = [&](int error) {
    return qm::Unexpected{
        AppError::not_found(fmt::format("can't open '{}': {}", qm::repair_utf8(path.native()),
                                        std::error_code(error, std::system_category()).message()))};
  };
  qm::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!fd) return cannot_open(errno);
  // Reading names needs the read right; reaching anything by a name needs
  // the search right, which only a lookup through the folder shows.
  struct stat info {};
  if (::fstatat(fd.get(), ".", &info, AT_SYMLINK_NOFOLLOW) != 0) return cannot_open(errno);
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return cannot_open(errno);
  // fdopendir owns the descriptor only once it succeeds; releasing earlier would leak it on
  // failure, and not releasing would close it twice.
  fd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  // readdir returns null both at the end and on error; only errno tells them apart.
  errno = 0;
  if (::readdir(dir) == nullptr && errno != 0) return cannot_open(errno);
  return {};
}

AppResult<FolderHandle> open_folder(const fs::path& path) {
  auto cannot_open = [&](std::error_code error) {
    return qm::Unexpected{AppError::not_found(
        fmt::format("can't open '{}': {}", qm::repair_utf8(path.native()), error.message()))};
  };
  // The system call would stop at the NUL and open a shorter path: "/a", NUL, "b" would open /a.
  if (path.native().find('\0') != std::string::npos)
    return cannot_open(std::make_error_code(std::errc::invalid_argument));
  // O_PATH needs no read right on the folder itself, so success here does not show that it can be
  // listed.
  qm::UniqueFd fd{::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (!fd) return cannot_open(std::error_code(errno, std::system_category()));
  auto canonical = final_path(fd.get(), path);
  if (!canonical) return cannot_open(canonical.error());
  return FolderHandle{std::move(fd), std::move(canonical).value()};
}

}  // namespace quillmar::app
