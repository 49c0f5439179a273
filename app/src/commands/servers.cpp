// Remote servers: stored rows, their live connections and the selection;
// and the list of every live connection with a connection's work folder.
#include "app/commands/servers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/connection/connection_id.hpp"
#include "app/connection/remote_ws.hpp"
#include "app/dto/params.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace quillmar::app::commands {

namespace {

using Context = std::shared_ptr<const ServersContext>;
using ipc::Json;

// The stored selection is found again by this text, so changing it would lose the choice already
// saved under the old key.
constexpr std::string_view kActiveServerKey = "servers.active";

// Made by trimmed_fields, which guarantees that both members are trimmed and not empty.
struct ServerFields {
  std::string name;
  std::string url;
};

// Name and URL without the white space around them, both required; the
// name is judged first.
AppResult<ServerFields> trimmed_fields(std::string_view name, std::string_view url) {
  // Copies the trimmed views into strings of their own, so the result does not depend on the
  // caller's text. " Home " with a URL of "  " gives the name "Home" and then fails on the URL.
  ServerFields out{std::string(qm::trim_white_space(name)), std::string(qm::trim_white_space(url))};
  if (out.name.empty()) return qm::Unexpected{AppError::invalid("the server needs a name")};
  if (out.url.empty()) return qm::Unexpected{AppError::invalid("the server needs a URL")};
  return out;
}

// A token is stored exactly as typed, but only when it holds more than white
// space; a blank one means no token.
std::optional<std::string> given_token(const std::optional<std::string>& token) {
  // " abc " is kept with its spaces, while "   " gives no token.
  if (!token || qm::is_blank(*token)) return std::nullopt;
  return token;
}

// The selection is passed in rather than read here, so that one reading can serve many rows. The
// token stays out of the answer, which says only whether there is one.
dto::ServerDto server_dto(const ServerRow& row, const std::optional<std::string>& active) {
  dto::ServerDto out;
  out.id = row.id;
  out.name = row.name;
  out.url = row.url;
  out.has_auth_token = row.auth_token.has_value();
  out.created_at = row.created_at;
  // With nothing selected, no row is active.
  out.is_active = active && *active == row.id;
  out.connection_id = server_connection_id(row.id);
  return out;
}

// For commands that answer with a single server. It reads the selection at the time of the call,
// so set_active_server must store its choice before calling this.
AppResult<dto::ServerDto> current_dto(const ServersContext& ctx, const ServerRow& row) {
  std::optional<std::string> active = TRY(ctx.state->active_server_id());
  return server_dto(row, active);
}

AppResult<std::vector<dto::ServerDto>> list_servers(const ServersContext& ctx) {
  auto rows = TRY(list_server_rows(ctx.state->app_db()));
  // Read once for the whole list: a selection changing half-way through
  // would otherwise mark two rows active, or none.
  std::optional<std::string> active = TRY(ctx.state->active_server_id());
  std::vector<dto::ServerDto> list;
  list.reserve(rows.size());
  for (const ServerRow& row : rows) list.push_back(server_dto(row, active));
  return list;
}

// Checks the fields, dials, stores the row and reads it back, in that order. The stop token covers
// only the dialling; once that has succeeded, a stop no longer interrupts the command.
AppResult<dto::ServerDto> add_server(const ServersContext& ctx, const dto::AddServerParams& params,
                                     std::stop_token stop) {
  const ServerFields fields = TRY(trimmed_fields(params.name, params.url));
  ServerRow row;
  // The id is needed before the dial, because the clean-up after a failed insert finds the live
  // connection by it.
  row.id = qm::Uuid::new_v4().to_string();
  row.name = fields.name;
  row.url = fields.url;
  row.auth_token = given_token(params.auth_token);
  // Dialled before anything is stored, so that a server that cannot be
  // reached is reported rather than saved.
  TRY(ctx.connect_remote_server(row, std::move(stop)));
  // The connection is already registered by now, so a failed insert must take it out again, or it
  // would stay live with no row behind it. The result of that removal is dropped on purpose: the
  // caller is told why the insert failed.
  if (auto inserted =
          insert_server_row(ctx.state->app_db(), row.id, row.name, row.url, row.auth_token);
      !inserted) {
    (void)disconnect_connection(ctx.state->connections(), server_connection_id(row.id));
    return qm::Unexpected{std::move(inserted).error()};
  }
  ctx.state->analytics()->capture("server_added", Json::object());
  // Read back because the local row lacks what was not set here, such as created_at, which the
  // answer shows.
  const ServerRow stored = TRY(find_server_row(ctx.state->app_db(), row.id));
  return current_dto(ctx, stored);
}

// Changes the row first and drops the live connection afterwards, so a failed update leaves the
// connection alone. Nothing is dialled here; connect_server does that with the new values.
AppResult<dto::ServerDto> update_server(const ServersContext& ctx,
                                        const dto::UpdateServerParams& params) {
  const std::string& id = params.id;
  const ServerFields fields = TRY(trimmed_fields(params.name, params.url));
  std::optional<std::string> token;
  // Three cases: no token sent keeps the stored one, a blank one clears it, any other replaces it.
  // The interface gets only has_auth_token, so it has to be able to leave the token out.
  if (params.auth_token) {
    token = given_token(params.auth_token);  // a blank one clears the stored token
  } else {
    // An unknown id already fails here with "not found", before anything is written.
    token = TRY(find_server_row(ctx.state->app_db(), id)).auth_token;
  }
  // False means that no row has this id. The check is needed even after the lookup above, since
  // that is skipped when a token was sent.
  if (!TRY(update_server_row(ctx.state->app_db(), id, fields.name, fields.url, token)))
    return qm::Unexpected{AppError::not_found(fmt::format("server '{}' not found", id))};
  // The live connection was dialled with the old values.
  TRY(disconnect_connection(ctx.state->connections(), server_connection_id(id)));
  const ServerRow stored = TRY(find_server_row(ctx.state->app_db(), id));
  return current_dto(ctx, stored);
}

// Row, connection, selection, in that order. A step that fails ends the command and leaves the
// later ones undone.
AppResult<void> remove_server(const ServersContext& ctx, const std::string& id) {
  TRY(delete_server_row(ctx.state->app_db(), id));
  TRY(disconnect_connection(ctx.state->connections(), server_connection_id(id)));
  std::optional<std::string> active = TRY(ctx.state->active_server_id());
  // Clears the selection only if it was this server, so that it does not go on naming a removed
  // row; another server's selection stays.
  if (active && *active == id) TRY(store_active_server(*ctx.state, std::nullopt));
  return {};
}

// Dials with the stored values, not with any from the caller. The row read at the start also
// serves for the answer, because connecting does not change it here.
AppResult<dto::ServerDto> connect_server(const ServersContext& ctx, const std::string& id,
                                         std::stop_token stop) {
  const ServerRow row = TRY(find_server_row(ctx.state->app_db(), id));
  TRY(ctx.connect_remote_server(row, std::move(stop)));
  return current_dto(ctx, row);
}

AppResult<dto::ServerDto> set_active_server(const ServersContext& ctx, const std::string& id) {
  // Looked up first, so that an unknown id fails with "not found" and the earlier selection stays
  // in place.
  const ServerRow row = TRY(find_server_row(ctx.state->app_db(), id));
  TRY(store_active_server(*ctx.state, id));
  return current_dto(ctx, row);
}

// Builds the descriptors while the registry is held for reading and sorts them afterwards, so the
// sort does not keep others waiting for the map.
std::vector<dto::ConnectionDescriptor> list_connections(const ServersContext& ctx) {
  auto collected = ctx.state->connections().read([&](const ConnectionMap& map) {
    std::vector<dto::ConnectionDescriptor> out;
    out.reserve(map.size());
    // A slot without a connection is skipped, as describing it would dereference a null pointer.
    for (const auto& [id, connection] : map)
      if (connection) out.push_back(ctx.describe_connection(*connection));
    return out;
  });
  // The list cannot fail: a poisoned registry shows no connection.
  if (!collected) return {};
  auto& descriptors = collected.value();
  // Embedded connections come first, then the rest by name; the stable sort leaves equal names in
  // the map's order. An embedded "local" therefore precedes a remote "alpha", though "alpha" sorts
  // first by name.
  std::stable_sort(descriptors.begin(), descriptors.end(), [](const auto& a, const auto& b) {
    const bool a_embedded = a.kind == dto::ConnectionKind::Embedded;
    const bool b_embedded = b.kind == dto::ConnectionKind::Embedded;
    if (a_embedded != b_embedded) return a_embedded;
    return a.name < b.name;
  });
  // The name is a reference into the result, so without the move the whole list would be copied.
  return std::move(descriptors);
}

// The id may be missing, and resolve_or_start then settles which connection is meant. Starting one
// and asking it for its folder can both take time, so both get the stop token: a copy first, the
// original last.
AppResult<std::string> connection_work_dir(const ServersContext& ctx,
                                           const std::optional<std::string>& connection_id,
                                           std::stop_token stop) {
  auto connection = TRY(ctx.resolve_or_start(connection_id, stop));
  return ctx.work_dir(*connection, std::move(stop));
}

}  // namespace

