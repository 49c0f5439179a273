/*
 * Reads subagent definitions from Markdown files: optional TOML settings between "+++" lines, then
 * the system prompt. One parser handles a single text, and the folder functions list names, pick
 * the "md" files, read each and sort by name. A file that cannot be read or parsed does not stop
 * the listing; its error is kept beside its name, and the loader that wants only usable
 * definitions leaves such files out.
 */
#include "engine/subagents.hpp"

#include <algorithm>

#include "engine/core/runtime/session_helpers.hpp"
#include "engine/file_read.hpp"
#include "support/fs.hpp"
#include "support/toml.hpp"
#include "support/utf8.hpp"

namespace quillmar {

namespace {

using Failure = qm::Unexpected<EngineError>;

Failure fail(std::string message) {
  return Failure{EngineError::parse(std::move(message))};
}

Failure invalid(std::string message) {
  return fail("invalid frontmatter: " + message);
}

// Steps by whole code points, so white space of more than one byte is skipped too. It relies on
// the text being valid UTF-8, which parse_subagent_definition checks beforehand. Text made only of
// white space gives an empty view.
std::string_view trim_leading_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    char32_t c = qm::decode_utf8_at(text, next);
    if (!qm::is_white_space(c)) break;
    i = next;
  }
  return text.substr(i);
}

// An item that is not a plain value, such as a table, gets the same type error as a value of the
// wrong type. The key is used only for the message.
EngineResult<std::string> string_of(const qm::toml::Item& item, std::string_view key) {
  const auto* value = item.as_value();
  auto text = value ? value->as_string() : std::nullopt;
  if (!text) return invalid("invalid type for `" + std::string(key) + "`, expected a string");
  return std::string(*text);
}

// A key that is absent leaves its field as it was, and keys not looked up here pass without an
// error. The first bad setting ends the work with def partly filled, which does no harm because
// the parser then returns the error and drops def.
EngineResult<void> apply_settings(const qm::toml::Table& root, SubagentDefinition& def) {
  if (const auto* item = root.get("description"))
    def.description = TRY(string_of(*item, "description"));
  if (const auto* item = root.get("model")) def.model = TRY(string_of(*item, "model"));
  if (const auto* item = root.get("provider")) def.provider = TRY(string_of(*item, "provider"));
  // An empty array still sets def.tools, and that differs from leaving the key out: the delegate
  // tool restricts the subagent whenever the list is set, and hands over the parent's tools when
  // it is not.
  if (const auto* item = root.get("tools")) {
    const auto* value = item->as_value();
    const auto* array = value ? value->as_array() : nullptr;
    if (!array) return invalid("invalid type for `tools`, expected a sequence of strings");
    std::vector<std::string> tools;
    for (const auto& element : array->values()) {
      auto text = element.as_string();
      if (!text) return invalid("invalid type for an element of `tools`, expected a string");
      tools.emplace_back(*text);
    }
    def.tools = std::move(tools);
  }
  if (const auto* item = root.get("effort")) {
    std::string text = TRY(string_of(*item, "effort"));
    auto effort = effort_from_name(text);
    if (!effort) {
      return invalid("unknown variant `" + text +
                     "`, expected one of `default`, `low`, `medium`, `high`");
    }
    def.effort = effort;
  }
  if (const auto* item = root.get("max_iterations")) {
    const auto* value = item->as_value();
    auto n = value ? value->as_integer() : std::nullopt;
    if (!n) return invalid("invalid type for `max_iterations`, expected a non-negative integer");
    // Checked before the cast, since -1 would otherwise wrap to 18446744073709551615 iterations.
    // Zero is accepted.
    if (*n < 0) {
      return invalid("invalid value: integer `" + std::to_string(*n) +
                     "`, expected a non-negative integer");
    }
    def.max_iterations = static_cast<std::uint64_t>(*n);
  }
  return {};
}

// The file's extension is exactly "md" and its stem is not empty, both valid
// UTF-8: the stem, which names the definition.
std::optional<std::string> markdown_stem(const std::filesystem::path& file_name) {
  const std::string& name = file_name.native();
  // The last dot decides, so "a.b.md" has the stem "a.b". A dot at position 0 means the stem is
  // empty, as in ".md", and the name is skipped. The extension is compared exactly, so "a.MD" is
  // skipped as well.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  std::string_view stem = std::string_view(name).substr(0, dot);
  if (ext != "md") return std::nullopt;
  if (!qm::is_valid_utf8(stem)) return std::nullopt;
  return std::string(stem);
}

// Every entry of `dir` in listing order, or the listing's failure.
EngineResult<std::vector<std::filesystem::path>> list_names(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return qm::Unexpected{EngineError::io(ec)};
  std::vector<std::filesystem::path> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return qm::Unexpected{EngineError::io(ec)};
    names.push_back(it->path().filename());
  }
  // A failing increment turns the iterator into the end iterator, so the loop just stops. Without
  // this check a listing that broke off halfway would be returned as complete.
  if (ec) return qm::Unexpected{EngineError::io(ec)};
  return names;
}

}  // namespace

