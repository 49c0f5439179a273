#include "app/shell/data_dir_check.hpp"

#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quillmar::app::shell {

namespace {

namespace fs = std::filesystem;

// Links followed before the walk gives up; the open of the folder fails
// with ELOOP then anyway.
constexpr int kMaxLinks = 40;

// Times a part removed as soon as it is made is made again before the start
// gives up: someone removing it that often means to.
constexpr int kMakeAttempts = 8;

constexpr std::string_view kAdvice =
    "Quillmar Studio uses only a folder that no other user can change: start it with another "
    "--data-dir";

// The access ACL as Linux keeps it in an extended attribute: a header
// (version, 32 bits), then entries of a tag and permissions (16 bits each)
// and an id (32 bits), all little-endian.
constexpr const char* kAccessAclName = "system.posix_acl_access";
constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kAclHeaderSize = 4;
constexpr std::size_t kAclEntrySize = 8;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;
// An ACL is a few entries per user or group named; past this it is not one.
constexpr std::size_t kMaxAclSize = 1 << 16;

std::string owner_text(uid_t uid) {
  std::string owner = fmt::format("uid {}", uid);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    owner = fmt::format("{}, {}", found->pw_name, owner);
  }
  return owner;
}

bool trusted_owner(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

// Whether `gid` is this user's private group: the user's primary group,
// named as the user is, that lists no one else. Systems that give each user
// such a group make folders group-writable by default.
bool own_private_group(gid_t gid) {
  std::vector<char> user_buffer(16384);
  passwd user{};
  passwd* me = nullptr;
  if (::getpwuid_r(::geteuid(), &user, user_buffer.data(), user_buffer.size(), &me) != 0 ||
      me == nullptr || me->pw_name == nullptr || me->pw_gid != gid) {
    return false;
  }
  std::vector<char> group_buffer(65536);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, group_buffer.data(), group_buffer.size(), &found) != 0 ||
      found == nullptr || found->gr_name == nullptr ||
      std::strcmp(found->gr_name, me->pw_name) != 0) {
    return false;
  }
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (std::strcmp(*member, me->pw_name) != 0) return false;
  }
  return true;
}

qm::UniqueFd open_at(int dir_fd, const char* name, int flags) {
  int fd = -1;
  do {
    fd = ::openat(dir_fd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return qm::UniqueFd(fd);
}

// The access ACL of the folder `fd` (O_PATH) as its attribute holds it;
// empty when it has none, or its file system keeps none; nullopt when it
// cannot be read.
std::optional<std::string> access_acl(int fd) {
  // The attribute is read through a descriptor open for reading, which
  // O_PATH is not; a folder this user may only pass through is reached
  // through /proc instead, which names the same folder.
  const qm::UniqueFd readable = open_at(fd, ".", O_RDONLY | O_DIRECTORY);
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  auto get = [&](char* into, std::size_t size) {
    return readable ? ::fgetxattr(readable.get(), kAccessAclName, into, size)
                    : ::getxattr(proc.c_str(), kAccessAclName, into, size);
  };
  // It may change between asking its size and reading it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = get(nullptr, 0);
    if (size >= 0) {
      if (static_cast<std::size_t>(size) > kMaxAclSize) return std::nullopt;
      std::string acl(static_cast<std::size_t>(size), '\0');
      size = get(acl.data(), acl.size());
      if (size >= 0) {
        acl.resize(static_cast<std::size_t>(size));
        return acl;
      }
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::string();
    if (errno != ERANGE) return std::nullopt;
  }
  return std::nullopt;
}

// Who besides root and this user may write to a folder (owned by root or
// this user) by its access ACL `acl`, said for a message, or nullopt. A
// named user or group, or the folder's group, given write and not held back
// by the mask; a group only when it is not this user's private group. The
// others' entry is the mode's, looked at elsewhere.
std::optional<std::string> acl_writers(std::string_view acl, const struct stat& st) {
  auto u16 = [&](std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, acl.data() + at, sizeof v);
    return le16toh(v);
  };
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, acl.data() + at, sizeof v);
    return le32toh(v);
  };
  // The kernel keeps only well-formed ones; anything else is not trusted.
  if (acl.size() < kAclHeaderSize || (acl.size() - kAclHeaderSize) % kAclEntrySize != 0 ||
      u32(0) != kAclVersion) {
    return std::string("an access ACL that cannot be read");
  }
  // Without a mask entry (a minimal ACL) nothing is held back.
  std::uint16_t mask = 07;
  for (std::size_t at = kAclHeaderSize; at < acl.size(); at += kAclEntrySize) {
    if (u16(at) == kAclMask) mask = u16(at + 2);
  }
  for (std::size_t at = kAclHeaderSize; at < acl.size(); at += kAclEntrySize) {
    const std::uint16_t tag = u16(at);
    if ((u16(at + 2) & mask & kAclWrite) == 0) continue;
    const std::uint32_t id = u32(at + 4);
    if (tag == kAclUser && !trusted_owner(static_cast<uid_t>(id))) {
      return fmt::format("an access ACL that lets uid {} write", id);
    }
    if (tag == kAclGroup && !own_private_group(static_cast<gid_t>(id))) {
      return fmt::format("an access ACL that lets gid {} write", id);
    }
    if (tag == kAclGroupObj && !own_private_group(st.st_gid)) {
      return fmt::format("an access ACL that lets its group, gid {}, write", st.st_gid);
    }
  }
  return std::nullopt;
}

