// The application's own database, app.db: its schema and migrations, the one
// connection behind its mutex, the key-value settings of `app_state`, and the
// row operations on `profiles`, `servers` and `projects`.
//
// Threading: there is one connection for the process, opened without
// SQLite's own mutex; AppDb's mutex is what makes it safe to share between
// the main thread, command threads and tasks. Every operation here that takes
// an AppDb locks it for its one statement (or one transaction) only, takes no
// other lock while holding it, and returns with it released.
//
// Blocking: every operation blocks on the file system and, when another
// process holds the file's lock, for up to the 5 s busy timeout. Waiting for
// the mutex is bounded by the same, because nobody holds it longer than one
// statement or transaction; so lock_db takes no stop token.
//
// Errors: database failures are qm::sqlite::Error values at the connection
// level (open_app_db, db_execute) and AppError Other "app database: ..." (via
// db_error) at the level of AppDb; a poisoned mutex is AppError Other
// "poisoned lock: another task failed inside" and runs no statement.
//
// Every value from outside (ids, names, keys, tokens) is bound as a
// parameter; no SQL text is ever built from one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/error.hpp"
#include "support/concurrency.hpp"
#include "support/sqlite.hpp"

namespace quillmar::app {

// The file name of the database inside the application data directory.
inline constexpr std::string_view kAppDbFileName = "app.db";
// The schema version that the last migration script records.
inline constexpr int kAppDbSchemaVersion = 7;

// The migration scripts, script N at index N - 1. Each runs as one batch
// inside its own transaction; none says IF NOT EXISTS, so a script that
// meets a table it creates fails and is rolled back.
std::span<const std::string_view> app_db_migrations() noexcept;

// The part of a profile that the user edits.
struct ProfileSettings {
  std::string name;
  std::string description;
  std::string icon;
  std::string color;
  friend bool operator==(const ProfileSettings&, const ProfileSettings&) = default;
};

// One row of `profiles`.
struct ProfileRow {
  std::string id;
  // The `template` column (a C++ keyword): the id of the profile template
  // the profile was created from.
  std::string template_id;
  std::int64_t created_at = 0;  // seconds since the Unix epoch
  ProfileSettings settings;
  friend bool operator==(const ProfileRow&, const ProfileRow&) = default;
};

// One row of `projects`. `path` is the folder's canonical text.
struct ProjectRow {
  std::string id;
  std::string profile_id;
  std::string name;
  std::string path;
  std::int64_t created_at = 0;                 // seconds since the Unix epoch
  std::optional<std::int64_t> last_opened_at;  // never opened: nothing
  // The project's own shell switch; nothing: the agent's setting applies.
  std::optional<bool> allow_shell;
  friend bool operator==(const ProjectRow&, const ProjectRow&) = default;
};

// One row of `servers`.
struct ServerRow {
  std::string id;
  std::string name;
  std::string url;
  std::optional<std::string> auth_token;  // absent for NULL: no token needed
  std::int64_t created_at = 0;            // seconds since the Unix epoch
  friend bool operator==(const ServerRow&, const ServerRow&) = default;
};

// A positional statement parameter. It borrows its text or bytes, which must
// stay alive until the call it is passed to returns (temporaries in the
// argument list do).
class DbValue {
 public:
  DbValue(std::nullptr_t) noexcept {}
  DbValue(int v) noexcept : v_(std::int64_t{v}) {}
  DbValue(std::int64_t v) noexcept : v_(v) {}
  DbValue(double v) noexcept : v_(v) {}
  DbValue(std::string_view v) noexcept : v_(v) {}
  DbValue(const char* v) noexcept : v_(std::string_view(v)) {}
  DbValue(const std::string& v) noexcept : v_(std::string_view(v)) {}
  // NULL when absent.
  DbValue(const std::optional<std::string>& v) noexcept {
    if (v) v_ = std::string_view(*v);
  }
  static DbValue blob(std::span<const std::byte> bytes) noexcept {
    DbValue value(nullptr);
    value.v_ = bytes;
    return value;
  }

  using Variant = std::variant<std::monostate, std::int64_t, double, std::string_view,
                               std::span<const std::byte>>;
  const Variant& get() const noexcept { return v_; }

