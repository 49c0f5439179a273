// The application's side of an Agent Client Protocol connection, shared by
// the in-process engine connection and the remote one: the client itself,
// its session requests and the prompt turn. Its parts have headers of their
// own, all included here: the decoding of what the agent sends
// (acp_wire.hpp), the routing of `session/update` notifications to the
// session whose turn waits for them (session_router.hpp), the open and
// running sessions of a connection (active_sessions.hpp) and the permission
// requests that wait for the user (pending_permissions.hpp).
//
// The agent's messages are bound through the typed JSON-RPC binder: each is
// decoded into its record before a handler sees it.
//
// Threads: the JSON-RPC connection's dispatcher runs the two handlers
// (`session/update`, `session/request_permission`) inline; they never wait.
// `session/update` runs on the connection's reader instead when the
// dispatcher is idle (in wire order still), which spares a streamed update
// one hand-over between threads on its way to the sink.
// A `session/prompt` request is sent without a thread of its own: its reply
// is handed over by the dispatcher, after every update that preceded it on
// the wire. Each permission request waits for the user on a thread of its
// own. None of these threads is ever joined: each owns (shares) what it
// uses, so every destructor here closes and returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection/acp_wire.hpp"
#include "app/connection/active_sessions.hpp"
#include "app/connection/agent_connection.hpp"
#include "app/connection/pending_permissions.hpp"
#include "app/connection/session_router.hpp"
#include "app/dto/chat.hpp"
#include "engine/core/runtime/prompt_turn.hpp"
#include "engine/error.hpp"
#include "support/concurrency.hpp"
#include "support/jsonrpc.hpp"
#include "support/jsonrpc_transport.hpp"

namespace quillmar::app {

// --- The client ---------------------------------------------------------------------

// Shows a permission request to the user; must not block. A null emitter
// shows nothing (the request still waits).
using PermissionEmitter = std::function<void(const PermissionRequestPayload&)>;

struct AcpClientContext {
  std::string connection_id;
  std::shared_ptr<PendingPermissions> permissions;
  PermissionEmitter emit_permission;
  // Told once that the client's connection ended, whatever ended it (after
  // its pending requests failed), on the thread that saw the end; must not
  // block. May be empty.
  std::function<void()> on_end;
};

// A running, initialised ACP client. Copies share the connection; the last
// copy going away closes it (without joining its threads).
struct AcpClient {
  std::shared_ptr<qm::jsonrpc::JsonRpcConnection> connection;
  std::shared_ptr<SessionRouter> router;
  std::shared_ptr<PendingPermissions> permissions;
  // Tells this client's permission entries from those of an earlier or
  // later client of the same connection.
  std::uint64_t serial = 0;

