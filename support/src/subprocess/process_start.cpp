// When a process started, read from /proc.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "support/fs.hpp"
#include "support/subprocess.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace qm {

namespace {

// Holds no state: each call reads /proc afresh through the functions below.
class SystemProcessTable final : public ProcessTable {
 public:
  std::optional<Timestamp> start_time(pid_t pid) override { return process_start_time(pid); }
  std::optional<std::uint64_t> start_ticks(pid_t pid) override { return process_start_ticks(pid); }
  std::optional<std::string> boot_id() override { return current_boot_id(); }
};

}  // namespace

// Gives the start time in clock ticks since boot, field 22 of the stat line, or nothing if the
// process is gone or the line does not parse.
std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat", 64 * 1024);
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses:
  // fields are counted from its last closing parenthesis, which ends the
  // second field.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // For "7 (a) b) S 1 ..." the rest is " S 1 ...", so counting resumes with "S" as field 3.
  for (int field = 3; !rest.empty() && field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // The last field has no blank after it; min() turns npos into the remaining length.
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      std::uint64_t ticks = 0;
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, ticks);
      // The whole field must be digits, not just its start.
      if (ec != std::errc() || ptr != rest.data() + end) return std::nullopt;
      return ticks;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<Timestamp> process_start_time(pid_t pid) {
  const std::optional<std::uint64_t> ticks = process_start_ticks(pid);
  auto boot = read_file("/proc/stat", 1024 * 1024);
  if (!ticks || !boot) return std::nullopt;
  // The leading newline ties the match to a line start; the 7 below is this pattern's length.
  const std::size_t at = boot->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const char* digits = boot->data() + at + 7;
  unsigned long long btime = 0;
  if (std::from_chars(digits, boot->data() + boot->size(), btime).ec != std::errc()) {
    return std::nullopt;
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  const auto per_second = static_cast<unsigned long long>(hz);
  Timestamp start;
  // With 100 ticks a second, 12345 ticks add 123 seconds and leave 45, which is 450000000 ns. The
  // remainder stays below per_second, so nanos stays under one second. Boot time itself is in
  // whole seconds.
  start.secs = static_cast<std::int64_t>(btime + *ticks / per_second);
  start.nanos = static_cast<std::uint32_t>((*ticks % per_second) * 1'000'000'000ULL / per_second);
  return start;
}

std::optional<std::string> current_boot_id() {
  auto text = read_file("/proc/sys/kernel/random/boot_id", 256);
  if (!text) return std::nullopt;
  // The kernel ends the id with a newline, which is trimmed before parsing.
  const std::string_view trimmed = trim_white_space(*text);
  auto id = Uuid::parse(trimmed);
  if (!id) return std::nullopt;
  return id->to_string();
}

ProcessTable& system_process_table() {
  // Built on the first call, which C++ makes thread-safe, and shared by all callers.
  static SystemProcessTable table;
  return table;
}

}  // namespace qm
