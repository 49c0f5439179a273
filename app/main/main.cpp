// quillmar-studio: the desktop application's process entry.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/agents/agent_start.hpp"
#include "app/commands/chat.hpp"
#include "app/commands/projects.hpp"
#include "app/commands/servers.hpp"
#include "app/commands/settings.hpp"
#include "app/connection/embedded.hpp"
#include "app/connection/remote_ws.hpp"
#include "app/dto/events.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/setup.hpp"
#include "app/shared_memory.hpp"
#include "app/shell/allocator.hpp"
#include "app/shell/app_runner.hpp"
#include "app/shell/automation.hpp"
#include "app/shell/inherited_children.hpp"
#include "app/shell/plugin_host.hpp"
#include "app/shell/process_limits.hpp"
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

// What the project and server commands need beyond the state: project
// connections start through the starter, remote servers are dialled with
// their permission requests sent to the page.
std::shared_ptr<const app::commands::ProjectsContext> projects_context(
    const std::shared_ptr<app::AppState>& state,
    std::shared_ptr<const app::ConnectionStarter> starter) {
  auto context = std::make_shared<app::commands::ProjectsContext>();
  context->state = state;
  context->home_dir = []() -> std::optional<std::filesystem::path> {
    auto home = app::data_dir_inputs_from_env().home;
    if (!home || home->empty()) return std::nullopt;
    return std::filesystem::path(*home);
  };
  context->ensure_project_connection = [weak = std::weak_ptr<app::AppState>(state), starter](
                                           const std::shared_ptr<app::ProfileRuntime>& profile,
                                           const app::ProjectRow& row,
                                           std::stop_token stop) -> app::AppResult<std::string> {
    auto s = weak.lock();
    if (!s) return qm::Unexpected{app::AppError::other("the application is shutting down")};
    return app::ensure_project_connection(*starter, *s, profile, row, stop);
  };
  return context;
}

std::shared_ptr<const app::commands::ServersContext> servers_context(
    const std::shared_ptr<app::AppState>& state, std::shared_ptr<shell::EventHub> events) {
  auto context = std::make_shared<app::commands::ServersContext>();
  context->state = state;
  std::weak_ptr<app::AppState> weak = state;
  context->connect_remote_server = [weak, events](const app::ServerRow& row,
                                                  std::stop_token stop) -> app::AppResult<void> {
    auto s = weak.lock();
    if (!s) return qm::Unexpected{app::AppError::other("the application is shutting down")};
    app::PermissionEmitter emit;
    if (events) {
      emit = [events](const app::PermissionRequestPayload& payload) {
        events->emit(std::string(app::kPermissionRequestEvent), app::encode(payload));
      };
    }
    app::RemoteDialOptions options;
    if (events) {
      options.on_lost = [events, id = app::commands::server_connection_id(row.id)] {
        events->emit(std::string(app::commands::kConnectionLostEvent),
                     app::dto::encode(app::dto::ConnectionLostPayload{id}));
      };
    }
    return app::commands::connect_remote_server(std::move(emit), *s, row, options, stop);
  };
  context->describe_connection = [](const app::AgentConnection& connection) {
    return connection.descriptor();
  };
  context->resolve_or_start =
      [weak](const std::optional<std::string>& id,
             std::stop_token stop) -> app::AppResult<std::shared_ptr<app::AgentConnection>> {
    auto s = weak.lock();
    if (!s) return qm::Unexpected{app::AppError::other("the application is shutting down")};
    return s->resolve_or_start(id, stop);
  };
  context->work_dir = [](const app::AgentConnection& connection,
                         std::stop_token stop) -> app::AppResult<std::string> {
    auto dir = connection.work_dir(stop);
    if (!dir) return qm::Unexpected{app::connection_error_to_app_error(dir.error())};
    return std::move(dir).value();
  };
  return context;
}

// The data directory of a run whose command line names none.
qm::Result<std::filesystem::path, std::string> default_data_dir() {
  auto found = app::resolve_data_dir(app::data_dir_inputs_from_env());
  if (!found) return qm::Unexpected{found.error().message()};
  return std::move(found).value();
}

// How long the program's own restart waits for the prompts it has taken to
// be stored: a turn writes its start within milliseconds once its agent
// runs, and a prompt that first starts its agent may take seconds.
constexpr auto kPromptsTakenWait = std::chrono::seconds(10);

