// quillmar-studio: the desktop application's process entry.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/settings.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/ipc/in_dispatcher.hpp"
#include "app/setup.hpp"
#include "app/shell/app_runner.hpp"
#include "app/shell/plugin_host.hpp"
#include "app/state.hpp"
#include "support/concurrency.hpp"

namespace {

namespace app = quillmar::app;
namespace shell = quillmar::app::shell;
namespace ipc = quillmar::app::ipc;

// What must outlive the set-up step until the process ends: the state every
// command reaches, and the background tasks it started.
struct Running {
  std::shared_ptr<app::AppState> state;
  std::unique_ptr<qm::TaskGroup> tasks;
};

std::shared_ptr<const ipc::InDispatcherContext> in_dispatcher_context(
    const std::shared_ptr<app::AppState>& state) {
  auto context = std::make_shared<ipc::InDispatcherContext>();
  context->db = state->db();
  context->analytics = state->analytics();
  // The context is owned by the dispatcher, which the state outlives, so the
  // hooks hold the state weakly rather than keep it alive in a cycle.
  std::weak_ptr<app::AppState> weak = state;
  context->active_server_id = [weak]() -> app::AppResult<std::optional<std::string>> {
    auto s = weak.lock();
    if (!s) return std::optional<std::string>{};
    return s->active_server_id();
  };
  context->active_profile_id = [weak]() -> app::AppResult<std::optional<std::string>> {
    auto s = weak.lock();
    if (!s) return std::optional<std::string>{};
    return s->active_profile_id();
  };
  context->disconnect_connection = [weak](std::string_view id) -> app::AppResult<void> {
    if (auto s = weak.lock()) app::remove_connection(s->connections(), id);
    return {};
  };
  context->profile_dir =
      [weak](const std::optional<std::string>& id) -> app::AppResult<std::filesystem::path> {
    auto s = weak.lock();
    if (!s) return qm::Unexpected{app::AppError::other("the application is shutting down")};
    auto runtime = id ? s->profile(*id) : s->active_profile();
    if (!runtime) return qm::Unexpected{std::move(runtime).error()};
    return runtime.value()->dir;
  };
  return context;
}

// The set-up step, the one place where the application is assembled: it runs
// once on the main thread, after the window exists and before the first
// command.
qm::Result<void, std::string> setup_app(shell::AppContext& ctx) {
  auto running = std::make_shared<Running>();
  running->tasks = std::make_unique<qm::TaskGroup>();

  app::SetupOptions options;
  options.data_dir = ctx.data_dir;
  options.events = ctx.events;
  options.tasks = running->tasks.get();
  options.err = &std::cerr;
  auto state = app::setup_app(options);
  if (!state) return qm::Unexpected{state.error().message()};
  running->state = std::move(state).value();

  ipc::CommandHandlers handlers;
  if (auto added = ipc::add_in_dispatcher_handlers(handlers, in_dispatcher_context(running->state));
      !added) {
    return qm::Unexpected{std::move(added).error()};
  }
  auto settings = std::make_shared<app::commands::SettingsContext>();
  settings->state = running->state;
  // No agent connection is started by the application yet, so a change that
  // needs its agents restarted has nothing running to restart.
  settings->restart_profile_connections = [](const app::ProfileRuntime&) -> app::AppResult<void> {
    return {};
  };
  if (auto added = app::commands::add_settings_handlers(handlers, std::move(settings)); !added) {
    return qm::Unexpected{std::move(added).error()};
  }
  if (auto added = ipc::add_not_yet_available_handlers(handlers); !added) {
    return qm::Unexpected{std::move(added).error()};
  }
  ctx.commands = std::make_shared<ipc::Dispatcher>(
      std::move(handlers),
      [ui = ctx.ui](std::function<void()> task) { ui->post(std::move(task)); });
  shell::PluginHostDeps plugins;
  // The window lives as long as the main loop, which outlives every plugin
  // call: the host gets a reference that does not own it.
  plugins.window = std::shared_ptr<shell::WindowControl>(std::shared_ptr<void>(), ctx.window);
  plugins.run_on_main = [ui = ctx.ui](std::function<void()> task) { ui->post(std::move(task)); };
  plugins.exit = ctx.exit;
  plugins.restart = ctx.restart;
  plugins.events = ctx.events;
  ctx.plugins = shell::make_plugin_host(std::move(plugins));
  ctx.analytics = running->state->analytics();
  ctx.state = std::move(running);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return shell::run_app(args, &setup_app);
}
