/*
 * Replaces exact text in an existing file on behalf of a tool call. The JSON arguments are decoded
 * into a struct, the path is resolved, and the whole file is read into memory. The edit goes ahead
 * only when the search text is non-empty, differs from its replacement and occurs either once or
 * with replace_all set. Counting and replacing are separate passes that must step through the text
 * in the same way, because the count is both the uniqueness check and the number reported on
 * success.
 */
#include "engine/tools/edit_file.hpp"

#include <string>

#include "engine/tools/paths.hpp"
#include "engine/tools/read_file.hpp"
#include "engine/tools/write_file.hpp"
#include "support/json_decode.hpp"

namespace quillmar {

namespace {

namespace json = qm::json;

struct EditFileArgs {
  std::string path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

constexpr std::string_view kEditFileFields[] = {"path", "old_string", "new_string", "replace_all"};
// The 4 is the length of kEditFileFields, so a new argument means changing both along with the
// decoder.
constexpr json::RecordSpec kEditFileSpec{"struct EditFileArgs", kEditFileFields, 4};

json::Decoded<EditFileArgs> decode_edit_file_args(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kEditFileSpec));
  EditFileArgs args;
  args.path = TRY(r.required("path", json::decode_string));
  args.old_string = TRY(r.required("old_string", json::decode_string));
  args.new_string = TRY(r.required("new_string", json::decode_string));
  args.replace_all = TRY(r.optional("replace_all", json::decode_bool)).value_or(false);
  return args;
}

// Non-overlapping occurrences, left to right.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // The search resumes after the whole match, so "aa" is counted twice in "aaaa" and once in
  // "aaa". The needle must not be empty: an empty one matches without moving forward and the loop
  // would not end.
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Copies the text between matches and puts the replacement in place of each match. With "a-b-c",
// "-" and "+", the loop appends "a", "+", "b", "+", and the tail "c" follows after it. Inserted
// text is not searched again, so a replacement that contains the needle is harmless.
std::string replace_occurrences(std::string_view text, std::string_view needle,
                                std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + needle.size();
  }
  // When the last match ends the text, from equals text.size(), for which substr gives an empty
  // view rather than throwing.
  out.append(text.substr(from));
  return out;
}

class EditFileTool final : public Tool {
 public:
  ToolDefinition definition() const override {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["path"] = schema_property("string", "The path to the file to edit");
    properties["old_string"] = schema_property(
        "string",
        "The exact text to replace. Must be unique in the file unless replace_all is set.");
    properties["new_string"] = schema_property("string", "The text to replace old_string with");
    properties["replace_all"] = schema_property("boolean",
                                                "Replace every occurrence of old_string instead of "
                                                "requiring exactly one. Defaults to false.");
    nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
    parameters["type"] = "object";
    parameters["properties"] = std::move(properties);
    parameters["required"] = nlohmann::ordered_json::array({"path", "old_string", "new_string"});
    return new_tool_definition(
        "edit_file",
        "Edit a file by replacing an exact occurrence of old_string with new_string, without "
        "rewriting the whole file. old_string must match the file's existing content exactly "
        "(including whitespace/indentation) and must be unique in the file unless replace_all is "
        "set. Use write_file instead to create a new file or replace a file's entire contents.",
        std::move(parameters));
  }

  EngineResult<std::string> execute(std::string_view arguments,
                                    const ToolContext& ctx) const override {
    EditFileArgs args = TRY(parse_tool_args(arguments, decode_edit_file_args));
    ResolvedPath resolved = TRY(resolve_tool_target(ctx, args.path));
    std::string text = TRY(read_whole_file(ctx, args.path, resolved));

    // This has to come before the counting and replacing, which do not terminate on an empty
    // needle. The file has been read by now, so a path or read error is reported ahead of this
    // one.
    if (args.old_string.empty()) {
      return qm::Unexpected{EngineError::tool_execution(
          "old_string must not be empty; use write_file to create a new file")};
    }
    if (args.old_string == args.new_string) {
      return qm::Unexpected{
          EngineError::tool_execution("old_string and new_string are identical; nothing to edit")};
    }
    const std::size_t count = count_occurrences(text, args.old_string);
    if (count == 0) {
      return qm::Unexpected{EngineError::tool_execution("old_string not found in file")};
    }
    // Several matches without replace_all leave the file untouched, as there is no telling which
    // one was meant. The count in the message tells the caller how ambiguous the text was.
    if (count > 1 && !args.replace_all) {
      return qm::Unexpected{EngineError::tool_execution(
          "old_string appears " + std::to_string(count) +
          " times in the file; provide more surrounding context to make it unique, or set "
          "replace_all to true")};
    }

    std::string edited = replace_occurrences(text, args.old_string, args.new_string);
    // The original is no longer needed, so its memory is given up before the write instead of
    // being held next to the edited copy.
    text.clear();
    text.shrink_to_fit();
    TRY(write_whole_file(ctx, args.path, resolved, edited));
    return "Successfully edited " + resolved.path.string() + " (" + std::to_string(count) +
           " replacement" + (count == 1 ? "" : "s") + ")";
  }

  ToolTraits traits() const override { return edit_tool_traits(); }
};

}  // namespace

std::shared_ptr<const Tool> make_edit_file_tool() {
  return std::make_shared<const EditFileTool>();
}

}  // namespace quillmar
