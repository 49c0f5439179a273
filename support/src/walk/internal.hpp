// Shared by the walker's sources.
#pragma once

#include <optional>
#include <string>

namespace qm::walk_detail {

// The content of a regular file named `name` relative to `dir_fd` (AT_FDCWD
// for a path), following symbolic links; nullopt when it is missing,
// unreadable, larger than `max_bytes` or not a regular file. Never blocks on
// a FIFO or device planted under an ignore file's name.
std::optional<std::string> read_regular_file(int dir_fd, const char* name,
                                             std::size_t max_bytes = std::size_t{64} << 20);

}  // namespace qm::walk_detail
