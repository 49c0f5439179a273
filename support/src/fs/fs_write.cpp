#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "support/fs.hpp"
#include "support/uuid.hpp"

namespace qm {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

FsResult<void> write_and_close(UniqueFd fd, std::string_view bytes) {
  TRY(write_all(fd.get(), bytes));
  return fd.close();
}

FsResult<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Unexpected{last_error()};
  return {};
}

}  // namespace

FsResult<void> write_then_rename(const std::filesystem::path& path, std::string_view bytes,
                                 unsigned mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // O_NOFOLLOW: a link planted at the fixed temporary name must not make us
  // write somewhere else.
  UniqueFd fd = TRY(open_fd(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 07777 & ~static_cast<mode_t>(mode)) != 0) {
    // A temporary file left by an earlier run keeps its old mode; never let
    // it be wider than what this caller asked for.
    if (::fchmod(fd.get(), st.st_mode & static_cast<mode_t>(mode) & 07777) != 0) {
      return Unexpected{last_error()};
    }
  }
  TRY(write_and_close(std::move(fd), bytes));
  return rename_over(tmp, path);
}

FsResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 unsigned mode) {
  std::filesystem::path tmp = path;
  tmp += "." + std::to_string(::getpid()) + "." + Uuid::new_v4().to_string() + ".tmp";
  UniqueFd fd = TRY(open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL, mode));
  TRY(write_and_close(std::move(fd), bytes));
  return rename_over(tmp, path);
}

FsResult<void> create_exclusive(const std::filesystem::path& path, std::string_view bytes,
                                unsigned mode) {
  UniqueFd fd = TRY(open_fd(path, O_WRONLY | O_CREAT | O_EXCL, mode));
  return write_and_close(std::move(fd), bytes);
}

}  // namespace qm
