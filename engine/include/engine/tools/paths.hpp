// The one rule by which every file tool turns the model's `path` argument into
// a path confined to the work directory, and the confined open that the local
// file operations use afterwards.
//
// Everything here is blocking file-system work with no shared state: safe
// from any number of threads. Nothing here creates, changes or removes
// anything, except open_resolved(), which may create the missing directories
// of a file it is asked to create.
#pragma once

#include <filesystem>
#include <string_view>

#include "engine/error.hpp"
#include "engine/tools/tool.hpp"
#include "support/fs.hpp"

namespace quillmar {

// A path that passed the rule, with what the confined open needs.
struct ResolvedPath {
  // The rule's result: the canonical path of an existing target, or the
  // lexically normalised path of one that does not exist yet. This is the
  // path the tools report and hand to the client.
  std::filesystem::path path;
  // The canonical work directory at the time of the check.
  std::filesystem::path root;
  // The target relative to `root` with no symbolic link in it at the time of
  // the check: the canonical target, or the canonical deciding ancestor
  // followed by the names that did not exist. Empty for the root itself.
  std::filesystem::path beneath;
  // Whether the target existed.
  bool existed = false;
};

// Resolves `requested` (relative paths against ctx.cwd, or the work
// directory when the context has none) and confines it to ctx.work_dir,
// comparing canonical paths component by component. A request holding a NUL
// byte is refused before anything is looked at: ToolExecution "path '...'
// contains a NUL byte", the byte shown as "\0". Other errors, all quoting the
// paths as given: ToolExecution "directory '...' is inaccessible" (work or
// current directory), "path '...' is outside the work directory '...'",
// "path '...' is a dangling symlink (work directory: '...')", "path '...'
// has no accessible ancestor within the filesystem"; Io when an existing
// target or ancestor cannot be canonicalised.
EngineResult<ResolvedPath> resolve_tool_target(const ToolContext& ctx, std::string_view requested);

// resolve_tool_target, the path alone.
EngineResult<std::filesystem::path> resolve_tool_path(const ToolContext& ctx,
                                                      std::string_view requested);

// What the caller will do with the descriptor.
enum class OpenIntent {
  // Read an existing file: a regular file opened read-only. A directory
  // fails with EISDIR, and anything else that is no regular file (a FIFO, a
  // device) with FsErrc::not_regular_file, without blocking.
  Read,
  // Replace a file's content: missing parent directories are created, the
  // file is created when missing (mode 0666 less the umask) and opened for
  // writing, not yet truncated. Same refusals as Read.
  Write,
  // List a directory: opened read-only; ENOTDIR for anything else.
  Directory,
  // Search a tree: a directory opened to be listed or a regular file opened
  // to be read, whichever is there. Anything else fails with
  // FsErrc::not_regular_file, without blocking.
  Search,
};

// Opens the target of `resolved` relative to its root one name at a time,
// never following a symbolic link. A link that was swapped in after the
// check therefore cannot lead the operation elsewhere: when one is met, the
// rule runs again for `requested` and its verdict stands (an error such as
// "is outside the work directory", or one more attempt with the new result).
// Other failures are Io with the system error. When `opened` is given, it
// receives the resolution whose target the descriptor is: `resolved`, or
// the rule's new result.
EngineResult<qm::UniqueFd> open_resolved(const ToolContext& ctx, std::string_view requested,
                                         const ResolvedPath& resolved, OpenIntent intent,
                                         ResolvedPath* opened = nullptr);

// True when `path` equals `root` or lies below it, compared component by
// component (so /work2 is not below /work). Both should be normalised.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quillmar
