#include "commands/common.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/commands/settings.hpp"
#include "engine/file_read.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace quillmar::app::commands {

AppResult<std::shared_ptr<ProfileRuntime>> resolve_profile(const AppState& state,
                                                           const std::optional<std::string>& id) {
  return id ? state.profile(*id) : state.active_profile();
}

namespace detail {

namespace {

AppError errno_error(int error) {
  return io_error_to_app_error(std::error_code(error, std::system_category()));
}

}  // namespace

AppResult<std::string> read_user_text(const std::filesystem::path& path) {
  auto text = qm::read_text_file(path, kMaxSettingsFileBytes);
  if (!text) return qm::Unexpected{io_error_to_app_error(text.error())};
  return std::move(text).value();
}

AppResult<void> write_user_text(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return qm::Unexpected{io_error_to_app_error(ec)};
  // A plain truncating write, as an editor saves: the file keeps its inode,
  // links and mode, which the user may rely on for these hand-kept files.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return qm::Unexpected{errno_error(errno)};
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return qm::Unexpected{errno_error(error)};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return qm::Unexpected{errno_error(errno)};
  return {};
}

std::string path_text(const std::filesystem::path& path) {
  return qm::repair_utf8(path.native());
}

}  // namespace detail
}  // namespace quillmar::app::commands
