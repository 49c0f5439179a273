/*
 * Lets the engine call on its connected client: to read or write a text file through the editor
 * and to ask whether a tool call may run. A mutex-guarded record of what the client declared is
 * consulted before each file request, so a client lacking the ability gets no message and the
 * caller learns that from the result instead. Permission requests are built from the tool's traits
 * and the turn's shared call ids, then sent. The reply is reduced to one of four decisions, with
 * refusal as the fallback.
 */
#include "engine/acp/client_requests.hpp"

#include <mutex>
#include <utility>

#include "engine/core/runtime/session_helpers.hpp"

namespace quillmar {

using nlohmann::ordered_json;

// Returns a copy made while the lock is held, so the caller keeps a consistent snapshot even if
// `replace` runs right afterwards.
ClientCapabilities ClientCapabilitiesRecord::get() const {
  qm::MutexLock lk(mu_);
  return caps_;
}

void ClientCapabilitiesRecord::replace(ClientCapabilities capabilities) {
  // Built outside the lock; the writer holds it only for the swap.
  qm::MutexLock lk(mu_);
  // The old value ends up in the parameter, which outlives `lk`, so its JSON is freed after the
  // mutex is released.
  std::swap(caps_, capabilities);
}

bool ClientCapabilitiesRecord::can_read_text_file() const {
  qm::MutexLock lk(mu_);
  return caps_.read_text_file;
}

bool ClientCapabilitiesRecord::can_write_text_file() const {
  qm::MutexLock lk(mu_);
  return caps_.write_text_file;
}

// --- File system ----------------------------------------------------------------------

AcpFileSystem::AcpFileSystem(std::string session_id,
                             std::shared_ptr<qm::jsonrpc::JsonRpcConnection> connection,
                             std::shared_ptr<const ClientCapabilitiesRecord> capabilities)
    : session_id_(std::move(session_id)),
      connection_(std::move(connection)),
      capabilities_(std::move(capabilities)) {}

namespace {

EngineError request_failed(std::string_view method, const qm::jsonrpc::JsonRpcError& error) {
  return EngineError::other(std::string(method) + " failed: " + error.display());
}

// A client that hands the path to the system would see it cut at the NUL
// byte, naming another file than the one the tool checked.
bool holds_nul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

EngineError nul_refused(std::string_view method) {
  return EngineError::other(std::string(method) + " failed: the path contains a NUL byte");
}

}  // namespace

// Three outcomes: an empty optional when the client cannot read files, an error when the request
// fails, and otherwise the text. An empty file is an optional holding an empty string, so callers
// must test the optional and not the text.
EngineResult<std::optional<std::string>> AcpFileSystem::read_text_file(
    const std::string& path, std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit,
    std::stop_token stop) const {
  constexpr std::string_view kMethod = "fs/read_text_file";
  // A missing record counts as a client that cannot read. This test comes before the NUL check, so
  // such a client yields the empty optional even for a path with a NUL byte.
  if (!capabilities_ || !capabilities_->can_read_text_file()) return std::optional<std::string>{};
  if (holds_nul(path)) return qm::Unexpected{nul_refused(kMethod)};
  // A malformed answer is reported as the parse error it is.
  auto answer = qm::jsonrpc::Binder<>(*connection_)
                    .call(kMethod, ReadTextFileRequest{session_id_, path, line, limit},
                          decode_read_text_file_response, stop);
  if (!answer) return qm::Unexpected{request_failed(kMethod, answer.error())};
  return std::optional<std::string>{std::move(answer->content)};
}

EngineResult<FileWrite> AcpFileSystem::write_text_file(const std::string& path,
                                                       const std::string& content,
                                                       std::stop_token stop) const {
  constexpr std::string_view kMethod = "fs/write_text_file";
  // Lacking support is a successful result, not an error, which lets the caller tell it from a
  // failed write and fall back to its own.
  if (!capabilities_ || !capabilities_->can_write_text_file()) return FileWrite::NotSupported;
  if (holds_nul(path)) return qm::Unexpected{nul_refused(kMethod)};
  // Only success or failure matters here; the content of the client's answer is not looked at.
  auto answer = qm::jsonrpc::Binder<>(*connection_)
                    .call(kMethod, WriteTextFileRequest{session_id_, path, content},
                          qm::json::decode_any, stop);
  if (!answer) return qm::Unexpected{request_failed(kMethod, answer.error())};
  return FileWrite::Written;
}

// --- Permission -----------------------------------------------------------------------

AcpPermissionHandler::AcpPermissionHandler(
    std::string session_id, std::shared_ptr<qm::jsonrpc::JsonRpcConnection> connection,
    std::shared_ptr<const ToolExecutor> tools, std::shared_ptr<TurnToolCallIds> ids)
    : session_id_(std::move(session_id)),
      connection_(std::move(connection)),
      tools_(std::move(tools)),
      ids_(std::move(ids)) {}

namespace {

// The id also serves as the option's kind. `permission_decision_from_result` compares the returned
// optionId with these same strings, so an id changed only here would turn the user's approval into
// RejectOnce.
ordered_json permission_option(const char* id, const char* name) {
  ordered_json option = ordered_json::object();
  option["optionId"] = id;
  option["name"] = name;
  option["kind"] = id;
  return option;
}

}  // namespace

ordered_json AcpPermissionHandler::request_params(const PermissionRequest& request) const {
  std::string id = request.tool_call_id;
  std::string title = request.tool_name;
  if (request.subagent) {
    // Subagent "scout" with call "c1" gives "subagent:scout:c1", which keeps its calls apart from
    // the main agent's "c1".
    id = "subagent:" + *request.subagent + ":" + request.tool_call_id;
    title = request.tool_name + " (subagent '" + *request.subagent + "')";
  }
  // Looked up by the plain tool name; the title with its subagent suffix would not match a tool.
  const ToolKind kind = tools_ ? tools_->traits(request.tool_name).kind : ToolKind::Other;
  // The prefix must already be in `id`, as the tracker is asked about the composed form. Without a
  // tracker that form is sent as it is.
  if (ids_) id = request.subagent ? ids_->started(id) : ids_->shown(id, request.position);

  ordered_json tool_call = ordered_json::object();
  tool_call["toolCallId"] = std::move(id);
  tool_call["kind"] = std::string(to_string(kind));
  tool_call["status"] = "pending";
  tool_call["title"] = std::move(title);
  // Arguments that do not parse as JSON leave rawInput out; the request is still sent.
  if (auto input = parse_json_text(request.arguments)) tool_call["rawInput"] = std::move(*input);

  ordered_json params = ordered_json::object();
  params["sessionId"] = session_id_;
  params["toolCall"] = std::move(tool_call);
  params["options"] = ordered_json::array({
      permission_option("allow_once", "Allow Once"),
      permission_option("allow_always", "Allow Always"),
      permission_option("reject_once", "Reject Once"),
      permission_option("reject_always", "Reject Always"),
  });
  return params;
}

// {"outcome":{"outcome":"selected","optionId":"allow_always"}} gives AllowAlways. A missing
// member, a wrong type or another tag gives RejectOnce, so only an exact allow id lets the call
// run.
PermissionDecision permission_decision_from_result(const ordered_json& result) {
  if (!result.is_object()) return PermissionDecision::RejectOnce;
  auto outcome = result.find("outcome");
  if (outcome == result.end() || !outcome->is_object()) return PermissionDecision::RejectOnce;
  auto tag = outcome->find("outcome");
  // A tag that is not a string compares unequal to "selected", so it needs no type check of its
  // own.
  if (tag == outcome->end() || *tag != "selected") return PermissionDecision::RejectOnce;
  auto option = outcome->find("optionId");
  // The type test has to precede `get_ref`, which throws when the value is not a string.
  if (option == outcome->end() || !option->is_string()) return PermissionDecision::RejectOnce;
  const auto& id = option->get_ref<const std::string&>();
  if (id == "allow_once") return PermissionDecision::AllowOnce;
  if (id == "allow_always") return PermissionDecision::AllowAlways;
  if (id == "reject_always") return PermissionDecision::RejectAlways;
  // Reached by "reject_once" and by ids that were never offered.
  return PermissionDecision::RejectOnce;
}

PermissionDecision AcpPermissionHandler::request(const PermissionRequest& request,
                                                 std::stop_token stop) const {
  auto answer = connection_->request("session/request_permission", request_params(request), stop);
  // No failure is worth more than a refusal: the call simply does not run.
  if (!answer) return PermissionDecision::RejectOnce;
  return permission_decision_from_result(*answer);
}

}  // namespace quillmar
