/*
 * Translates between the engine's types and the JSON of the client protocol, in both directions.
 * Incoming params go through a decoder that opens a record against a constant field table and then
 * takes the fields one at a time, returning the first failure through TRY. Outgoing params and
 * replies are built by the `encode` overloads, which fill ordered objects so that members keep the
 * order of assignment. Engine errors pass through one conversion that picks the JSON-RPC code and
 * the shape of `data`. There is no mutable shared state, so the functions do not depend on an
 * order of calls.
 */
#include "engine/acp/protocol.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/core/runtime/session_helpers.hpp"
#include "support/json_reader.hpp"

namespace quillmar {

using nlohmann::ordered_json;
namespace json = qm::json;

// --- Errors ---------------------------------------------------------------------------

JsonRpcError acp_internal_error(std::string text) {
  // The message stays fixed and the actual text travels in `data`, so a client that shows only the
  // message will not display the cause.
  return JsonRpcError{qm::jsonrpc::kInternalError, "Internal error",
                      nlohmann::ordered_json(std::move(text))};
}

// Kinds a client may want to act on get an object in `data` with a `kind` member to branch on; the
// others get their display text. The server hands this function to its binder, so a changed code
// or member name here affects all the bound requests at once.
JsonRpcError engine_error_to_acp(EngineError error) {
  using nlohmann::ordered_json;
  switch (error.kind()) {
    case EngineErrorKind::InvalidArgument:
    case EngineErrorKind::Config:
      return JsonRpcError{qm::jsonrpc::kInvalidParams, "Invalid params",
                          ordered_json(error.display())};
    case EngineErrorKind::NotFound:
      return JsonRpcError{kResourceNotFound, "Resource not found", ordered_json(error.display())};
    case EngineErrorKind::Http: {
      // The info is used straight away, so an error of kind Http has to be built with it. The lock
      // info below is under the same rule, while Request errors may come without theirs.
      const auto* h = error.http_info();
      ordered_json data = ordered_json::object();
      data["kind"] = "http_error";
      data["status"] = h->status;
      if (h->retry_after) {
        // The cast truncates: a wait of 1500 ms is sent as 1, and one of 500 ms as 0.
        data["retry_after_secs"] =
            std::chrono::duration_cast<std::chrono::seconds>(*h->retry_after).count();
      } else {
        // The member is present either way, with null meaning that no wait was given.
        data["retry_after_secs"] = nullptr;
      }
      // A provider's JSON error body reaches the client as the object itself,
      // anything else as text; so does one too deep for the client to read
      // (or for our recursive JSON code to handle).
      auto body = qm::json::read(h->body, {.max_depth = kMaxEmbeddedJsonDepth});
      data["body"] = body ? body->root().to_ordered_json() : ordered_json(h->body);
      return JsonRpcError{qm::jsonrpc::kInternalError, "Internal error", std::move(data)};
    }
    case EngineErrorKind::SessionLocked: {
      const auto* l = error.lock_info();
      ordered_json data = ordered_json::object();
      data["kind"] = "session_locked";
      data["session_id"] = l->session_id;
      data["pid"] = l->pid;
      data["host"] = l->host;
      // Clients that only show the message tell their user what our own page
      // does; those that read the code and data.kind see them unchanged.
      return JsonRpcError{qm::jsonrpc::kInternalError,
                          fmt::format("Busy — this session is mid-turn in another process (pid "
                                      "{} on {}). Try again once it finishes.",
                                      l->pid, l->host),
                          std::move(data)};
    }
    case EngineErrorKind::Request: {
      const auto* u = error.unreachable_info();
      if (!u) return acp_internal_error(error.display());
      // The client tells an unreachable provider apart by this object; any
      // other request failure stays plain text.
      ordered_json data = ordered_json::object();
      data["kind"] = "request_error";
      data["text"] = error.text();
      data["address"] = u->address;
      return JsonRpcError{qm::jsonrpc::kInternalError, "Internal error", std::move(data)};
    }
    case EngineErrorKind::SessionBusy: {
      ordered_json data = ordered_json::object();
      data["kind"] = "session_busy";
      // For this kind the error's text is the session id itself, not a sentence, which is why it
      // goes into its own member.
      data["session_id"] = error.text();
      return JsonRpcError{qm::jsonrpc::kInternalError, "Internal error", std::move(data)};
    }
    default:
      return acp_internal_error(error.display());
  }
}

// --- Client capabilities --------------------------------------------------------------

ordered_json ClientCapabilities::default_raw() {
  // Spells out as false the same three flags that `decode_client_capabilities` falls back to when
  // a member is absent.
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
// Both capability specs give four values where `params_spec` gives five, so the last setting keeps
// its default for them.
constexpr qm::json::RecordSpec kCapabilitySpec{"struct ClientCapabilities", kCapabilityFields, 0,
                                               false};
constexpr std::string_view kFsFields[] = {"readTextFile", "writeTextFile"};
constexpr qm::json::RecordSpec kFsSpec{"struct FileSystemCapability", kFsFields, 0, false};

}  // namespace

// {"fs":{"readTextFile":true}} gives read true, write false and terminal false. A flag of the
// wrong type fails the whole decode instead of counting as false.
qm::json::Decoded<ClientCapabilities> decode_client_capabilities(qm::json::Value v) {
  qm::json::Record r = TRY(qm::json::Record::open(v, kCapabilitySpec));
  ClientCapabilities caps;
  // Without an "fs" member both file flags keep the initial values of the struct.
  if (auto fs_value = r.get("fs")) {
    qm::json::Record fs = TRY(qm::json::Record::open(*fs_value, kFsSpec));
    caps.read_text_file = TRY(fs.or_default("readTextFile", qm::json::decode_bool, false));
    caps.write_text_file = TRY(fs.or_default("writeTextFile", qm::json::decode_bool, false));
  }
  caps.terminal = TRY(r.or_default("terminal", qm::json::decode_bool, false));
  // Keeps the client's object as received, beside the flags taken from it.
  // `encode(InitializeRequest)` sends this copy, so setting a flag alone does not change what is
  // encoded.
  caps.raw = v.to_ordered_json();
  return caps;
}

// --- Requests the engine answers ------------------------------------------------------

namespace {

// Members that are not fields are skipped, and no params are read from an
// array.
template <std::size_t N>
constexpr json::RecordSpec params_spec(std::string_view name, const std::string_view (&fields)[N]) {
  // Taking the table by reference keeps its length N, so a name can be added without updating a
  // count.
  return json::RecordSpec{name, fields, 0, false, false};
}

// Each of these tables lists the names that the matching decoder below asks its record for. A new
// field has to be added in both places, since members outside the table are skipped. The struct
// name is given to the record along with the fields.
constexpr std::string_view kInitializeFields[] = {"protocolVersion", "clientCapabilities"};
constexpr auto kInitializeSpec = params_spec("struct InitializeRequest", kInitializeFields);
constexpr std::string_view kNewSessionFields[] = {"cwd", "_meta"};
constexpr auto kNewSessionSpec = params_spec("struct NewSessionRequest", kNewSessionFields);
constexpr std::string_view kLoadSessionFields[] = {"sessionId", "cwd"};
constexpr auto kLoadSessionSpec = params_spec("struct LoadSessionRequest", kLoadSessionFields);
constexpr std::string_view kListSessionsFields[] = {"cwd"};
constexpr auto kListSessionsSpec = params_spec("struct ListSessionsRequest", kListSessionsFields);
constexpr std::string_view kPromptFields[] = {"sessionId", "prompt"};
constexpr auto kPromptSpec = params_spec("struct PromptRequest", kPromptFields);
constexpr std::string_view kCancelFields[] = {"sessionId"};
constexpr auto kCancelSpec = params_spec("struct CancelNotification", kCancelFields);
constexpr std::string_view kSetModeFields[] = {"sessionId", "modeId"};
constexpr auto kSetModeSpec = params_spec("struct SetSessionModeRequest", kSetModeFields);
constexpr std::string_view kSetConfigOptionFields[] = {"sessionId", "configId", "value"};
constexpr auto kSetConfigOptionSpec =
    params_spec("struct SetSessionConfigOptionRequest", kSetConfigOptionFields);

}  // namespace

json::Decoded<InitializeRequest> decode_initialize_request(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kInitializeSpec));
  InitializeRequest p;
  // Required and limited to 16 bits, so 65536 is a decode error and does not wrap to 0 before the
  // server negotiates the version.
  p.protocol_version = TRY(r.required("protocolVersion", json::decode_u16));
  // The TRY deals with capabilities that are present but malformed; the `if` deals with absent
  // ones, which leave the default-constructed value. The server stores that value too, so an
  // initialize without capabilities replaces whatever was recorded before.
  if (auto caps = TRY(r.optional("clientCapabilities", decode_client_capabilities))) {
    p.capabilities = std::move(*caps);
  }
  return p;
}

