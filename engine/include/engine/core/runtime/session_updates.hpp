// Builders of the ACP "session/update" objects the engine sends: message
// chunks, tool calls and their results. A live prompt turn and the replay of
// a loaded session build them here, so a client sees one shape for both.
//
// Every builder returns a fresh value and keeps no state; all are safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/tools/tool.hpp"

namespace quillmar {

// The status of a tool call as ACP names it.
enum class ToolCallStatus : std::uint8_t {
  Pending,     // "pending", the protocol's default: never written
  InProgress,  // "in_progress"
  Completed,   // "completed"
  Failed,      // "failed"
};
std::string_view to_string(ToolCallStatus status) noexcept;

// {"type":"text","text":...}
nlohmann::ordered_json text_content(std::string text);
// {"type":"image","data":...,"mimeType":...}; `data` is base64 without prefix.
nlohmann::ordered_json image_content(std::string data, std::string mime_type);

// {"sessionUpdate":"agent_message_chunk","content":...}. Thinking travels in
// this update too, as the content built by thought_chunk_update.
nlohmann::ordered_json agent_message_chunk(nlohmann::ordered_json content);
// {"sessionUpdate":"user_message_chunk","content":...}
nlohmann::ordered_json user_message_chunk(nlohmann::ordered_json content);

// {"sessionUpdate":"tool_call","toolCallId","title","kind","status","rawInput"}:
// the title is the tool's name; "kind" is left out when it is Other (the
// protocol's default), "status" when it is Pending, and "rawInput" when
// `arguments` is not valid JSON.
nlohmann::ordered_json tool_call_started(std::string id, std::string name, ToolKind kind,
                                         std::string_view arguments,
                                         ToolCallStatus status = ToolCallStatus::Pending);

// {"sessionUpdate":"tool_call_update","toolCallId","status","rawOutput"}:
// status "failed" for an error result, else "completed"; the output as a
// JSON string.
nlohmann::ordered_json tool_call_finished(std::string id, bool is_error, std::string output);

// The params of one "session/update" notification: {"sessionId","update"}.
nlohmann::ordered_json session_update_params(std::string_view session_id,
                                             nlohmann::ordered_json update);

}  // namespace quillmar
