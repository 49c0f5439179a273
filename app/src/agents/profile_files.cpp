#include "app/agents/profile_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "app/profile/config_file.hpp"
#include "engine/config.hpp"
#include "support/uuid.hpp"

namespace quillmar::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkspaceDir = "workspace";
constexpr std::string_view kConfigFile = "config.toml";
constexpr std::string_view kSystemPromptFile = "system.md";

std::error_code errno_code(int err) {
  return {err, std::system_category()};
}

enum class Presence { kPresent, kMissing };

// Whether a file exists, judged by its information through links; a
// failure other than not-found (a loop of links, a denied search of the
// folder) is an error rather than a reason to write a new file.
qm::Result<Presence, std::error_code> presence(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Presence::kPresent;
  if (errno == ENOENT) return Presence::kMissing;
  return qm::Unexpected{errno_code(errno)};
}

AppError io_error(std::error_code ec) {
  return io_error_to_app_error(ec);
}

// The whole seeded config.toml: the seed configuration with `providers` in
// it, exactly as write_profile_providers would leave the seed file.
AppResult<std::string> seeded_config_text(const ProviderMap& providers) {
  const std::string seed = default_config_toml();
  auto parsed = parse_config(seed);
  if (!parsed) {
    return qm::Unexpected{
        AppError::other("config.toml doesn't parse: " + parsed.error().display())};
  }
  Config config = std::move(parsed->config);
  config.providers = providers;
  return merged_config_text(seed, config);
}

// Writes `text` to a new private file beside `target` and moves it to
// `target` unless something of that name exists by then; that one is kept
// and the new file dropped. True when `target` is the new file.
qm::Result<bool, std::error_code> place_new_file(const fs::path& target, std::string_view text,
                                                 qm::FileOps& files) {
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." +
                                                qm::Uuid::new_v4().to_string() + ".tmp");
  auto fail = [&](std::error_code ec) -> qm::Result<bool, std::error_code> {
    ::unlink(temp.c_str());
    return qm::Unexpected{ec};
  };
  {
    auto fd = files.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return qm::Unexpected{fd.error()};
    if (auto written = files.write(fd->get(), text); !written) return fail(written.error());
    if (auto synced = files.sync(fd->get()); !synced) return fail(synced.error());
    if (auto closed = fd->close(); !closed) return fail(closed.error());
  }
  bool placed = true;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == EEXIST) {
      placed = false;
    } else if (err == EINVAL || err == ENOSYS) {
      // A file system without the no-replace rename: a hard link is just as
      // unwilling to replace what is there.
      if (::link(temp.c_str(), target.c_str()) != 0) {
        if (errno != EEXIST) return fail(errno_code(errno));
        placed = false;
      }
    } else {
      return fail(errno_code(err));
    }
    ::unlink(temp.c_str());
  }
  if (placed) {
    auto dir = qm::open_fd(target.parent_path(), O_RDONLY | O_DIRECTORY);
    if (!dir) return qm::Unexpected{dir.error()};
    if (auto synced = files.sync(dir->get()); !synced) return qm::Unexpected{synced.error()};
  }
  return placed;
}

// A profile id becomes a directory name: it must be one plain component.
bool is_plain_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

AppResult<void> ensure_config_file(const ProfileRuntime& runtime, qm::FileOps& files) {
  const fs::path path = runtime.dir / kConfigFile;
  auto present = presence(path);
  if (!present) return qm::Unexpected{io_error(present.error())};
  if (*present == Presence::kPresent) return {};
  // Built whole before it gets its name, so that a crash never leaves a
  // config.toml without its providers, and an agent starting meanwhile never
  // reads a half-written one.
  const ProviderMap providers = TRY(load_providers(runtime.providers_path, files));
  const std::string text = TRY(seeded_config_text(providers));
  auto placed = place_new_file(path, text, files);
  if (!placed) return qm::Unexpected{io_error(placed.error())};
  return {};
}

AppResult<void> ensure_system_prompt(const ProfileRuntime& runtime, qm::FileOps& files) {
  const fs::path path = runtime.dir / kSystemPromptFile;
  auto present = presence(path);
  if (!present) return qm::Unexpected{io_error(present.error())};
  if (*present == Presence::kPresent) return {};
  // Written whole before it gets its name: a seed cut short by a kill or a
  // full disk would otherwise stay as the agent's prompt, since a present
  // system.md is never seeded again. Someone else's system.md that appeared
  // meanwhile is theirs to keep.
  auto placed = place_new_file(path, runtime.profile_template->system_prompt, files);
  if (!placed) return qm::Unexpected{io_error(placed.error())};
  return {};
}

}  // namespace

std::error_code ensure_directory(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return errno_code(err);
    if (auto ec = ensure_directory(parent, mode)) return ec;
    if (::mkdir(path.c_str(), mode) == 0) return {};
    err = errno;
  }
  if (err != EEXIST) return errno_code(err);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return errno_code(EEXIST);
}

AppResult<void> ensure_profile_files(const ProfileRuntime& runtime) {
  return ensure_profile_files(runtime, qm::system_file_ops());
}

AppResult<void> ensure_profile_files(const ProfileRuntime& runtime, qm::FileOps& files) {
  if (!is_plain_component(runtime.id)) {
    return qm::Unexpected{AppError::invalid("invalid agent id '" + runtime.id + "'")};
  }
  if (auto ec = ensure_directory(runtime.dir, kPrivateDirMode)) {
    return qm::Unexpected{io_error(ec)};
  }
  // The agent's working folder holds the user's own files: ordinary mode.
  if (auto ec = ensure_directory(runtime.dir / kWorkspaceDir, 0777)) {
    return qm::Unexpected{io_error(ec)};
  }
  TRY(ensure_config_file(runtime, files));
  TRY(ensure_system_prompt(runtime, files));
  return {};
}

}  // namespace quillmar::app
