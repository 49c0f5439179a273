// Commands whose handlers belong to features that have not landed. They are
// in the catalogue (so the front end's bindings and the argument checks are
// complete) and answer Other "NAME is not available yet" until then. A
// feature that brings a command's handler deletes its row here.
#include <fmt/format.h>

#include "app/ipc/in_dispatcher.hpp"

namespace quillmar::app::ipc {

namespace {

constexpr std::string_view kNotYet[] = {
    // sessions and connections
    "list_all_sessions",
    "get_session_messages",
    "create_session",
    "activate_session",
    "switch_session_model",
    "set_session_mode",
    "set_session_effort",
    "send_prompt",
    "cancel_prompt",
    "respond_permission",
    "delete_session",
    "list_connections",
    "get_connection_work_dir",
    "add_server",
    "update_server",
    "remove_server",
    "connect_server",
    "set_active_server",
    "list_models",
    "list_available_skills",
    "list_available_tools",
    "list_mcp_server_statuses",
    "restart_agent",
    "start_agent",
    "restart_all_agents",
    "list_projects",
    "add_project",
    "rename_project",
    "remove_project",
    "open_project",
    "set_project_allow_shell",
    "relocate_project",
    "list_artifacts",
    "read_artifact",
    "delete_artifact",
    // agents, settings and configuration files
    "list_profiles",
    "list_profile_templates",
    "create_profile",
    "set_active_profile",
    "update_profile",
    "delete_profile",
    "set_profile_shared_memory",
    "get_shared_memory_stats",
};

}  // namespace

std::span<const std::string_view> not_yet_available_commands() noexcept {
  return kNotYet;
}

qm::Result<void, std::string> add_not_yet_available_handlers(CommandHandlers& handlers) {
  for (std::string_view name : kNotYet) {
    TRY(handlers.add(name, [name](const CommandCall&, CommandReply reply) {
      reply.fail(AppError::other(fmt::format("{} is not available yet", name)));
    }));
  }
  return {};
}

}  // namespace quillmar::app::ipc
