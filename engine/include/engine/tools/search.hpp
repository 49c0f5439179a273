// The `search` tool: lines matching a regular expression in the files of a
// directory tree (or one file) of the work directory, skipping what ignore
// files name, hidden entries and binary files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/error.hpp"
#include "engine/tools/tool.hpp"

namespace quillmar {

// The stateless tool. `execute` resolves its `path` argument with
// resolve_tool_path, reads the user's global git excludes file from the
// environment, and runs run_search on the calling thread; it does not watch
// the cancellation token (the search is bounded by its limits).
std::shared_ptr<const Tool> make_search_tool();

struct SearchLimits {
  std::size_t max_results = 200;  // result lines reported
  std::size_t max_files = 50000;  // regular files searched
};

struct SearchRequest {
  std::string pattern;
  // A directory to walk or a single file; display paths are relative to it.
  std::filesystem::path root;
  bool case_insensitive = false;
  SearchLimits limits;
  // The user's global git excludes file, honoured inside repositories.
  std::optional<std::filesystem::path> git_global_excludes;
};

// The search itself: the tool's answer text, or ToolExecution "Invalid
// pattern '<pattern>': <engine's text>". A root that does not exist, and
// files or directories that cannot be read, are not failures. Blocking;
// safe from any number of threads.
EngineResult<std::string> run_search(const SearchRequest& request);

}  // namespace quillmar
