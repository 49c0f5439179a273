#include "app/setup.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/agents/profile_files.hpp"
#include "app/event_hub.hpp"
#include "app/idle.hpp"
#include "app/profile/config_file.hpp"
#include "app/profile/stale_temporaries.hpp"
#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/rag/memory.hpp"
#include "engine/rag/store.hpp"
#include "support/fs.hpp"
#include "support/uuid.hpp"

namespace quillmar::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProfilesDir = "profiles";
constexpr std::string_view kSharedDir = "shared";
constexpr std::string_view kMemoryDbFile = "memory.db";
constexpr std::string_view kActiveProfileKey = "profiles.active";
constexpr std::string_view kActiveServerKey = "servers.active";

// A data directory that others can read or enter (made by hand, or by an
// older version) is narrowed to its owner, as a new one is made. Only our
// own real directory: never through a link at its place, never someone
// else's folder. Best effort: what a narrowing that fails leaves open, the
// private files inside (0600) still guard.
void make_private_if_ours(const fs::path& dir) {
  auto fd = qm::open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 07077) == 0) return;
  (void)::fchmod(fd->get(), st.st_mode & 0700);
}

// The shared memory, or the engine's error of why not.
EngineResult<std::shared_ptr<MemoryService>> open_shared_memory(const fs::path& data_dir) {
  const fs::path dir = data_dir / kSharedDir;
  if (auto ec = ensure_directory(dir, kPrivateDirMode)) return qm::Unexpected{EngineError::io(ec)};
  auto store = TRY(open_memory_store(dir / kMemoryDbFile, VectorUse::KeywordOnly));
  return new_keyword_memory_service(std::move(store));
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> home_from_passwd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pwd {};
  struct passwd* result = nullptr;
  while (::getpwuid_r(::getuid(), &pwd, buffer.data(), buffer.size(), &result) == ERANGE) {
    if (buffer.size() > (std::size_t{1} << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  if (!result || !result->pw_dir || !*result->pw_dir) return std::nullopt;
  return std::string(result->pw_dir);
}

}  // namespace

DataDirInputs data_dir_inputs_from_env() {
  DataDirInputs inputs;
  inputs.data_dir_setting = env_value(std::string(kDataDirSetting).c_str());
  inputs.xdg_data_home = env_value("XDG_DATA_HOME");
  inputs.home = env_value("HOME");
  if (!inputs.home || inputs.home->empty()) inputs.home = home_from_passwd();
  return inputs;
}

fs::path user_home_dir() {
  auto home = data_dir_inputs_from_env().home;
  if (!home || !fs::path(*home).is_absolute()) return {};
  return *home;
}

AppResult<fs::path> resolve_data_dir(const DataDirInputs& inputs) {
  if (inputs.data_dir_setting && !inputs.data_dir_setting->empty()) {
    return fs::path(*inputs.data_dir_setting);
  }
  fs::path base;
  if (inputs.xdg_data_home && fs::path(*inputs.xdg_data_home).is_absolute()) {
    base = *inputs.xdg_data_home;
  } else if (inputs.home && !inputs.home->empty()) {
    base = fs::path(*inputs.home) / ".local" / "share";
  } else {
    return qm::Unexpected{
        AppError::other("couldn't find the application data directory: no home directory")};
  }
  return base / kAppIdentifier;
}

std::optional<std::string> find_active_profile_id(const std::optional<std::string>& stored,
                                                  const std::vector<ProfileRow>& rows) {
  if (!stored) return std::nullopt;
  for (const auto& row : rows) {
    if (row.id == *stored) return row.id;
  }
  return std::nullopt;
}

std::optional<std::string> find_active_server_id(const std::optional<std::string>& stored,
                                                 const std::vector<ServerRow>& rows) {
  if (!stored) return std::nullopt;
  for (const auto& row : rows) {
    if (row.id == *stored) return row.id;
  }
  return std::nullopt;
}

AppResult<std::shared_ptr<AppState>> setup_app(const SetupOptions& options) {
  if (!options.events || !options.tasks) {
    return qm::Unexpected{AppError::other("set-up needs an event hub and a task group")};
  }
  std::ostream& err = options.err ? *options.err : std::cerr;

  const fs::path data_dir =
      options.data_dir ? *options.data_dir : TRY(resolve_data_dir(data_dir_inputs_from_env()));

  // Named in the error: a data directory that cannot be made is usually a
  // mistyped --data-dir, and the bare system text would not say which.
  // Made by path: the program's start checked the data directory as it
  // opened it (open_data_dir()), and a folder only its user may write to
  // gets no entry from anyone else, so "profiles" and what follows are the
  // program's own, not another user's folder or link put in their place.
  if (auto ec = ensure_directory(data_dir / kProfilesDir, kPrivateDirMode)) {
    const std::string message =
        "cannot create " + (data_dir / kProfilesDir).string() + ": " + ec.message();
    return qm::Unexpected{ec == std::errc::no_such_file_or_directory ? AppError::not_found(message)
                                                                     : AppError::other(message)};
  }
  make_private_if_ours(data_dir);
  remove_stale_temporary_files(data_dir);  // before this run writes any of its own

  auto conn = open_app_db(data_dir);
  if (!conn) return qm::Unexpected{db_error(std::move(conn).error())};
  auto db = std::make_shared<AppDb>(std::move(*conn));

  std::shared_ptr<MemoryService> shared_memory;
  if (auto opened = open_shared_memory(data_dir)) {
    shared_memory = std::move(*opened);
  } else {
    // The one failure that does not stop the start: agents then run without
    // the shared-memory tools.
    err << "shared memory unavailable: " << opened.error().display() << "\n";
  }

  const std::vector<ProfileRow> profile_rows = TRY(list_profile_rows(*db));
  {
    // What a creation killed part-way left, before any agent's files are
    // seeded: its row decides whether it goes on or goes.
    std::set<std::string, std::less<>> ids;
    for (const ProfileRow& row : profile_rows) ids.insert(row.id);
    settle_profile_creations(data_dir / kProfilesDir, ids);
    // What a deletion cut short left: its rows went, so its folder goes too.
    // A row of that id now is a later agent's, whose folder stays. The
    // folder is only moved aside here, its new name marking it from then
    // on; a task removes it (see remove_profile_folders_set_aside). One that cannot
    // be moved stays marked for the next start: it never stops this one.
    for (const std::string& id : TRY(profile_folders_to_remove(*db))) {
      if (!ids.contains(id)) {
        if (const auto ec = set_deleted_profile_folder_aside(data_dir / kProfilesDir, id)) {
          err << "couldn't remove the folder of the deleted agent '" << id << "' (" << ec.message()
              << "); the next start tries again\n";
          continue;
        }
      }
      TRY(profile_folder_removed(*db, id));
    }
  }
  std::vector<std::shared_ptr<ProfileRuntime>> runtimes;
  runtimes.reserve(profile_rows.size());
  for (const ProfileRow& row : profile_rows) {
    const auto switch_value = TRY(get_app_state(*db, "profile." + row.id + ".shared_memory"));
    const bool shared_memory_on = switch_value && *switch_value == "1";
    auto runtime = new_profile_runtime(data_dir, row.id, shared_memory, shared_memory_on);
    TRY(ensure_profile_files(*runtime));
    runtimes.push_back(std::move(runtime));
  }

  const auto stored_profile = TRY(get_app_state(*db, kActiveProfileKey));
  std::optional<std::string> active_profile = find_active_profile_id(stored_profile, profile_rows);
  // The fallback holds for this run only; the stored choice stays as it was.
  if (!active_profile && !profile_rows.empty()) active_profile = profile_rows.front().id;
  std::shared_ptr<ProfileRuntime> active_runtime =
      active_profile ? find_profile_runtime(runtimes, *active_profile) : nullptr;

  std::shared_ptr<Analytics> analytics = TRY(init_analytics(
      *db, options.analytics ? *options.analytics : analytics_settings_from_env(err)));

  // Servers only check the stored selection: none is connected at start.
  const std::vector<ServerRow> server_rows = TRY(list_server_rows(*db));
  const auto stored_server = TRY(get_app_state(*db, kActiveServerKey));
  std::optional<std::string> active_server = find_active_server_id(stored_server, server_rows);

  auto state =
      std::make_shared<AppState>(data_dir, db, std::move(shared_memory), analytics, runtimes,
                                 std::move(active_profile), std::move(active_server));
  runtimes.clear();

  if (options.manage) options.manage(state);

  LifecycleReportInputs report;
  report.analytics = analytics;
  report.db = db;
  report.data_dir = data_dir;
  report.profile_dirs = [weak =
                             std::weak_ptr<AppState>(state)]() -> AppResult<std::vector<fs::path>> {
    std::vector<fs::path> dirs;
    auto alive = weak.lock();
    if (!alive) return dirs;
    for (const auto& runtime : TRY(alive->profile_runtimes())) dirs.push_back(runtime->dir);
    return dirs;
  };
  spawn_lifecycle_report(*options.tasks, std::move(report));
  // Set aside by this start or by one that a stop or a kill cut short.
  remove_profile_folders_set_aside(*options.tasks, data_dir / kProfilesDir,
                                   profile_folders_set_aside(data_dir / kProfilesDir),
                                   options.remove_set_aside);

  if (active_runtime && options.start_profile_agent) {
    options.start_profile_agent(state, active_runtime);
  }
  active_runtime.reset();

  spawn_idle_watcher(*options.tasks, state, options.events);
  return state;
}

}  // namespace quillmar::app
