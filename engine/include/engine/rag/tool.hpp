// The agent's memory tools over its MemoryService: `remember`,
// `search_memory`, `edit_memory` and `forget`, and the argument rules that
// every memory tool (the application's shared-memory tools too) follows.
//
// Each tool holds one shared handle to the service and nothing else. Calls
// block until the service is done and do not watch the turn's cancellation
// token (see MemoryService), so any number may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rag/memory.hpp"
#include "engine/tools/tool.hpp"
#include "support/json_decode.hpp"
#include "support/time.hpp"

namespace quillmar {

// The most characters (Unicode scalar values, after trimming) of a note.
inline constexpr std::size_t kMaxNoteChars = 4000;
// The most results search_memory hands out when asked for a count.
inline constexpr std::uint64_t kMaxSearchTopK = 20;

// "No relevant memories found."
std::string no_relevant_memories_text();

// A text argument: a JSON string trimmed of Unicode white space at both
// ends; nothing left fails with "expected non-empty text, got an empty
// string" at the value's position.
qm::json::Decoded<std::string> read_non_empty_text(qm::json::Value v);

// --- Argument records -----------------------------------------------------------
// The application's shared-memory tools read the same arguments. Each record
// is read from an object of its fields or an array of their values; texts by
// read_non_empty_text. `expecting` is what messages call the record
// ("invalid type: ..., expected struct SearchMemoryArgs").

// remember: {"content"}.
struct RememberArgs {
  std::string content;
};
qm::json::Decoded<RememberArgs> decode_remember_args(qm::json::Value v);

// search_memory: {"query", "top_k"?}; a null count reads as none.
struct SearchMemoryArgs {
  std::string query;
  std::optional<std::uint64_t> top_k;
};
qm::json::Decoded<SearchMemoryArgs> decode_search_memory_args(
    qm::json::Value v, std::string_view expecting = "struct SearchMemoryArgs");

// edit_memory: {"id", "content"}.
struct EditMemoryArgs {
  std::int64_t id = 0;
  std::string content;
};
qm::json::Decoded<EditMemoryArgs> decode_edit_memory_args(
    qm::json::Value v, std::string_view expecting = "struct EditMemoryArgs");

// forget: {"id"}.
struct ForgetArgs {
  std::int64_t id = 0;
};
qm::json::Decoded<ForgetArgs> decode_forget_args(qm::json::Value v);

// ToolExecution "note is longer than 4000 characters; split it into smaller
// notes" for a note over kMaxNoteChars.
EngineResult<void> check_note_length(std::string_view note);

// A memory tool's parameters: {"type":"object","properties":…,"required":…}.
nlohmann::ordered_json memory_tool_schema(nlohmann::ordered_json properties,
                                          std::vector<std::string> required);

// The day a note was saved, "YYYY-MM-DD" in UTC, as search results show it.
std::string note_date(qm::Timestamp saved);

std::shared_ptr<const Tool> make_remember_tool(std::shared_ptr<MemoryService> service);
std::shared_ptr<const Tool> make_search_memory_tool(std::shared_ptr<MemoryService> service);
std::shared_ptr<const Tool> make_edit_memory_tool(std::shared_ptr<MemoryService> service);
std::shared_ptr<const Tool> make_forget_tool(std::shared_ptr<MemoryService> service);

// remember, search_memory, edit_memory, forget: the order they are
// registered in, each holding `service`.
std::vector<std::shared_ptr<const Tool>> memory_tools(
    const std::shared_ptr<MemoryService>& service);

}  // namespace quillmar
