// The one interface every agent tool implements, what the engine needs to
// know about a tool besides its definition, the per-call context, and the
// interface over a set of tools that the turn loop works with.
//
// Tools and executors are blocking: `execute` runs on the calling thread and
// returns when the call is complete. A tool that waits on a child process,
// the network or the client watches `ToolContext::cancel_token` and returns
// its own cancellation error promptly once stop is requested; local file work
// runs to its end. The turn loop runs the calls of one reply on threads of
// their own, so any number of `execute` calls of one tool or executor may run
// at the same time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/tool_definition.hpp"
#include "engine/error.hpp"
#include "support/json_decode.hpp"

namespace quillmar {

class PermissionHandler;  // engine/core/permission.hpp

// The Agent Client Protocol tool kinds; the numeric value is the position.
enum class ToolKind : std::uint8_t {
  Read,
  Edit,
  Delete,
  Move,
  Search,
  Execute,
  Think,
  Fetch,
  SwitchMode,
  Other,
};

// The protocol name: "read", "edit", ..., "switch_mode", "other".
std::string_view to_string(ToolKind kind) noexcept;

// The three facts about a tool the engine decides on.
struct ToolTraits {
  // Changes nothing; architect mode offers exactly these tools.
  bool read_only = false;
  // Runs shell commands; permission answers for always are remembered per
  // exact arguments instead of per tool name.
  bool shell = false;
  ToolKind kind = ToolKind::Other;

  friend bool operator==(const ToolTraits&, const ToolTraits&) = default;
};

// Shared constants of the tools that have the same traits.
// Read-only, not shell, kind search: `search` and the memory search tools.
constexpr ToolTraits search_tool_traits() noexcept {
  return {true, false, ToolKind::Search};
}
// Not read-only, not shell, kind other: `delegate_task`, every MCP tool, and
// the answer for a name an executor does not know.
constexpr ToolTraits other_tool_traits() noexcept {
  return {false, false, ToolKind::Other};
}
// Not read-only, not shell, kind edit: `write_file`, `edit_file` and the
// memory editing tools.
constexpr ToolTraits edit_tool_traits() noexcept {
  return {false, false, ToolKind::Edit};
}
// Not read-only, not shell, kind think: the tools that save a note to memory.
constexpr ToolTraits think_tool_traits() noexcept {
  return {false, false, ToolKind::Think};
}
// Not read-only, not shell, kind delete: the tools that delete a note.
constexpr ToolTraits delete_tool_traits() noexcept {
  return {false, false, ToolKind::Delete};
}

// Whether the client could serve a file request (see FileSystem).
enum class FileWrite : std::uint8_t {
  Written,
  NotSupported,
};

// File access through the ACP client. Each operation answers "not supported"
// without sending anything when the client did not declare the matching
// capability; the file tools then use the local disk.
//
// Thread-safe: shared by std::shared_ptr and used by several tool calls at
// once. Both operations block until the client answers; when `stop` is
// requested they return promptly with an error, and the caller, which
// watches the same token, reports its own cancellation instead.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The file's text as the client returned it; nullopt for "not supported".
  // `line` is the 1-based line to start from, `limit` the number of lines.
  virtual EngineResult<std::optional<std::string>> read_text_file(
      const std::string& path, std::optional<std::uint32_t> line,
      std::optional<std::uint32_t> limit, std::stop_token stop) const = 0;

  virtual EngineResult<FileWrite> write_text_file(const std::string& path,
                                                  const std::string& content,
                                                  std::stop_token stop) const = 0;
};

// A FileSystem that never reaches a client: every request is "not
// supported", so the file tools work on the local disk.
std::shared_ptr<const FileSystem> local_only_file_system();

// What every tool call receives. The turn builds one per turn and lends it to
// every call; a subagent run copies its parent's and replaces only the
// permission handler. Copying it is cheap (handles and two paths).
struct ToolContext {
  // Requested when the turn is cancelled.
  std::stop_token cancel_token;
  // The handler the turn loop asks before each call; `delegate_task` wraps it
  // for its subagent. Null refuses every call.
  std::shared_ptr<const PermissionHandler> permission_handler;
  // The root that file paths must stay within.
  std::filesystem::path work_dir;
  // The session's working directory: the base of relative paths and the
  // directory commands start in (absent: the process's own).
  std::optional<std::filesystem::path> cwd;
  // The client's file access; never null in a context built by the engine.
  std::shared_ptr<const FileSystem> file_system;
};

// One tool. Immutable once built (a tool with state guards it itself) and
// shared by std::shared_ptr across sessions and turns.
class Tool {
 public:
  virtual ~Tool() = default;

  // A new definition on every call (a tool may describe itself differently
  // depending on its state).
  virtual ToolDefinition definition() const = 0;

  // Runs one call and blocks until it is done. `arguments` is the raw JSON
  // text exactly as the model produced it; parsing it is the tool's own job
  // (see parse_tool_args). `arguments` and `ctx` are borrowed for the call
  // only. Failures are EngineErrors (ToolExecution with the tool's own text,
  // Parse for arguments that do not parse, or a service's error as is);
  // outcomes that are not failures are normal result texts.
  virtual EngineResult<std::string> execute(std::string_view arguments,
                                            const ToolContext& ctx) const = 0;

  virtual ToolTraits traits() const = 0;
};

// A set of tools, as the turn loop sees it. Immutable once built, shared by
// std::shared_ptr; thread-safe like Tool.
class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;

  // The definitions of the offered tools, in the executor's order, built now.
  virtual std::vector<ToolDefinition> definitions() const = 0;

  // Runs the tool called `name`; blocks like Tool::execute.
  virtual EngineResult<std::string> execute(std::string_view name, std::string_view arguments,
                                            const ToolContext& ctx) const = 0;

  // The traits of the tool called `name`; other_tool_traits() for a name the
  // executor does not know.
  virtual ToolTraits traits(std::string_view name) const = 0;

  // What the model is told of a call to `name`, a tool that definitions()
  // did not offer: such a call is neither put to the user nor run. By
  // default the error of an unknown tool.
  virtual EngineResult<std::string> refuse_unoffered(std::string_view name) const;
};

// "failed to parse arguments: " followed by the reader's message.
EngineError argument_error(const qm::json::Error& error);

// Reads a tool's arguments text into its argument record with `decode` (a
// callable `qm::json::Decoded<T>(qm::json::Value)`, usually built on
// qm::json::Record, which skips members it does not know). A text that is
// not JSON, lacks a required field or holds a value of the wrong type fails
// with Parse "failed to parse arguments: " + the reader's message, e.g.
// "failed to parse arguments: missing field `path` at line 1 column 2".
// The record must not borrow from the text's document (no decode_str).
template <class F>
auto parse_tool_args(std::string_view arguments, F&& decode)
    -> EngineResult<qm::json::DecodedType<F>> {
  auto decoded = qm::json::decode_text(arguments, std::forward<F>(decode));
  if (!decoded) return qm::Unexpected{argument_error(decoded.error())};
  return std::move(decoded).value();
}

// An optional count in an argument record: null gives nullopt, a
// non-negative integer that fits gives the number, anything else fails with
// the reader's type error ("invalid type: ..., expected usize"), which fails
// the whole argument record. Use with Record::get, or through
// Record::optional, which already maps null and absence to nullopt.
qm::json::Decoded<std::optional<std::uint64_t>> json_read_optional_usize(qm::json::Value v);
// The non-null form: "usize" in the type error.
qm::json::Decoded<std::uint64_t> decode_usize(qm::json::Value v);

}  // namespace quillmar
