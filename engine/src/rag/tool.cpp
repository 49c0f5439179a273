/*
 * Lets a model save, search, rewrite and delete notes in one shared MemoryService, and turns the
 * outcome into text it can read. An execute call decodes the JSON argument string, checks it,
 * calls the service and words the reply; TRY leaves at the first failure, so the service is not
 * touched by arguments that fail to decode. An id that matches nothing is answered with an
 * ordinary sentence, not an error. The ids printed after saving and searching are the ones that
 * editing and deleting take back. Decoders trim note text before its length is checked, so
 * surrounding white space neither counts nor gets stored.
 */
#include "engine/rag/tool.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace quillmar {

namespace {

namespace json = qm::json;
using nlohmann::ordered_json;

// The tool descriptions and the error from check_note_length both use this text, so the limit the
// model is told is the one enforced. It is initialised at program start like other namespace-scope
// strings, so code running in another file's static initialisers must not depend on it.
const std::string kMaxNoteText = std::to_string(kMaxNoteChars);

// Gives at most one notice. Unavailability is tested first because it means the whole search went
// by keyword, which makes a count of unindexed notes add nothing. With neither condition the
// result is nullopt and the reply carries no remark.
std::optional<std::string> notice_of(const SearchOutcome& outcome) {
  if (outcome.semantic_unavailable) {
    return "Semantic search is unavailable right now, so this was a keyword search; a note "
           "worded differently may not show up.";
  }
  if (outcome.unindexed > 0) {
    return std::to_string(outcome.unindexed) +
           " note(s) aren't in the semantic index yet and were searched by keyword only.";
  }
  return std::nullopt;
}

// Keeps the order the service returned; nothing is sorted or dropped here. A keyword hit with id 7
// and score 1.5 is headed "[#7] <date> (rank 1.50)", while a semantic hit scored 0.8234 shows
// "similarity 0.823". The #N is what the model must quote to edit or delete the note.
std::string render_hits(const SearchOutcome& outcome, const std::optional<std::string>& notice) {
  std::string out = "Found " + std::to_string(outcome.hits.size()) + " memory/memories:\n";
  if (notice) out += "(" + *notice + ")\n";
  for (const auto& hit : outcome.hits) {
    // Chosen per hit, because one result list may mix both kinds. The differing labels keep the
    // two scales from being read as comparable.
    const std::string score = hit.is_keyword ? fmt::format("rank {:.2f}", hit.score)
                                             : fmt::format("similarity {:.3f}", hit.score);
    out += fmt::format("\n[#{}] {} ({})\n", hit.record.id, note_date(hit.record.created_at), score);
    // Each hit starts with a line break and ends with one, so trimming the content leaves exactly
    // one blank line between notes however the text was stored.
    out += qm::trim_white_space(hit.record.content);
    out += '\n';
  }
  return out;
}

// --- Tools --------------------------------------------------------------------------------

class RememberTool final : public Tool {
 public:
  explicit RememberTool(std::shared_ptr<MemoryService> service) : service_(std::move(service)) {}

  ToolDefinition definition() const override {
    ordered_json properties = ordered_json::object();
    properties["content"] =
        schema_property("string", "The note to remember (max " + kMaxNoteText + " characters)");
    return new_tool_definition(
        "remember",
        "Save a fact, preference, decision, or piece of context to long-term memory so it can "
        "be recalled in future sessions with `search_memory`. Use it when the user asks you to "
        "remember something, or states something clearly worth keeping. Write one "
        "self-contained note per call, in plain prose, including enough context to make sense "
        "on its own.",
        memory_tool_schema(std::move(properties), {"content"}));
  }

  // The new id goes into the reply because that is how the model can address this note later
  // without searching for it first.
  EngineResult<std::string> execute(std::string_view arguments, const ToolContext&) const override {
    auto args = TRY(parse_tool_args(arguments, decode_remember_args));
    // Has to come before the service call, or an overlong note would already be stored when the
    // error is returned.
    TRY(check_note_length(args.content));
    const auto id = TRY(service_->remember(args.content));
    return "Remembered as memory #" + std::to_string(id) + ".";
  }

  ToolTraits traits() const override { return think_tool_traits(); }

 private:
  std::shared_ptr<MemoryService> service_;
};

class SearchMemoryTool final : public Tool {
 public:
  explicit SearchMemoryTool(std::shared_ptr<MemoryService> service)
      : service_(std::move(service)) {}

  // Built anew on each call, since the closing hint depends on whether the service has an
  // embedder.
  ToolDefinition definition() const override {
    ordered_json top_k =
        schema_property("integer", "Number of notes to return (default from config, max " +
                                       std::to_string(kMaxSearchTopK) + ")");
    // These bounds only inform the model. A value outside them is not rejected by execute, which
    // clamps it.
    top_k["minimum"] = 1;
    top_k["maximum"] = kMaxSearchTopK;
    ordered_json properties = ordered_json::object();
    properties["query"] = schema_property("string", "What to recall");
    properties["top_k"] = std::move(top_k);
    std::string description =
        "Search notes previously saved with `remember`. Use it when the user refers to "
        "something from an earlier session, asks what you remember, or when a stored "
        "preference or decision would change your answer. Returns the most relevant notes "
        "with their id and date. ";
    // The hint follows the configuration, not the provider's current health.
    description += service_->embedder()
                       ? "Search is semantic: describe what you're looking for in natural "
                         "language."
                       : "Search is keyword-based: use the distinctive words the note is likely "
                         "to contain.";
    return new_tool_definition("search_memory", std::move(description),
                               memory_tool_schema(std::move(properties), {"query"}));
  }

