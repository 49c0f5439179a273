// Native dialogs and desktop notifications. GTK and libnotify implement them
// inside the GTK module (see main_window.hpp), so a process that serves the
// front end over loopback never loads either: there is no desktop to show
// them on, and the plugins answer an error instead.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/error.hpp"

namespace quillmar::app::shell {

struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct FileDialogRequest {
  bool save = false;
  std::string title;
  std::vector<FileDialogFilter> filters;
  std::string default_path;  // a folder to start in, or (saving) a file name in one
  bool multiple = false;     // open only
  bool directory = false;    // open only: pick folders
};

struct MessageDialogRequest {
  std::string message;
  std::string title;
  std::string kind;  // "info", "warning" or "error"
  std::string ok_label;
};

struct NotificationRequest {
  std::string app_name;
  std::string title;
  std::string body;
  std::string icon;  // an icon name or file; empty: none
};

// Threads: the dialogs on the GTK main thread only, notifications from any
// thread. Nothing here blocks its caller. Lives as long as the process.
class DesktopServices {
 public:
  virtual ~DesktopServices() = default;

  // Shows the dialog; `done` runs on the main thread once it is answered.
  // False, with `done` never called, when GTK has no display.
  //
  // A file dialog answers null when cancelled, otherwise the chosen path,
  // or a list of paths when `multiple`.
  virtual bool show_file_dialog(FileDialogRequest request,
                                std::function<void(nlohmann::ordered_json)> done) = 0;
  // A message box with one button; answers whether it was pressed (false
  // when the box was closed another way).
  virtual bool show_message_dialog(MessageDialogRequest request,
                                   std::function<void(bool)> done) = 0;

  // Shows one notification. libnotify keeps process-wide state and delivers
  // a click on the main context it first ran on, so every call runs on one
  // thread of its own that lives as long as the process; `done` runs there
  // with the outcome, `on_click` there whenever the user clicks the
  // notification. Neither may block.
  virtual void show_notification(NotificationRequest request, std::function<void()> on_click,
                                 std::function<void(AppResult<void>)> done) = 0;
};

// The GTK module's dialogs and notifications, once init_gtk() has succeeded
// in this process; null otherwise (no display, or no module). Main thread
// only; the object lives as long as the process.
DesktopServices* gtk_desktop_services();

}  // namespace quillmar::app::shell
