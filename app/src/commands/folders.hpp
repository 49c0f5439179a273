// File-system helpers of the project and project-files commands.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "support/result.hpp"

namespace quillmar::app::commands::detail {

// The absolute path with every link and "." or ".." resolved (realpath);
// the error of the first component that cannot be resolved. The caller
// refuses a path holding NUL first.
qm::Result<std::filesystem::path, std::error_code> canonical_path(
    const std::filesystem::path& path);

// True when `path`'s components begin with all of `prefix`'s (both
// canonical): "/a/b" starts with "/a" and "/a/b", not with "/a/bc".
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace quillmar::app::commands::detail
