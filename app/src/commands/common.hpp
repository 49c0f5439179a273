// What the settings command groups share: reading and writing a user's text
// file with the errors the front end expects.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/error.hpp"

namespace quillmar::app::commands::detail {

// The whole file as UTF-8 text; failures through io_error_to_app_error.
AppResult<std::string> read_user_text(const std::filesystem::path& path);

// Creates the file's directory with any missing parent, then writes `text`
// as the whole file (created or truncated), unchanged. Failures through
// io_error_to_app_error.
AppResult<void> write_user_text(const std::filesystem::path& path, std::string_view text);

// The path as UTF-8 text, ill-formed parts replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace quillmar::app::commands::detail
