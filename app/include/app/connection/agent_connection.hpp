// A live connection to one agent, whether its engine runs in this process or
// on a remote agent server: the one interface every per-agent command, the
// application state's registry and the idle watcher work through.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/connection/connection_id.hpp"
#include "app/dto/chat.hpp"
#include "app/dto/connection.hpp"
#include "engine/error.hpp"

namespace quillmar::app {

// The instants that connections report their activity in. Steady time, so
// that a change of the wall clock never makes a connection look idle.
using ConnectionClock = std::chrono::steady_clock;
using ConnectionInstant = ConnectionClock::time_point;

// One streamed item of a prompt turn.
namespace stream {
// Reply text, or reasoning text when `is_thinking`.
struct Chunk {
  std::string text;
  bool is_thinking = false;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};
// A tool call the agent started: its title as the agent sent it, and its raw
// input (null when the agent sent none).
struct ToolCallStarted {
  std::string tool_call_id;
  std::string name;
  nlohmann::ordered_json input;
  friend bool operator==(const ToolCallStarted&, const ToolCallStarted&) = default;
};
// Progress of a tool call: "pending", "in_progress", "completed", "failed",
// or "unknown" when the agent sent no status; its raw output or null.
struct ToolUpdate {
  std::string tool_call_id;
  std::string status;
  nlohmann::ordered_json output;
  friend bool operator==(const ToolUpdate&, const ToolUpdate&) = default;
};
}  // namespace stream
using StreamUpdate = std::variant<stream::Chunk, stream::ToolCallStarted, stream::ToolUpdate>;

// Where a prompt hands its streamed items: called once per item, in the
// order the agent sent them, one at a time from the thread that runs the
// prompt. Must be thread-safe to share and must not block for long (the
// turn's updates queue behind it).
using StreamSink = std::shared_ptr<const std::function<void(StreamUpdate)>>;

// Whether the user has stopped a prompt since it was sent. Asked from the
// thread that runs the prompt, before its request goes to the agent and
// once more just after, and by a cancel of its session (a Stop sent before
// the prompt is not its); must not block.
using PromptStopped = std::function<bool()>;

// What a connection lets the front end do with its agent.
struct ConnectionCapabilities {
  // The agent's config.toml, system.md and a restart from local
  // configuration apply to this connection's agent.
  bool can_edit_host_config = false;
  // Sessions can be deleted through this connection.
  bool supports_delete = false;
  friend bool operator==(const ConnectionCapabilities&, const ConnectionCapabilities&) = default;
};

// The model a new session starts on. With a provider it is that provider's
// model (picked under its name); without one the agent resolves the bare
// name, its default provider first when that lists the model.
struct ModelChoice {
  std::string model;
  std::optional<std::string> provider;
};

// Ownership: shared through std::shared_ptr. The registry holds one
// reference, every command and task that uses a connection takes its own,
// and the connection ends when the last holder lets it go; there is no close
// operation. Because the registry drops its reference while it holds its
// write lock, a connection's destructor must never take the registry's lock
// (nor wait for anything that does), and never joins a thread.
//
// Threads: every operation may be called from any thread at once.
//
// Blocking: the immediate operations return a value the connection already
// has, never wait on the agent, the network or a lock that is held across
// such a wait, and cannot fail, so they may be called while the caller holds
// other application locks. Every other operation talks to the agent or the
// disk and blocks its caller until it is done: commands run them on their
// own threads, never on the event loop and never under an application lock.
//
// Errors: the blocking operations answer an EngineError, which commands turn
// into an AppError with connection_error_to_app_error. A connection whose
// agent has gone (the engine ended, the server closed the socket) fails every
// later request at once rather than waiting.
//
// Cancellation: operations that wait on the agent take a stop token; when
// it fires they stop waiting and fail ("the operation was cancelled"); what
// the agent already did stays done. A prompt turn is stopped with cancel(),
// not by its caller's token: the turn then ends with the agent's answer.
class AgentConnection {
 public:
  virtual ~AgentConnection() = default;

  // --- Immediate ---

  // The id it is registered under; constant for the connection's life.
  virtual std::string id() const = 0;
  // Display name: "Local" for an embedded connection, the server's name for
  // a remote one.
  virtual std::string name() const = 0;
  virtual dto::ConnectionKind kind() const = 0;
  virtual ConnectionCapabilities capabilities() const = 0;
  // The server URL of a remote connection; nothing for an embedded one.
  virtual std::optional<std::string> url() const = 0;
  // What list_connections shows: status "connected", or "disconnected"
  // once a remote connection's socket has ended.
  virtual dto::ConnectionDescriptor descriptor() const = 0;

