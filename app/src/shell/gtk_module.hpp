// The contract between the executable and its GTK module. GTK and WebKit
// bring well over a hundred shared libraries whose loading alone costs a
// noticeable part of a start; the loopback transport needs none of them, so
// the window lives in a module (libquillmar-studio-gtk.so beside the
// executable) that is loaded only when a display is there to use.
//
// The module is built from the same sources and headers as the executable
// and resolves the application's own symbols against it (the executable
// exports them), so plain C++ objects cross this boundary.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/shell/main_window.hpp"
#include "app/shell/opener.hpp"

namespace quillmar::app::shell::gtk_module {

inline constexpr const char* kFileName = "libquillmar-studio-gtk.so";
inline constexpr const char* kInitSymbol = "quillmar_studio_gtk_init";
inline constexpr const char* kCreateSymbol = "quillmar_studio_gtk_create";

struct CreateArgs {
  std::shared_ptr<IpcHandler> handler;
  std::shared_ptr<EventHub> events;
  std::shared_ptr<const AssetSource> assets;
  std::shared_ptr<UiQueue> queue;
  MainWindowOptions options;
  // Passed in, so that the executable links the opener whether or not it
  // uses it itself.
  AppResult<void> (*open_url)(std::string_view url, const OpenerOptions& options) = nullptr;
};

// bool quillmar_studio_gtk_init(): gtk_init_check(); main thread, once.
using InitFn = bool (*)();
// MainWindow* quillmar_studio_gtk_create(CreateArgs*, std::string* error):
// a new window owned by the caller, or null with the reason in *error.
using CreateFn = MainWindow* (*)(CreateArgs* args, std::string* error);

}  // namespace quillmar::app::shell::gtk_module
