// The set-up step: turns the application data directory into the running
// application (directories, app.db, the shared memory, every agent's files,
// the selections, usage analytics), builds the application state and starts
// the background work.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/agents/profile_files.hpp"
#include "app/analytics.hpp"
#include "app/app_db.hpp"
#include "app/error.hpp"
#include "app/state.hpp"
#include "support/concurrency.hpp"
#include "support/fs.hpp"

namespace quillmar::app {

namespace shell {
class EventHub;
}

// The application's identifier: the name of its data directory.
inline constexpr std::string_view kAppIdentifier = "io.quillmar.studio";
// Overrides the whole data directory (tests, several installations side by
// side).
inline constexpr std::string_view kDataDirSetting = "QUILLMAR_STUDIO_DATA_DIR";

// The inputs of resolve_data_dir, so that tests need not change the
// environment. Absent means unset.
struct DataDirInputs {
  std::optional<std::string> data_dir_setting;  // QUILLMAR_STUDIO_DATA_DIR
  std::optional<std::string> xdg_data_home;     // XDG_DATA_HOME
  std::optional<std::string> home;              // HOME
};
// The environment's values, HOME completed from the password database when
// unset or empty.
DataDirInputs data_dir_inputs_from_env();

// The application data directory: QUILLMAR_STUDIO_DATA_DIR when set and not
// empty; otherwise XDG_DATA_HOME (only an absolute path counts, as the base
// directory rules say) or HOME/.local/share, joined with kAppIdentifier.
// Fails with Other "couldn't find the application data directory: no home
// directory" when there is no base. Touches no file.
AppResult<std::filesystem::path> resolve_data_dir(const DataDirInputs& inputs);

// The user's home folder, as the data folder is found from it ($HOME when
// set, else the password database's entry of this process's user); empty
// when it is not known or not absolute.
std::filesystem::path user_home_dir();

struct SetupOptions {
  // The application data directory; nullopt: resolve_data_dir of the
  // environment.
  std::optional<std::filesystem::path> data_dir;
  // Where events reach the front end (the idle watcher's "project:stopped",
  // the connections' events). Required.
  std::shared_ptr<shell::EventHub> events;
  // Runs the background tasks (lifecycle report, idle watcher); its stop
  // ends them. Required. The tasks hold their own references to the state
  // and the hub, so the group's lifetime is not tied to the state's.
  qm::TaskGroup* tasks = nullptr;
  // Usage-analytics settings; nullopt: analytics_settings_from_env().
  std::optional<AnalyticsSettings> analytics;
  // Called once the state is complete and before any background work starts,
  // so that the shell can make it reachable to commands first. Optional.
  std::function<void(const std::shared_ptr<AppState>&)> manage;
  // Starts the active agent's own connection. Must return at once (the start
  // runs as a task) and report its own failures; set-up never learns of
  // them. Default: nothing is started.
  std::function<void(const std::shared_ptr<AppState>&, const std::shared_ptr<ProfileRuntime>&)>
      start_profile_agent;
  // Where the messages of what set-up survives go ("shared memory
  // unavailable: ..."); null: standard error.
  std::ostream* err = nullptr;
  // How a task of `tasks` removes a folder of a deleted agent that the
  // start set aside: as qm::remove_tree_at(dir_fd, name, stop), which is
  // also what it does when this is null (tests hold it here). Runs on the
  // task's thread; `stop` is the group's.
  std::function<std::error_code(int dir_fd, const char* name, std::stop_token stop)>
      remove_set_aside;
};

// The set-up step, run once by the shell entry on its main thread, while it
// holds the data directory's single-instance lock: what it finds of an
// agent creation or a settings write that a kill cut short is debris, and
// goes (or, for an agent whose row is in, is finished). The folder of an
// agent whose deletion a kill cut short is moved aside at once and removed
// by a task (its removal, of any size, holds up neither the start nor the
// end of the program; one that a stop ends goes on at the next start).
// Blocks on the file system, app.db and the analytics initialisation; the
// slow work (agent engines, usage reports, those removals) is left to tasks.
// On success the state is complete, handed to options.manage, and the
// lifecycle report, the removals, the active agent's start and the idle
// watcher have been started. On failure nothing
// of the state survives (app.db is closed); files, directories and committed
// migrations made so far stay. Errors: the data directory's, the I/O error
// of a directory (io_error_to_app_error), app.db's as db_error gives them,
// the AppErrors of the profile files and of analytics. A shared memory that
// cannot be opened is written to options.err and does not stop the step.
AppResult<std::shared_ptr<AppState>> setup_app(const SetupOptions& options);

// The stored id when a row has exactly that id, else nullopt.
std::optional<std::string> find_active_profile_id(const std::optional<std::string>& stored,
                                                  const std::vector<ProfileRow>& rows);
std::optional<std::string> find_active_server_id(const std::optional<std::string>& stored,
                                                 const std::vector<ServerRow>& rows);

}  // namespace quillmar::app
