// Remote agent servers (rows of app.db's `servers` and their live
// connections, registered under "remote:" + id) and the two commands over
// every live connection: the list of connections and a connection's work
// folder.
//
// Threads: list_connections, list_servers, update_server, remove_server,
// disconnect_server and set_active_server run on the event-loop thread; add_server,
// connect_server and get_connection_work_dir on a task thread of their own,
// where they wait for the dial or the agent. None holds two of the database
// lock, the registry lock and the selection lock at once, and none holds any
// of them across a dial.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/connection/remote_ws.hpp"
#include "app/dto/connection.hpp"
#include "app/error.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/state.hpp"

namespace quillmar::app::commands {

// Emitted (with dto::ConnectionLostPayload) when a registered remote
// connection's socket ends on its own; the page lists the connections again.
inline constexpr std::string_view kConnectionLostEvent = "connection:lost";

struct ServersContext {
  // Never null.
  std::shared_ptr<AppState> state;
  // Dials the server the row describes and registers its connection under
  // "remote:" + row.id, replacing (and releasing) one registered there; on
  // failure registers nothing. Never reads or writes app.db. Called on a
  // task thread; blocks for the dial and the agent's initialisation, or
  // until `stop`. Never empty.
  std::function<AppResult<void>(const ServerRow& row, std::stop_token stop)> connect_remote_server;
  // The connection's descriptor (name, kind, capabilities, status, URL).
  // Immediate: called while the registry's read lock is held, so it must not
  // wait or take a lock of the state. Never empty.
  std::function<dto::ConnectionDescriptor(const AgentConnection& connection)> describe_connection;
  // The connection a per-connection command works on: the given id (a local
  // connection not running yet is started first), or the selection when
  // none is given. Called on a task thread; may block for a start. Never
  // empty.
  std::function<AppResult<std::shared_ptr<AgentConnection>>(
      const std::optional<std::string>& connection_id, std::stop_token stop)>
      resolve_or_start;
  // The folder the connection's agent is confined to, as display text; an
  // engine failure as connection_error_to_app_error makes it. Called on a
  // task thread. Never empty.
  std::function<AppResult<std::string>(const AgentConnection& connection, std::stop_token stop)>
      work_dir;
};

// "remote:" + the server id.
std::string server_connection_id(std::string_view server_id);

// The stored row of server `id` (byte for byte); NotFound "server '<id>' not
// found".
AppResult<ServerRow> find_server_row(AppDb& db, std::string_view id);

// Dials the stored server `row` and registers its connection under
// "remote:" + its id, replacing one registered before only once the dial has
// succeeded. `emit_permission` shows the agent's permission requests. Errors
// are AppError Other with the texts of remote_endpoints and
// start_remote_acp, or "failed to build HTTP client: <reason>".
AppResult<void> connect_remote_server(PermissionEmitter emit_permission, AppState& state,
                                      const ServerRow& row, const RemoteDialOptions& options = {},
                                      std::stop_token stop = {});

// Removes the registry's entry under `connection_id` and lets its
// connection go; an id that is not registered is no error. Other "poisoned
// lock: ..." for a poisoned registry.
AppResult<void> disconnect_connection(ConnectionRegistry& registry, std::string_view connection_id);

// Selects server `id` ("servers.active" written, then the state's
// selection), or clears the selection when none (the key deleted).
AppResult<void> store_active_server(AppState& state, const std::optional<std::string>& id);

// list_servers, add_server, update_server, remove_server, connect_server,
// disconnect_server, set_active_server.
qm::Result<void, std::string> add_server_handlers(ipc::CommandHandlers& handlers,
                                                  std::shared_ptr<const ServersContext> context);

// list_connections, get_connection_work_dir.
qm::Result<void, std::string> add_connection_handlers(
    ipc::CommandHandlers& handlers, std::shared_ptr<const ServersContext> context);

}  // namespace quillmar::app::commands
