// quillmar-studio: the desktop application's process entry.
#include <string>
#include <vector>

#include "app/shell/app_runner.hpp"
#include "placeholder_handlers.hpp"

namespace {

namespace shell = quillmar::app::shell;
namespace placeholder = quillmar::app::placeholder;

// The set-up step, the one place where the application is assembled: it runs
// once on the main thread, after the window exists and before the first
// command. The application state, the idle and history watchers, the command
// dispatcher and the plugin host are installed here as they arrive; until
// then the placeholders stand in.
qm::Result<void, std::string> setup_app(shell::AppContext& app) {
  app.plugins = placeholder::make_plugins();
  app.commands = placeholder::make_commands();
  return placeholder::setup(app);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return shell::run_app(args, &setup_app);
}
