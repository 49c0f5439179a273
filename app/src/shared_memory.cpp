/*
 * Four tools let an agent save, search, edit and delete notes in a memory that other agents use
 * too. Each tool pairs a definition, the schema the model reads, with an execute step that parses
 * the argument text, checks it, calls the shared MemoryService and words the result for the model.
 * An error in any step ends the call and goes back as the tool's error. The tools add no state
 * beyond their pointer to the service, so a note's id is what links one call to the next. The
 * source at the end decides, each time it is asked, whether an agent gets these tools.
 */
#include "app/shared_memory.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/state.hpp"
#include "engine/rag/memory.hpp"
#include "engine/rag/tool.hpp"
#include "engine/tools/tool.hpp"
#include "support/utf8.hpp"

namespace quillmar::app {

namespace {

namespace json = qm::json;
using nlohmann::ordered_json;

// Goes into the schema text of both tools that take content, so the limit the model reads follows
// kMaxNoteChars.
const std::string kMaxNoteText = std::to_string(kMaxNoteChars);

// --- Shared pieces ----------------------------------------------------------------------

// The engine's argument records, under the names these tools' messages
// have always given them.
json::Decoded<SearchMemoryArgs> decode_search_args(json::Value v) {
  // Fixes the type name, because parse_tool_args needs a decoder that takes the JSON value alone.
  return decode_search_memory_args(v, "struct SearchArgs");
}
json::Decoded<EditMemoryArgs> decode_edit_args(json::Value v) {
  return decode_edit_memory_args(v, "struct EditArgs");
}

// Unlike the agent's own memory, an id that names nothing is a failure: the
// note may have been deleted by another agent, and the model must notice.
EngineError no_such_note(std::int64_t id) {
  // Edit and forget both return this. It names the search tool so that the model has a next step:
  // for id 7 it reads "there's no shared #7; search with ...".
  return EngineError::invalid_argument(
      fmt::format("there's no shared #{}; search with search_shared_memory to find the note", id));
}

// Shares ownership of the service, so a tool still held by an agent keeps the memory alive after
// its other owners let go.
class SharedTool : public Tool {
 public:
  // The service must not be null: the tools call it without a check, and shared_memory_tool_source
  // leaves them out when there is none.
  explicit SharedTool(std::shared_ptr<MemoryService> service) : service_(std::move(service)) {}

 protected:
  std::shared_ptr<MemoryService> service_;
};

// --- Tools --------------------------------------------------------------------------------

class RememberSharedTool final : public SharedTool {
 public:
  using SharedTool::SharedTool;

  ToolDefinition definition() const override {
    ordered_json properties = ordered_json::object();
    properties["content"] =
        schema_property("string", "The note to share (max " + kMaxNoteText + " characters)");
    return new_tool_definition(
        "remember_shared",
        "Save a note to the memory shared with the user's other agents, so any of them can find "
        "it later with `search_shared_memory`. Use it for facts that matter beyond your own "
        "work: project decisions, how environments and services are set up, conventions, people "
        "and contacts. Keep things that only concern you, and anything the user wouldn't want "
        "other agents to see, in your own memory with `remember`. Write one self-contained note "
        "per call, in plain prose, with enough context to make sense to an agent that wasn't in "
        "this conversation.",
        memory_tool_schema(std::move(properties), {"content"}));
  }

  EngineResult<std::string> execute(std::string_view arguments, const ToolContext&) const override {
    auto args = TRY(parse_tool_args(arguments, decode_remember_args));
    // Comes before the service call, so a note that fails the check is never stored.
    TRY(check_note_length(args.content));
    // The reply carries the new id in the "shared #N" form that search prints, so the model can
    // edit or delete the note without searching first.
    const std::int64_t id = TRY(service_->remember(args.content));
    return fmt::format("Saved to shared memory as shared #{}.", id);
  }

  ToolTraits traits() const override { return think_tool_traits(); }
};

class SearchSharedTool final : public SharedTool {
 public:
  using SharedTool::SharedTool;

  ToolDefinition definition() const override {
    ordered_json top_k =
        schema_property("integer", fmt::format("Number of notes to return (default {}, max {})",
                                               kSharedSearchDefaultTopK, kSharedSearchMaxTopK));
    // The bounds in the schema only guide the model; execute applies its own, since the arguments
    // may ignore them.
    top_k["minimum"] = 1;
    top_k["maximum"] = kSharedSearchMaxTopK;
    ordered_json properties = ordered_json::object();
    properties["query"] = schema_property("string", "What to recall");
    properties["top_k"] = std::move(top_k);
    return new_tool_definition(
        "search_shared_memory",
        "Search the memory shared with the user's other agents (notes saved with "
        "`remember_shared`, by you or another agent). Your own memory is searched separately, "
        "with `search_memory`. Use it when the user refers to something another agent may know, "
        "or when a shared fact or decision would change your answer. Returns the most relevant "
        "notes with their id and date. Search is keyword-based: use the distinctive words the "
        "note is likely to contain.",
        memory_tool_schema(std::move(properties), {"query"}));
  }

