// An agent's configured subagents: Markdown files in its `agents` directory,
// each an optional "+++"-delimited TOML block of settings followed by the
// subagent's system prompt. Also the listing of such Markdown files that the
// skills directory shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/models.hpp"
#include "engine/error.hpp"
#include "support/result.hpp"

namespace quillmar {

struct SubagentDefinition {
  std::string name;         // the file name without ".md"
  std::string description;  // one line for the model; empty when none is given
  std::string system_prompt;
  std::optional<std::string> model;
  std::optional<std::string> provider;            // used only together with `model`
  std::optional<std::vector<std::string>> tools;  // absent: the parent's full set
  std::optional<Effort> effort;                   // absent: the provider's setting
  std::optional<std::uint64_t> max_iterations;    // absent: the parent's limit

  friend bool operator==(const SubagentDefinition&, const SubagentDefinition&) = default;
};

// One definition file's text read into a definition named `name`. Fails with
// Parse "unterminated '+++' frontmatter block" or "invalid frontmatter: " followed
// by the TOML reader's message (a syntax error, a key of the wrong type, an
// unknown effort, a negative max_iterations).
EngineResult<SubagentDefinition> parse_subagent_definition(std::string name, std::string_view text);

// The definitions of the directory's ".md" files (extension compared
// case-sensitively), ordered by name bytes. A missing directory gives none; a
// directory that cannot be listed gives Io. A file that cannot be read as
// UTF-8 or whose front matter does not parse is left out silently.
// Blocking: reads files.
EngineResult<std::vector<SubagentDefinition>> load_subagent_definitions(
    const std::filesystem::path& dir);

// One ".md" file of an agents directory: its definition, or the text of why
// it has none (a read failure, a front matter that does not parse).
struct SubagentFile {
  std::string name;  // the file name without ".md"
  std::optional<SubagentDefinition> definition;
  std::optional<std::string> error;  // set exactly when `definition` is not
  friend bool operator==(const SubagentFile&, const SubagentFile&) = default;
};

// Every file that load_subagent_definitions looks at, ordered by name bytes,
// the broken ones included with their error, so that they can be shown and
// mended; one deleted between the listing of the folder and its read is
// not listed. Failures as load_subagent_definitions'. Blocking: reads files.
// `before_read`, when set, runs before each file is read, with its path (a
// test's seam for a deletion in between).
EngineResult<std::vector<SubagentFile>> list_subagent_files(
    const std::filesystem::path& dir,
    const std::function<void(const std::filesystem::path&)>& before_read = {});

// The stems of the directory's ".md" files that are valid skill names, in
// name order; Io when the directory cannot be listed (missing included).
// Reads no file contents.
EngineResult<std::vector<std::string>> list_markdown_files(const std::filesystem::path& dir);

}  // namespace quillmar
