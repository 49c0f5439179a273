/*
 * Error codes, descriptor ownership and the retry loops for opening and writing. A failed system
 * call comes back as its errno in the system category, while FsErrc values use a category of their
 * own; both travel in std::error_code, so callers handle one type. open_fd hands its descriptor to
 * a UniqueFd, whereas write_all only borrows one and leaves it open.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/fs.hpp"

namespace qm {

namespace {

class FsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qm.fs"; }
  std::string message(int ev) const override {
    switch (static_cast<FsErrc>(ev)) {
      case FsErrc::invalid_utf8:
        return "stream did not contain valid UTF-8";
      case FsErrc::too_large:
        return "file is larger than allowed";
      case FsErrc::not_regular_file:
        return "not a regular file";
      case FsErrc::not_owned:
        return "not owned by the current user";
      case FsErrc::insecure_permissions:
        return "directory is accessible to other users";
      case FsErrc::tree_moved:
        return "a folder was moved while its tree was walked";
      case FsErrc::mount_left:
        return "the tree holds a mounted file system, which was left as it is";
    }
    // Reached for a number outside the enum, since an error_code can carry any int.
    return "unknown file error";
  }
};

}  // namespace

const std::error_category& fs_category() noexcept {
  // Categories compare by address, so everyone must share this one object.
  static const FsCategory category;
  return category;
}

std::error_code make_error_code(FsErrc e) noexcept {
  return {static_cast<int>(e), fs_category()};
}

void UniqueFd::reset(int fd) noexcept {
  // close() is never retried on EINTR: on Linux the descriptor is already
  // released then, and a retry could close a descriptor another thread just
  // got.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

FsResult<void> UniqueFd::close() noexcept {
  // Emptied first, so a later close() or reset() cannot close the same number twice, even after a
  // failure.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return Unexpected{std::error_code(errno, std::system_category())};
  }
  return {};
}

FsResult<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
  for (;;) {
    // Setting O_CLOEXEC within the open leaves no gap in which another thread's fork and exec
    // could inherit the descriptor.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return Unexpected{std::error_code(errno, std::system_category())};
  }
}

// On failure, some leading bytes may already be written.
FsResult<void> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected{std::error_code(errno, std::system_category())};
    }
    if (n == 0) {
      // write(2) of a non-empty buffer returning 0 means no progress is
      // possible; report it instead of spinning.
      return Unexpected{std::make_error_code(std::errc::io_error)};
    }
    // After a short write of 4 out of 10 bytes, the next call starts at offset 4 with 6 left.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qm
