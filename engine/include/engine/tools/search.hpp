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
// resolve_tool_target and opens the root with open_resolved, so that neither
// the root nor anything below it is reached through a symbolic link swapped
// in after the check (such a link at the root is judged by the path rule
// again; below the root links are never followed). It reads the user's global
// git excludes file from the environment and runs run_search on the calling
// thread; it does not watch the cancellation token (the search is bounded by
// its limits).
std::shared_ptr<const Tool> make_search_tool();

struct SearchLimits {
  std::size_t max_results = 200;  // result lines reported
  std::size_t max_files = 50000;  // regular files searched
};

struct SearchRequest {
  std::string pattern;
  // A directory to walk or a single file; display paths are relative to it,
  // and the ignore files of its ancestors apply.
  std::filesystem::path root;
  bool case_insensitive = false;
  SearchLimits limits;
  // The user's global git excludes file, honoured inside repositories.
  std::optional<std::filesystem::path> git_global_excludes;
};

// The search itself over the root the caller has opened: `root` is a
// descriptor of the directory or regular file that request.root names (a
// file is read from its current offset), or -1 when there is no root to
// search; it is borrowed for the call. Below the root nothing is opened by
// path and no link is followed. Returns the tool's answer text, or ToolExecution
// "Invalid pattern '<pattern>': <engine's text>". A missing root, and files
// or directories that cannot be read, are not failures. Blocking; safe from
// any number of threads.
EngineResult<std::string> run_search(const SearchRequest& request, int root);

// The same over request.root opened by its path as it stands (a link in it
// is followed), for callers that confine the search to nothing.
EngineResult<std::string> run_search(const SearchRequest& request);

}  // namespace quillmar
