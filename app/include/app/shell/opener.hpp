// Opens web and mail links in the user's default handler. Only these schemes
// leave the application: a page must never get the desktop to open a local
// file or run a script through a link.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "app/error.hpp"

namespace quillmar::app::shell {

struct OpenerOptions {
  // How long open_url() waits for the handler to report. A handler that
  // is still running then (some run the browser in the foreground) is left
  // running and reaped in the background.
  std::chrono::milliseconds wait_for = std::chrono::seconds(10);
};

// Whether `url` has one of the schemes open_url() accepts: "http", "https"
// or "mailto", compared without regard to case.
bool is_openable_url(std::string_view url);

// Runs `xdg-open URL` (looked up in PATH) with the URL as its one argument,
// never through a shell. Fails with Invalid "refusing to open '<url>': only
// http, https and mailto links are opened" for any other URL, in which case
// nothing runs; with Other when xdg-open cannot be started or reports a
// failure in time, worded for the user by xdg-open's exit code ("Couldn't
// open the link 'URL': no program to open it was found on this computer,
// or there is no display to show one on." for 3).
//
// Thread-safe; blocks for at most options.wait_for. The handler's process is
// its own session, so it outlives the application.
AppResult<void> open_url(std::string_view url, const OpenerOptions& options = {});

// Shows the folder that holds `path` in the user's file manager: runs
// `xdg-open` on the parent directory of `path` (which must be absolute and
// exist) once its links are resolved, never through a shell, and only when
// that is a directory. Fails with NotFound "'<path>' does not exist",
// Invalid for a relative path or a parent that is no directory, Other as
// open_url() does.
// Thread-safe; blocks as open_url() does.
AppResult<void> reveal_item_in_dir(const std::filesystem::path& path,
                                   const OpenerOptions& options = {});

}  // namespace quillmar::app::shell