 private:
  Variant v_;
};

class AppDb;

// Exclusive use of the connection, released when destroyed. Move-only; must
// not outlive the AppDb it came from. Leaving its scope by an exception
// poisons the AppDb, since a statement may have been half done.
//
// Not a scoped capability: clang's lock analysis follows a hold only within
// the scope that takes it, and this one is taken inside lock_db and handed
// to the caller in a Result, so the analysis would see the mutex released
// as lock_db returns. The connection is therefore reachable only through
// lock_db (AppDb::conn_ is guarded by the mutex, so no other code of AppDb
// can touch it unlocked without the analysis saying so), and callers keep
// the lock no longer than its variable's scope.
class DbLock {
 public:
  qm::sqlite::Database& conn() noexcept { return *conn_; }
  qm::sqlite::Database* operator->() noexcept { return conn_; }
  qm::sqlite::Database& operator*() noexcept { return *conn_; }

 private:
  friend AppResult<DbLock> lock_db(AppDb& db);
  DbLock(qm::PoisonableMutex::Guard guard, qm::sqlite::Database* conn)
      : guard_(std::move(guard)), conn_(conn) {}
  qm::PoisonableMutex::Guard guard_;
  qm::sqlite::Database* conn_;
};

// The app.db connection behind its mutex, owned by the application state for
// the life of the process. Thread-safe through lock_db.
class AppDb {
 public:
  explicit AppDb(qm::sqlite::Database conn) : conn_(std::move(conn)) {}
  AppDb(const AppDb&) = delete;
  AppDb& operator=(const AppDb&) = delete;

