/*
 * Shows GTK file choosers and message boxes without blocking, and passes the user's answer to a
 * callback. Each show function moves its callback into a heap object and hands that to the
 * dialog's "response" signal. The response handler then owns both: it takes the callback out,
 * frees the object, lets go of the dialog and calls back last. Without a display nothing is
 * allocated and the callback is dropped uncalled.
 */
#include "dialogs.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <system_error>

namespace quillmar::app::shell {
namespace {

bool have_display() {
  return gdk_display_get_default() != nullptr;
}

// Lives from show_file_dialog until on_file_response deletes it; the request is kept because
// `multiple` decides the shape of the answer.
struct FileDialogState {
  FileDialogRequest request;
  std::function<void(nlohmann::ordered_json)> done;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<FileDialogState*>(data);
  // Stays null for any response but accept, and also when a single choice yields no file name.
  nlohmann::ordered_json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    nlohmann::ordered_json paths = nlohmann::ordered_json::array();
    for (GSList* it = files; it != nullptr; it = it->next) {
      paths.push_back(static_cast<const char*>(it->data));
    }
    g_slist_free_full(files, g_free);
    // With `multiple`, one chosen file is still a list: ["/a"], not "/a".
    if (state->request.multiple) {
      answer = std::move(paths);
    } else if (!paths.empty()) {
      answer = paths.front();
    }
  }
  // The callback is moved out before its holder is deleted, and runs last, so it may open another
  // dialog.
  auto done = std::move(state->done);
  delete state;
  g_object_unref(dialog);
  done(std::move(answer));
}

}  // namespace

bool show_file_dialog(FileDialogRequest request, std::function<void(nlohmann::ordered_json)> done) {
  if (!have_display()) return false;
  // `save` wins when `directory` is set too.
  const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = !request.title.empty() ? request.title.c_str()
                      : request.save         ? "Save File"
                                             : "Open File";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title, nullptr, action, request.save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (request.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  } else {
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  }
  for (const auto& filter : request.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
      // "png" becomes "*.png"; "*" is passed as it is, since "*.*" would miss names without a dot.
      gtk_file_filter_add_pattern(f, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, f);
  }
  if (!request.default_path.empty()) {
    namespace fs = std::filesystem;
    const fs::path path(request.default_path);
    std::error_code ec;
    // The error_code overload makes a missing or unreadable path count as no folder instead of
    // throwing.
    if (fs::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else {
      if (path.has_parent_path() && fs::is_directory(path.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      }
      // Saving to "/tmp/out/report.pdf" starts in /tmp/out, if that exists, with report.pdf filled
      // in. When opening, the file name is ignored.
      if (request.save && path.has_filename()) {
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
      }
    }
  }
  // The request is moved from here, so everything that reads it must come earlier.
  auto* state = new FileDialogState{std::move(request), std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return true;
}

bool show_message_dialog(MessageDialogRequest request, std::function<void(bool)> done) {
  if (!have_display()) return false;
  // Any other kind, an empty one included, is shown as information.
  const GtkMessageType type = request.kind == "error"     ? GTK_MESSAGE_ERROR
                              : request.kind == "warning" ? GTK_MESSAGE_WARNING
                                                          : GTK_MESSAGE_INFO;
  // The message goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                             "%s", request.message.c_str());
  if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog),
                        request.ok_label.empty() ? "OK" : request.ok_label.c_str(),
                        GTK_RESPONSE_OK);
  auto* callback = new std::function<void(bool)>(std::move(done));
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                     auto* cb = static_cast<std::function<void(bool)>*>(data);
                     auto answer = std::move(*cb);
                     delete cb;
                     gtk_widget_destroy(GTK_WIDGET(self));
                     // Closing the window sends a response other than OK, so the callback still
                     // runs, with false.
                     answer(response == GTK_RESPONSE_OK);
                   }),
                   callback);
  gtk_widget_show(dialog);
  return true;
}

}  // namespace quillmar::app::shell
