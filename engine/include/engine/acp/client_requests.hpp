// What the engine asks of its ACP client while a turn runs: file reads and
// writes through the client, and the user's decision on a tool call. Both
// adapters are built afresh for every `session/prompt`, bound to its session
// id, and talk over the agent side of the prompt's connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/acp/protocol.hpp"
#include "engine/core/permission.hpp"
#include "engine/core/runtime/tool_call_ids.hpp"
#include "engine/tools/tool.hpp"
#include "support/concurrency.hpp"
#include "support/json_decode.hpp"
#include "support/jsonrpc.hpp"

namespace quillmar {

// The capabilities of one connection's client, shared by its `initialize`
// handler (the only writer) and the file systems of its turns (readers).
// Starts with every flag false. Thread-safe; the lock is held only to copy
// or replace the record.
class ClientCapabilitiesRecord {
 public:
  ClientCapabilities get() const;
  void replace(ClientCapabilities capabilities);
  bool can_read_text_file() const;
  bool can_write_text_file() const;

 private:
  mutable qm::Mutex mu_;
  ClientCapabilities caps_ QM_GUARDED_BY(mu_);
};

// FileSystem over the ACP client: "fs/read_text_file" and
// "fs/write_text_file" for the session, each sent only when the client
// declared the matching `fs` capability (otherwise "not supported" and
// nothing is sent). A failed request is Other "fs/read_text_file failed: " /
// "fs/write_text_file failed: " followed by the protocol error's display
// text; a stop abandons the request (a later answer is ignored) and fails
// the same way. A path holding a NUL byte is never sent: it fails at once
// with the same prefix and "the path contains a NUL byte".
class AcpFileSystem final : public FileSystem {
 public:
  AcpFileSystem(std::string session_id, std::shared_ptr<qm::jsonrpc::JsonRpcConnection> connection,
                std::shared_ptr<const ClientCapabilitiesRecord> capabilities);

  EngineResult<std::optional<std::string>> read_text_file(const std::string& path,
                                                          std::optional<std::uint32_t> line,
                                                          std::optional<std::uint32_t> limit,
                                                          std::stop_token stop) const override;
  EngineResult<FileWrite> write_text_file(const std::string& path, const std::string& content,
                                          std::stop_token stop) const override;

 private:
  std::string session_id_;
  std::shared_ptr<qm::jsonrpc::JsonRpcConnection> connection_;
  std::shared_ptr<const ClientCapabilitiesRecord> capabilities_;
};

// PermissionHandler that asks the ACP client with "session/request_permission"
// (the four allow/reject options, once and always). Every failure — an
// error answer, a connection that ends, a stop — and the outcome "cancelled"
// are RejectOnce; it never fails otherwise.
class AcpPermissionHandler final : public PermissionHandler {
 public:
  // `tools` is asked only for a tool's kind. `ids`, when given, turns the
  // call's id into the one the turn shows: for the agent's own call the one
  // its updates carry (found by the call's position), for a subagent's a
  // new one per request (two subagent runs of one reply number their calls
  // alike, and a subagent's call is shown only as its request).
  AcpPermissionHandler(std::string session_id,
                       std::shared_ptr<qm::jsonrpc::JsonRpcConnection> connection,
                       std::shared_ptr<const ToolExecutor> tools,
                       std::shared_ptr<TurnToolCallIds> ids = nullptr);

  PermissionDecision request(const PermissionRequest& request, std::stop_token stop) const override;

  // The params of the request sent for `request` (exposed for tests and
  // logs): {"sessionId", "toolCall": {"toolCallId", "kind", "status",
  // "title", "rawInput"?}, "options": [...]}.
  nlohmann::ordered_json request_params(const PermissionRequest& request) const;

 private:
  std::string session_id_;
  std::shared_ptr<qm::jsonrpc::JsonRpcConnection> connection_;
  std::shared_ptr<const ToolExecutor> tools_;
  std::shared_ptr<TurnToolCallIds> ids_;
};

// The decision for a "session/request_permission" result: "selected" with
// the option id of an allow or reject-always option gives that decision;
// every other answer gives RejectOnce.
PermissionDecision permission_decision_from_result(const nlohmann::ordered_json& result);

}  // namespace quillmar
