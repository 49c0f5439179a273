// Whole-file reads of the engine's own files, each kind with its size bound,
// so that a path naming a device, a FIFO or an endlessly growing file fails
// at once instead of exhausting memory or blocking a thread for good.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "engine/error.hpp"

namespace quillmar {

// Files a person writes or that hold one small record: the configuration
// file, skills, the system prompt, subagent definitions, a conversation's
// metadata, a session lease.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{4} << 20;
// A conversation's message file, which grows with every turn and holds the
// images sent along.
inline constexpr std::size_t kMaxMessagesFileBytes = std::size_t{1} << 30;

// The whole content of the regular file at `path`, at most `max_bytes` long
// (qm::read_file). Blocking file-system work, safe on any thread. A failure
// is Io: its text names the path, and io_code() keeps the cause
// (errc::no_such_file_or_directory, errc::is_a_directory,
// FsErrc::not_regular_file, FsErrc::too_large, ...).
EngineResult<std::string> read_bounded_file(const std::filesystem::path& path,
                                            std::size_t max_bytes);
// The same for UTF-8 text; other bytes fail with FsErrc::invalid_utf8.
EngineResult<std::string> read_bounded_text_file(const std::filesystem::path& path,
                                                 std::size_t max_bytes);

// Whether `error`, from reading `path` with one of the above, means that
// nothing is there any more: the entry was deleted after its folder was
// listed. A link to nothing is still there, and so is any other failure.
bool read_found_nothing(const EngineError& error, const std::filesystem::path& path);

}  // namespace quillmar