  // Searches first and asks for statistics only when nothing was found, to tell an empty memory
  // from a query that matched nothing.
  EngineResult<std::string> execute(std::string_view arguments, const ToolContext&) const override {
    // The decoder takes a second parameter with a default, and a default is lost when a function
    // is passed as a value. The lambda restores the one-argument form that parse_tool_args calls.
    auto args =
        TRY(parse_tool_args(arguments, [](json::Value v) { return decode_search_memory_args(v); }));
    std::optional<std::uint64_t> count;
    // A requested 0 becomes 1 and anything above kMaxSearchTopK becomes kMaxSearchTopK. When top_k
    // was not given, count stays empty and the service picks the number. The explicit template
    // argument gives the three operands one type.
    if (args.top_k) count = std::clamp<std::uint64_t>(*args.top_k, 1, kMaxSearchTopK);
    auto outcome = TRY(service_->search(args.query, count));
    const auto notice = notice_of(outcome);
    if (!outcome.hits.empty()) return render_hits(outcome, notice);
    const auto stats = TRY(service_->stats());
    // Tested before the notice is used: with no notes stored, how the search was carried out makes
    // no difference to the answer.
    if (stats.notes == 0)
      return std::string("Long-term memory is empty; nothing has been remembered yet.");
    // The notice matters most on a miss, as the keyword fallback may be the reason that nothing
    // turned up.
    if (notice) return no_relevant_memories_text() + " (" + *notice + ")";
    return no_relevant_memories_text();
  }

  ToolTraits traits() const override { return search_tool_traits(); }

 private:
  std::shared_ptr<MemoryService> service_;
};

class EditMemoryTool final : public Tool {
 public:
  explicit EditMemoryTool(std::shared_ptr<MemoryService> service) : service_(std::move(service)) {}

  ToolDefinition definition() const override {
    ordered_json properties = ordered_json::object();
    properties["id"] = schema_property("integer", "Id of the memory to edit");
    properties["content"] =
        schema_property("string", "The note's new content (max " + kMaxNoteText + " characters)");
    return new_tool_definition(
        "edit_memory",
        "Replace the content of an existing note in long-term memory by its id (the `#N` shown "
        "by `search_memory` or returned by `remember`). Use it when a stored fact or preference "
        "has changed rather than `forget`-ing it and `remember`-ing a new one. Search first if "
        "you don't know the id.",
        memory_tool_schema(std::move(properties), {"id", "content"}));
  }

  // Replaces the whole content; nothing of the old note is merged in. The same length rule applies
  // as when a note is first saved, so an edit cannot get around the limit.
  EngineResult<std::string> execute(std::string_view arguments, const ToolContext&) const override {
    auto args =
        TRY(parse_tool_args(arguments, [](json::Value v) { return decode_edit_memory_args(v); }));
    TRY(check_note_length(args.content));
    // Two results are folded together here: TRY returns a service failure as an error, and the
    // value left over tells whether the id existed.
    auto updated = TRY(service_->edit(args.id, args.content));
    if (!updated) return "No memory #" + std::to_string(args.id) + " exists; nothing to edit.";
    return "Updated memory #" + std::to_string(args.id) + ".";
  }

  ToolTraits traits() const override { return edit_tool_traits(); }

 private:
  std::shared_ptr<MemoryService> service_;
};

class ForgetTool final : public Tool {
 public:
  explicit ForgetTool(std::shared_ptr<MemoryService> service) : service_(std::move(service)) {}

  ToolDefinition definition() const override {
    ordered_json properties = ordered_json::object();
    properties["id"] = schema_property("integer", "Id of the memory to delete");
    return new_tool_definition(
        "forget",
        "Permanently delete a note from long-term memory by its id (the `#N` shown by "
        "`search_memory` or returned by `remember`). Use it when the user asks you to forget "
        "something or when a note is outdated and being replaced. Search first if you don't "
        "know the id.",
        memory_tool_schema(std::move(properties), {"id"}));
  }

  EngineResult<std::string> execute(std::string_view arguments, const ToolContext&) const override {
    auto args = TRY(parse_tool_args(arguments, decode_forget_args));
    // TRY takes off the error layer, so the condition sees only whether a note was deleted.
    // Forgetting the same id twice therefore ends in a plain sentence the second time.
    if (!TRY(service_->forget(args.id))) {
      return "No memory #" + std::to_string(args.id) + " exists; nothing to forget.";
    }
    return "Forgot memory #" + std::to_string(args.id) + ".";
  }

  ToolTraits traits() const override { return delete_tool_traits(); }

