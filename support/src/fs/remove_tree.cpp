// Removal of a tree that a user or an agent made: of any depth, with links
// anywhere, and with others renaming folders in it meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/mount.hpp"
#include "support/fs.hpp"

namespace qm {

namespace fs_detail {

bool same_mount(const MountOf& a, const MountOf& b) {
  if (a.has_id && b.has_id) return a.id == b.id;
  return a.dev == b.dev;
}

std::optional<MountOf> mount_of(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0) {
    return MountOf{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_mnt_id,
                   (stx.stx_mask & STATX_MNT_ID) != 0};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return MountOf{st.st_dev, 0, false};
}

}  // namespace fs_detail

namespace {

using fs_detail::MountOf;

std::error_code errno_code(int error) {
  return {error, std::system_category()};
}

// Whether the entry `name` of `dir_fd` is a mount point: what an unlink's
// EBUSY means when it is not an NFS client's file still in use.
bool is_mount_point_at(int dir_fd, const char* name) {
  struct statx stx {};
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) != 0) return false;
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) return true;  // cannot tell
  return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

int open_dir_at(int dir_fd, const char* name) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One folder of the branch being removed. Its subfolders' names wait in the
// walk's one buffer of NUL-ended names, from `begin` on; the folder's own
// name is there too, at `name_at` (in its parent's part).
struct Level {
  dev_t dev = 0;
  ino_t ino = 0;
  std::size_t name_at = 0;
  std::size_t begin = 0;
  std::size_t next = 0;      // the next subfolder to enter
  bool holds_mount = false;  // a mount point below it stays, and so does it
};

class TreeRemoval {
 public:
  explicit TreeRemoval(std::stop_token stop) : stop_(std::move(stop)) {}
  std::error_code run(int dir_fd, const char* name);

 private:
  void note(std::error_code ec) {
    if (!first_) first_ = ec;
  }
  // A mount point met in the folder the walk is in: it stays, with the
  // folders that lead to it.
  void keep_mount() {
    mount_left_ = true;
    if (!levels_.empty()) levels_.back().holds_mount = true;
  }
  std::error_code result() const {
    if (first_ || !mount_left_) return first_;
    return make_error_code(FsErrc::mount_left);
  }
  // Looked at before every step that touches the disk, so that a removal of
  // any size ends promptly once asked to.
  bool stopped() const { return stop_.stop_requested(); }
  // Enters the folder open as `fd`: removes what in it is no folder and
  // queues its folders' names. False when `fd` cannot be read at all.
  bool enter(UniqueFd fd, std::size_t name_at);
  // Reads the whole listing of cur_ (from its start: the descriptor is
  // fresh); removes every entry but folders, whose names it appends to
  // names_. The names are read before anything is removed: removing
  // entries while the listing is read on may make it skip some.
  void empty_but_folders();
  // Whether the folder open as `fd` is on the removal's mount; one that is
  // not is kept (keep_mount), one whose mount cannot be told is noted.
  bool on_our_mount(int fd);

  std::stop_token stop_;
  UniqueFd cur_;  // the folder the walk is in: levels_.back()
  std::vector<Level> levels_;
  std::string names_;
  std::vector<char> buffer_;
  std::error_code first_;
  MountOf mount_;  // the mount the removal stays on
  bool mount_left_ = false;
};

void TreeRemoval::empty_but_folders() {
  const std::size_t start = names_.size();
  std::vector<std::size_t> others;  // offsets of the names to unlink
  buffer_.resize(32 * 1024);
  for (;;) {
    const ssize_t n = ::getdents64(cur_.get(), buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      note(errno_code(errno));
      break;
    }
    if (n == 0) break;
    for (std::size_t off = 0; off < static_cast<std::size_t>(n);) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.data() + off);
      off += entry->d_reclen;
      const std::string_view entry_name(entry->d_name);
      if (entry_name == "." || entry_name == "..") continue;
      if (entry->d_type != DT_DIR) others.push_back(names_.size());
      names_.append(entry_name);
      names_.push_back('\0');
    }
  }
  // The files go now; the folders' names stay, moved to the front.
  std::string folders;
  std::size_t other = 0;
  for (std::size_t at = start; at < names_.size();) {
    const char* entry_name = names_.data() + at;
    const std::size_t length = std::strlen(entry_name);
    bool folder = other == others.size() || others[other] != at;
    if (!folder) {
      ++other;
      // A file left for a stop is met again when the folder is entered
      // again (by the next removal).
      if (stopped()) {
        folder = true;
      } else if (::unlinkat(cur_.get(), entry_name, 0) != 0) {
        const int error = errno;
        if (error == EISDIR || error == EPERM) {
          // A folder the listing did not type; a file that may not go
          // is met again as one when it is entered and refused.
          folder = true;
        } else if (error == EBUSY && is_mount_point_at(cur_.get(), entry_name)) {
          keep_mount();  // a file mounted over this one
        } else if (error != ENOENT) {
          note(errno_code(error));
        }
      }
    }
    if (folder) folders.append(entry_name, length + 1);
    at += length + 1;
  }
  names_.resize(start);
  names_ += folders;
}

