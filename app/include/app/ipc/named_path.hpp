// Turning a name the front end sends (a subagent, a skill) into a file path
// inside one directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "app/error.hpp"

namespace quillmar::app::ipc {

// `dir`/`name`.md when `name` is exactly one ordinary path component;
// otherwise Invalid "Invalid name '<name>': must be a single path component
// without '..'". Refused: the empty name, "." and "..", any name holding
// "..", "/" or "\" (both separate on the desktop we mirror), NUL (a JSON
// string may carry U+0000, which would end the path at the system call and
// name another file), and a drive prefix such as "C:". Pure; thread-safe.
AppResult<std::filesystem::path> named_markdown_path(const std::filesystem::path& dir,
                                                     std::string_view name);

}  // namespace quillmar::app::ipc
