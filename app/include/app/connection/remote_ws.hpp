// The connection to an agent served by a remote agent server: one WebSocket
// to "/ws" carries the Agent Client Protocol in channel envelopes, and GET
// requests to the server's REST API ("/api/...") read its configuration,
// catalogues and stored sessions. The server entry's bearer token goes with
// both; it never appears in an error, a descriptor or a log line.
//
// The socket belongs to one I/O thread per dial (its read loop and its write
// queue); the ACP client talks to it through unbounded message channels, so
// no WebSocket or Asio type appears here.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_db.hpp"
#include "app/connection/acp_client.hpp"
#include "app/connection/agent_connection.hpp"
#include "app/connection/prompts_under_way.hpp"
#include "app/dto/chat.hpp"
#include "app/dto/connection.hpp"
#include "app/error.hpp"
#include "engine/error.hpp"
#include "support/concurrency.hpp"
#include "support/http.hpp"
#include "support/jsonrpc_transport.hpp"
#include "support/url.hpp"

namespace quillmar::app {

// --- Channel envelopes ---------------------------------------------------------

enum class WsChannel { Agent, Fs };

// One decoded incoming envelope: its channel and its "data" written back
// compactly (the text handed to the ACP client for "agent").
struct WsFrameIn {
  WsChannel channel = WsChannel::Agent;
  std::string data;
  friend bool operator==(const WsFrameIn&, const WsFrameIn&) = default;
};

// {"channel":"agent","data":<message written compactly>}; nothing when the
// message text is not exactly one JSON value (white space around it aside).
std::optional<std::string> encode_ws_frame(std::string_view message);
// The envelope of one incoming text frame (an object with "channel" "agent"
// or "fs" and "data", members in any order, others skipped; or the array
// [channel, data]); nothing for anything else.
std::optional<WsFrameIn> decode_ws_frame(std::string_view text);
// decode_ws_frame for an envelope already read: its channel and its data as
// a value of the same document, not written back; nothing when `root` is
// not an envelope.
struct WsEnvelope {
  WsChannel channel;
  qm::json::Value data;
};
std::optional<WsEnvelope> read_ws_envelope(qm::json::Value root);
// The data of an envelope as decode_ws_frame gives it: written back compactly.
std::string ws_data_text(qm::json::Value data);

// --- Endpoints -------------------------------------------------------------------

// The two URLs an entered server URL gives: its REST base (http or https,
// path "/") and its socket (ws or wss, path "/ws"); user information, host,
// port, query and fragment are kept.
struct RemoteEndpoints {
  qm::Url http_base;
  qm::Url socket_url;
};
// Fails with "invalid URL '<url as stored>': <reason>" or "unsupported URL
// scheme '<scheme>' — use http(s):// or ws(s)://". The stored text is quoted
// with any password written "***".
EngineResult<RemoteEndpoints> remote_endpoints(std::string_view entered);

// --- Dialling ------------------------------------------------------------------------

// The time a dial may take in all, from the start of the TCP connection to
// the answer to `initialize`. The closing handshake of a link that the
// server or a size limit ends is bounded by it too.
inline constexpr std::chrono::milliseconds kRemoteDialTimeLimit = std::chrono::seconds(30);
// The time an opening of a stored session (`session/load`, the replay of
// its history included) may take.
inline constexpr std::chrono::milliseconds kRemoteLoadTimeLimit = std::chrono::seconds(60);

// A time limit as messages name it: "30 s", or "200 ms" below a whole second.
std::string shown_time_limit(std::chrono::milliseconds limit);

struct RemoteDialOptions {
  // A PEM file of trust anchors added to the system's (tests); the chain and
  // the host name are verified either way.
  std::optional<std::string> extra_ca_file;
  // kRemoteDialTimeLimit; tests shorten it.
  std::chrono::milliseconds time_limit = kRemoteDialTimeLimit;
  // kRemoteLoadTimeLimit, for each opening on the link; tests shorten it.
  std::chrono::milliseconds load_time_limit = kRemoteLoadTimeLimit;
  // Told when a link dialled with these options, once up, is lost
  // (RemoteAcpLink::lost), on the thread that saw the end; must not block.
  // May be empty.
  std::function<void()> on_lost;
};

// The restartable part of a remote connection: the ACP client over one
// socket. Ending it closes the client; the socket then sends what is still
// queued and closes its TCP connection (without a closing handshake), so no
// thread or socket of an ended link waits for the server to speak.
// Copies share the link. Thread-safe; neither member function blocks.
struct RemoteAcpLink {
  AcpClient client;
  // Set by end(), before the client is closed.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  void end() const {
    ended->store(true);
    client.close();
  }
  // Whether the link ended without end(): the server closed the socket or
  // sent a message over a limit, or a read or a write failed.
  bool lost() const;
};