 private:
  friend AppResult<DbLock> lock_db(AppDb& db);
  qm::PoisonableMutex mutex_;
  qm::sqlite::Database conn_ QM_GUARDED_BY(mutex_);
};

// Opens `data_dir`/app.db read-write with a 5000 ms busy timeout, creating
// the file 0600 (and `data_dir` 0700 when it is missing: the file holds
// server tokens), then applies every migration script above the file's
// `user_version`, each in its own transaction that also records its number.
// A failing script is rolled back and its error returned: the scripts before
// it stay applied and recorded, later ones are not tried. A version of 7 or
// more runs nothing (a newer application's file is used as it is). Nothing
// stays open on failure.
qm::sqlite::SqlResult<qm::sqlite::Database> open_app_db(const std::filesystem::path& data_dir);

// Waits for the connection. A poisoned mutex is released again at once and
// reported as poisoned_lock_error().
AppResult<DbLock> lock_db(AppDb& db);

// Runs one statement with `params` bound to ?1, ?2, ... in order, to
// completion, and answers the number of rows it changed. The statement must
// take exactly as many parameters as are given, and must not yield rows; both
// are failures (code kMisuseCode) rather than silently wrong writes.
qm::sqlite::SqlResult<std::int64_t> db_execute(qm::sqlite::Database& conn, std::string_view sql,
                                               std::initializer_list<DbValue> params = {});

// Other "app database: " followed by the error's text.
AppError db_error(qm::sqlite::Error error);

// The value stored under `key`, or nullopt when there is none.
AppResult<std::optional<std::string>> get_app_state(AppDb& db, std::string_view key);
// Inserts or replaces the value under `key`, stamping `updated_at`.
AppResult<void> set_app_state(AppDb& db, std::string_view key, std::string_view value);
// Removes `key`; a missing key is not an error.
AppResult<void> delete_app_state(AppDb& db, std::string_view key);

// Every profile, oldest first (insertion order among equal times). A row
// with a column of the wrong type fails the whole list.
AppResult<std::vector<ProfileRow>> list_profile_rows(AppDb& db);
// A new profile row; `created_at` takes the column default (now). The
// `app_state` pairs are stored as set_app_state does, in the same
// transaction: on failure none of them nor the row is stored.
AppResult<void> insert_profile_row(
    AppDb& db, std::string_view id, std::string_view template_id, const ProfileSettings& settings,
    std::initializer_list<std::pair<std::string_view, std::string_view>> app_state = {});
// Replaces the settings of profile `id`; false when there is no such row.
AppResult<bool> update_profile_row(AppDb& db, std::string_view id, const ProfileSettings& settings);
// Whether deleting a profile's rows leaves word that its folder is to go.
enum class ProfileFolder { kKeep, kToRemove };

// Deletes, in one transaction, the profile's row, its projects and every
// `app_state` key of the form "profile.<id>.*"; on failure nothing is
// deleted. With kToRemove the same transaction records that the folder of
// `id` is to go (see profile_folders_to_remove), so that a crash before the
// folder is gone cannot leave it behind for good.
AppResult<void> delete_profile_rows(AppDb& db, std::string_view id,
                                    ProfileFolder folder = ProfileFolder::kKeep);
// The ids whose folders a profile deletion left to remove.
AppResult<std::vector<std::string>> profile_folders_to_remove(AppDb& db);
// Forgets that the folder of `id` is to go (it has gone).
AppResult<void> profile_folder_removed(AppDb& db, std::string_view id);

// Every remote server, oldest first.
AppResult<std::vector<ServerRow>> list_server_rows(AppDb& db);
// A new server row; `created_at` takes the column default (now).
AppResult<void> insert_server_row(AppDb& db, std::string_view id, std::string_view name,
                                  std::string_view url,
                                  const std::optional<std::string>& auth_token);
// Replaces name, URL and token of server `id`; false when there is no such
// row.
AppResult<bool> update_server_row(AppDb& db, std::string_view id, std::string_view name,
                                  std::string_view url,
                                  const std::optional<std::string>& auth_token);
// Deletes server `id`; an id that names no server is not an error.
AppResult<void> delete_server_row(AppDb& db, std::string_view id);

// A new project row of profile `profile_id`; a second row for the same
// profile and path fails (UNIQUE).
AppResult<void> insert_project_row(AppDb& db, std::string_view id, std::string_view profile_id,
                                   std::string_view name, std::string_view path);
// Stamps `last_opened_at` of project `id` with the current time.
AppResult<void> stamp_project_opened(AppDb& db, std::string_view id);
// Replaces the name of project `id`; false when there is no such row.
AppResult<bool> rename_project_row(AppDb& db, std::string_view id, std::string_view name);
// Replaces the project's own shell switch (nothing: NULL, the agent's
// setting applies); false when there is no such row.
AppResult<bool> set_project_allow_shell_row(AppDb& db, std::string_view id,
                                            std::optional<bool> allow_shell);
// Replaces the folder of project `id`; false when there is no such row. A
// path another project of the same profile has fails (UNIQUE).
AppResult<bool> set_project_path_row(AppDb& db, std::string_view id, std::string_view path);
// Deletes project `id`; an id that names no project is not an error.
AppResult<void> delete_project_row(AppDb& db, std::string_view id);
// Every project of every profile: the most recently opened first, then the
// never-opened ones, newest first (by creation, then insertion). A row with
// a column of the wrong type fails the whole list.
AppResult<std::vector<ProjectRow>> list_project_rows(AppDb& db);
// The project whose id is `id` byte for byte; nothing when there is none.
// Reads that row only, as strictly as the list does.
AppResult<std::optional<ProjectRow>> find_project_row(AppDb& db, std::string_view id);
// The project of profile `profile_id` on the folder `path` (byte for byte);
// nothing when there is none.
AppResult<std::optional<ProjectRow>> find_project_row_at(AppDb& db, std::string_view profile_id,
                                                         std::string_view path);
// Every project, of any profile, on the folder `path` (byte for byte), in
// the order of list_project_rows.
AppResult<std::vector<ProjectRow>> list_project_rows_at(AppDb& db, std::string_view path);

// ---- app_state operations of the settings and analytics ----------------------

// Inserts or replaces every pair's value under its key, as set_app_state
// does, all in one transaction: on failure none of them is changed.
AppResult<void> set_app_states(
    AppDb& db, std::initializer_list<std::pair<std::string_view, std::string_view>> values);
// The value stored under `key`; when there is none, `value` is inserted
// and answered. One hold of the lock for both, so that two callers never
// both insert.
AppResult<std::string> get_or_insert_app_state(AppDb& db, std::string_view key,
                                               std::string_view value);

}  // namespace quillmar::app
