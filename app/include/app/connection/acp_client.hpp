// The application's side of an Agent Client Protocol connection, shared by
// the in-process engine connection and the remote one: the client itself,
// the routing of `session/update` notifications to the session whose turn
// waits for them, the open and running sessions of a connection, the
// permission requests that wait for the user, and the prompt turn.
//
// The agent's messages are bound through the typed JSON-RPC binder: each is
// decoded into its record below before a handler sees it.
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

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/connection/agent_connection.hpp"
#include "app/dto/chat.hpp"
#include "engine/error.hpp"
#include "support/concurrency.hpp"
#include "support/jsonrpc.hpp"
#include "support/jsonrpc_transport.hpp"

namespace quillmar::app {

using AcpJson = nlohmann::ordered_json;

// --- What the agent sends, as the client reads it ------------------------------

// The item a sink gets from the "update" object of a `session/update`, if
// any: a text chunk of "agent_message_chunk" (thinking when the content's
// `_meta.kind` is "thinking"), "tool_call" and "tool_call_update" (a status
// other than "pending", "in_progress", "completed" and "failed" reads
// "unknown"). Read leniently, as the agent's other update kinds and fields
// evolve: members of another type read as absent (empty text, null input),
// and nothing else is an error. Never fails.
qm::json::Decoded<std::optional<StreamUpdate>> decode_stream_update(qm::json::Value update);

// `session/update` params: {"sessionId", "update"?}. Params that are not an
// object with a string "sessionId" fail, and the binder drops them.
struct SessionUpdateNotification {
  std::string session_id;
  std::optional<StreamUpdate> update;
};
qm::json::Decoded<SessionUpdateNotification> decode_session_update_notification(qm::json::Value v);

// `session/request_permission` params: {"sessionId", "toolCall":
// {"toolCallId", "title"?, "rawInput"?}, ...}. The session and tool-call ids
// are required strings (the binder answers -32602 without them: such a
// request could be neither shown for its session nor answered by its id); a
// title that is not a string reads as absent, a raw input of any type is
// kept. Other members ("options", "kind", ...) are not read.
struct PermissionRequestParams {
  std::string session_id;
  std::string tool_call_id;
  std::optional<std::string> title;
  AcpJson raw_input;  // null when absent
};
qm::json::Decoded<PermissionRequestParams> decode_permission_request(qm::json::Value v);

// --- Routing of session updates ----------------------------------------------

namespace detail {
// What a session's channel carries: an item of the agent's `session/update`
// for the sink, or the end of the turn whose request `turn` identifies
// (sent when its response was dispatched, so it follows every update that
// preceded the response on the wire).
struct SessionItem {
  std::optional<StreamUpdate> update;
  const void* turn = nullptr;
};
using SessionSender = qm::ChannelSender<SessionItem>;
}  // namespace detail

class SessionSubscription;

// Session id -> the channel of that session's newest subscription. Shared by
// the client's notification handler and every subscription. Thread-safe; the
// mutex is held for one map operation only.
class SessionRouter : public std::enable_shared_from_this<SessionRouter> {
 public:
  // Registers a new channel under `session_id`, replacing an older one (the
  // older subscription then receives nothing more).
  SessionSubscription subscribe(const std::string& session_id);
  // The handler of `session/update`: queues the update on the channel
  // registered under its session id; an update no sink would see, or one
  // for a session without a channel, is dropped. Never waits.
  void forward_session_update(SessionUpdateNotification notification);
  // Whether a channel is registered under the id (tests, diagnostics).
  bool has_entry(const std::string& session_id) const;

 private:
  friend class SessionSubscription;
  void unregister(const std::string& session_id, const detail::SessionSender* own);
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<detail::SessionSender>, std::less<>> entries_;
};

// The receiving end of one opened session. Move-only. Destroying it removes
// its router entry when that entry is still its own, and discards what is
// still queued.
class SessionSubscription {
 public:
  SessionSubscription(SessionSubscription&&) noexcept = default;
  SessionSubscription& operator=(SessionSubscription&& o) noexcept;
  SessionSubscription(const SessionSubscription&) = delete;
  SessionSubscription& operator=(const SessionSubscription&) = delete;
  ~SessionSubscription() { release(); }

  const std::string& session_id() const noexcept { return session_id_; }
  // Blocks until an item is queued; kStopped when `stop` fired.
  qm::Result<detail::SessionItem, qm::RecvError> receive(std::stop_token stop) {
    return rx_.receive(stop);
  }
  qm::Result<detail::SessionItem, qm::RecvError> try_receive() { return rx_.try_receive(); }
  // Queues an item as the router would (the end-of-turn marker).
  void post(detail::SessionItem item) const {
    if (tx_) tx_->send(std::move(item));
  }
  // A sender onto this subscription's channel, for the prompt's request
  // thread; it keeps no router entry alive.
  detail::SessionSender sender() const { return tx_ ? *tx_ : detail::SessionSender(); }

