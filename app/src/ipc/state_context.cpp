/*
 * Builds the context that command handlers run with from the application state. The database and
 * analytics handles are read once, during the build; the two active ids, the disconnect and the
 * profile directory are callbacks that ask the state afresh at each call.
 */
#include "app/ipc/state_context.hpp"

#include "app/commands/servers.hpp"

namespace quillmar::app::ipc {

std::shared_ptr<const InDispatcherContext> in_dispatcher_context(
    const std::shared_ptr<AppState>& state) {
  auto context = std::make_shared<InDispatcherContext>();
  context->db = state->db();
  context->analytics = state->analytics();
  // Held weakly, so that a context does not keep the state alive. Once the state is gone, the ids
  // are empty and a disconnect succeeds.
  std::weak_ptr<AppState> weak = state;
  context->active_server_id = [weak]() -> AppResult<std::optional<std::string>> {
    auto s = weak.lock();
    if (!s) return std::optional<std::string>{};
    return s->active_server_id();
  };
  context->active_profile_id = [weak]() -> AppResult<std::optional<std::string>> {
    auto s = weak.lock();
    if (!s) return std::optional<std::string>{};
    return s->active_profile_id();
  };
  // Through the command's own removal, so that a registry it cannot lock is
  // reported instead of answered as a success.
  context->disconnect_connection = [weak](std::string_view id) -> AppResult<void> {
    auto s = weak.lock();
    if (!s) return {};
    return commands::disconnect_connection(s->connections(), id);
  };
  context->profile_dir =
      [weak](const std::optional<std::string>& id) -> AppResult<std::filesystem::path> {
    auto s = weak.lock();
    if (!s) return qm::Unexpected{AppError::other("the application is shutting down")};
    // Without an id the active profile is meant.
    auto runtime = id ? s->profile(*id) : s->active_profile();
    if (!runtime) return qm::Unexpected{std::move(runtime).error()};
    return runtime.value()->dir;
  };
  return context;
}

}  // namespace quillmar::app::ipc
