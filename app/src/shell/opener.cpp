#include "app/shell/opener.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <string>
#include <thread>
#include <utility>

#include "support/subprocess.hpp"

namespace quillmar::app::shell {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_openable_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  constexpr std::array<std::string_view, 3> kAllowed = {"http", "https", "mailto"};
  for (const auto allowed : kAllowed) {
    if (equals_ignoring_case(scheme, allowed)) return true;
  }
  return false;
}

AppResult<void> open_url(std::string_view url, const OpenerOptions& options) {
  if (!is_openable_url(url)) {
    return qm::Unexpected{AppError::invalid(
        fmt::format("refusing to open '{}': only http, https and mailto links are opened", url))};
  }
  qm::SpawnOptions spawn;
  spawn.argv = {"xdg-open", std::string(url)};
  spawn.pipe_stdout = false;
  spawn.pipe_stderr = false;
  spawn.new_session = true;
  auto child = qm::Subprocess::spawn(spawn);
  if (!child.has_value()) {
    return qm::Unexpected{
        AppError::other(fmt::format("could not run xdg-open: {}", child.error().message()))};
  }
  auto status = child.value().wait(qm::SteadyClock::now() + options.wait_for);
  if (!status.has_value()) {
    if (status.error().kind == qm::WaitError::Kind::kTimedOut) {
      // Still running: the handler may be the browser itself. Dropping the
      // handle would kill it, so a thread keeps it until it ends.
      std::thread([p = std::move(child.value())]() mutable { (void)p.wait(); }).detach();
      return {};
    }
    return qm::Unexpected{AppError::other(
        fmt::format("could not wait for xdg-open: {}", status.error().code.message()))};
  }
  if (!status.value().success()) {
    const auto& s = status.value();
    return qm::Unexpected{
        AppError::other(s.signal != 0 ? fmt::format("xdg-open was killed by signal {}", s.signal)
                                      : fmt::format("xdg-open failed with exit code {}", s.code))};
  }
  return {};
}

}  // namespace quillmar::app::shell
