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

// The application commands until the dispatcher arrives: "ping" answers
// {"pong": true, "version": "0.8.0"}; everything else is command_not_found.
std::shared_ptr<shell::IpcHandler> make_commands();

// The "plugin:" calls until the plugin host arrives: every call is rejected
// with the JSON string "plugin commands are not available yet".
std::shared_ptr<shell::IpcHandler> make_plugins();

// The set-up step until the real one arrives: creates and migrates app.db
// in the data directory (the directory 0700, the file 0600) and starts
// usage analytics from its settings. Errors: the database's or analytics'
// message.
qm::Result<void, std::string> setup(shell::AppContext& app);

}  // namespace quillmar::app::placeholder