// Registry entries of remote servers are found by this id, so code that drops or describes one
// must build the id here and not by hand.
std::string server_connection_id(std::string_view server_id) {
  return ConnectionId::remote(server_id).str();
}

// Goes through all the rows and moves the match out of the local list. No match is a "not found"
// error, never an empty row, so callers can use the result directly.
AppResult<ServerRow> find_server_row(AppDb& db, std::string_view id) {
  auto rows = TRY(list_server_rows(db));
  for (ServerRow& row : rows)
    if (row.id == id) return std::move(row);
  return qm::Unexpected{AppError::not_found(fmt::format("server '{}' not found", id))};
}

// Registers the connection only after the dial has succeeded; a failed dial leaves the registry as
// it was and comes back as an app error. It does not touch the stored rows.
AppResult<void> connect_remote_server(PermissionEmitter emit_permission, AppState& state,
                                      const ServerRow& row, const RemoteDialOptions& options,
                                      std::stop_token stop) {
  auto connection = dial_remote_connection(std::move(emit_permission), row, options, stop);
  if (!connection) return qm::Unexpected{connection_error_to_app_error(connection.error())};
  register_connection(state.connections(), std::move(*connection));
  return {};
}

// Whether the map held such a connection is not reported, so callers cannot tell a removal from a
// call that found nothing.
AppResult<void> disconnect_connection(ConnectionRegistry& registry,
                                      std::string_view connection_id) {
  // The reference leaves the map, and is released, under the write lock.
  return registry.write([&](ConnectionMap& map) { connection_map_remove(map, connection_id); });
}