// The shell's set-up hook, the one place where the application is assembled
// (the state by app::setup_app, the commands, the plugins): it runs once on
// the main thread, after the window exists and before the first command.
// `hold_prompts`: kHoldPromptsSetting was given.
qm::Result<void, std::string> assemble_app(shell::AppContext& ctx, bool hold_prompts) {
  auto running = std::make_shared<Running>();
  auto taken = std::make_shared<app::commands::PromptsTaken>();
  if (hold_prompts) taken->hold_until_restart();
  ctx.before_restart = [taken] {
    taken->restart_requested();
    (void)taken->wait_written(qm::SteadyClock::now() + kPromptsTakenWait);
  };
  running->tasks = std::make_unique<qm::TaskGroup>();

  app::SetupOptions options;
  options.data_dir = ctx.data_dir;
  options.events = ctx.events;
  options.tasks = running->tasks.get();
  options.err = &std::cerr;
  // Local agent connections start on demand (launch, commands, projects);
  // the starter is in place before set-up starts the active agent.
  auto starter = std::make_shared<app::ConnectionStarter>();
  starter->events = ctx.events;
  starter->err = &std::cerr;
  starter->turn_start_written = [taken](std::string_view session_id) {
    taken->written(session_id);
  };
  starter->extra_tools = [](const app::ProfileRuntime& profile) {
    return app::shared_memory_tool_source(profile);
  };
  options.manage = [starter](const std::shared_ptr<app::AppState>& state) {
    state->set_connection_starter(starter);
  };
  options.start_profile_agent = [starter, tasks = running->tasks.get()](
                                    const std::shared_ptr<app::AppState>& state,
                                    const std::shared_ptr<app::ProfileRuntime>& runtime) {
    app::start_profile_agent(*tasks, starter, state, runtime);
  };
  auto state = app::setup_app(options);
  if (!state) return qm::Unexpected{state.error().message()};
  running->state = std::move(state).value();

  ipc::CommandHandlers handlers;
  auto settings = std::make_shared<app::commands::SettingsContext>();
  settings->state = running->state;
  settings->tasks = running->tasks.get();
  // The context lives in the dispatcher, which the state outlives: a weak
  // reference keeps the two out of a cycle.
  settings->restart_profile_connections =
      [weak = std::weak_ptr<app::AppState>(running->state)](
          const app::ProfileRuntime& profile) -> app::AppResult<void> {
    auto alive = weak.lock();
    if (!alive) return {};
    return app::restart_profile_connections(*alive, profile);
  };
  settings->start_profile_agent = [starter, tasks = running->tasks.get(),
                                   weak = std::weak_ptr<app::AppState>(running->state)](
                                      const std::shared_ptr<app::ProfileRuntime>& runtime) {
    if (auto alive = weak.lock()) app::start_profile_agent(*tasks, starter, alive, runtime);
  };
  if (auto added = app::commands::add_settings_handlers(handlers, std::move(settings)); !added) {
    return qm::Unexpected{std::move(added).error()};
  }
  auto projects = projects_context(running->state, starter);
  auto servers = servers_context(running->state, ctx.events);
  auto chat = std::make_shared<app::commands::ChatContext>();
  chat->state = running->state;
  chat->events = ctx.events;
  chat->background = std::make_shared<qm::TaskGroup>();
  chat->taken = taken;
  for (auto added : {app::commands::add_project_handlers(handlers, projects),
                     app::commands::add_artifact_handlers(handlers, projects),
                     app::commands::add_server_handlers(handlers, servers),
                     app::commands::add_connection_handlers(handlers, servers),
                     app::commands::add_chat_handlers(handlers, std::move(chat))}) {
    if (!added) return qm::Unexpected{std::move(added).error()};
  }
  ctx.commands = app::commands::noting_taken_prompts(
      std::make_shared<ipc::Dispatcher>(
          std::move(handlers),
          [ui = ctx.ui](std::function<void()> task) { ui->post(std::move(task)); }),
      taken);
  shell::PluginHostDeps plugins;
  // The window lives as long as the main loop, which outlives every plugin
  // call: the host gets a reference that does not own it.
  plugins.window = std::shared_ptr<shell::WindowControl>(std::shared_ptr<void>(), ctx.window);
  plugins.desktop = std::shared_ptr<shell::DesktopServices>(std::shared_ptr<void>(), ctx.desktop);
  plugins.run_on_main = [ui = ctx.ui](std::function<void()> task) { ui->post(std::move(task)); };
  plugins.exit = ctx.exit;
  plugins.restart = ctx.restart;
  plugins.events = ctx.events;
  plugins.home_dir = &app::user_home_dir;
  // An update carries the data folder into the new tree when it is kept in
  // the installed one, and refuses to install anything in its place.
  plugins.updater.data_dir = ctx.data_dir;
  ctx.plugins = shell::make_plugin_host(std::move(plugins));
  if (auto analytics = running->state->analytics()) {
    ctx.analytics.stop = [analytics] { analytics->shutdown(); };
    ctx.analytics.capture = [analytics](std::string event) {
      analytics->capture(event, nlohmann::ordered_json{});
    };
  }
  ctx.state = std::move(running);
  return {};
}

// Whether the environment sets `name` to "1"; the variable is removed.
bool take_setting(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  const bool on = value != nullptr && std::string_view(value) == "1";
  ::unsetenv(key.c_str());
  return on;
}

}  // namespace

int main(int argc, char** argv) {
  shell::tune_allocator();
  shell::raise_descriptor_limit();
  // Before anything of this run is started: the children there are now are
  // the previous image's, left by a restart.
  shell::reap_inherited_children();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  shell::AppHooks hooks;
  hooks.data_dir = &default_data_dir;
  // Taken before any thread runs, which might read the environment.
  const bool hold_prompts = shell::automation_enabled() && take_setting(shell::kHoldPromptsSetting);
  hooks.setup = [hold_prompts](shell::AppContext& ctx) { return assemble_app(ctx, hold_prompts); };
  // run_app() has shut the application down in order; an agent still
  // starting (or any task that did not stop in time) runs on detached.
  qm::end_process(shell::run_app(args, hooks));
}
