/*
 * Small helpers shared around provider calls: printing increment text, wording the size-limit
 * error, running a stream for its final response alone, and turning tool-use blocks and their
 * argument text into calls and JSON. They hold no state between calls.
 */
#include "engine/core/llm/provider.hpp"

#include <ostream>

#include "support/json_reader.hpp"

namespace quillmar {

std::ostream& operator<<(std::ostream& os, const ChunkText& text) {
  return os << text.view();
}

EngineError reply_too_large(std::size_t limit) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  // 8388608 gives "8 MiB", 1572864 gives "1536 KiB" and 1500 gives "1500-byte". Zero divides
  // evenly by everything, so it is kept out of the first two branches and reads "0-byte".
  std::string amount;
  if (limit != 0 && limit % kMiB == 0) {
    amount = std::to_string(limit / kMiB) + " MiB";
  } else if (limit != 0 && limit % kKiB == 0) {
    amount = std::to_string(limit / kKiB) + " KiB";
  } else {
    amount = std::to_string(limit) + "-byte";
  }
  return EngineError::api("model reply exceeds the " + amount + " limit");
}

EngineResult<LlmResponse> complete_by_streaming(const LlmProvider& provider,
                                                std::span<const Message> messages,
                                                std::span<const ToolDefinition> tools,
                                                std::stop_token stop) {
  // The receiving end is destroyed before streaming starts, so no increment is read and the caller
  // sees only the returned response or error.
  auto [tx, rx] = make_chunk_channel();
  { auto dropped = std::move(rx); }
  return provider.stream(messages, tools, std::move(tx), stop);
}

std::vector<ToolCall> collect_tool_calls(std::span<const ContentBlock> blocks) {
  std::vector<ToolCall> calls;
  for (const auto& block : blocks) {
    if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
      calls.push_back({use->id, use->name, use->arguments});
    }
  }
  return calls;
}

namespace {

// A repeated member keeps the position of its first occurrence and the value
// of its last, as a map that preserves insertion order does on insert.
nlohmann::ordered_json to_json_value(const qm::json::Value& v) {
  if (v.is_object()) {
    auto obj = nlohmann::ordered_json::object();
    // Assigning by key overwrites in place: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
    for (const auto& m : v.members()) obj[std::string(m.name())] = to_json_value(m.value);
    return obj;
  }
  if (v.is_array()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& e : v.elements()) arr.push_back(to_json_value(e));
    return arr;
  }
  return v.to_ordered_json();
}

}  // namespace

// Unreadable text and non-object JSON such as [1] both yield {}, so a caller cannot tell them from
// a call without arguments.
nlohmann::ordered_json parse_tool_arguments(std::string_view arguments) {
  auto doc = qm::json::read(arguments);
  if (!doc || !doc->root().is_object()) return nlohmann::ordered_json::object();
  return to_json_value(doc->root());
}

}  // namespace quillmar
