// A live connection to one agent, whether its engine runs in this process or
// on a remote agent server, as the application state's registry and the idle
// watcher see it. The implementations, and the session, prompt and
// configuration operations, come with the connections themselves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace quillmar::app {

// The instants that connections report their activity in. Steady time, so
// that a change of the wall clock never makes a connection look idle.
using ConnectionClock = std::chrono::steady_clock;
using ConnectionInstant = ConnectionClock::time_point;

// Ids: "local:<profile>" for an agent's own connection,
// "local:<profile>/<project>" for a project's, "remote:<server>" for a remote
// server's.
inline constexpr std::string_view kLocalConnectionPrefix = "local:";
inline constexpr std::string_view kRemoteConnectionPrefix = "remote:";

// True when `id` begins with "local:".
constexpr bool is_local_connection_id(std::string_view id) noexcept {
  return id.starts_with(kLocalConnectionPrefix);
}

// True for a project's connection: a local id with a "/" anywhere after the
// prefix. Only the prefix and the "/" are looked at.
constexpr bool is_project_connection_id(std::string_view id) noexcept {
  return is_local_connection_id(id) &&
         id.find('/', kLocalConnectionPrefix.size()) != std::string_view::npos;
}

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

// Ownership: shared through std::shared_ptr. The registry holds one
// reference, every command and task that uses a connection takes its own,
// and the connection ends when the last holder lets it go; there is no close
// operation. Because the registry drops its reference while it holds its
// write lock, a connection's destructor must never take the registry's lock
// (nor wait for anything that does).
//
// Threads: every operation may be called from any thread at once.
//
// Blocking and errors: the operations declared here are immediate: they
// return a value the connection already has, never wait on the agent, the
// network or a lock that is held across such a wait, and cannot fail, so
// they may be called while the caller holds other application locks.
// There is nothing to cancel.
class AgentConnection {
 public:
  virtual ~AgentConnection() = default;

  // The id it is registered under; constant for the connection's life.
  virtual std::string id() const = 0;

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
