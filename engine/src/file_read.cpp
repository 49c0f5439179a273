/*
 * Reads whole files up to a size limit and turns a failure into an engine error that names the
 * file. The original error code is kept in it, which lets read_found_nothing later tell a missing
 * file from other failures.
 */
#include "engine/file_read.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "support/fs.hpp"

namespace quillmar {

namespace {

EngineError read_error(const std::filesystem::path& path, std::error_code code,
                       std::size_t max_bytes) {
  // The bare cause ("not a regular file") does not say which file a session
  // or the configuration tripped over; the path does.
  if (code == qm::FsErrc::too_large) {
    return EngineError::io(
        code, fmt::format("{}: {} (at most {} bytes)", path.string(), code.message(), max_bytes));
  }
  return EngineError::io(code, fmt::format("{}: {}", path.string(), code.message()));
}

}  // namespace

EngineResult<std::string> read_bounded_file(const std::filesystem::path& path,
                                            std::size_t max_bytes) {
  auto bytes = qm::read_file(path, max_bytes);
  if (!bytes) return qm::Unexpected{read_error(path, bytes.error(), max_bytes)};
  // Moves the contents out of the result, which spares a copy of the whole file.
  return std::move(bytes).value();
}

EngineResult<std::string> read_bounded_text_file(const std::filesystem::path& path,
                                                 std::size_t max_bytes) {
  auto text = qm::read_text_file(path, max_bytes);
  if (!text) return qm::Unexpected{read_error(path, text.error(), max_bytes)};
  return std::move(text).value();
}

// True only if the path itself has no entry. A dangling symbolic link also fails to open with
// ENOENT, but lstat finds the link, so it does not count as absent.
bool read_found_nothing(const EngineError& error, const std::filesystem::path& path) {
  if (error.io_code() != std::errc::no_such_file_or_directory) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace quillmar