  EngineResult<std::string> execute(std::string_view arguments, const ToolContext&) const override {
    auto args = TRY(parse_tool_args(arguments, decode_search_args));
    // Left empty when the model gives no top_k, which leaves the number of notes to the service.
    std::optional<std::uint64_t> count;
    // A count out of range is moved to the nearest bound instead of refused: 0 becomes 1, and
    // anything above the maximum becomes the maximum. std::clamp needs kSharedSearchMaxTopK to be
    // at least 1.
    if (args.top_k) count = std::clamp<std::uint64_t>(*args.top_k, 1, kSharedSearchMaxTopK);
    const SearchOutcome outcome = TRY(service_->search(args.query, count));
    // Finding nothing is a normal answer, not an error, unlike an unknown id in edit or forget.
    if (outcome.hits.empty()) return std::string("No relevant shared memories found.");
    std::string out = fmt::format("Found {} shared memory/memories:\n", outcome.hits.size());
    for (const MemoryHit& hit : outcome.hits) {
      // The header and each note end in a newline, so the leading one here leaves a blank line
      // before each note.
      out += fmt::format("\n[shared #{}] {}\n", hit.record.id, note_date(hit.record.created_at));
      // Trimmed so that blank lines around a note's text don't blur where the next one starts.
      out += qm::trim_white_space(hit.record.content);
      out += '\n';
    }
    return out;
  }

  ToolTraits traits() const override { return search_tool_traits(); }
};

class EditSharedTool final : public SharedTool {
 public:
  using SharedTool::SharedTool;

  ToolDefinition definition() const override {
    ordered_json properties = ordered_json::object();
    properties["id"] = schema_property("integer", "The shared note's id");
    properties["content"] =
        schema_property("string", "The note's new text (max " + kMaxNoteText + " characters)");
    return new_tool_definition(
        "edit_shared_memory",
        "Replace the text of a shared note (`shared #id` in `search_shared_memory` results), "
        "keeping its id and date. Use it when a shared fact has changed or was wrong. Other "
        "agents see the new text.",
        memory_tool_schema(std::move(properties), {"id", "content"}));
  }

  EngineResult<std::string> execute(std::string_view arguments, const ToolContext&) const override {
    auto args = TRY(parse_tool_args(arguments, decode_edit_args));
    TRY(check_note_length(args.content));
    const std::optional<MemoryRecord> updated = TRY(service_->edit(args.id, args.content));
    // TRY has already returned if the service failed; an empty optional means the call worked but
    // no note has this id.
    if (!updated) return qm::Unexpected{no_such_note(args.id)};
    return fmt::format("Updated shared #{}.", updated->id);
  }

  ToolTraits traits() const override { return edit_tool_traits(); }
};

class ForgetSharedTool final : public SharedTool {
 public:
  using SharedTool::SharedTool;

  ToolDefinition definition() const override {
    ordered_json properties = ordered_json::object();
    properties["id"] = schema_property("integer", "The shared note's id");
    return new_tool_definition(
        "forget_shared",
        "Delete a shared note (`shared #id` in `search_shared_memory` results) for every agent. "
        "Use it when the user asks to forget it or it's no longer true and not worth correcting.",
        memory_tool_schema(std::move(properties), {"id"}));
  }

  EngineResult<std::string> execute(std::string_view arguments, const ToolContext&) const override {
    auto args = TRY(parse_tool_args(arguments, decode_forget_args));
    // False means there was no such note, so the model is told rather than shown a deletion that
    // didn't happen.
    if (!TRY(service_->forget(args.id))) return qm::Unexpected{no_such_note(args.id)};
    return fmt::format("Deleted shared #{}.", args.id);
  }

  ToolTraits traits() const override { return delete_tool_traits(); }
};

}  // namespace

// Makes new tool objects on each call, all on the one service, which must not be null.
std::vector<std::shared_ptr<const Tool>> shared_memory_tools(
    const std::shared_ptr<MemoryService>& service) {
  return {std::make_shared<const RememberSharedTool>(service),
          std::make_shared<const SearchSharedTool>(service),
          std::make_shared<const EditSharedTool>(service),
          std::make_shared<const ForgetSharedTool>(service)};
}

ExtraToolsSource shared_memory_tool_source(const ProfileRuntime& profile) {
  // Captures copies of the flag pointer and the service, not the profile reference, so the source
  // doesn't need that reference to stay valid.
  return [enabled = profile.shared_memory_enabled,
          service = profile.shared_memory]() -> std::vector<std::shared_ptr<const Tool>> {
    // The flag is read on each call, so a change shows in the next list without a new source. Both
    // pointers are tested before the load. Tools handed out earlier don't look at the flag and go
    // on working.
    if (!service || !enabled || !enabled->load()) return {};
    return shared_memory_tools(service);
  };
}

}  // namespace quillmar::app
