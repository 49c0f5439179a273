#include "commands/common.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "app/commands/settings.hpp"
#include "engine/file_read.hpp"
#include "profile/internal.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace quillmar::app::commands {

AppResult<std::shared_ptr<ProfileRuntime>> resolve_profile(const AppState& state,
                                                           const std::optional<std::string>& id) {
  return id ? state.profile(*id) : state.active_profile();
}

namespace detail {

AppResult<std::string> read_user_text(const std::filesystem::path& path) {
  auto text = qm::read_text_file(path, kMaxSettingsFileBytes);
  if (!text) return qm::Unexpected{io_error_to_app_error(text.error())};
  return std::move(text).value();
}

AppResult<void> write_user_text(const std::filesystem::path& path, std::string_view text,
                                qm::FileOps& files) {
  TRY(app::detail::check_settings_file_size(path, text.size()));
  // The folders that this save makes go again when it fails, so that a
  // failed first save leaves nothing behind (an empty skills folder).
  std::vector<std::filesystem::path> made;
  for (std::filesystem::path dir = path.parent_path(); !dir.empty() && dir != dir.parent_path();
       dir = dir.parent_path()) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT) break;
    made.push_back(dir);
  }
  auto undo = [&](std::error_code ec) {
    // Deepest first; rmdir takes only an empty folder, so nothing of anyone
    // else's goes.
    for (const auto& dir : made) {
      if (::rmdir(dir.c_str()) != 0) break;
    }
    return qm::Unexpected{io_error_to_app_error(ec)};
  };
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return undo(ec);
  // Replaced whole through a temporary file, never truncated in place: a
  // full disk or a crash leaves the old text, and a new file appears only
  // with all of its text. The mode of an existing file stays.
  qm::DurableWriteOptions options;
  options.new_file_mode = 0666;
  options.ops = &files;
  auto written = qm::write_file_durable(path, text, options);
  if (!written) return undo(written.error());
  return {};
}

std::string path_text(const std::filesystem::path& path) {
  return qm::repair_utf8(path.native());
}

bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace quillmar::app::commands
