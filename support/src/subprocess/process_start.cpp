// The start time of any process, read from /proc.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "support/fs.hpp"
#include "support/subprocess.hpp"

namespace qm {

std::optional<Timestamp> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat", 64 * 1024);
  auto boot = read_file("/proc/stat", 1024 * 1024);
  if (!stat || !boot) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses:
  // fields are counted from its last closing parenthesis, which ends the
  // second field.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  unsigned long long ticks = 0;
  bool found = false;
  for (int field = 3; !rest.empty() && field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      found = std::from_chars(rest.data(), rest.data() + end, ticks).ec == std::errc();
    }
    rest.remove_prefix(end);
  }
  const std::size_t at = boot->find("\nbtime ");
  if (!found || at == std::string::npos) return std::nullopt;
  const char* digits = boot->data() + at + 7;
  unsigned long long btime = 0;
  if (std::from_chars(digits, boot->data() + boot->size(), btime).ec != std::errc()) {
    return std::nullopt;
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  const auto per_second = static_cast<unsigned long long>(hz);
  Timestamp start;
  start.secs = static_cast<std::int64_t>(btime + ticks / per_second);
  start.nanos = static_cast<std::uint32_t>((ticks % per_second) * 1'000'000'000ULL / per_second);
  return start;
}

}  // namespace qm