// Opens the WebSocket to `socket_url` (with "Authorization: Bearer <token>"
// when a token is given, also an empty one), starts the ACP client over it
// and sends `initialize`. Blocks until `initialize` is answered, `stop`
// fires or options.time_limit has passed; nothing of a failed dial (thread,
// socket) outlives it. Errors (EngineError Other): "invalid auth token:
// <reason>", "invalid remote URL: <reason>", "failed to connect to <socket
// url, password ***>: <reason>", "ACP initialize failed: <reason>". Past
// the limit the reason is "timed out after <limit> waiting for <step>",
// the step being "the TCP connection", "the TLS handshake", "the WebSocket
// upgrade" or "the answer to initialize" (the last after "ACP initialize
// failed: ").
EngineResult<RemoteAcpLink> start_remote_acp(
    PermissionEmitter emit_permission, const std::string& connection_id, const qm::Url& socket_url,
    std::shared_ptr<PendingPermissions> pending, const std::optional<std::string>& token,
    const RemoteDialOptions& options = {}, std::stop_token stop = {});

// --- The connection ----------------------------------------------------------------

// Thread-safety: every operation may be called from any thread at once.
// Blocking: the session operations block on the agent (a prompt for its
// whole turn) and the REST ones on the server, each request within 30
// seconds. A lost link (RemoteAcpLink::lost) is not dialled again by
// itself: the descriptor then reads "disconnected", and every session
// operation fails at once with "the connection to <name> was lost; connect
// to the server again" (also one that was waiting on the link as it ended)
// until restart() has dialled anew. The REST operations do not go over the
// link and are not affected. Errors: EngineError, which commands turn into
// AppError with connection_error_to_app_error. Ownership: shared; the last holder's
// release ends the ACP client without joining anything, so it may happen
// inside the registry's lock.
class RemoteConnection final : public AgentConnection {
 public:
  struct Parts {
    std::string id;
    std::string name;
    RemoteEndpoints endpoints;
    std::optional<std::string> token;
    std::shared_ptr<const qm::HttpClient> http;
    PermissionEmitter emit_permission;
    RemoteDialOptions dial;
    RemoteAcpLink link;
    std::shared_ptr<PendingPermissions> pending;
  };
  explicit RemoteConnection(Parts parts);
  ~RemoteConnection() override;

  // --- Immediate ---
  std::string id() const override { return id_; }
  std::string name() const override { return name_; }
  dto::ConnectionKind kind() const override { return dto::ConnectionKind::RemoteWs; }
  // Neither the agent's files nor its sessions' removal reach a remote agent.
  ConnectionCapabilities capabilities() const override { return {false, false}; }
  // The REST base, any password written "***".
  std::optional<std::string> url() const override;
  // Status "connected", or "disconnected" once the link is lost.
  dto::ConnectionDescriptor descriptor() const override;
  // Remote connections never idle out.
  std::optional<ConnectionInstant> idle_since() const override { return std::nullopt; }

  // --- REST: one GET each, nothing cached ---
  EngineResult<std::string> work_dir(std::stop_token stop = {}) const override;
  EngineResult<dto::EffortLevel> provider_effort(const std::string& provider,
                                                 std::stop_token stop = {}) const override;
  EngineResult<dto::ModelsDto> list_models(std::stop_token stop = {}) const override;
  EngineResult<std::vector<dto::ToolSummaryDto>> list_tools(
      std::stop_token stop = {}) const override;
  EngineResult<std::vector<dto::McpStatusDto>> mcp_statuses(
      std::stop_token stop = {}) const override;
  EngineResult<std::vector<std::string>> list_skills(std::stop_token stop = {}) const override;
  // Every session the server holds, in its order.
  EngineResult<std::vector<dto::ConversationMetaDto>> list_sessions(
      std::stop_token stop = {}) override;
  // The id is sent as one path segment (percent-encoded); "." and ".." are
  // refused, since no encoding keeps them a segment.
  EngineResult<dto::ConversationDto> get_session(const std::string& session_id,
                                                 std::stop_token stop = {}) override;

