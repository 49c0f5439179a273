// What the agent sends an ACP client, as the client reads it: the two
// messages it binds (`session/update`, `session/request_permission`), each
// decoded into its record before a handler sees it.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/connection/agent_connection.hpp"
#include "support/json_decode.hpp"

namespace quillmar::app {

using AcpJson = nlohmann::ordered_json;

// The item a sink gets from the "update" object of a `session/update`, if
// any: a text chunk of "agent_message_chunk" (thinking when the content's
// `_meta.kind` is "thinking"), "tool_call" and "tool_call_update" (a status
// other than "pending", "in_progress", "completed" and "failed" reads
// "unknown"). Read leniently, as the agent's other update kinds and fields
// evolve: members of another type read as absent (empty text, null input),
// and nothing else is an error. Never fails.
qm::json::Decoded<std::optional<StreamUpdate>> decode_stream_update(qm::json::Value update);

// `session/update` params: {"sessionId", "update"?}. Params that are not an
// object with a string "sessionId" fail, and the binder drops them.
struct SessionUpdateNotification {
  std::string session_id;
  std::optional<StreamUpdate> update;
};
qm::json::Decoded<SessionUpdateNotification> decode_session_update_notification(qm::json::Value v);

// `session/request_permission` params: {"sessionId", "toolCall":
// {"toolCallId", "title"?, "rawInput"?}, ...}. The session and tool-call ids
// are required strings (the binder answers -32602 without them: such a
// request could be neither shown for its session nor answered by its id); a
// title that is not a string reads as absent, a raw input of any type is
// kept. Other members ("options", "kind", ...) are not read.
struct PermissionRequestParams {
  std::string session_id;
  std::string tool_call_id;
  std::optional<std::string> title;
  AcpJson raw_input;  // null when absent
};
qm::json::Decoded<PermissionRequestParams> decode_permission_request(qm::json::Value v);

// The item one `session/update` gives a sink, if any: its params' "update"
// read by decode_stream_update.
std::optional<StreamUpdate> convert_session_update(const AcpJson& params);

}  // namespace quillmar::app
