#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "support/fs.hpp"
#include "support/uuid.hpp"

namespace qm {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

class SystemFileOps final : public FileOps {
 public:
  FsResult<UniqueFd> open(const std::filesystem::path& path, int flags, unsigned mode) override {
    return open_fd(path, flags, mode);
  }
  FsResult<void> write(int fd, std::string_view bytes) override { return write_all(fd, bytes); }
  FsResult<void> sync(int fd) override {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return Unexpected{last_error()};
    }
    return {};
  }
  FsResult<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Unexpected{last_error()};
    return {};
  }
};

std::filesystem::path directory_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// Without this a crash soon after the rename can bring back the old entry,
// or an empty file, on file systems that do not order the rename after the
// data.
FsResult<void> sync_directory(FileOps& ops, const std::filesystem::path& dir) {
  UniqueFd fd = TRY(ops.open(dir, O_RDONLY | O_DIRECTORY, 0));
  auto synced = ops.sync(fd.get());
  // Some file systems cannot sync a directory at all; there is nothing more
  // to be had from them.
  if (!synced && synced.error() != std::errc::invalid_argument) return synced;
  return fd.close();
}

// The content reaches the disk before the name does.
FsResult<void> write_sync_close(FileOps& ops, UniqueFd fd, std::string_view bytes) {
  TRY(ops.write(fd.get(), bytes));
  TRY(ops.sync(fd.get()));
  return fd.close();
}

// Fills the temporary file `tmp`, open as `fd`, and renames it over
// `target`. A failure before the rename removes `tmp`: a half-written copy
// is of no use to anyone, and nothing else would ever remove it.
FsResult<void> replace_from(FileOps& ops, UniqueFd fd, const std::filesystem::path& tmp,
                            const std::filesystem::path& target, std::string_view bytes) {
  auto replaced = [&]() -> FsResult<void> {
    TRY(write_sync_close(ops, std::move(fd), bytes));
    return ops.rename(tmp, target);
  }();
  if (!replaced) {
    ::unlink(tmp.c_str());
    return replaced;
  }
  return sync_directory(ops, directory_of(target));
}

// The temporary file was never filled: it goes, and with it what it held.
std::error_code remove_unfilled(const std::filesystem::path& tmp) {
  const std::error_code error = last_error();
  ::unlink(tmp.c_str());
  return error;
}

std::filesystem::path unique_temporary(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += "." + std::to_string(::getpid()) + "." + Uuid::new_v4().to_string() + ".tmp";
  return tmp;
}

}  // namespace

FileOps& system_file_ops() {
  static SystemFileOps ops;
  return ops;
}

FsResult<void> write_then_rename(const std::filesystem::path& path, std::string_view bytes,
                                 unsigned mode, FileOps& ops) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // O_NOFOLLOW: a link planted at the fixed temporary name must not make us
  // write somewhere else.
  UniqueFd fd = TRY(ops.open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 07777 & ~static_cast<mode_t>(mode)) != 0) {
    // A temporary file left by an earlier run keeps its old mode; never let
    // it be wider than what this caller asked for.
    if (::fchmod(fd.get(), st.st_mode & static_cast<mode_t>(mode) & 07777) != 0) {
      return Unexpected{remove_unfilled(tmp)};
    }
  }
  return replace_from(ops, std::move(fd), tmp, path, bytes);
}

FsResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 unsigned mode, FileOps& ops) {
  const std::filesystem::path tmp = unique_temporary(path);
  UniqueFd fd = TRY(ops.open(tmp, O_WRONLY | O_CREAT | O_EXCL, mode));
  return replace_from(ops, std::move(fd), tmp, path, bytes);
}

FsResult<void> write_file_durable(const std::filesystem::path& path, std::string_view bytes,
                                  const DurableWriteOptions& options) {
  FileOps& ops = options.ops ? *options.ops : system_file_ops();
  const std::filesystem::path target = TRY(follow_symlinks(path));
  std::optional<mode_t> kept_mode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    kept_mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Unexpected{last_error()};
  }
  const std::filesystem::path tmp = unique_temporary(target);
  // O_EXCL also refuses a symbolic link planted at the temporary name.
  UniqueFd fd = TRY(ops.open(tmp, O_WRONLY | O_CREAT | O_EXCL, options.new_file_mode));
  // Set before any byte is written, so the content is never readable by
  // more users than the old file was.
  if (kept_mode && ::fchmod(fd.get(), *kept_mode) != 0) return Unexpected{remove_unfilled(tmp)};
  return replace_from(ops, std::move(fd), tmp, target, bytes);
}

FsResult<std::filesystem::path> follow_symlinks(std::filesystem::path path) {
  constexpr int kMaxLinks = 40;  // what the kernel allows in one path walk
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return Unexpected{last_error()};
    }
    if (!S_ISLNK(st.st_mode)) return path;
    if (links == kMaxLinks)
      return Unexpected{std::make_error_code(std::errc::too_many_symbolic_link_levels)};
    std::string buf(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : PATH_MAX, '\0');
    ssize_t n = 0;
    while ((n = ::readlink(path.c_str(), buf.data(), buf.size())) >= 0 &&
           static_cast<std::size_t>(n) == buf.size()) {
      buf.resize(buf.size() * 2);  // the link changed under us and grew
    }
    if (n < 0) return Unexpected{last_error()};
    buf.resize(static_cast<std::size_t>(n));
    std::filesystem::path next(buf);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
}

FsResult<void> create_exclusive(const std::filesystem::path& path, std::string_view bytes,
                                unsigned mode, FileOps& ops) {
  UniqueFd fd = TRY(ops.open(path, O_WRONLY | O_CREAT | O_EXCL, mode));
  TRY(ops.write(fd.get(), bytes));
  return fd.close();
}

}  // namespace qm