ordered_json encode(const InitializeRequest& request) {
  ordered_json params = ordered_json::object();
  params["protocolVersion"] = request.protocol_version;
  params["clientCapabilities"] = request.capabilities.raw;
  return params;
}

json::Decoded<NewSessionRequest> decode_new_session_request(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kNewSessionSpec));
  NewSessionRequest p;
  p.cwd = TRY(r.required("cwd", json::decode_string));
  // Accepted in whatever JSON shape it has and handed on uninterpreted to the code that creates
  // the session.
  p.meta = TRY(r.optional("_meta", json::decode_any));
  return p;
}

json::Decoded<LoadSessionRequest> decode_load_session_request(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kLoadSessionSpec));
  LoadSessionRequest p;
  p.session_id = TRY(r.required("sessionId", json::decode_string));
  // Required here as well: loading by session id alone is refused at decoding.
  p.cwd = TRY(r.required("cwd", json::decode_string));
  return p;
}

json::Decoded<ListSessionsRequest> decode_list_sessions_request(json::Value v) {
  // The only field is optional, so null params lack nothing. They must be caught before
  // `Record::open`, which is given a spec for an object. The server then lists without a directory
  // filter.
  if (v.is_null()) return ListSessionsRequest{};
  json::Record r = TRY(json::Record::open(v, kListSessionsSpec));
  ListSessionsRequest p;
  p.cwd = TRY(r.optional("cwd", json::decode_string));
  return p;
}

