// The shell and plugin commands of the front end ("plugin:NAME|COMMAND"),
// checked against the capability table on every call. The application's own
// commands do not come here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_hub.hpp"
#include "app/shell/desktop.hpp"
#include "app/shell/ipc.hpp"
#include "app/shell/opener.hpp"
#include "app/shell/updater.hpp"
#include "app/shell/window_control.hpp"

namespace quillmar::app::shell {

// What the plugins need of the rest of the shell. Every callback may be
// called from any thread unless it says otherwise.
struct PluginHostDeps {
  // The window "main"; null when there is no display (the loopback
  // transport), and then window commands and dialogs answer an error.
  std::shared_ptr<WindowControl> window;
  // Dialogs and notifications (the GTK module's); null without a display,
  // and then dialogs and notifications answer an error and notification
  // permission is not granted.
  std::shared_ptr<DesktopServices> desktop;
  // Queues a task on the GTK main thread, in order; never blocks. Window
  // calls, dialogs and process exits run there; without it they answer an
  // error.
  std::function<void(std::function<void()>)> run_on_main;
  // Called on the main thread: end the event loop with this code, and end
  // it to start the program again (see reexec_self()).
  std::function<void(int)> exit;
  std::function<void()> restart;
  // Where a click on a notification reaches the page (kNotificationClickedEvent).
  std::shared_ptr<EventHub> events;
  // The user's home folder, where the page's folder chooser starts; unset,
  // or an empty path, when it is not known (the listing then refuses "~").
  std::function<std::filesystem::path()> home_dir;
  OpenerOptions opener;
  UpdaterSettings updater = default_updater_settings();
};

// The event a click on a shown notification emits, with the payload
// {"id": the notification's id or null, "title", "body", "extra": its
// "extra" or null}.
inline constexpr std::string_view kNotificationClickedEvent = "notification:clicked";

// Whether `command` is a plugin command name ("plugin:" and more), the
// ones to route to the plugin host.
bool is_plugin_command(std::string_view command);

// The rejections of the capability check, each a plain JSON string:
// "plugin:window|minimize not allowed by the capability table" for a
// command outside the table, "plugin:window|theme is not supported" for
// one the table allows but this shell does not implement.
std::string plugin_refused_message(std::string_view command);
std::string plugin_not_supported_message(std::string_view command);

// The plugin host: an IpcHandler for plugin commands (anything else is
// answered with command_not_found()).
//
// Threads: invoke() may be called from any thread and returns at once;
// window and dialog work is posted with run_on_main, blocking work (the
// opener, the updater) runs on threads of the host's own, notifications as
// DesktopServices runs them. Replies
// come from any of these threads.
// Errors: every failure is a rejection with a plain JSON string.
// Ownership and cancellation: dropping the host stops its background work
// (downloads are cancelled; their replies are rejected as abandoned).
std::shared_ptr<IpcHandler> make_plugin_host(PluginHostDeps deps);

// A descriptor a restart hands on to the new program: kept open across the
// exec, and named to the new program by the environment variable
// `variable`, whose value is its number.
struct HandedOnDescriptor {
  int fd = -1;  // above standard error
  std::string variable;
};

// The file a restart executes: the path the running program was started
// from (as the kernel named its file when it was loaded, or as the restart
// that started it was told), while that path, its links followed, names the
// very same file or the program installed there since (an update swapped
// the installed tree): an executable regular file owned by this user, root
// or the running program's owner (and a link in its place by one of them),
// that no other user may change by the rule the data folder is judged by
// (others_who_may_write(): the user's private group is the user). So the
// restart runs the program the user would now launch from there. Else the
// path the running program's own file has now, when it was moved; else that
// file itself, /proc/self/exe, so that the restart still starts this
// program.
std::string restart_program_file();

// The first argument this process was started with, as the system shows it
// (/proc/self/cmdline); restart_program_file() when there is none.
std::string own_program_name();

// Names this process (what ps and pgrep show) after the last part of its
// first argument, as a launch by that path would have: a restart executes
// the program by a descriptor, or as /proc/self/exe, which the kernel names
// otherwise. For the start of the program, before any thread.
void take_own_name();

// Takes the notice a restart that did not start the program installed at
// the launch path handed this program (why, and which version runs), out of
// the environment, so that no child sees it; nullopt when there is none.
// Called once, first thing at the start. The page gets it once, through
// plugin:process|restart_notice (null after that, and without one).
std::optional<std::string> take_restart_notice();

// Replaces the running program with a fresh start of restart_program_file()
// (of /proc/self/exe when that file cannot be executed after all) with
// `argv` (its first element included), for process|restart once the
// event loop has ended. The new program gets standard input, output and
// error and `handed`, and no other descriptor of this one, whoever opened
// it; it is told the launch path, and, when it is not the program there,
// why (see take_restart_notice()). Returns only when exec fails, with that
// error; every descriptor above standard error is then close-on-exec, those
// of `handed` too.
AppError reexec_self(const std::vector<std::string>& argv,
                     const std::vector<HandedOnDescriptor>& handed = {});

}  // namespace quillmar::app::shell
