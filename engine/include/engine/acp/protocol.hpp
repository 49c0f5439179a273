// The Agent Client Protocol messages this engine exchanges, as records: each
// request, notification and reply with its `decode` (what the engine reads)
// or `encode` (what it sends) beside it, and the mapping of engine errors
// onto JSON-RPC errors. Decoders never throw; they fail with the reader's
// error, which the binder answers as -32602. Every params object may carry
// members the engine does not read (`_meta`, `mcpServers`, `clientInfo`,
// newer fields): they are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/runtime/prompt_turn.hpp"
#include "engine/core/runtime/runtime.hpp"
#include "engine/error.hpp"
#include "support/json_decode.hpp"
#include "support/jsonrpc.hpp"
#include "support/time.hpp"

namespace quillmar {

// --- Errors ---------------------------------------------------------------------------

// The JSON-RPC 2.0 error object that the ACP server returns.
using JsonRpcError = qm::jsonrpc::JsonRpcError;

inline constexpr std::int32_t kResourceNotFound = -32002;

// The one place engine errors become protocol errors: InvalidArgument and
// Config are -32602 and NotFound -32002, each with the display text as data;
// Http, SessionLocked and SessionBusy are -32603 with a record of their
// fields as data; everything else is acp_internal_error(display text). An
// Http error's body goes as a JSON value when it is one within
// kMaxEmbeddedJsonDepth, otherwise as text.
JsonRpcError engine_error_to_acp(EngineError error);
// -32603 "Internal error" with `text` as data.
JsonRpcError acp_internal_error(std::string text);

// --- Client capabilities --------------------------------------------------------------

// The `clientCapabilities` a client sent in `initialize`: the flags the
// engine acts on, and the object as received.
struct ClientCapabilities {
  bool read_text_file = false;   // fs.readTextFile
  bool write_text_file = false;  // fs.writeTextFile
  bool terminal = false;
  // The whole object as the client sent it (the defaults' form when none was
  // sent), for whoever needs more than the flags.
  nlohmann::ordered_json raw = default_raw();

  // {"fs": {"readTextFile": false, "writeTextFile": false}, "terminal": false}
  static nlohmann::ordered_json default_raw();
};

// A `clientCapabilities` object: every member optional (false when absent),
// unknown members (`_meta`, newer capabilities) kept in `raw` and otherwise
// ignored; a flag of the wrong type fails with the reader's error.
qm::json::Decoded<ClientCapabilities> decode_client_capabilities(qm::json::Value v);

// --- Requests the engine answers ------------------------------------------------------

// `initialize`: {"protocolVersion", "clientCapabilities"?}.
struct InitializeRequest {
  std::uint16_t protocol_version = 0;
  ClientCapabilities capabilities;
};
qm::json::Decoded<InitializeRequest> decode_initialize_request(qm::json::Value v);
// What a client sends: {"protocolVersion", "clientCapabilities": the raw
// object}.
nlohmann::ordered_json encode(const InitializeRequest& request);

// `session/new`: {"cwd", "_meta"?}.
struct NewSessionRequest {
  std::string cwd;
  std::optional<nlohmann::ordered_json> meta;
};
qm::json::Decoded<NewSessionRequest> decode_new_session_request(qm::json::Value v);

// `session/load`: {"sessionId", "cwd"} (the record is the runtime's own).
qm::json::Decoded<LoadSessionRequest> decode_load_session_request(qm::json::Value v);

// `session/list`: {"cwd"?}. Every member is optional, so absent params are
// read as an empty request.
struct ListSessionsRequest {
  std::optional<std::string> cwd;
};
qm::json::Decoded<ListSessionsRequest> decode_list_sessions_request(qm::json::Value v);

// `session/prompt`: {"sessionId", "prompt"}, the blocks as
// decode_prompt_blocks reads them.
struct PromptRequest {
  std::string session_id;
  std::vector<PromptBlock> prompt;
};
qm::json::Decoded<PromptRequest> decode_prompt_request(qm::json::Value v);
// What a client sends: {"sessionId", "prompt": [each block's value]}. Takes
// the request by value and moves the blocks in: a prompt may carry
// megabytes of image data.
nlohmann::ordered_json encode(PromptRequest request);

// `session/cancel` (a notification): {"sessionId"}.
struct CancelNotification {
  std::string session_id;
};
qm::json::Decoded<CancelNotification> decode_cancel_notification(qm::json::Value v);

// `session/set_mode`: {"sessionId", "modeId"}.
struct SetSessionModeRequest {
  std::string session_id;
  std::string mode_id;
};
qm::json::Decoded<SetSessionModeRequest> decode_set_session_mode_request(qm::json::Value v);

// `session/set_config_option`: {"sessionId", "configId", "value"}.
struct SetSessionConfigOptionRequest {
  std::string session_id;
  std::string config_id;
  // Any JSON value: the handler checks it, since its errors are the
  // option's own, not a decoding failure.
  nlohmann::ordered_json value;
};
qm::json::Decoded<SetSessionConfigOptionRequest> decode_set_session_config_option_request(
    qm::json::Value v);

// --- Replies the engine sends -----------------------------------------------------------

// A reply without members: {}.
struct EmptyResponse {};
nlohmann::ordered_json encode(const EmptyResponse&);

// `session/prompt`: {"stopReason"}.
struct PromptResponse {
  PromptStopReason stop_reason = PromptStopReason::EndTurn;
};
nlohmann::ordered_json encode(const PromptResponse& response);

// `session/list`: {"sessions": [session_info(...)...]}.
struct ListSessionsResponse {
  std::vector<ConversationMeta> sessions;
};
nlohmann::ordered_json encode(const ListSessionsResponse& response);

// One `session/list` entry: {"sessionId", "cwd" ("/" when none), "title"?,
// "updatedAt"}.
nlohmann::ordered_json session_info(const ConversationMeta& meta);

// RFC 3339 in UTC with the offset written "+00:00" and fractional seconds
// only when they are not zero (3, 6 or 9 digits).
std::string format_updated_at(qm::Timestamp t);

// `session/set_config_option`: {"configOptions"}.
struct SetSessionConfigOptionResponse {
  nlohmann::ordered_json config_options;
};
nlohmann::ordered_json encode(const SetSessionConfigOptionResponse& response);

// --- Requests the engine sends to its client ---------------------------------------------

// `fs/read_text_file`: {"sessionId", "path", "line"?, "limit"?}.
struct ReadTextFileRequest {
  std::string session_id;
  std::string path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> limit;
};
nlohmann::ordered_json encode(const ReadTextFileRequest& request);

// Its reply: an object with a string "content"; other members are ignored.
struct ReadTextFileResponse {
  std::string content;
};
qm::json::Decoded<ReadTextFileResponse> decode_read_text_file_response(qm::json::Value v);

// `fs/write_text_file`: {"sessionId", "path", "content"}; any reply that is
// not an error counts as written.
struct WriteTextFileRequest {
  std::string session_id;
  std::string path;
  std::string content;
};
nlohmann::ordered_json encode(const WriteTextFileRequest& request);

}  // namespace quillmar
