#include "app/agents/profile_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/profile/config_file.hpp"
#include "engine/config.hpp"
#include "support/fs.hpp"
#include "support/uuid.hpp"

namespace quillmar::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkspaceDir = "workspace";
constexpr std::string_view kConfigFile = "config.toml";
constexpr std::string_view kSystemPromptFile = "system.md";
constexpr std::string_view kStagingSuffix = ".creating";
constexpr std::string_view kSetAsideSuffix = ".removing";
// A folder set aside whose removal left mounted file systems in it (and the
// folders that lead to them): it is said once, as the folder takes this
// name, and later starts try again without a word, so that the folder goes
// once nothing is mounted in it any more.
constexpr std::string_view kMountsLeftSuffix = ".removing-mounted";
// An id up to this long stands whole in a staging name, which must stay
// within the 255 bytes a name may have. A longer one stands as its first
// bytes, '~' and a digest of the whole: ids never hold '~', and two long ids
// sharing their first bytes (a name and its "-2") get apart names.
constexpr std::size_t kStagingIdBytes = 200;
constexpr std::size_t kStagingDigestChars = 16;
constexpr std::string_view kSeedTemporarySuffix = ".tmp";
constexpr std::size_t kUuidLength = 36;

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

// `name` without its last "." + UUID, when it ends so (the UUID exactly as
// Uuid::to_string spells it); nothing otherwise.
std::optional<std::string_view> without_uuid_suffix(std::string_view name) {
  if (name.size() < kUuidLength + 1) return std::nullopt;
  const std::string_view uuid = name.substr(name.size() - kUuidLength);
  auto parsed = qm::Uuid::parse(uuid);
  if (!parsed || parsed->to_string() != uuid) return std::nullopt;
  name.remove_suffix(kUuidLength);
  if (!name.ends_with('.')) return std::nullopt;
  name.remove_suffix(1);
  return name;
}

// The name place_new_file writes `target` under before it moves it into
// place.
std::string seed_temporary_name(std::string_view target) {
  return "." + std::string(target) + "." + qm::Uuid::new_v4().to_string() +
         std::string(kSeedTemporarySuffix);
}

bool is_seed_temporary_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kSeedTemporarySuffix)) return false;
  name.remove_prefix(1);
  name.remove_suffix(kSeedTemporarySuffix.size());
  const auto target = without_uuid_suffix(name);
  return target && (*target == kConfigFile || *target == kSystemPromptFile);
}