 private:
  friend class SessionRouter;
  SessionSubscription(std::string id, std::shared_ptr<SessionRouter> router,
                      qm::ChannelReceiver<detail::SessionItem> rx,
                      std::shared_ptr<detail::SessionSender> tx)
      : session_id_(std::move(id)),
        router_(std::move(router)),
        rx_(std::move(rx)),
        tx_(std::move(tx)) {}
  void release() noexcept;

  std::string session_id_;
  std::shared_ptr<SessionRouter> router_;
  qm::ChannelReceiver<detail::SessionItem> rx_;
  std::shared_ptr<detail::SessionSender> tx_;
};

// --- Open and running sessions of one connection ---------------------------------

class TurnGuard;

// Thread-safe. The two mutexes are never held together.
class ActiveSessions {
 public:
  // Stores an opened session's subscription, releasing one stored before
  // under the same id.
  void store(SessionSubscription subscription);
  // Takes a session out of the open set (its subscription is released by
  // the caller dropping it).
  std::optional<SessionSubscription> take(const std::string& session_id);
  bool is_open(const std::string& session_id) const;
  bool is_turn_running(const std::string& session_id) const;
  bool any_turn_running() const;
  // A restart: every open session is closed; running turns go on, and their
  // sessions close when they end.
  void clear();

 private:
  friend class TurnGuard;
  friend EngineResult<TurnGuard> begin_turn(const std::shared_ptr<ActiveSessions>&,
                                            const std::string&);
  mutable std::mutex idle_mu_;
  std::map<std::string, SessionSubscription, std::less<>> idle_;
  mutable std::mutex running_mu_;
  std::set<std::string, std::less<>> running_;
  std::atomic<std::uint64_t> restart_epoch_{0};
};

// One running turn. Move-only; releasing it puts the session back among the
// open ones, unless the connection was restarted meanwhile.
class TurnGuard {
 public:
  TurnGuard(TurnGuard&& o) noexcept;
  TurnGuard& operator=(TurnGuard&&) = delete;
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;
  ~TurnGuard() { release(); }

  const std::string& session_id() const noexcept { return session_id_; }
  SessionSubscription* subscription() noexcept { return subscription_ ? &*subscription_ : nullptr; }

 private:
  friend EngineResult<TurnGuard> begin_turn(const std::shared_ptr<ActiveSessions>&,
                                            const std::string&);
  TurnGuard(std::string id, SessionSubscription sub, std::shared_ptr<ActiveSessions> owner,
            std::uint64_t epoch)
      : session_id_(std::move(id)),
        subscription_(std::move(sub)),
        owner_(std::move(owner)),
        epoch_(epoch) {}
  void release() noexcept;

  std::string session_id_;
  std::optional<SessionSubscription> subscription_;
  std::shared_ptr<ActiveSessions> owner_;
  std::uint64_t epoch_ = 0;
};

// Moves an open session to running; the guard keeps `sessions` alive. Fails
// with "session <id> not active — call activate_session first (or a prompt
// is already running)".
EngineResult<TurnGuard> begin_turn(const std::shared_ptr<ActiveSessions>& sessions,
                                   const std::string& session_id);

// --- Permission requests waiting for the user ---------------------------------------

// What `permission:request` shows the user.
struct PermissionRequestPayload {
  std::string connection_id;
  std::string session_id;
  std::string tool_call_id;
  std::string tool_name;
  std::optional<std::string> subagent;
  AcpJson input;  // null when the agent sent none
  bool notified = false;
  friend bool operator==(const PermissionRequestPayload&,
                         const PermissionRequestPayload&) = default;
};
// {"connectionId", "sessionId", "toolCallId", "toolName", "subagent",
// "input", "notified"}.
AcpJson encode(const PermissionRequestPayload& payload);

// The payload of a `session/request_permission` request's params: the tool
// name is the call's title ("tool" without one) with a " (subagent 'N')"
// suffix cut off when the id is "subagent:N:...".
PermissionRequestPayload permission_request_payload(std::string connection_id,
                                                    PermissionRequestParams params);
// The same from params as JSON, read by decode_permission_request; params
// it refuses give the payload of empty params (no ids, the tool "tool").
PermissionRequestPayload permission_request_payload(std::string connection_id,
                                                    const AcpJson& params);

// The permission requests of one connection that wait for the user, by
// tool-call id. Each entry keeps the session it was asked for and the ACP
// client that carried it, so that a cancel of that session, the end of that
// session's turn, or the end of that client settles it: the agent drops such
// waits itself, and a forgotten entry would keep the connection busy for
// good. Thread-safe; the mutex is held for single map operations.
class PendingPermissions {
 public:
  // An answer: a decision, or nothing for "cancelled".
  using Answer = std::optional<dto::Decision>;