// Who besides root and this user may write to the folder `fd` (O_PATH),
// which `st` describes, said for a message, or nullopt.
std::optional<std::string> other_writers(int fd, const struct stat& st) {
  const std::string mode = fmt::format("mode {:04o}", st.st_mode & 07777);
  if ((st.st_mode & S_IWOTH) != 0) return mode;
  // With an access ACL, the mode's group bits are its mask, not what the
  // folder's group may do: the entries say who may write. One that cannot
  // be read leaves the mode alone to go by, as before ACLs.
  if (const auto acl = access_acl(fd); acl && !acl->empty()) return acl_writers(*acl, st);
  if ((st.st_mode & S_IWGRP) != 0 && !own_private_group(st.st_gid)) return mode;
  return std::nullopt;
}

// Why another user could change the part `part` (`fd`, O_PATH, which `st`
// describes) on the way to `dir`, or nullopt.
std::optional<std::string> part_refusal(const fs::path& dir, const fs::path& part, int fd,
                                        const struct stat& st) {
  if (!trusted_owner(st.st_uid)) {
    return fmt::format(
        "the data folder {} lies in the folder {}, which belongs to another user of this "
        "computer ({}), who could swap it; {}",
        dir.string(), part.string(), owner_text(st.st_uid), kAdvice);
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) != 0) return std::nullopt;
  if (const auto writers = other_writers(fd, st)) {
    return fmt::format(
        "the data folder {} lies in the folder {} ({}), which other users of this computer may "
        "write to ({}, without the sticky bit) and could swap it in; {}",
        dir.string(), part.string(), owner_text(st.st_uid), *writers, kAdvice);
  }
  return std::nullopt;
}

// Why the data folder `dir` itself (`fd`, O_PATH, which `st` describes) is
// not this user's alone, or nullopt.
std::optional<std::string> data_folder_refusal(const fs::path& dir, int fd, const struct stat& st) {
  if (st.st_uid != ::geteuid()) {
    return fmt::format(
        "the data folder {} belongs to another user of this computer ({}); Quillmar Studio uses "
        "only a folder of its own user: start it with another --data-dir",
        dir.string(), owner_text(st.st_uid));
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  // Even with the sticky bit, whoever may write to it could plant a file
  // the program has not made yet, an agent's configuration say.
  if (const auto writers = other_writers(fd, st)) {
    return fmt::format(
        "the data folder {} ({}) may be written to by other users of this computer ({}), who "
        "could plant files in it; {}",
        dir.string(), owner_text(st.st_uid), *writers, kAdvice);
  }
  return std::nullopt;
}

}  // namespace

