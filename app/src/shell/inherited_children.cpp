#include "app/shell/inherited_children.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quillmar::app::shell {

namespace {

// The parent's id from the text of /proc/<pid>/stat: "pid (comm) state
// ppid ...". The command name may hold spaces and parentheses, so the
// fields are counted from its last ')'.
std::optional<pid_t> parent_in_stat(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);  // " S 1234 ..."
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  pid_t ppid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
  if (ec != std::errc{}) return std::nullopt;
  return ppid;
}

std::optional<pid_t> parent_of(std::string_view pid) {
  const std::string path = "/proc/" + std::string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // ended meanwhile
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parent_in_stat(std::string_view(buf, static_cast<std::size_t>(n)));
}

bool is_number(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// True once the child's end has been collected (or it is no child of ours).
bool reaped_now(pid_t pid) {
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;
  }
}

}  // namespace

std::vector<pid_t> child_processes() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!is_number(name)) continue;
    if (parent_of(name) != self) continue;
    pid_t pid = 0;
    std::from_chars(name.data(), name.data() + name.size(), pid);
    out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

void reap_inherited_children() {
  for (pid_t pid : child_processes()) {
    if (reaped_now(pid)) continue;
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

}  // namespace quillmar::app::shell
