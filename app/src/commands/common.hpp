// What the settings command groups share: reading and writing a user's text
// file with the errors the front end expects.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/error.hpp"
#include "support/fs.hpp"

namespace quillmar::app::commands::detail {

// The whole file as UTF-8 text; failures through io_error_to_app_error.
AppResult<std::string> read_user_text(const std::filesystem::path& path);

// Creates the file's directory with any missing parent, then replaces the
// file by `text`, unchanged, durably (write_file_durable: a new file gets
// 0666 less the umask, an existing one keeps its mode, a link is followed).
// A text larger than the readers take is refused first (Invalid). On a
// failure the old file is untouched, no new file appears and the folders
// made for it are removed again. Failures through io_error_to_app_error.
AppResult<void> write_user_text(const std::filesystem::path& path, std::string_view text,
                                qm::FileOps& files = qm::system_file_ops());

// The path as UTF-8 text, ill-formed parts replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Whether `name` is a plain word (ASCII letters, digits, "-" and "_"): the
// rule for the names of MCP servers and providers, which are table keys the
// user may also edit by hand.
bool is_plain_name(std::string_view name);

}  // namespace quillmar::app::commands::detail
