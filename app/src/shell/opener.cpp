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

// What the user is told when xdg-open reports a failure, by its documented
// exit codes; `what` names what was to be opened ("the link 'URL'").
std::string xdg_open_failure(int code, std::string_view what, bool folder) {
  switch (code) {
    case 2:
      return fmt::format("Couldn't open {}: it does not exist.", what);
    case 3:
      // Also what a program without a display (served to a browser) meets.
      return folder ? fmt::format(
                          "Couldn't show {}: no file manager was found on this computer, "
                          "or there is no display to show one on.",
                          what)
                    : fmt::format(
                          "Couldn't open {}: no program to open it was found on this "
                          "computer, or there is no display to show one on.",
                          what);
    case 4:
      return fmt::format("Couldn't open {}: the program that opens it reported a failure.", what);
    default:
      return fmt::format("Couldn't open {} (xdg-open failed with exit code {}).", what, code);
  }
}

// Runs `xdg-open ARG` and waits as open_url() describes.
AppResult<void> run_xdg_open(std::string arg, std::string_view what, bool folder,
                             const OpenerOptions& options) {
  qm::SpawnOptions spawn;
  spawn.argv = {"xdg-open", std::move(arg)};
  spawn.pipe_stdout = false;
  spawn.pipe_stderr = false;
  spawn.new_session = true;
  // What it opens (a browser, a file manager) is the user's, not ours.
  spawn.end_with_program = false;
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
                                      : xdg_open_failure(s.code, what, folder))};
  }
  return {};
}

}  // namespace

AppResult<void> open_url(std::string_view url, const OpenerOptions& options) {
  if (!is_openable_url(url)) {
    return qm::Unexpected{AppError::invalid(
        fmt::format("refusing to open '{}': only http, https and mailto links are opened", url))};
  }
  return run_xdg_open(std::string(url), fmt::format("the link '{}'", url), false, options);
}

AppResult<void> reveal_item_in_dir(const std::filesystem::path& path,
                                   const OpenerOptions& options) {
  if (!path.is_absolute()) {
    return qm::Unexpected{AppError::invalid(
        fmt::format("refusing to reveal '{}': the path is not absolute", path.string()))};
  }
  // The parent is taken of the path as the file system resolves it: taken
  // of the text, a ".." after a link would climb from the link's own folder
  // rather than from its target's, and "dir/link/../name.desktop/x" would
  // name the file "dir/name.desktop" for the opener to run.
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) {
    return qm::Unexpected{AppError::not_found(fmt::format("'{}' does not exist", path.string()))};
  }
  // A canonical path is absolute, so xdg-open never takes it for an option.
  std::filesystem::path dir = resolved.has_relative_path() ? resolved.parent_path() : resolved;
  if (dir.empty()) dir = "/";
  // Only a folder is handed on: the opener runs what a file names.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) {
    return qm::Unexpected{AppError::invalid(
        fmt::format("refusing to reveal '{}': '{}' is not a folder", path.string(), dir.string()))};
  }
  return run_xdg_open(dir.string(), fmt::format("the folder '{}'", dir.string()), true, options);
}

}  // namespace quillmar::app::shell
