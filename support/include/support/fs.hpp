// Whole-file reads and writes with POSIX descriptors, and the per-user runtime
// directory.
//
// Every function here is blocking file-system work, safe to call from any
// thread, and reports failures as std::error_code values (errno codes in the
// system category, or FsErrc below); none throws. Every descriptor opened here
// is close-on-exec, and every write repeats partial writes and retries EINTR.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "support/result.hpp"

namespace qm {

template <class T>
using FsResult = Result<T, std::error_code>;

// Faults that are not operating-system errors.
enum class FsErrc {
  invalid_utf8 = 1,      // a text file holds bytes that are not UTF-8
  too_large,             // a file is larger than the caller allows
  not_regular_file,      // a FIFO, device, directory... where a file is needed
  not_owned,             // owned by another user
  insecure_permissions,  // a private directory that others can enter
  tree_moved,            // a folder was moved out of a tree while it was walked
  mount_left,            // a tree holds a mount point, left with what it holds
};
const std::error_category& fs_category() noexcept;
std::error_code make_error_code(FsErrc e) noexcept;

// An owned file descriptor, closed on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;
  // Closes now and reports the error that close() gives (some file systems
  // report a failed write only there). The descriptor is gone either way.
  FsResult<void> close() noexcept;

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added, retrying EINTR.
FsResult<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0666);

// Writes every byte of `bytes` at the descriptor's position (or at the end in
// append mode), repeating partial writes and retrying EINTR.
FsResult<void> write_all(int fd, std::string_view bytes);

// The system calls that writing and replacing a file are made of, as a seam:
// a test wraps the real ones (FileOpsWrapper) to make one of them fail, or
// stall, part-way through a write (a full disk, a failing device). Every
// writer below, and the stores built on them, take one; without one they use
// system_file_ops().
//
// Contract: an implementation is shared by every thread that writes and must
// take concurrent calls; every call blocks on the file system and returns
// when the system call does; descriptors passed in stay the caller's; errors
// are std::error_code values (errno codes in the system category), never
// exceptions. There is nothing to cancel.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // open(2) with O_CLOEXEC added, retrying EINTR (open_fd).
  virtual FsResult<UniqueFd> open(const std::filesystem::path& path, int flags, unsigned mode) = 0;
  // Every byte at the descriptor's position (write_all).
  virtual FsResult<void> write(int fd, std::string_view bytes) = 0;
  // fsync(2): a file's content, or a directory's entries, reach the disk.
  virtual FsResult<void> sync(int fd) = 0;
  // rename(2).
  virtual FsResult<void> rename(const std::filesystem::path& from,
                                const std::filesystem::path& to) = 0;
};

// The operating system's calls. Stateless; one instance for the process.
FileOps& system_file_ops();

// Forwards every call to `target`; a test overrides the call it wants to
// break. `target` must outlive the wrapper.
class FileOpsWrapper : public FileOps {
 public:
  explicit FileOpsWrapper(FileOps& target) : target_(target) {}
  FsResult<UniqueFd> open(const std::filesystem::path& path, int flags, unsigned mode) override {
    return target_.open(path, flags, mode);
  }
  FsResult<void> write(int fd, std::string_view bytes) override { return target_.write(fd, bytes); }
  FsResult<void> sync(int fd) override { return target_.sync(fd); }
  FsResult<void> rename(const std::filesystem::path& from,
                        const std::filesystem::path& to) override {
    return target_.rename(from, to);
  }

 private:
  FileOps& target_;
};

// Replaces `path` by a file holding `bytes`: writes the temporary sibling
// path + ".tmp" (created or truncated; never through a symbolic link),
// fsyncs and closes it, renames it over `path`, then fsyncs the directory.
// The target only ever changes by the rename, so readers, and a machine that
// crashes at any moment, see the old or the new content, never a mix. A
// failure before the rename removes the temporary file and leaves the
// target untouched; a failing fsync of the directory, after the rename, is
// reported although the new content is already in place. Two calls for the
// same target must not overlap: they share the temporary file. A new file
// gets `mode` (less the umask); an existing temporary file is narrowed to
// it. Opens, writes, syncs and renames through `ops`.
FsResult<void> write_then_rename(const std::filesystem::path& path, std::string_view bytes,
                                 unsigned mode = 0666, FileOps& ops = system_file_ops());

// Like write_then_rename, but every call has its own temporary file
// path + "." + pid + "." + random v4 UUID + ".tmp" (created exclusively), so
// concurrent calls for one target are safe; the last rename wins.
FsResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 unsigned mode = 0666, FileOps& ops = system_file_ops());

struct DurableWriteOptions {
  // The mode (less the umask) of a file that does not exist yet.
  unsigned new_file_mode = 0600;
  FileOps* ops = nullptr;  // nullptr: system_file_ops()
};