 private:
  std::shared_ptr<MemoryService> service_;
};

}  // namespace

std::string no_relevant_memories_text() {
  return "No relevant memories found.";
}

// Used for note contents and search queries alike. "  tea " decodes to "tea", while a string of
// nothing but white space is refused with an error tied to the JSON value it came from.
json::Decoded<std::string> read_non_empty_text(json::Value v) {
  auto text = TRY(json::decode_str(v));
  auto trimmed = qm::trim_white_space(text);
  if (trimmed.empty()) {
    return qm::Unexpected{v.error("expected non-empty text, got an empty string")};
  }
  return std::string(trimmed);
}

json::Decoded<RememberArgs> decode_remember_args(json::Value v) {
  static constexpr std::string_view kFields[] = {"content"};
  static constexpr json::RecordSpec kSpec{"struct RememberArgs", kFields, 1};
  json::Record r = TRY(json::Record::open(v, kSpec));
  return RememberArgs{TRY(r.required("content", read_non_empty_text))};
}

// The caller supplies the expecting text, so the record's shape is built per call and cannot be a
// static constant as in decode_remember_args.
json::Decoded<SearchMemoryArgs> decode_search_memory_args(json::Value v,
                                                          std::string_view expecting) {
  static constexpr std::string_view kFields[] = {"query", "top_k"};
  // The record points at its shape, which outlives it here.
  const json::RecordSpec spec{expecting, kFields, 1};
  json::Record r = TRY(json::Record::open(v, spec));
  SearchMemoryArgs args;
  args.query = TRY(r.required("query", read_non_empty_text));
  auto top_k = r.get("top_k");
  // A missing key leaves top_k unset, which is different from 0: unset leaves the number to the
  // service, while 0 is later raised to 1.
  if (top_k) args.top_k = TRY(json_read_optional_usize(*top_k));
  return args;
}

// The id is read before the content, so when both are wrong the error speaks of the id.
json::Decoded<EditMemoryArgs> decode_edit_memory_args(json::Value v, std::string_view expecting) {
  static constexpr std::string_view kFields[] = {"id", "content"};
  const json::RecordSpec spec{expecting, kFields, 2};
  json::Record r = TRY(json::Record::open(v, spec));
  EditMemoryArgs args;
  args.id = TRY(r.required("id", json::decode_i64));
  args.content = TRY(r.required("content", read_non_empty_text));
  return args;
}

json::Decoded<ForgetArgs> decode_forget_args(json::Value v) {
  static constexpr std::string_view kFields[] = {"id"};
  static constexpr json::RecordSpec kSpec{"struct ForgetArgs", kFields, 1};
  json::Record r = TRY(json::Record::open(v, kSpec));
  return ForgetArgs{TRY(r.required("id", json::decode_i64))};
}

// Counts characters, not bytes, so accented or non-Latin text gets the same allowance as ASCII. A
// note of exactly kMaxNoteChars passes; one more fails.
EngineResult<void> check_note_length(std::string_view note) {
  if (qm::utf8_char_count(note) > kMaxNoteChars) {
    return qm::Unexpected{EngineError::tool_execution("note is longer than " + kMaxNoteText +
                                                      " characters; split it into smaller notes")};
  }
  return {};
}

// ordered_json keeps insertion order, so the properties reach the model in the order each
// definition added them. The required names become a JSON array.
ordered_json memory_tool_schema(ordered_json properties, std::vector<std::string> required) {
  ordered_json schema = ordered_json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

std::string note_date(qm::Timestamp saved) {
  // Integer division rounds toward zero, which is wrong for negative seconds. For secs = -1 the
  // quotient is 0 and the remainder -1, so the next line steps back to day -1; for -86400 the
  // remainder is 0 and day -1 stands as it is.
  std::int64_t days = saved.secs / 86400;
  if (saved.secs % 86400 < 0) --days;
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  qm::civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// The tool classes are local to this file, so other code gets them through these makers, and only
// as const Tool.
std::shared_ptr<const Tool> make_remember_tool(std::shared_ptr<MemoryService> service) {
  return std::make_shared<const RememberTool>(std::move(service));
}
std::shared_ptr<const Tool> make_search_memory_tool(std::shared_ptr<MemoryService> service) {
  return std::make_shared<const SearchMemoryTool>(std::move(service));
}
std::shared_ptr<const Tool> make_edit_memory_tool(std::shared_ptr<MemoryService> service) {
  return std::make_shared<const EditMemoryTool>(std::move(service));
}
std::shared_ptr<const Tool> make_forget_tool(std::shared_ptr<MemoryService> service) {
  return std::make_shared<const ForgetTool>(std::move(service));
}

// Each maker receives its own copy of the pointer, so the four tools share one service and keep it
// alive as long as one of them exists.
std::vector<std::shared_ptr<const Tool>> memory_tools(
    const std::shared_ptr<MemoryService>& service) {
  return {make_remember_tool(service), make_search_memory_tool(service),
          make_edit_memory_tool(service), make_forget_tool(service)};
}

}  // namespace quillmar
