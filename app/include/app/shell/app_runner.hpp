// The process entry of quillmar-studio: the command line, the single
// instance, the window or the loopback transport, the set-up step, the main
// loop, and the orderly end.
//
//   quillmar-studio [--serve [--port N]] [--data-dir DIR]
//
// With a display (DISPLAY or WAYLAND_DISPLAY set, and GTK starts) and no
// --serve, the window "main"; otherwise the loopback transport on a plain
// GLib main loop, its address printed on standard output as
// "http://127.A.B.C:PORT/#token=TOKEN": an address of 127/8 that no earlier
// run of the data directory served (see serve_origin.hpp), on the port of
// --port or any free one, with a new token, so that nothing a browser kept
// for an earlier run's origin acts on this one. The application's own
// restart hands the new program the listening socket and the token (see
// kInheritedTokenVar), so that an open page goes on at the same address.
// What the page keeps between starts the program keeps for it
// (page_store.hpp).
// Either way every command runs on the one main-loop thread. A later launch
// for the same data directory brings the window forward, or, when the
// running program is served, prints its address.
// SIGINT, SIGTERM and SIGHUP end the loop as closing the window does, so
// usage analytics is still stopped in order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/event_hub.hpp"
#include "app/shell/desktop.hpp"
#include "app/shell/ipc.hpp"
#include "app/shell/ui_queue.hpp"
#include "app/shell/window_control.hpp"
#include "support/result.hpp"

namespace quillmar::app::shell {

struct RunArgs {
  bool serve = false;
  // --port: the port to serve on (on a fresh address); absent or 0: any
  // free port.
  std::optional<std::uint16_t> port;
  std::optional<std::filesystem::path> data_dir;
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

// Parses the arguments after the program name. Errors: a one-line reason
// (unknown option, missing or bad value, --port without --serve).
qm::Result<RunArgs, std::string> parse_run_args(std::span<const std::string> args);

// The data directory when the command line names none, as the application
// finds it (QUILLMAR_STUDIO_DATA_DIR, else $XDG_DATA_HOME/io.quillmar.studio,
// XDG_DATA_HOME defaulting to ~/.local/share). Errors: a one-line reason
// (no home directory to start from).
using DataDirLookup = std::function<qm::Result<std::filesystem::path, std::string>()>;

// --data-dir, else `lookup`'s; made absolute.
qm::Result<std::filesystem::path, std::string> resolve_data_dir(const RunArgs& args,
                                                                const DataDirLookup& lookup);

// The running application as the set-up step builds it. Lives on the main
// thread's stack for the whole run; the hooks and commands use it on the
// main thread only.
struct AppContext {
  // Given: the data directory (not yet created), the event hub every
  // emitter uses, the FIFO onto the main loop, and the window (null when
  // served over loopback).
  std::filesystem::path data_dir;
  std::shared_ptr<EventHub> events;
  std::shared_ptr<UiQueue> ui;
  WindowControl* window = nullptr;
  // Dialogs and notifications: with the window only, null when served.
  DesktopServices* desktop = nullptr;
  // Ends the main loop; once the application has ended in order, run_app
  // answers `code` (exit), or starts the program again with the same
  // arguments in place of this process (restart). Main thread only; the
  // first request wins.
  std::function<void(int code)> exit;
  std::function<void()> restart;

  // Left by the set-up step:
  // the application commands (the dispatcher); absent: every command is
  // answered with command_not_found;
  std::shared_ptr<IpcHandler> commands;
  // the "plugin:NAME|COMMAND" calls (capability table and plugins);
  std::shared_ptr<IpcHandler> plugins;
  // usage analytics as the shell sees it: `stop` ends it in order (what is
  // queued is sent) once the main loop has ended; `capture` records one
  // event without properties (the automation's "test:capture"). Unset:
  // there is none;
  struct UsageAnalytics {
    std::function<void()> stop;
    std::function<void(std::string event)> capture;
  };
  UsageAnalytics analytics;
  // what the application's own restart waits for once the main loop has
  // ended, while the page is still served and before anything is stopped
  // (a prompt taken and not yet stored); bounded. Unset: nothing;
  std::function<void()> before_restart;
  // whatever else must live until then (the application state).
  std::shared_ptr<void> state;
};

// The set-up step: runs once, on the main thread, after the window exists
// and before any command is taken. A failure ends the process with status
// 1 and "Failed to setup app: " and the message on standard error.
using SetupHook = std::function<qm::Result<void, std::string>(AppContext&)>;

// What the application hands the shell: where its data lives by default
// and how it is assembled.
struct AppHooks {
  DataDirLookup data_dir;
  SetupHook setup;
};

// Runs the application and answers the process's exit code: 0 after the
// loop ended (or the code given to AppContext::exit) or when another
// instance took over, 2 for a bad command line, 1 when the start failed
// (the data directory, the instance lock, the window, the set-up step or
// the port), after the message on standard error and with what was started
// ended in order. Main thread only; blocks until the application ends.
int run_app(std::span<const std::string> args, const AppHooks& hooks);

}  // namespace quillmar::app::shell
