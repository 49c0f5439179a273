// Desktop notifications through libnotify, kept apart from the plugin host
// so that no libnotify or GLib header reaches it.
#pragma once

#include <functional>
#include <string>

#include "app/error.hpp"

namespace quillmar::app::shell {

struct NotificationRequest {
  std::string app_name;
  std::string title;
  std::string body;
  std::string icon;  // an icon name or file; empty: none
};

// Shows one notification. libnotify keeps process-wide state and delivers a
// click on the main context it first ran on, so every call runs on one
// thread of its own that lives as long as the process; `done` runs there
// with the outcome, `on_click` there whenever the user clicks the
// notification. Neither may block. Never blocks the caller.
void show_notification(NotificationRequest request, std::function<void()> on_click,
                       std::function<void(AppResult<void>)> done);

}  // namespace quillmar::app::shell