  // Ends the connection: pending requests fail, waiting permission requests
  // end. Never blocks.
  void close() const;
};

// A time limit on the answer to a request.
struct AnswerDeadline {
  qm::Deadline deadline;
  // The limit as the message names it ("30 s").
  std::string shown;
};

// Starts the client side over `transport` and sends `initialize`. Fails
// with "ACP initialize failed: <error>" (the connection is then closed).
// Blocks until the agent answered `initialize`, `stop` fired or the
// deadline, when given, passed; past it the start fails with "ACP
// initialize failed: timed out after <shown> waiting for the answer to
// initialize".
EngineResult<AcpClient> start_acp_client(std::shared_ptr<qm::jsonrpc::MessageTransport> transport,
                                         AcpClientContext context, std::stop_token stop = {},
                                         std::optional<AnswerDeadline> deadline = std::nullopt);

// The mode, effort and provider a new or loaded session reports in its
// "modes" and "configOptions" (null when absent). The provider is the one
// the "model" option's own "_meta" names; an agent that names none is taken
// at the first choice whose value is the current model.
dto::SessionSettingsDto session_config_values(const AcpJson& modes, const AcpJson& config_options);

struct NewSession {
  std::string session_id;
  dto::SessionSettingsDto settings;
  SessionSubscription subscription;
};
struct LoadedSession {
  dto::SessionSettingsDto settings;
  SessionSubscription subscription;
};

// `session/new`; the session is subscribed once the reply is in. Fails with
// "session/new failed: <error>". Blocks until the agent answers.
EngineResult<NewSession> acp_new_session(const AcpClient& client, const std::string& cwd,
                                         const std::vector<std::string>& skills,
                                         const std::optional<ModelChoice>& model,
                                         std::stop_token stop = {});
// `session/load`; subscribed before sending, and the replayed history is
// discarded, so it never reaches a sink. Fails with the engine error that
// restore_engine_error finds, else "session/load failed: <error>" (the
// subscription is released). Blocks until the agent answers, `stop` fires
// or the deadline, when given, passes; past it the load fails with
// "session/load failed: timed out after <shown> waiting for the answer to
// session/load" (an answer that comes later is ignored).
EngineResult<LoadedSession> acp_load_session(const AcpClient& client, const std::string& session_id,
                                             const std::string& cwd, std::stop_token stop = {},
                                             std::optional<AnswerDeadline> deadline = std::nullopt);
EngineResult<void> acp_set_mode(const AcpClient& client, const std::string& session_id,
                                dto::SessionMode mode, std::stop_token stop = {});
qm::Result<void, qm::jsonrpc::JsonRpcError> acp_set_config_option(const AcpClient& client,
                                                                  const std::string& session_id,
                                                                  std::string_view config_id,
                                                                  std::string_view value,
                                                                  std::stop_token stop = {});
EngineResult<void> acp_set_effort(const AcpClient& client, const std::string& session_id,
                                  dto::EffortLevel effort, std::stop_token stop = {});

// The engine error an ACP error's data names ("kind" http_error,
// request_error, session_locked or session_busy, with their members);
// nullopt for any other error, or one whose members are missing.
std::optional<EngineError> restore_engine_error(const qm::jsonrpc::JsonRpcError& error);

// How a `session/prompt` ended: a notice for an early stop, nothing for a
// normal end or a cancel; ACP errors that restore_engine_error restores
// become those engine errors, every other error Other with its display text.
EngineResult<std::optional<std::string>> convert_prompt_outcome(
    const qm::Result<AcpJson, qm::jsonrpc::JsonRpcError>& outcome);

// How a turn's `session/prompt` came to its end, beyond what
// convert_prompt_outcome keeps: for a caller that tells a turn its own
// side cut short from the others.
struct PromptEnd {
  // No answer came: the connection ended first.
  bool connection_lost = false;
};

// One prompt turn: sends `session/prompt` and hands the session's updates
// to `sink` in wire order until the response has been
// taken and every update before it delivered. Releases the guard (the
// session is open again) and settles the session's leftover permission
// requests before it returns. Blocks for the whole turn; a closed connection
// fails it at once. `end`, when given, is told how the turn ended.
// `stopped`, when given, is asked once the request is on its way (stopped:
// `session/cancel` follows it, and the turn ends at once with what the agent
// answers to a stopped turn).
EngineResult<std::optional<std::string>> acp_prompt(const AcpClient& client, TurnGuard guard,
                                                    const std::string& session_id,
                                                    const std::string& text,
                                                    std::vector<dto::ImagePayload> images,
                                                    StreamSink sink, PromptEnd* end = nullptr,
                                                    const PromptStopped& stopped = {});

// The `prompt` blocks of a `session/prompt` request: the text (when there is
// any), then the images, their data moved in.
std::vector<PromptBlock> prompt_blocks(const std::string& text,
                                       std::vector<dto::ImagePayload> images);

// Sends `session/cancel` and answers the session's waiting permission
// requests "cancelled". Never waits. Fails with "session/cancel failed:
// <error>" when the connection has ended.
EngineResult<void> acp_cancel(const AcpClient& client, const std::string& session_id);

}  // namespace quillmar::app
