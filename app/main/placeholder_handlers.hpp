// TEMPORARY: stand-ins for parts of the application that are built
// elsewhere, so that the executable runs end to end meanwhile. Each goes when
// its real counterpart is wired into main.cpp; nothing else uses them.
#pragma once

#include <memory>
#include <string>

#include "app/shell/app_runner.hpp"
#include "app/shell/ipc.hpp"
#include "support/result.hpp"

namespace quillmar::app::placeholder {

// The "plugin:" calls until the plugin host arrives: every call is rejected
// with the JSON string "plugin commands are not available yet".
std::shared_ptr<shell::IpcHandler> make_plugins();

}  // namespace quillmar::app::placeholder
