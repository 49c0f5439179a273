// The dialogs and notifications of the GTK module, over GTK 3 and libnotify.
// Built into the module (and into the tests that drive them on a real
// display), never into the application library.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "app/shell/desktop.hpp"

namespace quillmar::app::shell {

// The process's one instance; GTK must be initialised before a dialog is
// shown.
DesktopServices& gtk_desktop();

namespace gtk_desktop_detail {
bool show_file_dialog(FileDialogRequest request, std::function<void(nlohmann::ordered_json)> done);
bool show_message_dialog(MessageDialogRequest request, std::function<void(bool)> done);
void show_notification(NotificationRequest request, std::function<void()> on_click,
                       std::function<void(AppResult<void>)> done);
}  // namespace gtk_desktop_detail

}  // namespace quillmar::app::shell
