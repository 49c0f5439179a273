#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace qm {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Reads from the current position to end-of-file, or until more than `limit`
// bytes have arrived (then the result is longer than `limit`).
FsResult<std::string> read_to_end(int fd, std::size_t size_hint, std::size_t limit) {
  // One byte more than the expected size, so that end-of-file shows as a read
  // of 0 bytes instead of a round of growing the buffer.
  std::string out(std::max<std::size_t>(std::min(size_hint, limit) + 1, 256), '\0');
  std::size_t used = 0;
  while (used <= limit) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected{last_error()};
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace

FsResult<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer. It changes nothing for the regular files that are read.
  UniqueFd fd = TRY(open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unexpected{last_error()};
  // What read(2) would say of a directory, so that callers see the usual code.
  if (S_ISDIR(st.st_mode)) return Unexpected{std::make_error_code(std::errc::is_a_directory)};
  // A device such as /dev/zero never ends; a FIFO may never end either.
  if (!S_ISREG(st.st_mode)) return Unexpected{make_error_code(FsErrc::not_regular_file)};
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return Unexpected{make_error_code(FsErrc::too_large)};
  }
  std::string bytes = TRY(read_to_end(fd.get(), static_cast<std::size_t>(st.st_size), max_bytes));
  if (bytes.size() > max_bytes) return Unexpected{make_error_code(FsErrc::too_large)};
  return bytes;
}

FsResult<std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
  std::string text = TRY(read_file(path, max_bytes));
  if (!is_valid_utf8(text)) return Unexpected{make_error_code(FsErrc::invalid_utf8)};
  return text;
}

FsResult<std::string> read_small_file_nofollow(const std::filesystem::path& path,
                                               std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  UniqueFd fd = TRY(open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unexpected{last_error()};
  if (!S_ISREG(st.st_mode)) return Unexpected{make_error_code(FsErrc::not_regular_file)};
  if (st.st_uid != ::geteuid()) return Unexpected{make_error_code(FsErrc::not_owned)};
  std::string bytes = TRY(read_to_end(fd.get(), static_cast<std::size_t>(st.st_size), max_bytes));
  if (bytes.size() > max_bytes) return Unexpected{make_error_code(FsErrc::too_large)};
  return bytes;
}

}  // namespace qm