// Replaces the file a user keeps at `path`, durably, as write_file_atomic
// does (unique temporary file beside the target, fsync, rename, fsync of the
// directory), and besides:
// - a symbolic link at `path` (or a chain of them) is followed and its final
//   target replaced, so the link stays a link;
// - an existing target keeps its permission bits; a new one gets
//   options.new_file_mode;
// - failures are as write_file_atomic's.
// Concurrent calls for one target are safe; the last rename wins.
FsResult<void> write_file_durable(const std::filesystem::path& path, std::string_view bytes,
                                  const DurableWriteOptions& options = {});

// `path` with symbolic links in its last component followed until it names
// something that is not a link, or nothing: a dangling link gives the path it
// points to. Relative link targets are taken from the link's directory.
// ELOOP after 40 links.
FsResult<std::filesystem::path> follow_symlinks(std::filesystem::path path);

// Creates `path` exclusively (errc::file_exists when any entry of that name
// exists, a dangling link included) and writes all bytes. A failed write
// leaves the partly written file in place and reports the write's error.
// Opens and writes through `ops`.
FsResult<void> create_exclusive(const std::filesystem::path& path, std::string_view bytes,
                                unsigned mode = 0666, FileOps& ops = system_file_ops());

// The whole content of a regular file, as bytes, when it is at most
// `max_bytes` long. Nothing else is read, and nothing blocks: a directory
// gives errc::is_a_directory; a FIFO, device or socket not_regular_file (a
// FIFO is opened without waiting for a writer); a longer file too_large,
// also when it grows past the bound while it is read. Files that report no
// size (proc) are read to their end within the same bound. Symbolic links
// are followed.
FsResult<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);
// The same as UTF-8 text; FsErrc::invalid_utf8 otherwise.
FsResult<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes);
// At most `max_bytes` of a small file that lives where others might plant
// things: a symbolic link is refused (ELOOP), a FIFO or device neither blocks
// nor is read (not_regular_file), a file of another user is refused
// (not_owned) and a longer file gives too_large.
FsResult<std::string> read_small_file_nofollow(const std::filesystem::path& path,
                                               std::size_t max_bytes);

// Removes the entry `name` of the directory open as `dir_fd`: anything but a
// directory as itself (a symbolic link too, never followed), a directory
// after everything in it. Neither the descriptors nor the stack it uses grow
// with the tree's depth: it holds the one directory it is in (besides
// `dir_fd`, which stays the caller's), goes down by openat with O_NOFOLLOW
// and back up by opening "..", checked by device and inode against what it
// recorded on the way down, so a folder that someone moves out of the tree
// meanwhile ends the removal (FsErrc::tree_moved) instead of leading it out
// of the tree. Memory grows with the depth by a few dozen bytes a level,
// plus the names of the subdirectories of the folders on the current branch.
// It stays on the mount that the entry lies on (that of the folder holding
// it, which for a `name` with slashes need not be `dir_fd`): a mount point in
// the tree (a bind mount too, which shares its device with the tree) is
// neither entered nor removed, and neither are the folders above it; a file
// system of the same mount (a btrfs subvolume) is removed like a folder. What cannot be removed
// stays and the rest goes on; the first error met is returned (ENOENT when
// nothing had that name to begin with), else FsErrc::mount_left when mount
// points were all that stayed.
std::error_code remove_tree_at(int dir_fd, const char* name);
// The same, looking at `stop` before every step: once it is requested the
// removal ends with errc::operation_canceled and what is left stays, for a
// later removal to finish.
std::error_code remove_tree_at(int dir_fd, const char* name, std::stop_token stop);

// The platform's temporary directory ($TMPDIR when it names a directory,
// else /tmp).
std::filesystem::path temp_directory();

// Where runtime_directory() could make no directory of its own, and why.
struct RuntimeDirError {
  std::filesystem::path dir;  // the temporary directory it tried
  std::error_code error;
};

// The per-user runtime directory for sockets and small per-user state:
// $XDG_RUNTIME_DIR when it is an absolute path to a directory of ours that
// no one else can enter; otherwise temp_directory()/"quillmar-<uid>", created
// 0700 when missing. Either one is opened with O_NOFOLLOW and checked to be a
// real directory owned by the effective user without group or world access.
// When that name is taken (a directory of another user, a link, a file, one
// open to others), what is there is never loosened, deleted or replaced
// (someone else may have planted it): the directory is one of our own beside
// it, "quillmar-<uid>-XXXXXX", the first such that passes the same check
// (so that later runs agree on it), else a new one made by mkdtemp. Fails
// only when not even that can be made.
Result<std::filesystem::path, RuntimeDirError> runtime_directory();
// The same with the inputs given (tests): `xdg_runtime_dir` stands for the
// environment variable (nullopt when unset).
Result<std::filesystem::path, RuntimeDirError> runtime_directory(
    std::optional<std::string_view> xdg_runtime_dir, const std::filesystem::path& temp_dir);

}  // namespace qm

template <>
struct std::is_error_code_enum<qm::FsErrc> : std::true_type {};
