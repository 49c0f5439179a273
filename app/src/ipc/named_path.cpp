/*
 * Turns a bare name into the path of a Markdown file directly inside a given directory, accepting
 * or refusing the name from its text alone.
 */
#include "app/ipc/named_path.hpp"

#include <string>

namespace quillmar::app::ipc {

namespace {

bool is_single_component(std::string_view name) {
  if (name.empty() || name == ".") return false;
  if (name.find("..") != std::string_view::npos) return false;
  // The length 3 keeps the NUL in the set; without it the literal would end after the backslash.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // On Windows, joining a name such as "C:notes" could replace the directory.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
  return !drive;
}

}  // namespace

AppResult<std::filesystem::path> named_markdown_path(const std::filesystem::path& dir,
                                                     std::string_view name) {
  if (!is_single_component(name)) {
    return qm::Unexpected{AppError::invalid("Invalid name '" + std::string(name) +
                                            "': must be a single path component without '..'")};
  }
  return dir / (std::string(name) + ".md");
}

}  // namespace quillmar::app::ipc
