// The engine's MCP client: a connection to one configured MCP server (a child
// process spoken to over its standard input and output, or a streamable-HTTP
// endpoint), the start-up of a server with its tool list, and the per-server
// client that every tool of that server calls through, replacing a session
// whose transport has closed.
//
// Threads: everything here blocks the calling thread. A session runs the
// threads of its JSON-RPC connection (reader, dispatcher, writer) and, over
// HTTP, one short-lived thread per POSTed message; none of them runs
// application work.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/tools/tool.hpp"
#include "support/concurrency.hpp"
#include "support/result.hpp"
#include "support/subprocess.hpp"

namespace quillmar {

// The protocol revision the client asks for in `initialize`.
inline constexpr std::string_view kMcpProtocolVersion = "2025-11-25";
// The implementation the client announces in `initialize`: the MCP client
// library's own name and version, as every client built on it sends them;
// the application adds no name of its own.
inline constexpr std::string_view kMcpClientName = "mcp-client";
inline constexpr std::string_view kMcpClientVersion = "1.0.0";

// How long one tool call may take when the entry sets no tool_timeout_secs.
inline constexpr std::uint64_t kMcpDefaultToolTimeoutSecs = 600;

// Settings of the client that tests shorten or redirect; the defaults are
// what the engine uses.
struct McpClientOptions {
  // Extra trust anchors (a PEM file) for https endpoints, on top of the
  // system's; verification itself is always on.
  std::optional<std::string> ca_file;
  // The time that tool-call limits, reconnection limits and the pause after
  // a failed reconnection are measured on. Null: the steady clock.
  std::shared_ptr<const qm::WaitClock> clock;
  // The longest one reconnection may take.
  std::chrono::seconds reconnect_limit{60};
  // After a failed reconnection, calls within this span fail at once with
  // the same message instead of trying again.
  std::chrono::seconds reconnect_pause{30};
};

// One tool as the server listed it.
struct McpToolInfo {
  std::string name;
  // Empty when the server gave none.
  std::string description;
  // The input schema, unchanged.
  nlohmann::ordered_json input_schema = nlohmann::ordered_json::object();
};

// A live, initialised MCP client session. Owns its transport and, for a
// child-process server, the child (in a process group of its own): when the
// session is destroyed the connection closes and the whole group is killed
// and reaped, grandchildren included.
//
// Thread-safe: any number of requests may run at once. Every request blocks
// until its answer arrives, the transport closes or `stop` is requested.
// Failures are the description of what went wrong (the server's error, a
// closed transport, an answer of the wrong kind).
class McpSession {
 public:
  struct Impl;
  explicit McpSession(std::unique_ptr<Impl> impl);
  ~McpSession();
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  // False once the transport has closed (the server's process ended, the
  // HTTP session expired, ...): nothing can be sent over it any more.
  bool is_open() const;

  // The server's answer to `initialize`.
  const nlohmann::ordered_json& initialize_result() const;

  // Every tool of the server, following `nextCursor` until the server sends
  // none (a server that always sends one keeps this asking until `stop`).
  qm::Result<std::vector<McpToolInfo>, std::string> list_tools(std::stop_token stop) const;

  // `tools/call`; the result object as the server sent it.
  qm::Result<nlohmann::ordered_json, std::string> call_tool(
      std::string_view tool, const std::optional<nlohmann::ordered_json>& arguments,
      std::stop_token stop) const;

  // The child's process id (stdio sessions only).
  std::optional<int> child_pid() const;
  // How the child ended, once it has: a child that exits on its own is
  // reaped at once (its group killed first, so nothing it started in it
  // lingers). The session closes when the child's output ends, after what
  // it wrote has been read. Stdio sessions only.
  std::optional<qm::ExitStatus> exit_status() const;