bool TreeRemoval::enter(UniqueFd fd, std::size_t name_at) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    note(errno_code(errno));
    return false;
  }
  cur_ = std::move(fd);  // the parent's descriptor goes: one is held at a time
  levels_.push_back(Level{st.st_dev, st.st_ino, name_at, names_.size(), names_.size(), false});
  empty_but_folders();
  return true;
}

std::error_code TreeRemoval::run(int dir_fd, const char* name) {
  const std::error_code cancelled = std::make_error_code(std::errc::operation_canceled);
  if (stopped()) return cancelled;
  bool top_holds_mount = false;
  const auto mount = fs_detail::mount_of(dir_fd);
  if (!mount) return errno_code(errno);
  mount_ = *mount;
  if (::unlinkat(dir_fd, name, 0) == 0) return {};
  const int unlink_error = errno;
  if (unlink_error == EBUSY && is_mount_point_at(dir_fd, name)) {
    return make_error_code(FsErrc::mount_left);
  }
  if (unlink_error != EISDIR && unlink_error != EPERM) return errno_code(unlink_error);
  UniqueFd top(open_dir_at(dir_fd, name));
  if (!top) return errno_code(errno == ENOTDIR || errno == ELOOP ? unlink_error : errno);
  if (!on_our_mount(top.get())) return result();
  if (!enter(std::move(top), 0)) return first_;

  while (!levels_.empty()) {
    if (stopped()) return cancelled;
    Level& level = levels_.back();
    if (level.next < names_.size()) {
      const std::size_t child_at = level.next;
      const char* child = names_.data() + child_at;
      level.next += std::strlen(child) + 1;
      UniqueFd sub(open_dir_at(cur_.get(), child));
      if (!sub) {
        const int error = errno;
        if (error == ENOTDIR || error == ELOOP) {
          // No longer a folder (or one the listing mistyped): it goes as
          // itself.
          if (::unlinkat(cur_.get(), child, 0) != 0 && errno != ENOENT) note(errno_code(errno));
        } else if (error != ENOENT) {
          note(errno_code(error));
        }
        continue;
      }
      // What another file system holds is not this tree's: a removal that
      // went on into it would empty whatever is mounted there.
      if (!on_our_mount(sub.get())) continue;
      // A folder that cannot be read cannot be emptied; trying to remove it
      // still reports why.
      if (!enter(std::move(sub), child_at) && ::unlinkat(cur_.get(), child, AT_REMOVEDIR) != 0 &&
          errno != ENOENT) {
        note(errno_code(errno));
      }
      continue;
    }
    // Everything below this folder was dealt with: back up to its parent,
    // then remove it.
    const Level done = level;
    names_.resize(done.begin);
    levels_.pop_back();
    if (levels_.empty()) {
      top_holds_mount = done.holds_mount;
      break;
    }
    UniqueFd up(open_dir_at(cur_.get(), ".."));
    struct stat st {};
    if (!up || ::fstat(up.get(), &st) != 0) {
      note(errno_code(errno));
      return first_;
    }
    const Level& parent = levels_.back();
    if (st.st_dev != parent.dev || st.st_ino != parent.ino) {
      // The folder was moved elsewhere: its ".." is no longer the folder we
      // came down from, and nothing above may be reached through it.
      note(make_error_code(FsErrc::tree_moved));
      return first_;
    }
    cur_ = std::move(up);
    if (done.holds_mount) {
      levels_.back().holds_mount = true;
    } else if (::unlinkat(cur_.get(), names_.data() + done.name_at, AT_REMOVEDIR) != 0 &&
               errno != ENOENT) {
      note(errno_code(errno));
    }
  }
  cur_.reset();
  if (!top_holds_mount && ::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    note(errno_code(errno));
  }
  return result();
}

bool TreeRemoval::on_our_mount(int fd) {
  const auto mount = fs_detail::mount_of(fd);
  if (!mount) {
    note(errno_code(errno));
    return false;
  }
  if (fs_detail::same_mount(*mount, mount_)) return true;
  keep_mount();
  return false;
}

// The removal starts from the folder that holds the entry: the mount it
// stays on is the one the entry lies on, which for a path (an absolute one
// with AT_FDCWD, say) need not be the mount of `dir_fd`; and the entry is
// then reached through the folder that was measured.
std::error_code remove_entry(int dir_fd, const char* name, std::stop_token stop) {
  std::string_view path(name);
  // Trailing slashes name the same entry.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string base(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
  // "." and ".." are no entries of a folder: the removal refuses them as
  // given.
  if (base == "." || base == "..") return TreeRemoval(std::move(stop)).run(dir_fd, name);
  if (slash == std::string_view::npos)
    return TreeRemoval(std::move(stop)).run(dir_fd, base.c_str());
  const std::string parent_path(slash == 0 ? std::string_view("/") : path.substr(0, slash));
  int fd;
  do {
    fd = ::openat(dir_fd, parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  const UniqueFd parent(fd);
  if (!parent) return errno_code(errno);
  return TreeRemoval(std::move(stop)).run(parent.get(), base.c_str());
}

}  // namespace

std::error_code remove_tree_at(int dir_fd, const char* name) {
  return remove_entry(dir_fd, name, {});
}

std::error_code remove_tree_at(int dir_fd, const char* name, std::stop_token stop) {
  return remove_entry(dir_fd, name, std::move(stop));
}

}  // namespace qm
