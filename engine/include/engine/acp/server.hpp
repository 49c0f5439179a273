// The engine as an agent of the Agent Client Protocol: one JSON-RPC
// connection per client, answering `initialize` and the session methods
// through the shared runtime state, and asking the client for file access
// and permission while its prompt turns run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "engine/acp/client_requests.hpp"
#include "engine/acp/protocol.hpp"
#include "engine/core/runtime/runtime.hpp"
#include "support/concurrency.hpp"
#include "support/jsonrpc.hpp"
#include "support/jsonrpc_transport.hpp"
#include "support/result.hpp"

namespace quillmar {

inline constexpr std::string_view kAgentName = "quillmar";
inline constexpr std::string_view kAgentVersion = "0.18.0";

// The `_meta` status object of the `initialize` reply, keys in this order:
// "models", "mcp_servers", "skills" (absent when the skills directory cannot
// be read), "tools", "work_dir", "thinking".
nlohmann::ordered_json agent_status(const RuntimeState& runtime);

// The newest version of the protocol this agent speaks.
inline constexpr std::uint16_t kProtocolVersion = 1;

// The version an `initialize` reply names for a client whose newest version
// is `client_version`: that version when this agent speaks it, otherwise the
// newest one it does (so never a version newer than kProtocolVersion).
std::uint16_t negotiate_protocol_version(std::uint16_t client_version) noexcept;

// The whole `initialize` reply for a client that sent `client_version`.
nlohmann::ordered_json initialize_reply(const RuntimeState& runtime, std::uint16_t client_version);

// How long serve_acp waits, once the client's input has ended, for the
// answers it still owes.
inline constexpr std::chrono::seconds kAnswerOwedGrace{5};

// One client connection served by the engine.
//
// Requests are handled on the connection's threads; "session/prompt" hands
// its turn to a task of the server and returns, so cancels and other
// requests are served while turns run.
//
// "session/prompt", "session/set_mode", "session/set_config_option" and
// "session/cancel" keep their wire order: a prompt takes its session's turn
// lock, its new cancellation token and the settings it runs with before the
// next message is handled. A change sent right behind a prompt therefore
// applies from the next turn on, a second prompt right behind the first is
// refused as busy, and a cancel right behind a prompt stops that prompt.
//
// When the connection ends (the client goes away or close() is called), its
// pending requests to the client fail (permission requests are refused),
// and every turn this connection started is stopped; turns of the same
// sessions started through other connections go on.
// Sessions stay in the runtime's map. Thread-safe; neither close() nor the
// destructor blocks.
class AcpServer {
 public:
  // Registers the handlers and starts serving `transport`.
  static std::shared_ptr<AcpServer> start(std::shared_ptr<qm::jsonrpc::MessageTransport> transport,
                                          RuntimeHandle runtime);
  AcpServer(const AcpServer&) = delete;
  AcpServer& operator=(const AcpServer&) = delete;
  // Closes the connection without waiting.
  ~AcpServer();

  // Ends the connection. Idempotent; never blocks.
  void close();
  // Blocks until the connection has ended and the turns it started have
  // finished. False when `stop` fired first.
  bool wait_closed(std::stop_token stop);
  // The same, giving up at `deadline` (false then too).
  bool wait_closed_until(qm::Deadline deadline, std::stop_token stop);
  // Blocks until the connection has ended; the turns it started may still
  // be finishing. False when `stop` fired first.
  bool wait_ended(std::stop_token stop);
  // Blocks until the connection has ended, the turns it started have
  // finished and so have all of the connection's threads: every answer owed
  // to the client has then been written, or found unwritable. False when
  // `deadline` passed or `stop` fired first.
  bool wait_finished_until(qm::Deadline deadline, std::stop_token stop);
  // Why the connection ended; nullopt while it runs.
  std::optional<qm::jsonrpc::TransportError> close_reason() const;

  // The client's capabilities as of its last `initialize`.
  std::shared_ptr<const ClientCapabilitiesRecord> client_capabilities() const;

  struct State;  // shared with the handlers and the turn tasks

 private:
  AcpServer() = default;
  std::shared_ptr<qm::jsonrpc::JsonRpcConnection> connection_;
  std::shared_ptr<State> state_;
};

// Serves one client over `transport` until the connection ends. Succeeds
// when the client closed the connection (end of input) or it was closed
// locally; fails with the transport's error otherwise. At the end of input
// the requests already read are still answered (running turns as cancelled)
// before it returns, but for kAnswerOwedGrace at most: a handler that never
// answers does not hold it, and what is left unwritten then is given up.
qm::Result<void, qm::jsonrpc::TransportError> serve_acp(
    std::shared_ptr<qm::jsonrpc::MessageTransport> transport, RuntimeHandle runtime);

}  // namespace quillmar
