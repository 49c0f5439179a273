/*
 * Turns the agent's JSON messages into the client's typed values, with two degrees of strictness.
 * Stream updates are read leniently: a missing or mistyped member becomes an empty string or null,
 * and an unhandled kind becomes no update. Session notifications and permission requests are
 * opened as records, whose ids are required and whose failures go back to the caller. A
 * notification's update and one already held in memory both end in the same stream update reader.
 */
#include "app/connection/acp_wire.hpp"

#include <string_view>
#include <utility>

#include "connection/acp_members.hpp"

namespace quillmar::app {

namespace json = qm::json;
using detail::json_text;
using detail::member;

namespace {

// The lenient readers below take a repeated member's last value, as a JSON
// object built from the message would.
std::optional<json::Value> last_member(std::optional<json::Value> object, std::string_view key) {
  // An absent or non-object parent reads as an absent member, so lookups can be nested without a
  // check at each level.
  if (!object || !object->is_object()) return std::nullopt;
  std::optional<json::Value> found;
  for (const auto& m : object->members())
    if (m.name() == key) found = m.value;
  return found;
}

std::string string_or_empty(std::optional<json::Value> object, std::string_view key) {
  auto v = last_member(object, key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

AcpJson json_or_null(std::optional<json::Value> object, std::string_view key) {
  auto v = last_member(object, key);
  return v ? v->to_ordered_json() : AcpJson();
}

}  // namespace

json::Decoded<std::optional<StreamUpdate>> decode_stream_update(json::Value update) {
  const std::string kind = string_or_empty(update, "sessionUpdate");
  if (kind == "agent_message_chunk") {
    const auto content = last_member(update, "content");
    // Content of another type, or none at all, is a successful read holding no update, so it does
    // not fail the message around it.
    if (string_or_empty(content, "type") != "text") return std::optional<StreamUpdate>();
    // The marker sits in the content's own "_meta", not the update's; any value but "thinking"
    // leaves the chunk ordinary text.
    const auto k = last_member(last_member(content, "_meta"), "kind");
    const bool thinking = k && k->is_string() && k->as_string() == "thinking";
    return std::optional<StreamUpdate>(stream::Chunk{string_or_empty(content, "text"), thinking});
  }
  if (kind == "tool_call") {
    return std::optional<StreamUpdate>(stream::ToolCallStarted{
        string_or_empty(update, "toolCallId"), string_or_empty(update, "title"),
        json_or_null(update, "rawInput")});
  }
  if (kind == "tool_call_update") {
    std::string status = string_or_empty(update, "status");
    // Readers of a ToolUpdate meet one of five statuses: a missing status reads as "" here and so
    // becomes "unknown" too.
    if (status != "pending" && status != "in_progress" && status != "completed" &&
        status != "failed")
      status = "unknown";
    return std::optional<StreamUpdate>(stream::ToolUpdate{string_or_empty(update, "toolCallId"),
                                                          std::move(status),
                                                          json_or_null(update, "rawOutput")});
  }
  return std::optional<StreamUpdate>();
}

namespace {
constexpr std::string_view kSessionNotificationFields[] = {"sessionId", "update"};
constexpr json::RecordSpec kSessionNotificationSpec{
    "struct SessionNotification", kSessionNotificationFields, 0, /*array_form=*/false};
constexpr std::string_view kPermissionRequestFields[] = {"sessionId", "toolCall"};
constexpr json::RecordSpec kPermissionRequestSpec{
    "struct RequestPermissionRequest", kPermissionRequestFields, 0, /*array_form=*/false};
constexpr std::string_view kToolCallFields[] = {"toolCallId", "title", "rawInput"};
constexpr json::RecordSpec kToolCallSpec{"struct ToolCallUpdate", kToolCallFields, 0,
                                         /*array_form=*/false};
}  // namespace

json::Decoded<SessionUpdateNotification> decode_session_update_notification(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kSessionNotificationSpec));
  SessionUpdateNotification n;
  n.session_id = TRY(r.required("sessionId", json::decode_string));
  // A notification without an update still decodes, and leaves the field as it was constructed.
  if (auto update = r.get("update")) n.update = TRY(decode_stream_update(*update));
  return n;
}

json::Decoded<PermissionRequestParams> decode_permission_request(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kPermissionRequestSpec));
  PermissionRequestParams p;
  p.session_id = TRY(r.required("sessionId", json::decode_string));
  json::Record call = TRY(json::Record::open(TRY(r.require("toolCall")), kToolCallSpec));
  p.tool_call_id = TRY(call.required("toolCallId", json::decode_string));
  // Title and input are optional, unlike the two ids: a title that is not a string is passed over
  // rather than failing the request.
  if (auto title = call.get("title"); title && title->is_string())
    p.title = std::string(title->as_string());
  if (auto input = call.get("rawInput")) p.raw_input = input->to_ordered_json();
  return p;
}

// Writes the value out as text and parses it again, so that the rules of decode_stream_update hold
// here too. A missing update, a failed read and an unhandled kind all come back as nullopt.
std::optional<StreamUpdate> convert_session_update(const AcpJson& params) {
  const AcpJson* update = member(params, "update");
  if (!update) return std::nullopt;
  auto read = json::decode_text(json_text(*update), decode_stream_update);
  return read ? std::move(*read) : std::nullopt;
}

}  // namespace quillmar::app
