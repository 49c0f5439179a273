// The window "main": a GTK 3 window holding a WebKitGTK web view that shows
// the front end from the app's own scheme and talks to the application
// through the IPC scheme. GTK and WebKit live in a module loaded on first
// use (see init_gtk), so that a process without a window never loads them.
//
//   quillmar://app/<path>         the front end's files (the app's origin,
//                                 kAppOrigin), with the content security
//                                 policy on every page
//   ipc://localhost/<command>     a command call: POST with the JSON
//                                 arguments as the body (text/plain, so no
//                                 CORS pre-flight is needed); answered 200
//                                 with the result or 400 with the rejection,
//                                 both application/json
//
// Events reach the page by script: window.__quillmar_shell_deliver(batch),
// where batch is [{"name": NAME, "data": PAYLOAD}, ...] in emit order. When
// the page's web process ends, the window loads the page again (see
// PageReloads) and tells it so once it has loaded: it calls
// window.__quillmar_shell_reloaded(), or sets it to true when the page's
// script has not yet put a function there.
// Commands are accepted only from a page of the app's own origin shown in
// this window; the main frame never navigates away from that origin (web and
// mail links open in the user's default handler instead).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/event_hub.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/ipc.hpp"
#include "app/shell/ui_queue.hpp"
#include "app/shell/window_control.hpp"
#include "support/result.hpp"

namespace quillmar::app::shell {

// The origin of the front end's pages, and the one at which the web view
// receives commands; the content security policy names the latter.
inline constexpr std::string_view kAppOrigin = "quillmar://app";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Quillmar Studio";
inline constexpr int kMainWindowWidth = 1200;
inline constexpr int kMainWindowHeight = 800;

// Loads the GTK module and initialises GTK, once for the process: true when
// a display is set (DISPLAY or WAYLAND_DISPLAY) and could be opened. Why it
// could not, when one was set, goes to standard error. Main thread only.
bool init_gtk();

struct MainWindowOptions {
  // Lets WebKitWebDriver drive the web view (tests only): the view is marked
  // as controlled by automation and is handed to the first automation
  // session that asks for a browsing context.
  bool automation = false;
  // Called on the main thread once the window is gone (closed by the user,
  // by the page, or destroyed); the owner usually ends the main loop.
  std::function<void()> on_closed;
  // Called on the main thread after each command answer has been handed to
  // the page (used to report the first answer when automated).
  std::function<void()> on_answer_delivered;
};

// Threads: created, used and destroyed on the GTK main thread only (the
// WindowControl contract). Commands are passed to `handler` on the main
// thread; their answers and the hub's events come back through `queue`.
// Ownership: the window keeps the handler, the hub, the assets and the queue
// until it is destroyed; destroying it closes the GTK window (on_closed is
// not called then) and cancels its event subscription.
class MainWindow : public WindowControl {
 public:
  // Creates the window, shows it and starts loading "/index.html". Errors:
  // a text naming what could not be set up.
  static qm::Result<std::unique_ptr<MainWindow>, std::string> create(
      std::shared_ptr<IpcHandler> handler, std::shared_ptr<EventHub> events,
      std::shared_ptr<const AssetSource> assets, std::shared_ptr<UiQueue> queue,
      MainWindowOptions options);

  ~MainWindow() override = default;

  // Hides the window, as a desktop that tucks it away would (tests only: the
  // front end has no command for it).
  virtual bool hide() = 0;

 protected:
  MainWindow() = default;
};

// When the page's web process ends (it crashed, or outgrew its memory limit),
// the window loads the page again in a new one, and the page says so. A page
// that takes its process down as it loads (a stored chat it reopens, say)
// would be loaded again for ever: past kMaxPageReloads reloads within
// kPageReloadSpan the window stops and tells the user instead. One or two
// crashes within a minute are bad luck (the user may well open the same heavy
// reply again); a fourth means the page itself brings its process down.
inline constexpr int kMaxPageReloads = 3;
inline constexpr std::chrono::seconds kPageReloadSpan{60};

// The count of the window's own reloads of its page. Not thread-safe: the
// window uses it on the GTK main thread only.
class PageReloads {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether the page may be loaded again after its web process ended at
  // `now`; a reload allowed is counted.
  bool allow(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;  // the reloads within the span, oldest first
};

// The single-instance activation: asks `window` to leave the minimized
// state, to show itself and to take the focus, each attempted whatever the
// others answered; failures are ignored, and a missing window does nothing.
// Main thread only.
void focus_main_window(WindowControl* window);

}  // namespace quillmar::app::shell
