#include "app/profile/stale_temporaries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/fs.hpp"
#include "support/subprocess.hpp"
#include "support/uuid.hpp"

namespace quillmar::app {
namespace {

constexpr std::string_view kTmpSuffix = ".tmp";
constexpr std::size_t kUuidLength = 36;

qm::UniqueFd open_dir_at(int parent, const char* name) {
  return qm::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in a folder, read through a descriptor of its own.
std::vector<std::string> entries(int dir_fd) {
  std::vector<std::string> names;
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// A process that started before the file's last write may be its writer,
// whatever program it runs now (a writer may exec another program, and a
// copy of this one may run under another path): only a free pid, or one
// taken by a process that started after the write, lets the file go.
bool writer_is_gone(long pid, const struct stat& file) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  // Alive, ours or another user's (EPERM): its start time decides.
  // Start times are told in whole seconds of boot time: a writer counts as
  // gone only when the process holding its pid started clearly after the
  // file's last write.
  const qm::Timestamp written{file.st_mtim.tv_sec + qm::kProcessStartSlack.count(),
                              static_cast<std::uint32_t>(file.st_mtim.tv_nsec)};
  const std::optional<qm::Timestamp> started = qm::process_start_time(static_cast<pid_t>(pid));
  return started && *started > written;
}

template <class IsTarget>
void clean_folder(int dir_fd, IsTarget is_target) {
  const uid_t me = ::geteuid();
  for (const std::string& name : entries(dir_fd)) {
    std::string_view target;
    long pid = 0;
    if (!parse_temporary_name(name, target, pid) || !is_target(target)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (writer_is_gone(pid, st)) ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

bool is_markdown_name(std::string_view name) {
  return name.size() > 3 && name.ends_with(".md");
}

}  // namespace

bool parse_temporary_name(std::string_view name, std::string_view& target, long& pid) {
  if (!name.ends_with(kTmpSuffix)) return false;
  name.remove_suffix(kTmpSuffix.size());
  if (name.size() < kUuidLength + 1) return false;
  const std::string_view uuid = name.substr(name.size() - kUuidLength);
  // Exactly the form the writers make: lowercase and hyphenated.
  auto parsed = qm::Uuid::parse(uuid);
  if (!parsed || parsed->to_string() != uuid) return false;
  name.remove_suffix(kUuidLength);
  if (!name.ends_with('.')) return false;
  name.remove_suffix(1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view digits = name.substr(dot + 1);
  if (digits.empty() || digits.size() > 10 || digits.front() == '0') return false;
  long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0 ||
      value > std::numeric_limits<pid_t>::max()) {
    return false;
  }
  target = name.substr(0, dot);
  pid = value;
  return true;
}

void remove_stale_temporary_files(const std::filesystem::path& data_dir) {
  qm::UniqueFd data(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data) return;
  clean_folder(data.get(), [](std::string_view t) { return t == "providers.toml"; });
  qm::UniqueFd profiles = open_dir_at(data.get(), "profiles");
  if (!profiles) return;
  for (const std::string& id : entries(profiles.get())) {
    qm::UniqueFd profile = open_dir_at(profiles.get(), id.c_str());
    if (!profile) continue;
    clean_folder(profile.get(),
                 [](std::string_view t) { return t == "config.toml" || t == "system.md"; });
    for (const char* sub : {"agents", "skills"}) {
      qm::UniqueFd folder = open_dir_at(profile.get(), sub);
      if (folder) clean_folder(folder.get(), is_markdown_name);
    }
  }
}

}  // namespace quillmar::app