json::Decoded<PromptRequest> decode_prompt_request(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kPromptSpec));
  PromptRequest p;
  p.session_id = TRY(r.required("sessionId", json::decode_string));
  p.prompt = TRY(r.required("prompt", decode_prompt_blocks));
  return p;
}

// Taken by value so that the JSON of the blocks, possibly large, can be moved into the params. A
// caller that still needs its request passes a copy. The blocks keep their order.
ordered_json encode(PromptRequest request) {
  ordered_json blocks = ordered_json::array();
  for (auto& block : request.prompt) blocks.push_back(std::move(block.value));
  ordered_json params = ordered_json::object();
  params["sessionId"] = std::move(request.session_id);
  params["prompt"] = std::move(blocks);
  return params;
}

// Bound as a notification, and JSON-RPC sends no reply to those, so the client is not told when
// decoding fails here.
json::Decoded<CancelNotification> decode_cancel_notification(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kCancelSpec));
  CancelNotification p;
  p.session_id = TRY(r.required("sessionId", json::decode_string));
  return p;
}

json::Decoded<SetSessionModeRequest> decode_set_session_mode_request(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kSetModeSpec));
  SetSessionModeRequest p;
  p.session_id = TRY(r.required("sessionId", json::decode_string));
  // Kept as plain text: the server maps it to a mode, so an unknown name gets the error "unknown
  // session mode" and not a decoding error.
  p.mode_id = TRY(r.required("modeId", json::decode_string));
  return p;
}