  // --- Sessions ---

  // The stored sessions that belong to this connection, newest first.
  virtual EngineResult<std::vector<dto::ConversationMetaDto>> list_sessions(
      std::stop_token stop = {}) = 0;
  // A stored session's transcript, by id.
  virtual EngineResult<dto::ConversationDto> get_session(const std::string& session_id,
                                                         std::stop_token stop = {}) = 0;
  // A new session in the connection's work folder, with the given model (the
  // agent's default when none) and skills.
  virtual EngineResult<dto::NewSessionDto> new_session(std::optional<ModelChoice> model,
                                                       std::vector<std::string> skills,
                                                       std::stop_token stop = {}) = 0;
  // Opens a stored session for prompts and answers the settings it was
  // restored with; nothing (and nothing reloaded) while a turn runs in it.
  virtual EngineResult<std::optional<dto::SessionSettingsDto>> activate_session(
      const std::string& session_id, std::stop_token stop = {}) = 0;
  // Switches a live session to a configured provider and model.
  virtual EngineResult<void> switch_model(const std::string& session_id,
                                          const std::string& provider, const std::string& model,
                                          std::stop_token stop = {}) = 0;
  virtual EngineResult<void> set_mode(const std::string& session_id, dto::SessionMode mode,
                                      std::stop_token stop = {}) = 0;
  virtual EngineResult<void> set_effort(const std::string& session_id, dto::EffortLevel effort,
                                        std::stop_token stop = {}) = 0;
  // The effort the agent's configuration sets for `provider` (Default when
  // its entry sets none).
  virtual EngineResult<dto::EffortLevel> provider_effort(const std::string& provider,
                                                         std::stop_token stop = {}) const = 0;

  // --- Turns ---

  // Runs one turn and blocks until it ends, handing every streamed item to
  // `sink` in the agent's order from the calling thread; the sink is
  // released when prompt returns. Answers a notice on how the turn ended
  // (nothing for a plain end). Fails at once while another turn runs in the
  // session, and with the agent's error, or the end of the connection,
  // otherwise. A prompt that `stopped` (when given) says was stopped
  // before or as its request went out is a turn stopped at once: it ends
  // with nothing, and its message is kept as the agent keeps any stopped
  // turn's.
  virtual EngineResult<std::optional<std::string>> prompt(const std::string& session_id,
                                                          std::string text,
                                                          std::vector<dto::ImagePayload> images,
                                                          StreamSink sink,
                                                          PromptStopped stopped = {}) = 0;
  // Asks the agent to stop the session's running turn; the session's
  // waiting permission requests are answered "cancelled". Returns once the
  // request is sent; the turn ends by itself.
  virtual EngineResult<void> cancel(const std::string& session_id) = 0;
  // Answers the waiting permission request of `tool_call_id`. Never blocks.
  virtual EngineResult<void> respond_permission(const std::string& tool_call_id,
                                                dto::Decision decision) = 0;
  // Removes a stored session of this connection.
  virtual EngineResult<void> delete_session(const std::string& session_id) = 0;

  // --- Agent queries: answered from the agent's current configuration ---

  // An embedded connection answers from memory and never fails; a remote one
  // asks its server.
  virtual EngineResult<dto::ModelsDto> list_models(std::stop_token stop = {}) const = 0;
  virtual EngineResult<std::vector<dto::ToolSummaryDto>> list_tools(
      std::stop_token stop = {}) const = 0;
  virtual EngineResult<std::vector<dto::McpStatusDto>> mcp_statuses(
      std::stop_token stop = {}) const = 0;
  // The agent's skill names, sorted.
  virtual EngineResult<std::vector<std::string>> list_skills(std::stop_token stop = {}) const = 0;

  // Rebuilds the agent from its configuration in place; a failure leaves the
  // connection working as it was. Turns running on the old agent fail.
  virtual EngineResult<void> restart(std::stop_token stop = {}) = 0;

  // The work folder as display text (a remote connection asks its server).
  virtual EngineResult<std::string> work_dir(std::stop_token stop = {}) const = 0;

  // --- Immediate ---

  // Nothing while the connection is busy (a turn is running in one of its
  // sessions, or a permission request waits for the user) and for
  // connections that never idle out (remote ones); otherwise the instant of
  // its last activity (its creation, a session created or activated, the
  // start and the end of each prompt). A caller treats nothing as busy.
  virtual std::optional<ConnectionInstant> idle_since() const = 0;

 protected:
  AgentConnection() = default;
  AgentConnection(const AgentConnection&) = delete;
  AgentConnection& operator=(const AgentConnection&) = delete;
};

}  // namespace quillmar::app