// Writes the database first and updates the state only if that worked, so a failed write leaves
// the running selection as it was. No id deletes the key instead of storing an empty text.
AppResult<void> store_active_server(AppState& state, const std::optional<std::string>& id) {
  if (id) {
    TRY(set_app_state(state.app_db(), kActiveServerKey, *id));
  } else {
    TRY(delete_app_state(state.app_db(), kActiveServerKey));
  }
  return state.set_active_server_id(id);
}

// Only add_server and connect_server take a stop token, since they are the ones that dial. The
// first failing bind ends the function with its message.
qm::Result<void, std::string> add_server_handlers(ipc::CommandHandlers& handlers, Context context) {
  TRY(handlers.bind("list_servers",
                    [ctx = context](const dto::NoParams&) { return list_servers(*ctx); }));
  TRY(handlers.bind("add_server",
                    [ctx = context](const dto::AddServerParams& params, std::stop_token stop) {
                      return add_server(*ctx, params, std::move(stop));
                    }));
  TRY(handlers.bind("update_server", [ctx = context](const dto::UpdateServerParams& params) {
    return update_server(*ctx, params);
  }));
  TRY(handlers.bind("remove_server", [ctx = context](const dto::IdParams& params) {
    return remove_server(*ctx, params.id);
  }));
  TRY(handlers.bind("connect_server",
                    [ctx = context](const dto::IdParams& params, std::stop_token stop) {
                      return connect_server(*ctx, params.id, std::move(stop));
                    }));
  // Through the command's own removal, so that a registry it cannot lock is
  // reported instead of answered as a success.
  TRY(handlers.bind("disconnect_server", [ctx = context](const dto::IdParams& params) {
    return disconnect_connection(ctx->state->connections(), server_connection_id(params.id));
  }));
  TRY(handlers.bind("set_active_server", [ctx = context](const dto::IdParams& params) {
    return set_active_server(*ctx, params.id);
  }));
  return {};
}

// Bound apart from the server commands, because these two cover every connection, the embedded one
// included, and not just stored servers.
qm::Result<void, std::string> add_connection_handlers(ipc::CommandHandlers& handlers,
                                                      Context context) {
  TRY(handlers.bind("list_connections",
                    [ctx = context](const dto::NoParams&) { return list_connections(*ctx); }));
  TRY(handlers.bind("get_connection_work_dir",
                    [ctx = context](const dto::ConnectionParams& params, std::stop_token stop) {
                      return connection_work_dir(*ctx, params.connection_id, std::move(stop));
                    }));
  return {};
}

}  // namespace quillmar::app::commands
