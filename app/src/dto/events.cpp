/*
 * Builds the JSON object for each event payload through one overload of encode per struct, writing
 * the snake_case members under camelCase keys. The functions hold no state and do not call one
 * another, so they can run in any order. Conversion goes one way only here, which means a renamed
 * key breaks whoever reads the event without any error in this code.
 */
#include "app/dto/events.hpp"

#include "codec_impl.hpp"

namespace quillmar::app::dto {

using detail::or_null;

Json encode(const ChunkPayload& payload) {
  Json out = Json::object();
  out["connectionId"] = payload.connection_id;
  out["sessionId"] = payload.session_id;
  out["text"] = payload.text;
  out["isThinking"] = payload.is_thinking;
  return out;
}

Json encode(const ToolCallPayload& payload) {
  Json out = Json::object();
  out["connectionId"] = payload.connection_id;
  out["sessionId"] = payload.session_id;
  out["toolCallId"] = payload.tool_call_id;
  out["name"] = payload.name;
  out["input"] = payload.input;
  return out;
}

Json encode(const ToolUpdatePayload& payload) {
  Json out = Json::object();
  out["connectionId"] = payload.connection_id;
  out["sessionId"] = payload.session_id;
  // The same key as in the ToolCallPayload object, so a receiver can match an update to the call
  // it belongs to.
  out["toolCallId"] = payload.tool_call_id;
  out["status"] = payload.status;
  out["output"] = payload.output;
  return out;
}

Json encode(const DonePayload& payload) {
  Json out = Json::object();
  out["connectionId"] = payload.connection_id;
  out["sessionId"] = payload.session_id;
  // The key is written whether or not there is a notice, so the object has the same keys each
  // time.
  out["notice"] = or_null(payload.notice);
  out["notified"] = payload.notified;
  return out;
}

Json encode(const ReplySoFarPayload& payload) {
  Json out = Json::object();
  out["connectionId"] = payload.connection_id;
  out["sessionId"] = payload.session_id;
  out["blocks"] = payload.blocks;
  return out;
}

Json encode(const SessionsChangedPayload& payload) {
  Json out = Json::object();
  out["profileId"] = payload.profile_id;
  return out;
}

Json encode(const EmbeddedReadyPayload& payload) {
  Json out = Json::object();
  out["profileId"] = payload.profile_id;
  // Wrapped in or_null, unlike the two ids around it, because an embedded connection need not
  // belong to a project.
  out["projectId"] = or_null(payload.project_id);
  out["connectionId"] = payload.connection_id;
  return out;
}

Json encode(const ProjectStoppedPayload& payload) {
  Json out = Json::object();
  out["connectionId"] = payload.connection_id;
  return out;
}

Json encode(const EmbeddedFailedPayload& payload) {
  Json out = Json::object();
  out["profileId"] = payload.profile_id;
  out["projectId"] = or_null(payload.project_id);
  out["connectionId"] = payload.connection_id;
  out["message"] = payload.message;
  return out;
}

Json encode(const ConnectionLostPayload& payload) {
  Json out = Json::object();
  out["connectionId"] = payload.connection_id;
  return out;
}

}  // namespace quillmar::app::dto
