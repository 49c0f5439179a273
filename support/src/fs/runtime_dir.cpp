#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/fs.hpp"

namespace qm {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Opens `dir` without following a link in its last component and checks the
// opened directory itself (not the name, which could be swapped between a
// check and a use): ours, and closed to group and world. The parent of every
// directory checked here is either ours or sticky (/tmp), so once the check
// passes no one else can replace the entry behind the name.
FsResult<void> check_private_directory(const std::filesystem::path& dir) {
  UniqueFd fd = TRY(open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unexpected{last_error()};
  if (!S_ISDIR(st.st_mode)) return Unexpected{std::make_error_code(std::errc::not_a_directory)};
  if (st.st_uid != ::geteuid()) return Unexpected{make_error_code(FsErrc::not_owned)};
  if ((st.st_mode & 077) != 0) return Unexpected{make_error_code(FsErrc::insecure_permissions)};
  if ((st.st_mode & 0700) != 0700) {
    // Created under an unusual umask: ours and closed to others, so giving
    // ourselves access cannot expose anything.
    if (::fchmod(fd.get(), 0700) != 0) return Unexpected{last_error()};
  }
  return {};
}

}  // namespace

std::filesystem::path temp_directory() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) return "/tmp";
  return dir;
}

Result<std::filesystem::path, RuntimeDirError> runtime_directory(
    std::optional<std::string_view> xdg_runtime_dir, const std::filesystem::path& temp_dir) {
  if (xdg_runtime_dir && !xdg_runtime_dir->empty()) {
    std::filesystem::path xdg(*xdg_runtime_dir);
    // The base-directory rules say to ignore a relative value; one that fails
    // the checks is ignored too, so a stale variable does not break us.
    if (xdg.is_absolute() && check_private_directory(xdg).has_value()) return xdg;
  }
  const std::string name = "quillmar-" + std::to_string(::geteuid());
  std::filesystem::path dir = temp_dir / name;
  if ((::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) &&
      check_private_directory(dir).has_value()) {
    return dir;
  }
  // The name is taken (or the temporary directory refuses it): one of ours
  // beside it. A name that passed the check stays ours, since no one else
  // may rename or remove it in a sticky temporary directory, so the first
  // left by an earlier run serves again.
  const std::string prefix = name + "-";
  std::vector<std::string> candidates;
  if (std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(temp_dir.c_str()), &::closedir);
      listing) {
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name.size() > prefix.size() && entry_name.starts_with(prefix)) {
        candidates.emplace_back(entry_name);
      }
    }
  }
  std::sort(candidates.begin(), candidates.end());
  for (const std::string& candidate : candidates) {
    if (check_private_directory(temp_dir / candidate).has_value()) return temp_dir / candidate;
  }
  std::string made = (temp_dir / (prefix + "XXXXXX")).native();
  if (::mkdtemp(made.data()) == nullptr) return Unexpected{RuntimeDirError{temp_dir, last_error()}};
  // mkdtemp asks for 0700; under an unusual umask the check gives the owner
  // the rest.
  if (auto checked = check_private_directory(made); !checked.has_value()) {
    return Unexpected{RuntimeDirError{made, checked.error()}};
  }
  return std::filesystem::path(made);
}

Result<std::filesystem::path, RuntimeDirError> runtime_directory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string_view> xdg_value;
  if (xdg != nullptr) xdg_value = xdg;
  return runtime_directory(xdg_value, temp_directory());
}

}  // namespace qm
