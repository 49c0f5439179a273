/*
 * Adapts the DesktopServices interface to the functions in gtk_desktop_detail: each override moves
 * its request and callbacks on and keeps no state, so one shared object can serve all callers.
 */
#include "desktop_gtk.hpp"

#include <utility>

namespace quillmar::app::shell {
namespace {

class GtkDesktop final : public DesktopServices {
 public:
  bool show_file_dialog(FileDialogRequest request,
                        std::function<void(nlohmann::ordered_json)> done) override {
    return gtk_desktop_detail::show_file_dialog(std::move(request), std::move(done));
  }
  bool show_message_dialog(MessageDialogRequest request, std::function<void(bool)> done) override {
    return gtk_desktop_detail::show_message_dialog(std::move(request), std::move(done));
  }
  void show_notification(NotificationRequest request, std::function<void()> on_click,
                         std::function<void(AppResult<void>)> done) override {
    gtk_desktop_detail::show_notification(std::move(request), std::move(on_click), std::move(done));
  }
};

}  // namespace

// The first call creates the object, just once even if threads race here; callers borrow the
// reference and must not delete it.
DesktopServices& gtk_desktop() {
  // Never destroyed: notifications may still be clicked while the process
  // ends.
  static GtkDesktop* const desktop = new GtkDesktop();
  return *desktop;
}

}  // namespace quillmar::app::shell
