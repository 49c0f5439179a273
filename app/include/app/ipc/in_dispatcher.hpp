// The seven commands whose handlers live with the dispatcher (list_servers,
// disconnect_server, read_config_structured, delete_subagent,
// save_notification_settings, set_onboarding_step, track_view_opened), and
// the placeholder answers of the commands whose features have not landed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/analytics.hpp"
#include "app/app_db.hpp"
#include "app/error.hpp"
#include "app/ipc/dispatcher.hpp"

namespace quillmar::app::ipc {

// What the in-dispatcher commands need of the application state. Filled
// once at start; every member must be set. The functions are called on the
// event-loop thread and must only take the state's own short locks.
struct InDispatcherContext {
  std::shared_ptr<AppDb> db;
  std::shared_ptr<Analytics> analytics;
  // The selected server's id, or none (the "servers.active" selection).
  std::function<AppResult<std::optional<std::string>>()> active_server_id;
  // Removes the connection from the registry; an unknown id is no error.
  std::function<AppResult<void>(std::string_view connection_id)> disconnect_connection;
  // The directory of agent `profile_id`, or of the active agent when none:
  // NotFound "agent profile '<id>' not found" / "there's no agent yet".
  std::function<AppResult<std::filesystem::path>(const std::optional<std::string>& profile_id)>
      profile_dir;
  // The active agent's id, or none.
  std::function<AppResult<std::optional<std::string>>()> active_profile_id;
};

// `app_state` keys of the notification switches.
inline constexpr std::string_view kTurnFinishedKey = "notifications.turn_finished";
inline constexpr std::string_view kApprovalNeededKey = "notifications.approval_needed";

// Registers the seven handlers; they share `context`.
qm::Result<void, std::string> add_in_dispatcher_handlers(
    CommandHandlers& handlers, std::shared_ptr<const InDispatcherContext> context);

// The commands whose handlers come with later features. Each answers, after
// its arguments were checked, Other "NAME is not available yet".
std::span<const std::string_view> not_yet_available_commands() noexcept;
qm::Result<void, std::string> add_not_yet_available_handlers(CommandHandlers& handlers);

}  // namespace quillmar::app::ipc