// Writes `text` to a new private file beside `target` and moves it to
// `target` unless something of that name exists by then; that one is kept
// and the new file dropped. True when `target` is the new file.
qm::Result<bool, std::error_code> place_new_file(const fs::path& target, std::string_view text,
                                                 qm::FileOps& files) {
  const fs::path temp = target.parent_path() / seed_temporary_name(target.filename().string());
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

// The names in the folder open as `dir_fd`, read through a descriptor of
// its own; none when it cannot be read.
std::vector<std::string> entries_of(int dir_fd) {
  std::vector<std::string> names;
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

std::error_code sync_folder(const fs::path& dir) {
  auto fd = qm::open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fd.error();
  if (::fsync(fd->get()) != 0 && errno != EINVAL) return errno_code(errno);
  return {};
}

// Renames `from` to `to` inside the folder `dir_fd` unless `to` exists.
int rename_no_replace_at(int dir_fd, const char* from, const char* to) {
  if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename. Only this process creates
  // agents in the data folder, so a check just before the rename suffices;
  // a plain rename would replace an empty folder of that name.
  struct stat st {};
  if (::fstatat(dir_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(dir_fd, from, dir_fd, to) == 0 ? 0 : errno;
}

// "." + UUID + `suffix`, the UUID exactly as Uuid::to_string spells it.
bool is_set_aside_name_with(std::string_view name, std::string_view suffix) {
  if (!name.starts_with('.') || !name.ends_with(suffix)) return false;
  name.remove_suffix(suffix.size());
  return without_uuid_suffix(name) == std::string_view();
}

bool is_set_aside_name(std::string_view name) {
  return is_set_aside_name_with(name, kSetAsideSuffix) ||
         is_set_aside_name_with(name, kMountsLeftSuffix);
}

// Says, once, that the folder set aside as `name` keeps mounted file systems,
// and marks it so by its new name.
void tell_mounts_left(int dir_fd, const fs::path& profiles_dir, const std::string& name) {
  if (is_set_aside_name_with(name, kMountsLeftSuffix)) return;  // said when it was renamed
  const std::string renamed =
      name.substr(0, name.size() - kSetAsideSuffix.size()) + std::string(kMountsLeftSuffix);
  const bool marked = rename_no_replace_at(dir_fd, name.c_str(), renamed.c_str()) == 0;
  std::cerr << "the folder of a deleted agent, " << (profiles_dir / name).string()
            << ", holds mounted file systems, which were left as they are with what they hold; ";
  if (marked) {
    std::cerr << "the rest is removed, and the folder, now " << (profiles_dir / renamed).string()
              << ", goes at a start once nothing is mounted in it\n";
  } else {
    std::cerr << "the rest is removed; the next start tries again\n";
  }
}

// The id part of a staging name (see staging_dir_name); nothing for any
// other name.
std::optional<std::string_view> staged_id_part(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kStagingSuffix)) return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(kStagingSuffix.size());
  const auto part = without_uuid_suffix(name);
  if (!part || !is_plain_component(*part) || part->starts_with('.') ||
      part->size() > kStagingIdBytes) {
    return std::nullopt;
  }
  return part;
}

// The id as a staging name holds it (see kStagingIdBytes).
std::string staging_id_part(std::string_view id) {
  if (id.size() <= kStagingIdBytes) return std::string(id);
  // 64-bit FNV-1a: stable across builds and versions, which a name that
  // outlives a crash and an update needs.
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  for (const char c : id) {
    digest ^= static_cast<unsigned char>(c);
    digest *= 0x100000001b3ULL;
  }
  return fmt::format("{}~{:016x}", id.substr(0, kStagingIdBytes - 1 - kStagingDigestChars), digest);
}

// Whether a staging folder whose name holds `part` is the agent `id`'s.
bool staging_part_fits(std::string_view part, std::string_view id) {
  return part == staging_id_part(id);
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

std::string staging_dir_name(std::string_view id) {
  return "." + staging_id_part(id) + "." + qm::Uuid::new_v4().to_string() +
         std::string(kStagingSuffix);
}

AppResult<void> sync_staged_profile(const fs::path& profiles_dir, std::string_view staging) {
  if (auto ec = sync_folder(profiles_dir / staging)) return qm::Unexpected{io_error(ec)};
  if (auto ec = sync_folder(profiles_dir)) return qm::Unexpected{io_error(ec)};
  return {};
}

AppResult<void> place_staged_profile(const fs::path& profiles_dir, std::string_view staging,
                                     std::string_view id) {
  auto dir = qm::open_fd(profiles_dir, O_RDONLY | O_DIRECTORY);
  if (!dir) return qm::Unexpected{io_error(dir.error())};
  const std::string from(staging);
  const std::string to(id);
  if (const int err = rename_no_replace_at(dir->get(), from.c_str(), to.c_str()); err != 0) {
    return qm::Unexpected{io_error(errno_code(err))};
  }
  // Past the rename the agent is whole: undoing it now would leave its
  // folder without a row. A rename that a crash takes back leaves the
  // staging folder, which the next start moves into place for the row.
  (void)::fsync(dir->get());
  return {};
}

void remove_profile_tree(const fs::path& profiles_dir, std::string_view name) {
  qm::UniqueFd dir(::open(profiles_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  const std::string entry(name);
  (void)qm::remove_tree_at(dir.get(), entry.c_str());
}

std::error_code set_deleted_profile_folder_aside(const fs::path& profiles_dir, std::string_view id,
                                                 std::string* set_aside) {
  if (set_aside) set_aside->clear();
  if (!is_plain_component(id)) return {};
  qm::UniqueFd dir(::open(profiles_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? std::error_code() : errno_code(errno);
  const std::string from(id);
  const std::string to = "." + qm::Uuid::new_v4().to_string() + std::string(kSetAsideSuffix);
  if (const int err = rename_no_replace_at(dir.get(), from.c_str(), to.c_str()); err != 0) {
    return err == ENOENT ? std::error_code() : errno_code(err);
  }
  // The new name marks the folder from now on: it must be on disk before
  // the deletion's mark may go.
  if (set_aside) *set_aside = to;
  if (::fsync(dir.get()) != 0) return errno_code(errno);
  return {};
}

std::vector<std::string> profile_folders_set_aside(const fs::path& profiles_dir) {
  qm::UniqueFd dir(::open(profiles_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  if (!dir) return names;
  for (std::string& name : entries_of(dir.get())) {
    if (is_set_aside_name(name)) names.push_back(std::move(name));
  }
  return names;
}

void remove_profile_folders_set_aside(qm::TaskGroup& tasks, const fs::path& profiles_dir,
                                      std::vector<std::string> names, SetAsideRemover remove) {
  if (names.empty()) return;
  tasks.spawn(
      [profiles_dir, names = std::move(names), remove = std::move(remove)](std::stop_token stop) {
        qm::UniqueFd dir(::open(profiles_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return;
        for (const std::string& name : names) {
          const std::error_code ec = remove ? remove(dir.get(), name.c_str(), stop)
                                            : qm::remove_tree_at(dir.get(), name.c_str(), stop);
          if (stop.stop_requested()) return;
          if (ec == qm::FsErrc::mount_left) {
            tell_mounts_left(dir.get(), profiles_dir, name);
          } else if (ec && ec != std::errc::no_such_file_or_directory) {
            std::cerr << "couldn't remove the folder of a deleted agent, "
                      << (profiles_dir / name).string() << " (" << ec.message()
                      << "); the next start tries again\n";
          }
        }
      });
}

void remove_staged_profiles_of(const fs::path& profiles_dir, std::string_view id) {
  qm::UniqueFd dir(::open(profiles_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  for (const std::string& name : entries_of(dir.get())) {
    const auto part = staged_id_part(name);
    if (part && staging_part_fits(*part, id)) (void)qm::remove_tree_at(dir.get(), name.c_str());
  }
}

void settle_profile_creations(const fs::path& profiles_dir,
                              const std::set<std::string, std::less<>>& row_ids) {
  qm::UniqueFd profiles(::open(profiles_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!profiles) return;
  const uid_t me = ::geteuid();
  auto ours = [me](int dir_fd, const std::string& name, bool directory) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return st.st_uid == me && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
  };
  bool moved = false;
  for (const std::string& name : entries_of(profiles.get())) {
    // A folder set aside is removed whole, later.
    if (is_set_aside_name(name) || !ours(profiles.get(), name, true)) continue;
    if (const auto part = staged_id_part(name)) {
      // The agent it was built for: the one row it fits whose folder is
      // missing. Two such rows (long ids whose digests meet) leave it
      // unclear, and a folder in its place is someone's: it goes.
      std::vector<std::string_view> homeless;
      for (const std::string& id : row_ids) {
        struct stat st {};
        if (staging_part_fits(*part, id) &&
            ::fstatat(profiles.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) {
          homeless.push_back(id);
        }
      }
      if (homeless.size() == 1) {
        const std::string id(homeless.front());
        const int err = rename_no_replace_at(profiles.get(), name.c_str(), id.c_str());
        if (err == 0) {
          moved = true;
          continue;
        }
        // Anything but a folder in its place meanwhile may pass: the next
        // start tries again.
        if (err != EEXIST) continue;
      }
      (void)qm::remove_tree_at(profiles.get(), name.c_str());
      continue;
    }
    // Seeding runs only in this program, and no other copy of it writes
    // this data folder meanwhile: every such temporary is a killed write's.
    qm::UniqueFd profile(
        ::openat(profiles.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!profile) continue;
    for (const std::string& entry : entries_of(profile.get())) {
      if (is_seed_temporary_name(entry) && ours(profile.get(), entry, false)) {
        ::unlinkat(profile.get(), entry.c_str(), 0);
      }
    }
  }
  if (moved) (void)::fsync(profiles.get());
}

}  // namespace quillmar::app
