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

namespace {

// Runs `xdg-open ARG` and waits as open_url() describes.
AppResult<void> run_xdg_open(std::string arg, const OpenerOptions& options) {
  qm::SpawnOptions spawn;
  spawn.argv = {"xdg-open", std::move(arg)};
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

}  // namespace

AppResult<void> open_url(std::string_view url, const OpenerOptions& options) {
  if (!is_openable_url(url)) {
    return qm::Unexpected{AppError::invalid(
        fmt::format("refusing to open '{}': only http, https and mailto links are opened", url))};
  }
  return run_xdg_open(std::string(url), options);
}

AppResult<void> reveal_item_in_dir(const std::filesystem::path& path,
                                   const OpenerOptions& options) {
  if (!path.is_absolute()) {
    return qm::Unexpected{AppError::invalid(
        fmt::format("refusing to reveal '{}': the path is not absolute", path.string()))};
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return qm::Unexpected{AppError::not_found(fmt::format("'{}' does not exist", path.string()))};
  }
  // An absolute path starts with '/', so xdg-open never takes it for an
  // option.
  std::filesystem::path dir = path.lexically_normal();
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // "/a/b/"
  if (dir.has_relative_path()) dir = dir.parent_path();
  if (dir.empty()) dir = "/";
  return run_xdg_open(dir.string(), options);
}

}  // namespace quillmar::app::shell
