/*
 * Builds the JSON objects that report a session's progress to the client. A content block from
 * text_content or image_content goes into a message chunk, while a tool call gets one update when
 * it starts and another when it finishes. session_update_params then wraps any such update with
 * the session's id, as the outermost layer. Nothing is kept between calls, so the caller must pass
 * the same tool call id to both tool call builders for the client to match them.
 */
#include "engine/core/runtime/session_updates.hpp"

#include <utility>

#include "engine/core/runtime/session_helpers.hpp"

namespace quillmar {

using nlohmann::ordered_json;

std::string_view to_string(ToolCallStatus status) noexcept {
  switch (status) {
    case ToolCallStatus::Pending:
      return "pending";
    case ToolCallStatus::InProgress:
      return "in_progress";
    case ToolCallStatus::Completed:
      return "completed";
    case ToolCallStatus::Failed:
      return "failed";
  }
  // Reached only by a value outside the enumerators; it gives the same status that an absent field
  // stands for.
  return "pending";
}

ordered_json text_content(std::string text) {
  ordered_json block = ordered_json::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  return block;
}

ordered_json image_content(std::string data, std::string mime_type) {
  ordered_json block = ordered_json::object();
  block["type"] = "image";
  block["data"] = std::move(data);
  block["mimeType"] = std::move(mime_type);
  return block;
}

namespace {

// Shared shape of both message chunks: kind becomes the "sessionUpdate" tag that tells the client
// whose text it is, and content is nested whole, not merged.
ordered_json chunk(const char* kind, ordered_json content) {
  ordered_json update = ordered_json::object();
  update["sessionUpdate"] = kind;
  update["content"] = std::move(content);
  return update;
}

}  // namespace

ordered_json agent_message_chunk(ordered_json content) {
  return chunk("agent_message_chunk", std::move(content));
}

ordered_json user_message_chunk(ordered_json content) {
  return chunk("user_message_chunk", std::move(content));
}

ordered_json tool_call_started(std::string id, std::string name, ToolKind kind,
                               std::string_view arguments, ToolCallStatus status) {
  ordered_json update = ordered_json::object();
  update["sessionUpdate"] = "tool_call";
  update["toolCallId"] = std::move(id);
  update["title"] = std::move(name);
  // Absent fields take the protocol's defaults ("other", "pending"), so
  // writing those would only repeat them.
  if (kind != ToolKind::Other) update["kind"] = std::string(to_string(kind));
  if (status != ToolCallStatus::Pending) update["status"] = std::string(to_string(status));
  // Models sometimes send arguments that are not JSON; the client then gets
  // the call without its input rather than a text it cannot interpret.
  if (auto input = parse_json_text(arguments)) update["rawInput"] = std::move(*input);
  return update;
}

// Carries only the id, the outcome and the output; title and input were sent by tool_call_started.
ordered_json tool_call_finished(std::string id, bool is_error, std::string output) {
  ordered_json update = ordered_json::object();
  update["sessionUpdate"] = "tool_call_update";
  update["toolCallId"] = std::move(id);
  update["status"] =
      std::string(to_string(is_error ? ToolCallStatus::Failed : ToolCallStatus::Completed));
  // Sent as a JSON string even when the output is itself JSON, unlike rawInput, which is parsed
  // first.
  update["rawOutput"] = std::move(output);
  return update;
}

ordered_json session_update_params(std::string_view session_id, ordered_json update) {
  ordered_json params = ordered_json::object();
  params["sessionId"] = std::string(session_id);
  params["update"] = std::move(update);
  return params;
}

}  // namespace quillmar
