// Native file and message dialogs over GTK, kept apart from the plugin host
// so that no GTK header reaches it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

// Main thread only; never blocks: the dialog is shown and `done` runs on the
// main thread once it is answered. False, with `done` never called, when
// there is no display.
//
// A file dialog answers null when cancelled, otherwise the chosen path, or
// a list of paths when `multiple`.
bool show_file_dialog(FileDialogRequest request, std::function<void(nlohmann::ordered_json)> done);
// A message box with one button; answers whether it was pressed (false when
// the box was closed another way).
bool show_message_dialog(MessageDialogRequest request, std::function<void(bool)> done);

}  // namespace quillmar::app::shell
