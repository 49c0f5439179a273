// Access ACLs written straight into a folder's extended attribute, as
// setfacl would, for tests of what the program makes of them.
#pragma once

#include <endian.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::app::shell::testing {

// One entry as the kernel keeps it.
struct AclEntry {
  static constexpr std::uint16_t kUserObj = 0x01;
  static constexpr std::uint16_t kUser = 0x02;
  static constexpr std::uint16_t kGroupObj = 0x04;
  static constexpr std::uint16_t kGroup = 0x08;
  static constexpr std::uint16_t kMask = 0x10;
  static constexpr std::uint16_t kOther = 0x20;
  static constexpr std::uint32_t kNoId = 0xffffffff;
  std::uint16_t tag;
  std::uint16_t perm;  // 4 read, 2 write, 1 search
  std::uint32_t id;
};

// A whole access ACL: the owner rwx, its group r-x, others nothing, the
// named entries `named` (users before groups, each by id) and `mask`.
inline std::vector<AclEntry> acl(const std::vector<AclEntry>& named, std::uint16_t mask) {
  std::vector<AclEntry> entries = {{AclEntry::kUserObj, 07, AclEntry::kNoId}};
  for (const AclEntry& e : named) {
    if (e.tag == AclEntry::kUser) entries.push_back(e);
  }
  entries.push_back({AclEntry::kGroupObj, 05, AclEntry::kNoId});
  for (const AclEntry& e : named) {
    if (e.tag == AclEntry::kGroup) entries.push_back(e);
  }
  entries.push_back({AclEntry::kMask, mask, AclEntry::kNoId});
  entries.push_back({AclEntry::kOther, 0, AclEntry::kNoId});
  return entries;
}

// Gives the folder `dir` the access ACL `entries` (in the kernel's order):
// 0, or the error.
inline int set_access_acl(const std::filesystem::path& dir, const std::vector<AclEntry>& entries) {
  std::string value(4, '\0');
  const std::uint32_t version = htole32(2);
  std::memcpy(value.data(), &version, 4);
  for (const AclEntry& e : entries) {
    char raw[8];
    const std::uint16_t tag = htole16(e.tag);
    const std::uint16_t perm = htole16(e.perm);
    const std::uint32_t id = htole32(e.id);
    std::memcpy(raw, &tag, 2);
    std::memcpy(raw + 2, &perm, 2);
    std::memcpy(raw + 4, &id, 4);
    value.append(raw, sizeof raw);
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error =
      ::fsetxattr(fd, "system.posix_acl_access", value.data(), value.size(), 0) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Why folders in `dir` cannot be given access ACLs (their file system keeps
// none), or nullopt.
inline std::optional<std::string> acls_unavailable(const std::filesystem::path& dir) {
  const std::filesystem::path probe = dir / "acl-probe";
  std::error_code ec;
  std::filesystem::create_directory(probe, ec);
  const int error = set_access_acl(probe, acl({}, 07));
  std::filesystem::remove(probe, ec);
  if (error == 0) return std::nullopt;
  return "no access ACL can be set in " + dir.string() + ": " + std::strerror(error);
}

}  // namespace quillmar::app::shell::testing
