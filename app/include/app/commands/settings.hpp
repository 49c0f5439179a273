// The commands that edit an agent's files and the application's settings:
// subagent and skill files, config.toml (raw and the general settings), the
// app-wide providers (copied into every agent), MCP server entries, the system prompt,
// notifications, onboarding, the usage-analytics switch, feedback and view
// events, and the agents themselves (create, edit, choose, delete, the shared-memory
// switch).
// Each group registers its handlers into the dispatcher's table; they share
// one SettingsContext.
//
// Threads: the synchronous commands run on the event-loop thread, the
// asynchronous ones (delete_skill, send_feedback, set_profile_shared_memory,
// get_shared_memory_stats) on a task thread of their own. None holds a lock of the application
// state across file I/O; files of one agent are not locked against each other beyond the
// configuration writer's own per-file lock, so two saves of one file race and the later one wins.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/agents/profile_files.hpp"
#include "app/dto/params.hpp"  // before the dispatcher: bind encodes the records' results
#include "app/error.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/state.hpp"
#include "support/fs.hpp"

namespace quillmar::app::commands {

struct SettingsContext {
  // Never null.
  std::shared_ptr<AppState> state;
  // Restarts the agent's registered connections (its own and those of its
  // open projects) one after the other, ending at the first failure. Called
  // on a task thread; may block until the restarts are done. Never empty.
  std::function<AppResult<void>(const ProfileRuntime& profile)> restart_profile_connections;
  // Starts the agent's own connection when it is not running yet (choosing
  // an agent). Must return at once, the start running as a task that
  // reports its own failures. Empty: nothing is started.
  std::function<void(const std::shared_ptr<ProfileRuntime>& profile)> start_profile_agent;
  // The calls that the settings files are written through: a test breaks a
  // write with them. Null: the system's own. Must outlive the handlers and
  // take calls from several threads.
  qm::FileOps* file_ops = nullptr;
  // The program's background tasks. A deleted agent's folder is set aside at
  // once and removed on one of them, however deep it is: the group's stop
  // (the program's end) ends that removal, and the next start finishes it.
  // Must outlive the handlers. Null: the folder waits for the next start.
  qm::TaskGroup* tasks = nullptr;
  // How that removal removes the folder (tests hold it); empty:
  // qm::remove_tree_at.
  SetAsideRemover remove_set_aside;

  qm::FileOps& files() const { return file_ops ? *file_ops : qm::system_file_ops(); }
};

// The agent a command's optional "profileId" names: the agent of that id,
// or the active agent when none is given (NotFound "there's no agent yet"
// when no agent is active, "agent profile '<id>' not found" for an unknown
// id).
AppResult<std::shared_ptr<ProfileRuntime>> resolve_profile(const AppState& state,
                                                           const std::optional<std::string>& id);

// The name of the built-in shared-memory skill, as file name stem and as
// `default_skills` entry.
inline constexpr std::string_view kSharedMemorySkillName = "shared-memory";
// The built-in skill text, byte for byte (CR LF line ends).
std::string_view shared_memory_skill_text() noexcept;

// Installs the shared-memory skill for the agent: writes the built-in text
// into skills/shared-memory.md unless a file is there already (a user's
// edits survive), then makes sure "shared-memory" is listed once in
// `default_skills`. I/O failures through io_error_to_app_error; the
// configuration reader's and writer's failures unchanged (the skill file
// stays written then). Blocks on file I/O.
AppResult<void> set_up_skill(const ProfileRuntime& profile);

// list_subagents, get_subagent_content, save_subagent_content,
// delete_subagent, get_skill_content, save_skill_content, delete_skill.
qm::Result<void, std::string> add_profile_file_handlers(
    ipc::CommandHandlers& handlers, std::shared_ptr<const SettingsContext> context);

// get_config_path, read_config, read_config_structured, save_config,
// save_general_settings.
qm::Result<void, std::string> add_config_handlers(ipc::CommandHandlers& handlers,
                                                  std::shared_ptr<const SettingsContext> context);

// list_providers, save_provider, delete_provider, list_known_providers.
qm::Result<void, std::string> add_provider_handlers(ipc::CommandHandlers& handlers,
                                                    std::shared_ptr<const SettingsContext> context);

// get_mcp_server, save_mcp_server, delete_mcp_server.
qm::Result<void, std::string> add_mcp_handlers(ipc::CommandHandlers& handlers,
                                               std::shared_ptr<const SettingsContext> context);

// get_notification_settings, save_notification_settings,
// get_onboarding_state, set_onboarding_step, complete_onboarding,
// reset_onboarding, get_system_prompt_path, read_system_prompt,
// save_system_prompt, track_view_opened.
qm::Result<void, std::string> add_app_settings_handlers(
    ipc::CommandHandlers& handlers, std::shared_ptr<const SettingsContext> context);

// get_analytics_enabled, set_analytics_enabled, send_feedback.
qm::Result<void, std::string> add_analytics_handlers(
    ipc::CommandHandlers& handlers, std::shared_ptr<const SettingsContext> context);

// The id a new agent named `name` (already trimmed) gets before any clash
// is resolved: ASCII letters in lower case, digits as they are, and one "-"
// for every run of other characters (none at either end); "agent" when
// nothing is left. At most shell::kLongestNewAgentId characters: a longer
// one is cut, so that the agent's store fits in any data folder the program
// starts on. Pure.
std::string profile_id_base(std::string_view name);

// list_profiles, list_profile_templates, create_profile, set_active_profile,
// update_profile, delete_profile, set_profile_shared_memory,
// get_shared_memory_stats.
qm::Result<void, std::string> add_profile_handlers(ipc::CommandHandlers& handlers,
                                                   std::shared_ptr<const SettingsContext> context);

// Every group above.
qm::Result<void, std::string> add_settings_handlers(ipc::CommandHandlers& handlers,
                                                    std::shared_ptr<const SettingsContext> context);

}  // namespace quillmar::app::commands