  // For a session given up on: waits (when `wait_for_exit`, at most a few
  // seconds, or until `stop`) for the child to end, then closes the
  // session and waits briefly until what the server wrote has been read.
  // Answers how the child ended, when it has. Stdio sessions report a
  // status; any session may be settled. The session is closed afterwards.
  std::optional<qm::ExitStatus> settle(bool wait_for_exit, std::stop_token stop);
  // The start is over: what the server prints is no longer kept aside.
  void started();

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects one configured server and completes the handshake (`initialize`
// with kMcpProtocolVersion, empty capabilities and the library's client
// name and version, then `notifications/initialized`). An entry with a `url` is reached over
// streamable HTTP, whatever else it holds; otherwise its `command` is
// started without a shell, `args` as its arguments, `env` over the inherited
// environment, standard error on /dev/null.
//
// Errors (every message names the server): Config for an entry with neither
// command nor url, an http URL that has headers, an invalid header name or
// value (all before anything is started or sent); Other for a child that
// cannot be started ("MCP spawn ...") and a failed handshake ("MCP stdio
// connect to ..." / "MCP HTTP connect to ..."). A password inside a quoted
// URL is replaced by "***".
//
// Blocking: until the handshake is done. There is no limit of its own: the
// caller bounds the call with `stop`, which abandons it (a started child is
// killed) and fails it.
EngineResult<std::shared_ptr<McpSession>> connect_mcp_server(const std::string& name,
                                                             const McpServerConfig& config,
                                                             const McpClientOptions& options,
                                                             std::stop_token stop);

// The client of one started server, shared by all of its tools. Holds a copy
// of the entry for reconnection and the current session behind a lock that
// covers only the check of the session and a reconnection; tool calls
// themselves run concurrently over the shared session.
//
// Thread-safe. Destroying the last handle closes the session.
class McpClient {
 public:
  McpClient(std::string name, McpServerConfig config, std::uint64_t tool_timeout_secs,
            std::shared_ptr<McpSession> session, McpClientOptions options);
  ~McpClient();
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  const std::string& name() const noexcept { return name_; }
  const McpServerConfig& config() const noexcept { return config_; }
  std::uint64_t tool_timeout_secs() const noexcept { return tool_timeout_secs_; }
  const McpClientOptions& options() const noexcept { return options_; }
  const qm::WaitClock& clock() const noexcept { return *clock_; }

  // Calls `tool` (the server's own name of it). A closed session is first
  // replaced by a new connection, bounded by reconnect_limit; a failed
  // reconnection is recorded, and calls within reconnect_pause of it fail at
  // once with its message. Errors are ToolExecution:
  //   "MCP server '<name>' closed its connection and reconnecting failed: <cause>"
  //   "MCP tool '<tool>' on '<name>' failed: <description>"
  // Blocking: waits for the lock, a reconnection and the answer; `stop`
  // abandons whatever is in progress (a reconnection is dropped and nothing
  // recorded) and fails the call with a ToolExecution error.
  EngineResult<nlohmann::ordered_json> call_mcp_tool(
      std::string_view tool, const std::optional<nlohmann::ordered_json>& arguments,
      std::stop_token stop) const;

  // The current session; it may have closed since.
  std::shared_ptr<McpSession> session() const;
  // Why the server is not reachable now: "MCP server '<name>' stopped: its
  // process exited with code N" (or "was killed by signal N") once the
  // current session's process has ended, "... stopped: it closed its
  // connection" when the session has closed otherwise, nullopt while it is
  // open. The next call reconnects as usual.
  std::optional<std::string> stopped() const;

 private:
  struct State;
  std::string name_;
  McpServerConfig config_;
  std::uint64_t tool_timeout_secs_;
  McpClientOptions options_;
  std::shared_ptr<const qm::WaitClock> clock_;
  std::unique_ptr<State> state_;
};

// Starts one server: checks tool_timeout_secs, connects, lists every tool
// and wraps each as an agent tool (McpToolHandler, engine/mcp/tool_handler.hpp)
// sharing one McpClient, in the server's order, named by mcp_tool_names. A
// server with no tools yields none and its session closes at once.
//
// Errors: Config "MCP server '<name>' has tool_timeout_secs = 0; it must be
// at least 1" (before anything is started); connect_mcp_server's errors;
// Other "MCP list_tools failed for '<name>': <description>"; Other "MCP
// server '<name>' did not start within <limit>s" when the whole start takes
// longer than `limit` (whatever was started is dropped). A stdio server
// whose process ended during the start has "; its process exited with code
// N" (or "was killed by signal N") after the description. When a stdio
// server printed a line that is not a protocol message before it failed, the
// message ends with "; instead of a protocol message it printed: \"<line>\""
// (the first such line, cut short, control characters escaped), or, when
// all it printed was a line it never ended, with that line and " (and no
// line end)".
//
// Blocking: at most about `limit`, or until `stop` fires (the start is then
// abandoned and answers that it was cancelled).
EngineResult<std::vector<std::shared_ptr<const Tool>>> start_mcp_server(
    const std::string& name, const McpServerConfig& config, std::chrono::seconds limit,
    const McpClientOptions& options = {}, std::stop_token stop = {});

// The agent-facing name of a server's tool when no other tool is named
// alike: both names with every character but an ASCII letter or digit
// replaced by "_", joined by "__", "_" in front when that starts with a
// digit, and cut to 55 bytes plus "_" and an 8-digit hash of the raw names
// when longer than 64 bytes.
std::string mcp_tool_name(std::string_view server, std::string_view tool);

// One tool of one server, to be named.
struct McpToolKey {
  std::string_view server;
  std::string_view tool;
};

// The agent-facing names of `tools`, one per entry and in its order: names
// of ASCII letters, digits and '_', at most 64 bytes, not starting with a
// digit, distinct from each other and from every name in `reserved` (the
// agent's other tools), so that every tool listed can be called.
//
// A tool gets mcp_tool_name's name unless another tool of `tools` gets the
// same one, or `reserved` holds it. Of the tools that share such a name,
// the one whose server and tool names are both the name's own parts (a
// literal "my_tool" against "my tool" and "my-tool") keeps it, when it is
// the only one and the name is not reserved; every other takes the name's
// first 55 bytes, "_" and eight hex digits of a hash of its server's and its
// tool's raw names, salted anew until the result is free. A tool's name
// therefore depends on its own names and on which others it collides with,
// never on the order the servers list their tools in, and stays the same
// for the same tools from one start to the next.
std::vector<std::string> mcp_tool_names(std::span<const McpToolKey> tools,
                                        const std::set<std::string, std::less<>>& reserved = {});

// `url` with the password of its user information replaced by "***", for
// quoting in messages; unchanged when it has none.
std::string redact_url_password(std::string_view url);

}  // namespace quillmar
