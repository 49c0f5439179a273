#include "engine/acp/client_requests.hpp"

#include <mutex>
#include <utility>

#include "engine/core/runtime/session_helpers.hpp"

namespace quillmar {

using nlohmann::ordered_json;

// --- Client capabilities ----------------------------------------------------------

ordered_json ClientCapabilities::default_raw() {
  ordered_json fs = ordered_json::object();
  fs["readTextFile"] = false;
  fs["writeTextFile"] = false;
  ordered_json caps = ordered_json::object();
  caps["fs"] = std::move(fs);
  caps["terminal"] = false;
  return caps;
}

namespace {

constexpr std::string_view kCapabilityFields[] = {"fs", "terminal"};
constexpr qm::json::RecordSpec kCapabilitySpec{"struct ClientCapabilities", kCapabilityFields, 0,
                                               false};
constexpr std::string_view kFsFields[] = {"readTextFile", "writeTextFile"};
constexpr qm::json::RecordSpec kFsSpec{"struct FileSystemCapability", kFsFields, 0, false};

}  // namespace

qm::json::Decoded<ClientCapabilities> decode_client_capabilities(qm::json::Value v) {
  qm::json::Record r = TRY(qm::json::Record::open(v, kCapabilitySpec));
  ClientCapabilities caps;
  if (auto fs_value = r.get("fs")) {
    qm::json::Record fs = TRY(qm::json::Record::open(*fs_value, kFsSpec));
    caps.read_text_file = TRY(fs.or_default("readTextFile", qm::json::decode_bool, false));
    caps.write_text_file = TRY(fs.or_default("writeTextFile", qm::json::decode_bool, false));
  }
  caps.terminal = TRY(r.or_default("terminal", qm::json::decode_bool, false));
  caps.raw = v.to_ordered_json();
  return caps;
}

ClientCapabilities ClientCapabilitiesRecord::get() const {
  qm::MutexLock lk(mu_);
  return caps_;
}

void ClientCapabilitiesRecord::replace(ClientCapabilities capabilities) {
  // Built outside the lock; the writer holds it only for the swap.
  qm::MutexLock lk(mu_);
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

EngineResult<std::optional<std::string>> AcpFileSystem::read_text_file(
    const std::string& path, std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit,
    std::stop_token stop) const {
  constexpr std::string_view kMethod = "fs/read_text_file";
  if (!capabilities_ || !capabilities_->can_read_text_file()) return std::optional<std::string>{};
  if (holds_nul(path)) return qm::Unexpected{nul_refused(kMethod)};
  ordered_json params = ordered_json::object();
  params["sessionId"] = session_id_;
  params["path"] = path;
  if (line) params["line"] = *line;
  if (limit) params["limit"] = *limit;

  auto answer = connection_->request_value(kMethod, std::move(params), stop);
  if (!answer) return qm::Unexpected{request_failed(kMethod, answer.error())};
  // The answer is a ReadTextFileResponse; anything but a string `content`
  // is a malformed answer, reported as the parse error it is.
  qm::json::Value result = answer->value();
  std::optional<qm::json::Value> content;
  if (result.is_object()) content = result.find("content");
  if (!content) {
    return qm::Unexpected{request_failed(
        kMethod,
        qm::jsonrpc::parse_error(ordered_json(
            result.is_object() ? qm::json::missing_field(result, "content").to_string()
                               : result.invalid_type("struct ReadTextFileResponse").to_string())))};
  }
  auto text = qm::json::decode_string(*content);
  if (!text) {
    return qm::Unexpected{
        request_failed(kMethod, qm::jsonrpc::parse_error(ordered_json(text.error().to_string())))};
  }
  return std::optional<std::string>{std::move(text).value()};
}

EngineResult<FileWrite> AcpFileSystem::write_text_file(const std::string& path,
                                                       const std::string& content,
                                                       std::stop_token stop) const {
  constexpr std::string_view kMethod = "fs/write_text_file";
  if (!capabilities_ || !capabilities_->can_write_text_file()) return FileWrite::NotSupported;
  if (holds_nul(path)) return qm::Unexpected{nul_refused(kMethod)};
  ordered_json params = ordered_json::object();
  params["sessionId"] = session_id_;
  params["path"] = path;
  params["content"] = content;
  auto answer = connection_->request_value(kMethod, std::move(params), stop);
  if (!answer) return qm::Unexpected{request_failed(kMethod, answer.error())};
  return FileWrite::Written;
}

// --- Permission -----------------------------------------------------------------------

AcpPermissionHandler::AcpPermissionHandler(
    std::string session_id, std::shared_ptr<qm::jsonrpc::JsonRpcConnection> connection,
    std::shared_ptr<const ToolExecutor> tools)
    : session_id_(std::move(session_id)),
      connection_(std::move(connection)),
      tools_(std::move(tools)) {}

namespace {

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
    id = "subagent:" + *request.subagent + ":" + request.tool_call_id;
    title = request.tool_name + " (subagent '" + *request.subagent + "')";
  }
  const ToolKind kind = tools_ ? tools_->traits(request.tool_name).kind : ToolKind::Other;

  ordered_json tool_call = ordered_json::object();
  tool_call["toolCallId"] = std::move(id);
  tool_call["kind"] = std::string(to_string(kind));
  tool_call["status"] = "pending";
  tool_call["title"] = std::move(title);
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

PermissionDecision permission_decision_from_result(const ordered_json& result) {
  if (!result.is_object()) return PermissionDecision::RejectOnce;
  auto outcome = result.find("outcome");
  if (outcome == result.end() || !outcome->is_object()) return PermissionDecision::RejectOnce;
  auto tag = outcome->find("outcome");
  if (tag == outcome->end() || *tag != "selected") return PermissionDecision::RejectOnce;
  auto option = outcome->find("optionId");
  if (option == outcome->end() || !option->is_string()) return PermissionDecision::RejectOnce;
  const auto& id = option->get_ref<const std::string&>();
  if (id == "allow_once") return PermissionDecision::AllowOnce;
  if (id == "allow_always") return PermissionDecision::AllowAlways;
  if (id == "reject_always") return PermissionDecision::RejectAlways;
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
