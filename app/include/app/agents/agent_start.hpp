// Starting an agent's embedded connections when something first needs them:
// the active agent's own connection at launch and on selection, a project's
// connection when it is opened, and any local connection a command finds
// missing. Each successful start is registered, gets the agent's one history
// watcher going and is announced with `embedded:ready`.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_db.hpp"
#include "app/connection/acp_client.hpp"
#include "app/error.hpp"
#include "app/shared_memory.hpp"
#include "app/state.hpp"

namespace quillmar {
class Tool;
}

namespace quillmar::app {

namespace shell {
class EventHub;
}

inline constexpr std::string_view kEmbeddedReadyEvent = "embedded:ready";
inline constexpr std::string_view kPermissionRequestEvent = "permission:request";
inline constexpr std::string_view kEmbeddedFailedEvent = "embedded:failed";

// {"profileId", "projectId" (null for an agent's own connection),
// "connectionId"}.
nlohmann::ordered_json embedded_ready_payload(std::string_view profile_id,
                                              const std::optional<std::string>& project_id,
                                              std::string_view connection_id);

// The ready payload's members, then "message": the start's error as the
// commands answer it.
nlohmann::ordered_json embedded_failed_payload(std::string_view profile_id,
                                               const std::optional<std::string>& project_id,
                                               std::string_view connection_id,
                                               std::string_view message);

// What a start needs from the application beyond its state. Built once by
// the set-up step and shared, read-only, by every start; its callables must
// be thread-safe. Installed in the state (AppState::set_connection_starter),
// it is how resolve_or_start brings up what it finds missing: through
// ensure_profile_connection and ensure_project_connection.
struct ConnectionStarter final : LocalConnectionStarter {
  AppResult<void> start_profile_connection(AppState& state,
                                           const std::shared_ptr<ProfileRuntime>& profile,
                                           std::stop_token stop) const override;
  AppResult<void> start_project_connection(AppState& state,
                                           const std::shared_ptr<ProfileRuntime>& profile,
                                           const ProjectRow& project,
                                           std::stop_token stop) const override;

  // Where `embedded:ready`, `embedded:failed`, `permission:request` and the history watcher's
  // `sessions:changed` go; null: nowhere.
  std::shared_ptr<shell::EventHub> events;
  // The extra-tools source of one agent's connections (the shared-memory
  // tools, from the profile's switch and the shared store). Empty, or an
  // empty source: no extra tools.
  std::function<ExtraToolsSource(const ProfileRuntime&)> extra_tools;
  // Where the failures that only a log can report go; null: standard error.
  std::ostream* err = nullptr;
  // Told the session of each turn whose start a local agent has written
  // (EmbeddedStartOptions::turn_start_written); may be empty.
  std::function<void(std::string_view session_id)> turn_start_written;
};

// Starts the connection `connection_id` of `profile`, working in `work_dir`,
// unless it is registered already. One start per id at a time: a second
// caller waits on the id's start lock and then finds the connection (no
// second engine, no second event); after a failed start it tries anew.
// On success the connection is registered, the agent's history watcher runs
// (a watcher that cannot be set up is only logged) and `embedded:ready` has
// been emitted once.
//
// A restart of the agent that comes while the start runs overtakes it
// (restart_profile_connections): the start gives up waiting for the engine
// and begins again from config.toml as it is then, so that it never
// registers an engine built from what the file held before.
//
// Blocks for the whole start (config.toml, the engine's MCP servers); any
// thread, no application lock held. `stop` abandons the wait for the start
// lock and the start itself (Other "the operation was cancelled"; nothing is
// recorded or announced then). Errors: poisoned locks, the
// engine's through connection_error_to_app_error; nothing is registered
// then. A failed engine start is recorded in the state for resolve()
// (AppState::record_start_failure) and announced with `embedded:failed`.
AppResult<void> ensure_embedded_connection(const ConnectionStarter& starter, AppState& state,
                                           const std::shared_ptr<ProfileRuntime>& profile,
                                           const std::string& connection_id,
                                           const std::filesystem::path& work_dir,
                                           const std::optional<ProjectRow>& project,
                                           std::stop_token stop = {});

// The agent's own connection, "local:<profile>", in its `workspace` folder
// (not created here).
AppResult<void> ensure_profile_connection(const ConnectionStarter& starter, AppState& state,
                                          const std::shared_ptr<ProfileRuntime>& profile,
                                          std::stop_token stop = {});

// A project's connection, "local:<profile>/<project>", in the project's
// folder with the project's allow_shell; answers its id. NotFound "the
// folder of project '<name>' is missing: <path>" when the folder is gone or
// is not a folder, and Invalid "'<folder>' overlaps the app's own data
// folder, where agents keep their config" when the folder, as it is now
// (links followed), lies in the data folder or holds it; nothing is started
// then. The work directory is the folder's canonical path as checked.
AppResult<std::string> ensure_project_connection(const ConnectionStarter& starter, AppState& state,
                                                 const std::shared_ptr<ProfileRuntime>& profile,
                                                 const ProjectRow& project,
                                                 std::stop_token stop = {});

// The body of the launch task: ensure_profile_connection, its failure
// written to the starter's log as "embedded connection unavailable for
// profile '<id>': <message>".
void profile_agent_task(const ConnectionStarter& starter, AppState& state,
                        const std::shared_ptr<ProfileRuntime>& profile, std::stop_token stop = {});

// Runs profile_agent_task on a task of `tasks` and returns at once; the task
// holds its own references to the state, the starter and the profile.
void start_profile_agent(qm::TaskGroup& tasks, std::shared_ptr<const ConnectionStarter> starter,
                         std::shared_ptr<AppState> state, std::shared_ptr<ProfileRuntime> profile);

// Restarts the agent's registered connections (its own, then its projects'
// in id order) one after the other, ending at the first failure, which is
// converted with connection_error_to_app_error. Connections not running are
// left alone; starts of them under way are overtaken and begin again from
// the current config.toml. Blocks until the restarts are done. An agent
// being deleted is not restarted (NotFound "the agent '<id>' was deleted"),
// and a deletion that comes meanwhile stops the restart with that error.
AppResult<void> restart_profile_connections(AppState& state, const ProfileRuntime& profile,
                                            std::stop_token stop = {});

}  // namespace quillmar::app