  // --- Sessions over ACP (working directory "/") ---
  EngineResult<dto::NewSessionDto> new_session(std::optional<ModelChoice> model,
                                               std::vector<std::string> skills,
                                               std::stop_token stop = {}) override;
  // Nothing when a turn runs in the session (nothing is sent). Waits for
  // the agent at most the dial options' load_time_limit, then fails with
  // "session/load failed: timed out after <limit> waiting for the answer to
  // session/load"; meanwhile only this session's openings and prompts wait.
  EngineResult<std::optional<dto::SessionSettingsDto>> activate_session(
      const std::string& session_id, std::stop_token stop = {}) override;
  // Always "delete is not supported on remote connections yet".
  EngineResult<void> delete_session(const std::string& session_id) override;
  EngineResult<void> set_mode(const std::string& session_id, dto::SessionMode mode,
                              std::stop_token stop = {}) override;
  EngineResult<void> set_effort(const std::string& session_id, dto::EffortLevel effort,
                                std::stop_token stop = {}) override;
  // Sends only the model; the server finds its provider.
  EngineResult<void> switch_model(const std::string& session_id, const std::string& provider,
                                  const std::string& model, std::stop_token stop = {}) override;

  // --- Turns ---
  // The session must be open (created or activated since the last restart).
  EngineResult<std::optional<std::string>> prompt(const std::string& session_id, std::string text,
                                                  std::vector<dto::ImagePayload> images,
                                                  StreamSink sink,
                                                  PromptStopped stopped = {}) override;
  EngineResult<void> cancel(const std::string& session_id) override;
  EngineResult<void> respond_permission(const std::string& tool_call_id,
                                        dto::Decision decision) override;

  // Dials the server again and swaps the link; a failure leaves everything
  // as it was. Open sessions must be activated again; running turns fail.
  EngineResult<void> restart(std::stop_token stop = {}) override;

  // Tests and diagnostics.
  const std::shared_ptr<ActiveSessions>& active_sessions() const { return sessions_; }
  const std::shared_ptr<PendingPermissions>& pending_permissions() const { return pending_; }

 private:
  std::optional<RemoteAcpLink> current_link(std::stop_token stop) const;
  EngineError lost_error() const;
  // `call()`, which goes over `link`; a lost link's failure as lost_error.
  template <class F>
  auto over_link(const RemoteAcpLink& link, F&& call) const -> decltype(call());
  template <class T, class F>
  // `path` is what messages name; `request_path`, when given, what is sent.
  EngineResult<T> rest_get(const std::string& path, F&& decode, std::stop_token stop,
                           const std::string& request_path = {}) const;

  const std::string id_;
  const std::string name_;
  const RemoteEndpoints endpoints_;
  const std::optional<std::string> token_;
  const std::shared_ptr<const qm::HttpClient> http_;
  const PermissionEmitter emit_permission_;
  const RemoteDialOptions dial_;
  mutable qm::FairRwLock link_lock_;
  RemoteAcpLink link_ QM_GUARDED_BY(link_lock_);
  // The same link, for descriptor(), which must not wait for link_lock_.
  mutable qm::Mutex shown_mu_;
  RemoteAcpLink shown_link_ QM_GUARDED_BY(shown_mu_);
  std::shared_ptr<ActiveSessions> sessions_ = std::make_shared<ActiveSessions>();
  // A Stop cancels the agent's turn only when it is meant for a prompt
  // under way (or none is).
  PromptsUnderWay under_way_;
  std::shared_ptr<PendingPermissions> pending_;
};

// Dials the stored server `row`: its connection under "remote:" + its id,
// not registered anywhere. Errors are EngineError Other with the texts of
// remote_endpoints and start_remote_acp, or "failed to build HTTP client:
// <reason>".
EngineResult<std::shared_ptr<RemoteConnection>> dial_remote_connection(
    PermissionEmitter emit_permission, const ServerRow& row, const RemoteDialOptions& options = {},
    std::stop_token stop = {});

}  // namespace quillmar::app
