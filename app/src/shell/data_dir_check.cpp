#include "app/shell/data_dir_check.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quillmar::app::shell {

namespace {

namespace fs = std::filesystem;

// Links followed before the walk gives up; the open of the folder fails
// with ELOOP then anyway.
constexpr int kMaxLinks = 40;

constexpr std::string_view kAdvice =
    "Quillmar Studio uses only a folder that no other user can change: start it with another "
    "--data-dir";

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

bool others_may_write(const struct stat& st) {
  return (st.st_mode & S_IWOTH) != 0 ||
         ((st.st_mode & S_IWGRP) != 0 && !own_private_group(st.st_gid));
}

// Why another user could change the folder `part` on the way to `dir`, or
// nullopt.
std::optional<std::string> folder_refusal(const fs::path& dir, const fs::path& part,
                                          const struct stat& st) {
  if (!trusted_owner(st.st_uid)) {
    return fmt::format(
        "the data folder {} lies in the folder {}, which belongs to another user of this "
        "computer ({}), who could swap it; {}",
        dir.string(), part.string(), owner_text(st.st_uid), kAdvice);
  }
  if (S_ISDIR(st.st_mode) && others_may_write(st) && (st.st_mode & S_ISVTX) == 0) {
    return fmt::format(
        "the data folder {} lies in the folder {} ({}), which other users of this computer may "
        "write to (mode {:04o}, without the sticky bit) and could swap it in; {}",
        dir.string(), part.string(), owner_text(st.st_uid), st.st_mode & 07777, kAdvice);
  }
  return std::nullopt;
}

// The same for the folders and links on the way to `dir`, its links'
// targets followed, the data folder itself left to the owner check.
std::optional<std::string> swappable_part(const fs::path& dir) {
  std::deque<std::string> left;
  for (const fs::path& component : dir.relative_path()) left.push_back(component.string());
  fs::path at = "/";
  struct stat st {};
  if (::lstat("/", &st) != 0) return std::nullopt;
  if (auto refused = folder_refusal(dir, at, st)) return refused;
  int links = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.front());
    left.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = at.parent_path();  // `at` has no links in it: its parent is what ".." reaches
      continue;
    }
    const fs::path next = at / name;
    // Missing: made later, inside `at`.
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      if (!trusted_owner(st.st_uid)) {
        return fmt::format(
            "the data folder {} is reached through the link {}, which belongs to another user "
            "of this computer ({}), who could point it elsewhere; {}",
            dir.string(), next.string(), owner_text(st.st_uid), kAdvice);
      }
      if (++links > kMaxLinks) return std::nullopt;
      std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 255)) + 1);
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
      const fs::path to(std::string(target.data(), static_cast<std::size_t>(n)));
      if (to.is_absolute()) at = "/";
      std::vector<std::string> parts;
      for (const fs::path& component : to.relative_path()) parts.push_back(component.string());
      left.insert(left.begin(), parts.begin(), parts.end());
      continue;
    }
    const bool last = std::all_of(left.begin(), left.end(), [](const std::string& rest) {
      return rest.empty() || rest == ".";
    });
    if (last) {
      // Its owner is checked below, and said first. Even with the sticky bit, whoever may
      // write to it could plant a file the program has not made yet, an
      // agent's configuration say.
      if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && others_may_write(st)) {
        return fmt::format(
            "the data folder {} ({}) may be written to by other users of this computer (mode "
            "{:04o}), who could plant files in it; {}",
            dir.string(), owner_text(st.st_uid), st.st_mode & 07777, kAdvice);
      }
      return std::nullopt;
    }
    if (auto refused = folder_refusal(dir, next, st)) return refused;
    at = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> data_dir_refusal(const std::filesystem::path& dir) {
  if (auto refused = swappable_part(dir)) return refused;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return std::nullopt;
  return fmt::format(
      "the data folder {} belongs to another user of this computer ({}); Quillmar Studio uses "
      "only a folder of its own user: start it with another --data-dir",
      dir.string(), owner_text(st.st_uid));
}

}  // namespace quillmar::app::shell