qm::Result<qm::UniqueFd, std::string> open_data_dir(const fs::path& dir,
                                                    const BeforeMakingPart& before_making,
                                                    const AfterMakingPart& after_making) {
  auto failed = [&](const fs::path& part, std::string_view why) {
    return qm::Unexpected{
        fmt::format("the data folder {} cannot be used: {} {}", dir.string(), part.string(), why)};
  };
  auto failed_errno = [&](const fs::path& part, std::string_view what, int err) {
    return failed(part, fmt::format("{} ({})", what, std::strerror(err)));
  };
  std::deque<std::string> left;
  for (const fs::path& component : dir.relative_path()) left.push_back(component.string());
  // `at` names the folder `at_fd` holds, for messages: the path so far with
  // its links resolved, as SQLite resolves it too.
  fs::path at = "/";
  // The longest path on the way, links resolved up to their names, which
  // SQLite meets as it resolves a database's name.
  std::size_t longest = 1;
  auto too_long = [&](const fs::path& data) -> std::optional<std::string> {
    const std::size_t length = data.string().size();
    if (length <= kLongestDataDirPath && longest <= kLongestDatabasePath) return std::nullopt;
    return fmt::format(
        "the data folder {} has a path of {} characters{}, longer than the {} that Quillmar "
        "Studio can use: SQLite opens no database whose path is longer than {} characters, and "
        "the program's databases lie up to {} characters deeper; start it with a shorter "
        "--data-dir",
        dir.string(), std::max(length, longest),
        data == dir ? std::string() : fmt::format(" ({} with its links resolved)", data.string()),
        kLongestDataDirPath, kLongestDatabasePath, kLongestDatabaseInside);
  };
  qm::UniqueFd at_fd = open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
  struct stat st {};
  if (!at_fd || ::fstat(at_fd.get(), &st) != 0) return failed_errno(at, "cannot be opened", errno);
  if (auto refused = part_refusal(dir, at, at_fd.get(), st)) return qm::Unexpected{*refused};
  int links = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.front());
    left.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // The parent was walked and checked on the way here, and `at` holds
      // no link: its parent is what ".." reaches.
      at = at.parent_path();
      at_fd = open_at(at_fd.get(), "..", O_PATH | O_DIRECTORY);
      if (!at_fd) return failed_errno(at, "cannot be opened", errno);
      continue;
    }
    const fs::path next = at / name;
    longest = std::max(longest, next.string().size());
    // A part made here and removed by someone else before it is opened is
    // made again: whatever is there then is judged as any part found. Each
    // time, what is opened is what gets judged, never the name as it was.
    qm::UniqueFd fd;
    for (int made = 0;; ++made) {
      fd = open_at(at_fd.get(), name.c_str(), O_PATH | O_NOFOLLOW);
      if (fd || errno != ENOENT) break;
      if (made == kMakeAttempts) {
        return failed(next, fmt::format("was removed each of the {} times it was made: another "
                                        "program keeps removing it",
                                        kMakeAttempts));
      }
      if (made == 0) {
        // Nothing is made for a folder that could not be used; whatever is
        // left is made below this part, without links.
        fs::path data = next;
        for (const std::string& rest : left) data /= rest;
        if (auto refused = too_long(data.lexically_normal())) return qm::Unexpected{*refused};
      }
      if (before_making) before_making(next);
      if (::mkdirat(at_fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return failed_errno(next, "cannot be made", errno);
      }
      if (after_making) after_making(next);
    }
    if (!fd) return failed_errno(next, "cannot be opened", errno);
    if (::fstat(fd.get(), &st) != 0) return failed_errno(next, "cannot be read", errno);
    if (S_ISLNK(st.st_mode)) {
      if (!trusted_owner(st.st_uid)) {
        return qm::Unexpected{fmt::format(
            "the data folder {} is reached through the link {}, which belongs to another user "
            "of this computer ({}), who could point it elsewhere; {}",
            dir.string(), next.string(), owner_text(st.st_uid), kAdvice)};
      }
      if (++links > kMaxLinks) return failed_errno(next, "cannot be followed", ELOOP);
      // Read from the link opened and checked, not from its name again.
      std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 255)) + 1);
      const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
      if (n < 0) return failed_errno(next, "cannot be read", errno);
      if (static_cast<std::size_t>(n) >= target.size()) {
        return failed(next, "changed while it was read");
      }
      const fs::path to(std::string(target.data(), static_cast<std::size_t>(n)));
      if (to.is_absolute()) {
        at = "/";
        at_fd = open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
        if (!at_fd) return failed_errno(at, "cannot be opened", errno);
      }
      std::vector<std::string> parts;
      for (const fs::path& component : to.relative_path()) parts.push_back(component.string());
      left.insert(left.begin(), parts.begin(), parts.end());
      continue;
    }
    const bool last = std::all_of(left.begin(), left.end(), [](const std::string& rest) {
      return rest.empty() || rest == ".";
    });
    if (last) {
      if (auto refused = data_folder_refusal(dir, fd.get(), st)) return qm::Unexpected{*refused};
      if (!S_ISDIR(st.st_mode)) return failed(next, "is not a folder");
      if (auto refused = too_long(next)) return qm::Unexpected{*refused};
      return fd;
    }
    if (auto refused = part_refusal(dir, next, fd.get(), st)) return qm::Unexpected{*refused};
    if (!S_ISDIR(st.st_mode)) return failed(next, "is not a folder");
    at = next;
    at_fd = std::move(fd);
  }
  // The path was "/" alone, or ended in ".." (resolved paths end in
  // neither): the folder reached is the data folder.
  if (::fstat(at_fd.get(), &st) != 0) return failed_errno(at, "cannot be read", errno);
  if (auto refused = data_folder_refusal(dir, at_fd.get(), st)) return qm::Unexpected{*refused};
  if (auto refused = too_long(at)) return qm::Unexpected{*refused};
  return at_fd;
}

std::optional<std::string> others_who_may_write(int fd, const struct stat& st) {
  return other_writers(fd, st);
}

}  // namespace quillmar::app::shell