// Text that does not open with "+++" is all prompt. With front matter, "+++\nmodel =
// \"m\"\n+++\nBe brief.\n" gives the TOML text model = "m" and the prompt "Be brief.".
EngineResult<SubagentDefinition> parse_subagent_definition(std::string name,
                                                           std::string_view text) {
  if (!qm::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  SubagentDefinition def;
  def.name = std::move(name);
  std::string_view rest = trim_leading_white_space(text);
  std::string_view body = text;
  if (rest.starts_with("+++")) {
    std::string_view after = rest.substr(3);
    if (after.starts_with('\n')) after.remove_prefix(1);
    auto close = after.find("\n+++");
    if (close == std::string_view::npos) return fail("unterminated '+++' frontmatter block");
    std::string_view toml = after.substr(0, close);
    // The line break before the closing marker may be CR LF; its CR belongs
    // to the line break, not to the TOML text.
    if (toml.ends_with('\r')) toml.remove_suffix(1);
    std::string_view closing_line = after.substr(close + 1);
    auto line_end = closing_line.find('\n');
    // Whatever follows the closing marker on its own line is dropped. A file that ends on that
    // line has an empty prompt.
    body =
        line_end == std::string_view::npos ? std::string_view() : closing_line.substr(line_end + 1);

    auto doc = qm::toml::Document::parse(toml);
    if (!doc) {
      // Told as the whole file counts lines, the way the user's editor shows
      // it, not from the first line of the front matter.
      const std::size_t from = static_cast<std::size_t>(toml.data() - text.data());
      // toml is a slice of text, so the pointer difference is its byte offset in the file. If the
      // file starts with "+++\n" the offset is 4, and an error at bytes 2 to 5 of the TOML is
      // shown at 6 to 9.
      const qm::toml::Span span{doc.error().span.begin + from, doc.error().span.end + from};
      return invalid(qm::toml::render_error(text, span, doc.error().message));
    }
    TRY(apply_settings(doc->root(), def));
  }
  def.system_prompt = std::string(qm::trim_white_space(body));
  return def;
}

EngineResult<std::vector<SubagentFile>> list_subagent_files(
    const std::filesystem::path& dir,
    const std::function<void(const std::filesystem::path&)>& before_read) {
  std::error_code ec;
  (void)std::filesystem::status(dir, ec);
  // A folder whose status cannot be read, a missing one included, counts as having no subagents.
  // Failures while listing it afterwards are returned as errors.
  if (ec) return std::vector<SubagentFile>{};

  auto names = TRY(list_names(dir));
  std::vector<SubagentFile> files;
  for (const auto& file_name : names) {
    auto stem = markdown_stem(file_name);
    if (!stem) continue;
    SubagentFile file;
    // Copied, because stem itself is moved into the parser further down.
    file.name = *stem;
    if (before_read) before_read(dir / file_name);
    auto text = read_bounded_text_file(dir / file_name, kMaxSettingsFileBytes);
    // Deleted since the folder was read: no longer a subagent to list. A
    // link to nothing is still there, and listed with its error.
    if (!text && read_found_nothing(text.error(), dir / file_name)) continue;
    if (!text) {
      file.error = text.error().text();
    } else if (auto def = parse_subagent_definition(std::move(*stem), *text)) {
      file.definition = std::move(def).value();
    } else {
      file.error = def.error().text();
    }
    files.push_back(std::move(file));
  }
  // Directory order is unspecified, so sorting keeps the result the same from run to run. Names
  // compare by bytes, which puts "Zed" before "alpha".
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

EngineResult<std::vector<SubagentDefinition>> load_subagent_definitions(
    const std::filesystem::path& dir) {
  auto files = TRY(list_subagent_files(dir));
  std::vector<SubagentDefinition> defs;
  for (SubagentFile& file : files) {
    // Files with an error are passed over silently; a caller that has to report them needs
    // list_subagent_files.
    if (file.definition) defs.push_back(std::move(*file.definition));
  }
  return defs;
}

// Reads no file contents. Unlike list_subagent_files, it returns an error when the folder is
// missing.
EngineResult<std::vector<std::string>> list_markdown_files(const std::filesystem::path& dir) {
  auto names = TRY(list_names(dir));
  std::vector<std::string> stems;
  for (const auto& file_name : names) {
    auto stem = markdown_stem(file_name);
    if (!stem || !is_single_path_component(*stem)) continue;
    stems.push_back(std::move(*stem));
  }
  std::stable_sort(stems.begin(), stems.end());
  return stems;
}

}  // namespace quillmar
