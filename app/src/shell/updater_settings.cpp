// The build settings of the updater; the only file that sees them, so that
// changing them rebuilds one object.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "app/shell/updater.hpp"
#include "app/version.hpp"

#ifndef QM_UPDATER_ENDPOINT
#define QM_UPDATER_ENDPOINT ""
#endif
#ifndef QM_UPDATER_PUBKEY
#define QM_UPDATER_PUBKEY ""
#endif

namespace quillmar::app::shell {

UpdaterSettings default_updater_settings() {
  UpdaterSettings settings;
  settings.endpoint = QM_UPDATER_ENDPOINT;
  settings.public_key = QM_UPDATER_PUBKEY;
  settings.current_version = std::string(kAppVersion);
#if defined(__x86_64__)
  settings.arch = "x86_64";
#elif defined(__aarch64__)
  settings.arch = "aarch64";
#elif defined(__i386__)
  settings.arch = "i686";
#elif defined(__arm__)
  settings.arch = "armv7";
#else
  settings.arch = "unknown";
#endif
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) settings.install_dir = exe.parent_path().parent_path();
  return settings;
}

}  // namespace quillmar::app::shell