json::Decoded<SetSessionConfigOptionRequest> decode_set_session_config_option_request(
    json::Value v) {
  json::Record r = TRY(json::Record::open(v, kSetConfigOptionSpec));
  SetSessionConfigOptionRequest p;
  p.session_id = TRY(r.required("sessionId", json::decode_string));
  p.config_id = TRY(r.required("configId", json::decode_string));
  // Left undecoded so that the server can answer a wrong type in the option's own words: the value
  // 5 for "model" gives "model config option requires a value id".
  p.value = TRY(r.required("value", json::decode_any));
  return p;
}

// --- Replies the engine sends -----------------------------------------------------------

ordered_json encode(const EmptyResponse&) {
  // A success without content is an empty object, not null.
  return ordered_json::object();
}

ordered_json encode(const PromptResponse& response) {
  ordered_json result = ordered_json::object();
  result["stopReason"] = std::string(to_string(response.stop_reason));
  return result;
}

ordered_json encode(const ListSessionsResponse& response) {
  ordered_json sessions = ordered_json::array();
  // Entries keep the order of the response; sorting or filtering has to be done before this point.
  for (const auto& meta : response.sessions) sessions.push_back(session_info(meta));
  ordered_json reply = ordered_json::object();
  reply["sessions"] = std::move(sessions);
  return reply;
}

std::string format_updated_at(qm::Timestamp t) {
  std::string text = qm::format_rfc3339(t);
  // The formatter writes UTC as "Z"; clients of the session list expect
  // the numeric offset.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

ordered_json session_info(const ConversationMeta& meta) {
  ordered_json entry = ordered_json::object();
  entry["sessionId"] = meta.id.to_string();
  // A conversation without a directory is listed under "/", so clients find a string here in
  // either case. A missing title, by contrast, leaves its member out.
  entry["cwd"] = meta.cwd ? meta.cwd->string() : std::string("/");
  if (meta.title) entry["title"] = *meta.title;
  entry["updatedAt"] = format_updated_at(meta.updated_at);
  return entry;
}

ordered_json encode(const SetSessionConfigOptionResponse& response) {
  ordered_json reply = ordered_json::object();
  // Already finished JSON, which the server builds from the settings it reads back after applying
  // the change.
  reply["configOptions"] = response.config_options;
  return reply;
}

// --- Requests the engine sends to its client ---------------------------------------------

ordered_json encode(const ReadTextFileRequest& request) {
  ordered_json params = ordered_json::object();
  params["sessionId"] = request.session_id;
  params["path"] = request.path;
  // An unset line or limit is left out of the params instead of being sent as null.
  if (request.line) params["line"] = *request.line;
  if (request.limit) params["limit"] = *request.limit;
  return params;
}

// Checked by hand without a field table: it needs only a string "content", and other members are
// ignored. `AcpFileSystem::read_text_file` passes this as the decoder for its call, so an error
// returned here reaches the tool with the method name in front.
json::Decoded<ReadTextFileResponse> decode_read_text_file_response(json::Value v) {
  if (!v.is_object()) return qm::Unexpected{v.invalid_type("struct ReadTextFileResponse")};
  auto content = v.find("content");
  if (!content) return qm::Unexpected{json::missing_field(v, "content")};
  // On a value that is not a string, TRY returns from the function before the response is built.
  return ReadTextFileResponse{TRY(json::decode_string(*content))};
}

ordered_json encode(const WriteTextFileRequest& request) {
  ordered_json params = ordered_json::object();
  params["sessionId"] = request.session_id;
  params["path"] = request.path;
  // The request is const, so the whole text is copied into the params and the caller's string
  // stays usable.
  params["content"] = request.content;
  return params;
}

}  // namespace quillmar
