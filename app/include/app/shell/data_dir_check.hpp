// Whether the data folder is this user's alone to use, checked at the start
// before anything is read from it or written to it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quillmar::app::shell {

// Why the program does not start on the data folder `dir` (absolute), as a
// one-line reason naming the part at fault and its owner, or nullopt. A
// folder of another user is refused: this program would take that user's
// agents (their providers, the tools they allow) for its own and write this
// user's files where that user reads them. So is one whose path another
// user could change while the program runs: a folder or a symbolic link on
// it, the links' targets followed, that belongs to a user other than root
// and this one, or a folder others may write to without the sticky bit
// (group write only when the group is this user's own, as user private
// groups are). What does not exist yet is made later, inside the last part
// that does, which was checked.
std::optional<std::string> data_dir_refusal(const std::filesystem::path& dir);

}  // namespace quillmar::app::shell
