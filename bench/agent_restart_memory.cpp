// Resident memory across agent restarts: the application state as the
// program sets it up (setup_app, its connection starter, the shared memory
// and its tools), --agents agents running embedded, each with a chat open,
// and --restarts calls of restart_all_agents (or, with --command=
// restart_agent, of restart_agent on the active agent; with --command=switch,
// the Tools switch of shared memory, turned on and off in turn) through the
// command dispatcher, one after another, with an event stream read as the
// page reads it.
//
//   build/bench/bench_agent_restart_memory [--restarts=N] [--agents=K]
//       [--command=restart_all_agents|restart_agent|switch]
//
// Prints the process's resident memory (VmRSS) once the agents run, and
// after 10, 100, 200, ... restarts (every --every restarts, and the last),
// with the threads the process has then. Defaults: 200 restarts of 3 agents.
// The allocator is tuned as the program's start tunes it.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>

#include "app/agents/agent_start.hpp"
#include "app/commands/chat.hpp"
#include "app/commands/settings.hpp"
#include "app/event_hub.hpp"
#include "app/setup.hpp"
#include "app/shared_memory.hpp"
#include "app/shell/allocator.hpp"
#include "dispatch_call.hpp"
#include "support/concurrency.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace quillmar::app;
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_agent_restart_memory: %s\n", what.c_str());
  std::exit(1);
}

// A field of /proc/self/status: "VmRSS" in MiB, "Threads" as it is.
double status_field(std::string_view field, double scale) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(std::string(field) + ":", 0) == 0)
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / scale;
  }
  return -1;
}

std::string flag(int argc, char** argv, std::string_view name, std::string fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.rfind(prefix, 0) == 0) return std::string(arg.substr(prefix.size()));
  }
  return fallback;
}

long number_flag(int argc, char** argv, std::string_view name, long fallback) {
  const std::string text = flag(argc, argv, name, "");
  return text.empty() ? fallback : std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  const long restarts = number_flag(argc, argv, "restarts", 200);
  const long agents = number_flag(argc, argv, "agents", 3);
  const long every = number_flag(argc, argv, "every", 0);
  const std::string command = flag(argc, argv, "command", "restart_all_agents");
  if (command != "restart_all_agents" && command != "restart_agent" && command != "switch")
    fail("unknown --command " + command);
  shell::tune_allocator();  // as the program does at start

  qm::testing::TempDir dir("qm-bench-restart");
  qm::testing::MockHttpServer provider;
  const fs::path data_dir = dir.path() / "data";
  {
    auto conn = open_app_db(data_dir);
    if (!conn) fail("app.db: " + conn.error().message);
    AppDb db(std::move(*conn));
    for (long i = 0; i < agents; ++i) {
      const std::string id = fmt::format("agent-{}", i);
      if (!insert_profile_row(db, id, "general", ProfileSettings{id, "", "", ""}))
        fail("profile row");
      fs::create_directories(data_dir / "profiles" / id / "workspace");
      std::ofstream(data_dir / "profiles" / id / "config.toml")
          << "default_provider = \"mock\"\n[providers.mock]\napi_base = \"" << provider.url()
          << "\"\ndefault_model = \"m\"\nmodels = [\"m\"]\n";
    }
  }

  // Assembled as the program's entry assembles it.
  auto events = std::make_shared<shell::EventHub>();
  auto page = events->subscribe([] {});
  auto tasks = std::make_unique<qm::TaskGroup>();
  auto starter = std::make_shared<ConnectionStarter>();
  starter->events = events;
  starter->extra_tools = [](const ProfileRuntime& profile) {
    return shared_memory_tool_source(profile);
  };
  SetupOptions options;
  options.data_dir = data_dir;
  options.events = events;
  options.tasks = tasks.get();
  options.analytics = AnalyticsSettings{};
  options.manage = [starter](const std::shared_ptr<AppState>& state) {
    state->set_connection_starter(starter);
  };
  auto set_up = setup_app(options);
  if (!set_up) fail("set-up: " + set_up.error().message());
  std::shared_ptr<AppState> state = std::move(set_up).value();

  ipc::CommandHandlers handlers;
  auto settings = std::make_shared<commands::SettingsContext>();
  settings->state = state;
  settings->tasks = tasks.get();
  settings->restart_profile_connections =
      [weak = std::weak_ptr<AppState>(state)](const ProfileRuntime& profile) -> AppResult<void> {
    auto alive = weak.lock();
    if (!alive) return {};
    return restart_profile_connections(*alive, profile);
  };
  if (!commands::add_settings_handlers(handlers, settings)) fail("settings handlers");
  auto chat = std::make_shared<commands::ChatContext>();
  chat->state = state;
  chat->events = events;
  chat->background = std::make_shared<qm::TaskGroup>();
  if (!commands::add_chat_handlers(handlers, chat)) fail("chat handlers");
  std::optional<ipc::Dispatcher> dispatcher;
  dispatcher.emplace(std::move(handlers), [](std::function<void()> job) { job(); });

  auto ok = [&](const std::string& name, const std::string& args) {
    auto answer = qm::bench::call_command(*dispatcher, name, args);
    if (!answer.ok) fail(name + ": " + answer.json);
    (void)page->take();  // the page reads its events as they come
    return answer.json;
  };
  for (long i = 0; i < agents; ++i) {
    const std::string id = fmt::format("agent-{}", i);
    ok("start_agent", fmt::format(R"({{"profileId":"{}"}})", id));
    ok("create_session", fmt::format(R"({{"connectionId":"local:{}","skills":[]}})", id));
  }

  auto report = [&](const char* when) {
    std::printf("%-22s VmRSS %7.1f MiB, %3.0f threads\n", when, status_field("VmRSS", 1024.0),
                status_field("Threads", 1.0));
    std::fflush(stdout);
  };
  report("agents running:");
  for (long n = 1; n <= restarts; ++n) {
    if (command == "switch") {
      ok("set_profile_shared_memory",
         fmt::format(R"({{"id":"agent-0","enabled":{}}})", n % 2 == 1 ? "true" : "false"));
    } else {
      ok(command, command == "restart_agent" ? R"({"profileId":"agent-0"})" : "{}");
    }
    const bool mark = every > 0 ? n % every == 0 : (n == 10 || n % 100 == 0);
    if (mark || n == restarts) report(fmt::format("after {} restarts:", n).c_str());
  }

  dispatcher.reset();
  tasks->request_stop();
  (void)tasks->wait_until(qm::SteadyClock::now() + std::chrono::seconds(30), {});
  state->analytics()->shutdown();
  return 0;
}