  // Delivers the user's decision. Fails with "no pending permission
  // request <id>" when nothing waits under the id.
  EngineResult<void> resolve(const std::string& tool_call_id, dto::Decision decision);
  // Answers every request of the session with the outcome "cancelled".
  void cancel_session(const std::string& session_id);
  // Drops what is left of a session (its turn ended): those requests are
  // answered "reject_once" should the agent still wait.
  void remove_session(const std::string& session_id);
  // Drops what a client carried (it ended).
  void remove_client(std::uint64_t client);
  bool empty() const;
  std::size_t size() const;

  struct Entry {
    std::string session_id;
    std::uint64_t client = 0;
    std::uint64_t serial = 0;
    qm::OneShotSender<Answer> tx;
  };
  // Registers a request, replacing (and so ending with "reject_once") an
  // older one under the same id. Returns the serial of the entry and the
  // receiving end the waiting thread waits on.
  std::pair<std::uint64_t, qm::OneShotReceiver<Answer>> add(const std::string& tool_call_id,
                                                            std::string session_id,
                                                            std::uint64_t client);
  // Removes the entry when it is still the one with `serial`.
  void remove_own(const std::string& tool_call_id, std::uint64_t serial);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::uint64_t next_serial_ = 1;
};

// --- The client ---------------------------------------------------------------------

// Shows a permission request to the user; must not block. A null emitter
// shows nothing (the request still waits).
using PermissionEmitter = std::function<void(const PermissionRequestPayload&)>;

struct AcpClientContext {
  std::string connection_id;
  std::shared_ptr<PendingPermissions> permissions;
  PermissionEmitter emit_permission;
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

// Starts the client side over `transport` and sends `initialize`. Fails
// with "ACP initialize failed: <error>" (the connection is then closed).
// Blocks until the agent answered `initialize` or `stop` fired.
EngineResult<AcpClient> start_acp_client(std::shared_ptr<qm::jsonrpc::MessageTransport> transport,
                                         AcpClientContext context, std::stop_token stop = {});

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
// discarded, so it never reaches a sink. Fails with "session/load failed:
// <error>" (the subscription is released).
EngineResult<LoadedSession> acp_load_session(const AcpClient& client, const std::string& session_id,
                                             const std::string& cwd, std::stop_token stop = {});
EngineResult<void> acp_set_mode(const AcpClient& client, const std::string& session_id,
                                dto::SessionMode mode, std::stop_token stop = {});
qm::Result<void, qm::jsonrpc::JsonRpcError> acp_set_config_option(const AcpClient& client,
                                                                  const std::string& session_id,
                                                                  std::string_view config_id,
                                                                  std::string_view value,
                                                                  std::stop_token stop = {});
EngineResult<void> acp_set_effort(const AcpClient& client, const std::string& session_id,
                                  dto::EffortLevel effort, std::stop_token stop = {});

// The item one `session/update` gives a sink, if any: its params' "update"
// read by decode_stream_update.
std::optional<StreamUpdate> convert_session_update(const AcpJson& params);

// How a `session/prompt` ended: a notice for an early stop, nothing for a
// normal end or a cancel; ACP errors whose data names an HTTP error or a
// session lock become those engine errors, every other error Other with its
// display text.
EngineResult<std::optional<std::string>> convert_prompt_outcome(
    const qm::Result<AcpJson, qm::jsonrpc::JsonRpcError>& outcome);

// One prompt turn: sends `session/prompt` and hands the session's updates
// to `sink` in wire order until the response has been
// taken and every update before it delivered. Releases the guard (the
// session is open again) and settles the session's leftover permission
// requests before it returns. Blocks for the whole turn; a closed connection
// fails it at once.
EngineResult<std::optional<std::string>> acp_prompt(const AcpClient& client, TurnGuard guard,
                                                    const std::string& session_id,
                                                    const std::string& text,
                                                    std::vector<dto::ImagePayload> images,
                                                    StreamSink sink);

// Sends `session/cancel` and answers the session's waiting permission
// requests "cancelled". Never waits. Fails with "session/cancel failed:
// <error>" when the connection has ended.
EngineResult<void> acp_cancel(const AcpClient& client, const std::string& session_id);

}  // namespace quillmar::app
