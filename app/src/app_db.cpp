/*
 * Keeps the application's SQLite database: opening it creates a private directory and file and
 * runs the numbered migrations, and the rest reads and writes app state, profiles, servers and
 * projects. An operation on an AppDb takes the lock through lock_db, uses the connection that the
 * DbLock gives out, and turns an SQLite failure into an AppError with db_error before it returns.
 * Helpers that take a Database& do not lock; their caller must already hold the lock, or own the
 * connection alone as open_app_db does. Statements go through prepare_bound, and rows are copied
 * into plain structs before the lock is released.
 */
#include "app/app_db.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace quillmar::app {

namespace {

using qm::sqlite::ColumnType;
using qm::sqlite::Database;
using qm::sqlite::SqlResult;
using qm::sqlite::Statement;

// The script at index n - 1 takes the schema from version n - 1 to n, so a file at version 5 goes
// on with entries 6 and 7. A file never runs an entry again once it has passed it: a schema change
// has to be a new entry at the end together with a higher kAppDbSchemaVersion, because an edit to
// an older entry would reach new databases only.
constexpr std::array<std::string_view, kAppDbSchemaVersion> kMigrations = {
    // 1
    "CREATE TABLE app_state (\n"
    "    key TEXT PRIMARY KEY NOT NULL,\n"
    "    value TEXT NOT NULL,\n"
    "    updated_at INTEGER NOT NULL DEFAULT (unixepoch())\n"
    ");",
    // 2: the onboarding keys moved under each profile's own prefix.
    "CREATE TABLE profiles (\n"
    "    id TEXT PRIMARY KEY NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    template TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL DEFAULT (unixepoch())\n"
    ");\n"
    "DELETE FROM app_state WHERE key IN ('onboarding.completed_at', 'onboarding.step');",
    // 3
    "CREATE TABLE servers (\n"
    "    id TEXT PRIMARY KEY NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    url TEXT NOT NULL,\n"
    "    auth_token TEXT,\n"
    "    created_at INTEGER NOT NULL DEFAULT (unixepoch())\n"
    ");",
    // 4
    "CREATE TABLE projects (\n"
    "    id TEXT PRIMARY KEY NOT NULL,\n"
    "    profile_id TEXT NOT NULL,\n"
    "    name TEXT NOT NULL,\n"
    "    path TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL DEFAULT (unixepoch()),\n"
    "    last_opened_at INTEGER,\n"
    "    UNIQUE (profile_id, path)\n"
    ");",
    // 5
    "ALTER TABLE projects ADD COLUMN allow_shell INTEGER;",
    // 6
    "ALTER TABLE profiles ADD COLUMN description TEXT NOT NULL DEFAULT '';\n"
    "ALTER TABLE profiles ADD COLUMN icon TEXT NOT NULL DEFAULT 'ai-brain';\n"
    "UPDATE profiles SET description = 'A general-purpose assistant.' WHERE template = 'general';",
    // 7
    "ALTER TABLE profiles ADD COLUMN color TEXT NOT NULL DEFAULT '';",
};

// How long a statement waits for a lock held by another connection to the same file before it
// fails as busy.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// SQLite keeps user_version in the file header and starts it at 0, so a newly created file counts
// as version 0 and gets the migrations from the first one on.
SqlResult<std::int64_t> read_user_version(Database& conn) {
  auto stmt = TRY(conn.prepare("PRAGMA user_version"));
  const bool row = TRY(stmt.step());
  if (!row) return 0;
  return stmt.column_int64(0);
}

SqlResult<void> run_migration(Database& conn, int number, std::string_view script) {
  TRY(conn.exec(script));
  TRY(conn.exec(fmt::format("PRAGMA user_version={}", number)));
  return conn.exec("COMMIT");
}

// Each script has a transaction of its own, so if number 5 fails, 1 to 4 stay applied and the next
// start resumes at 5. A file whose version is already at or above kAppDbSchemaVersion skips the
// loop and is left as it is.
SqlResult<void> migrate(Database& conn) {
  // A negative version is raised to 0, which keeps the index number - 1 below from going under
  // zero.
  const std::int64_t version = std::max<std::int64_t>(0, TRY(read_user_version(conn)));
  for (std::int64_t number = version + 1; number <= kAppDbSchemaVersion; ++number) {
    TRY(conn.exec("BEGIN DEFERRED"));
    auto ran = run_migration(conn, static_cast<int>(number),
                             kMigrations[static_cast<std::size_t>(number - 1)]);
    // A failed statement, or a COMMIT that could not finish, leaves the
    // transaction open; undo the whole script so its number is not kept
    // either, and the next start runs it again.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    // The rollback's own result is dropped, so the caller gets the error of the step that failed
    // first.
    if (!ran) return ran;
  }
  return {};
}

// The data directory holds the tokens of remote servers in app.db: keep it
// private when we are the ones creating it.
SqlResult<void> ensure_data_dir(const std::filesystem::path& dir) {
  // The error_code overloads keep the filesystem calls from throwing on a file system error. Their
  // errors are not looked at, because a directory that still cannot be made shows up in the mkdir
  // below.
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Missing parents get the default permissions; only the last directory is created with mode
  // 0700. mkdir creates a single level, so the parents have to come first.
  if (!dir.parent_path().empty()) std::filesystem::create_directories(dir.parent_path(), ec);
  // EEXIST counts as success because another process may have created the directory after the
  // check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return qm::Unexpected{qm::sqlite::Error{
        qm::sqlite::kCantOpenCode,
        fmt::format("unable to create the directory {}: {}", dir.string(), std::strerror(errno))}};
  }
  return {};
}

SqlResult<void> bind_all(Statement& stmt, std::initializer_list<DbValue> params) {
  // SQLite numbers parameters from 1, so the first value in the list goes to ?1, the second to ?2
  // and so on.
  int index = 1;
  for (const DbValue& param : params) {
    const auto& v = param.get();
    SqlResult<void> bound;
    if (std::holds_alternative<std::monostate>(v)) {
      bound = stmt.bind_null(index);
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      bound = stmt.bind(index, *i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      bound = stmt.bind(index, *d);
    } else if (const auto* s = std::get_if<std::string_view>(&v)) {
      bound = stmt.bind_text(index, *s);
    } else {
      // This branch takes what is left of the variant, the byte span. An alternative added to
      // DbValue needs its own branch above, or std::get throws here.
      bound = stmt.bind_blob(index, std::get<std::span<const std::byte>>(v));
    }
    TRY(std::move(bound));
    ++index;
  }
  return {};
}

// Prepares `sql` and binds `params`, refusing a parameter count that does not
// match: a missing parameter would silently be bound as NULL.
SqlResult<Statement> prepare_bound(Database& conn, std::string_view sql,
                                   std::initializer_list<DbValue> params) {
  auto stmt = TRY(conn.prepare(sql));
  // A number used twice counts once: the prefix query in profile_folders_to_remove names ?1
  // several times and still takes one value.
  const auto wanted = static_cast<std::size_t>(stmt.parameter_count());
  if (wanted != params.size()) {
    return qm::Unexpected{qm::sqlite::Error{
        qm::sqlite::kMisuseCode,
        fmt::format("wrong number of parameters: the statement takes {}, {} given", wanted,
                    params.size())}};
  }
  TRY(bind_all(stmt, params));
  return stmt;
}

// The names carry their article so that they fit into the sentence built by column_type_error.
const char* type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "an integer";
    case ColumnType::Float:
      return "a real";
    case ColumnType::Text:
      return "text";
    case ColumnType::Blob:
      return "a blob";
    case ColumnType::Null:
      return "NULL";
  }
  return "NULL";
}

// Gives messages such as "column 3 (`created_at`) holds text, not an integer". The index counts
// from 0, as SQLite's column functions do.
qm::sqlite::Error column_type_error(int index, std::string_view name, ColumnType found,
                                    std::string_view expected) {
  return {qm::sqlite::kMisuseCode, fmt::format("column {} (`{}`) holds {}, not {}", index, name,
                                               type_name(found), expected)};
}

// Rows are read strictly: a value of another storage class in a column
// (text in `created_at`, say) is a broken file, not something to coerce.
SqlResult<std::string> text_column(const Statement& stmt, int index, std::string_view name) {
  // The type is asked for before the text is read, since reading a column as text can make SQLite
  // convert the value, after which its reported type no longer means anything.
  const ColumnType type = stmt.column_type(index);
  if (type != ColumnType::Text) return qm::Unexpected{column_type_error(index, name, type, "text")};
  std::string_view text = stmt.column_text(index);
  if (!qm::is_valid_utf8(text)) {
    return qm::Unexpected{qm::sqlite::Error{
        qm::sqlite::kMisuseCode,
        fmt::format("column {} (`{}`) holds text that is not valid UTF-8", index, name)}};
  }
  // The text belongs to the statement and is valid only until the next step or the statement's
  // end, so the caller gets a copy.
  return std::string(text);
}

// Only NULL becomes an empty optional. Any other value has to pass the strict check of
// text_column, so a number in the column is still an error.
SqlResult<std::optional<std::string>> optional_text_column(const Statement& stmt, int index,
                                                           std::string_view name) {
  if (stmt.column_type(index) == ColumnType::Null) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(text_column(stmt, index, name)));
}

SqlResult<std::int64_t> integer_column(const Statement& stmt, int index, std::string_view name) {
  const ColumnType type = stmt.column_type(index);
  if (type != ColumnType::Integer) {
    return qm::Unexpected{column_type_error(index, name, type, "an integer")};
  }
  return stmt.column_int64(index);
}

// The indexes are positions in the SELECT of list_profile_rows, not in the table, and the two must
// be changed together. The names passed along serve the error messages only and are not checked
// against the result.
SqlResult<ProfileRow> read_profile_row(const Statement& stmt) {
  ProfileRow row;
  row.id = TRY(text_column(stmt, 0, "id"));
  row.template_id = TRY(text_column(stmt, 2, "template"));
  row.created_at = TRY(integer_column(stmt, 3, "created_at"));
  row.settings.name = TRY(text_column(stmt, 1, "name"));
  row.settings.description = TRY(text_column(stmt, 4, "description"));
  row.settings.icon = TRY(text_column(stmt, 5, "icon"));
  row.settings.color = TRY(text_column(stmt, 6, "color"));
  return row;
}

// Reads the columns in the order in which list_server_rows selects them. A NULL auth_token is a
// valid row and leaves the optional empty.
SqlResult<ServerRow> read_server_row(const Statement& stmt) {
  ServerRow row;
  row.id = TRY(text_column(stmt, 0, "id"));
  row.name = TRY(text_column(stmt, 1, "name"));
  row.url = TRY(text_column(stmt, 2, "url"));
  row.auth_token = TRY(optional_text_column(stmt, 3, "auth_token"));
  row.created_at = TRY(integer_column(stmt, 4, "created_at"));
  return row;
}

SqlResult<std::optional<std::int64_t>> optional_integer_column(const Statement& stmt, int index,
                                                               std::string_view name) {
  if (stmt.column_type(index) == ColumnType::Null) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(TRY(integer_column(stmt, index, name)));
}

SqlResult<ProjectRow> read_project_row(const Statement& stmt) {
  ProjectRow row;
  row.id = TRY(text_column(stmt, 0, "id"));
  row.profile_id = TRY(text_column(stmt, 1, "profile_id"));
  row.name = TRY(text_column(stmt, 2, "name"));
  row.path = TRY(text_column(stmt, 3, "path"));
  row.created_at = TRY(integer_column(stmt, 4, "created_at"));
  row.last_opened_at = TRY(optional_integer_column(stmt, 5, "last_opened_at"));
  // The column has three states: NULL leaves the field untouched, 0 means false and any other
  // integer means true.
  if (auto shell = TRY(optional_integer_column(stmt, 6, "allow_shell")))
    row.allow_shell = *shell != 0;
  return row;
}

// Row has to be named by the caller, as it cannot be deduced from the arguments. The first step or
// row that fails ends the query with its error and drops the rows read so far, so one broken row
// fails the whole list. No match gives an empty vector.
template <class Row, class Read>
SqlResult<std::vector<Row>> query_rows(Database& conn, std::string_view sql, Read read,
                                       std::initializer_list<DbValue> params = {}) {
  auto stmt = TRY(prepare_bound(conn, sql, params));
  std::vector<Row> rows;
  while (TRY(stmt.step())) rows.push_back(TRY(read(stmt)));
  return rows;
}

// The rows one query selects, under the lock, its failure as an AppError.
template <class Row, class Read>
AppResult<std::vector<Row>> select_locked(AppDb& db, std::string_view sql, Read read,
                                          std::initializer_list<DbValue> params = {}) {
  // Held until the function returns. By then query_rows has copied the rows and destroyed its
  // statement, so nothing touches the connection after the release.
  auto lock = TRY(lock_db(db));
  auto rows = query_rows<Row>(lock.conn(), sql, read, params);
  if (!rows) return qm::Unexpected{db_error(std::move(rows).error())};
  return std::move(rows).value();
}

// The project columns in the order read_project_row reads them, and the
// order projects are listed in.
constexpr std::string_view kProjectSelect =
    "SELECT id, profile_id, name, path, created_at, last_opened_at, allow_shell\n"
    "FROM projects\n";
// Opened projects come first, the latest on top, then those never opened, the newest first. The
// timestamps are whole seconds, so rowid settles the order of projects created within the same
// second.
constexpr std::string_view kProjectOrder =
    "ORDER BY last_opened_at DESC NULLS LAST, created_at DESC, rowid DESC";

// The parts are joined without a separator, so `where` must be empty or end in a newline, as in
// "WHERE id = ?1\n". Values belong in bound parameters, not in this text.
std::string project_query(std::string_view where) {
  return fmt::format("{}{}{}", kProjectSelect, where, kProjectOrder);
}

// Passes a failure on, and turns an empty result into an empty optional, so that "no such project"
// is not an error.
AppResult<std::optional<ProjectRow>> first_project(AppResult<std::vector<ProjectRow>> rows) {
  if (!rows) return qm::Unexpected{std::move(rows).error()};
  if (rows->empty()) return std::optional<ProjectRow>{};
  return std::optional<ProjectRow>(std::move(rows->front()));
}

// One statement under the lock, its failure as an AppError.
AppResult<std::int64_t> execute_locked(AppDb& db, std::string_view sql,
                                       std::initializer_list<DbValue> params) {
  // A single statement commits by itself, so no explicit transaction is needed. The count of
  // changed rows goes back to the caller, and the update functions use it to tell whether the id
  // exists.
  auto lock = TRY(lock_db(db));
  auto changed = db_execute(lock.conn(), sql, params);
  if (!changed) return qm::Unexpected{db_error(std::move(changed).error())};
  return *changed;
}

// Inserts or replaces an `app_state` value, stamping `updated_at`.
constexpr std::string_view kUpsertAppState =
    "INSERT INTO app_state (key, value) VALUES (?1, ?2)\n"
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = unixepoch()";

// Takes the bare connection so that it can join a transaction its caller has open under the lock,
// as in insert_profile_row and set_app_states.
SqlResult<void> upsert_app_state(Database& conn, std::string_view key, std::string_view value) {
  TRY(db_execute(conn, kUpsertAppState, {key, value}));
  return {};
}

// The closing dot keeps one id from matching a longer one: "profile.a." is no prefix of
// "profile.ab.step".
std::string profile_key_prefix(std::string_view id) {
  return fmt::format("profile.{}.", id);
}

// Under its own prefix: a profile's "profile.<id>." keys go with its rows.
constexpr std::string_view kFolderToRemovePrefix = "profile_folder_to_remove.";

SqlResult<void> delete_profile_rows_in(Database& conn, std::string_view id, ProfileFolder folder) {
  // An immediate transaction takes the write lock at once, so waiting for another connection
  // happens here and not between the deletes. The commit is the last step; a TRY that leaves
  // earlier leaves with nothing committed.
  auto tx = TRY(qm::sqlite::Transaction::begin_immediate(conn));
  TRY(db_execute(conn, "DELETE FROM profiles WHERE id = ?1", {id}));
  // The projects table declares no foreign key to profiles, so the database would not remove these
  // rows along with the profile.
  TRY(db_execute(conn, "DELETE FROM projects WHERE profile_id = ?1", {id}));
  // A prefix comparison rather than LIKE, so that '%' or '_' in an id match
  // only themselves.
  TRY(db_execute(conn, "DELETE FROM app_state WHERE substr(key, 1, length(?1)) = ?1",
                 {profile_key_prefix(id)}));
  // The note that the folder still has to go is committed together with the deletes. If the
  // program ends before the folder is removed, profile_folders_to_remove still finds the id at a
  // later start.
  if (folder == ProfileFolder::kToRemove)
    TRY(upsert_app_state(conn, fmt::format("{}{}", kFolderToRemovePrefix, id), ""));
  return tx.commit();
}

}  // namespace

// The span points into a constant with static storage, so it stays valid for the whole run.
std::span<const std::string_view> app_db_migrations() noexcept {
  return kMigrations;
}

// The order matters: SQLite creates the file but not its directory, and the busy timeout must be
// set before migrate, which may have to wait for another process. The connection is handed out
// only once the migrations have succeeded.
SqlResult<Database> open_app_db(const std::filesystem::path& data_dir) {
  TRY(ensure_data_dir(data_dir));
  qm::sqlite::OpenOptions options;
  options.create_permissions = 0600;
  auto conn = TRY(Database::open(data_dir / kAppDbFileName, options));
  TRY(conn.set_busy_timeout(kBusyTimeout));
  TRY(migrate(conn));
  return conn;
}

AppResult<DbLock> lock_db(AppDb& db) {
  // A default-constructed stop_token has no source that could request a stop, so the caller cannot
  // cut this wait short.
  auto guard = db.mutex_.hold(std::stop_token{});
  if (!guard) return qm::Unexpected{lock_error_to_app_error(qm::LockError::kStopped)};
  // Returning the refusal releases the mutex again at once.
  if (guard->poisoned()) return qm::Unexpected{lock_error_to_app_error(qm::LockError::kPoisoned)};
  // The one way to the connection: the hold moves into the DbLock with it
  // (the analysis does not follow the hold, see DbLock).
  return DbLock(std::move(*guard), &db.conn_);
}

SqlResult<std::int64_t> db_execute(Database& conn, std::string_view sql,
                                   std::initializer_list<DbValue> params) {
  auto stmt = TRY(prepare_bound(conn, sql, params));
  // One step runs an INSERT, UPDATE or DELETE to its end. A returned row means that the SQL was a
  // query, which belongs in query_rows.
  const bool row = TRY(stmt.step());
  if (row) {
    return qm::Unexpected{
        qm::sqlite::Error{qm::sqlite::kMisuseCode, "the statement returned rows; none expected"}};
  }
  // SQLite counts the rows an UPDATE matched even if their values stay the same. The count belongs
  // to the connection and is replaced by the next change, so it is read while the caller still
  // holds the lock.
  return conn.changes();
}

// Only the message is carried over; code that needs the SQLite error code has to look at it before
// this call.
AppError db_error(qm::sqlite::Error error) {
  return AppError::other("app database: " + error.message);
}

// A key that is not there gives an empty optional, while a failed read or a value that is not text
// gives an error.
AppResult<std::optional<std::string>> get_app_state(AppDb& db, std::string_view key) {
  auto lock = TRY(lock_db(db));
  // Inside the lambda TRY passes on SQLite errors, so they are converted to an AppError in one
  // place below. The statement also ends with the lambda, before the lock is released.
  auto read = [&]() -> SqlResult<std::optional<std::string>> {
    auto stmt =
        TRY(prepare_bound(lock.conn(), "SELECT value FROM app_state WHERE key = ?1", {key}));
    if (!TRY(stmt.step())) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(text_column(stmt, 0, "value")));
  };
  auto value = read();
  if (!value) return qm::Unexpected{db_error(std::move(value).error())};
  return std::move(value).value();
}

AppResult<void> set_app_state(AppDb& db, std::string_view key, std::string_view value) {
  TRY(execute_locked(db, kUpsertAppState, {key, value}));
  return {};
}

// Deleting a key that does not exist succeeds as well, since the count of changed rows is ignored.
AppResult<void> delete_app_state(AppDb& db, std::string_view key) {
  TRY(execute_locked(db, "DELETE FROM app_state WHERE key = ?1", {key}));
  return {};
}

// Oldest first; rowid keeps the order of insertion for profiles created within the same second.
AppResult<std::vector<ProfileRow>> list_profile_rows(AppDb& db) {
  auto lock = TRY(lock_db(db));
  auto rows = query_rows<ProfileRow>(lock.conn(),
                                     "SELECT id, name, template, created_at, description, icon, "
                                     "color\nFROM profiles ORDER BY created_at, rowid",
                                     read_profile_row);
  if (!rows) return qm::Unexpected{db_error(std::move(rows).error())};
  return std::move(rows).value();
}

AppResult<void> insert_profile_row(
    AppDb& db, std::string_view id, std::string_view template_id, const ProfileSettings& settings,
    std::initializer_list<std::pair<std::string_view, std::string_view>> app_state) {
  // The lock lies outside the lambda that owns the transaction, so the transaction is over before
  // another thread can get the connection.
  auto lock = TRY(lock_db(db));
  auto write = [&]() -> SqlResult<void> {
    auto tx = TRY(qm::sqlite::Transaction::begin_immediate(lock.conn()));
    // The values follow the column list, in which the name stands before the template, unlike the
    // function's parameters. created_at is left to the column's default, the current time. An id
    // already in use fails here on the primary key.
    TRY(db_execute(
        lock.conn(),
        "INSERT INTO profiles (id, name, template, description, icon, color)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {id, settings.name, template_id, settings.description, settings.icon, settings.color}));
    // Written in the same transaction, so the profile does not appear without its settings. The
    // keys are stored as given, with no profile prefix added, and an existing key is overwritten.
    for (const auto& [key, value] : app_state) {
      TRY(upsert_app_state(lock.conn(), key, value));
    }
    return tx.commit();
  };
  if (auto written = write(); !written) return qm::Unexpected{db_error(std::move(written).error())};
  return {};
}

// Returns false if no profile has this id, and true even if the settings were already the same.
// The template and the creation time are not changed.
AppResult<bool> update_profile_row(AppDb& db, std::string_view id,
                                   const ProfileSettings& settings) {
  const auto changed = TRY(execute_locked(
      db, "UPDATE profiles SET name = ?2, description = ?3, icon = ?4, color = ?5 WHERE id = ?1",
      {id, settings.name, settings.description, settings.icon, settings.color}));
  return changed > 0;
}

// An unknown id is no error, and with ProfileFolder::kToRemove its folder is noted for removal all
// the same.
AppResult<void> delete_profile_rows(AppDb& db, std::string_view id, ProfileFolder folder) {
  auto lock = TRY(lock_db(db));
  auto deleted = delete_profile_rows_in(lock.conn(), id, folder);
  if (!deleted) return qm::Unexpected{db_error(std::move(deleted).error())};
  return {};
}

AppResult<std::vector<std::string>> profile_folders_to_remove(AppDb& db) {
  auto lock = TRY(lock_db(db));
  auto read = [&]() -> SqlResult<std::vector<std::string>> {
    // substr counts from 1, so length(?1) + 1 is the first character after the prefix. The prefix
    // has 25 characters: for "profile_folder_to_remove.p1" the result starts at the 26th and is
    // "p1".
    auto stmt = TRY(prepare_bound(lock.conn(),
                                  "SELECT substr(key, length(?1) + 1) FROM app_state\n"
                                  "WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key",
                                  {kFolderToRemovePrefix}));
    std::vector<std::string> ids;
    while (TRY(stmt.step())) ids.push_back(TRY(text_column(stmt, 0, "key")));
    return ids;
  };
  auto ids = read();
  if (!ids) return qm::Unexpected{db_error(std::move(ids).error())};
  return std::move(ids).value();
}

// To be called once the folder is gone: until then the id stays in the list of
// profile_folders_to_remove. Calling it twice does no harm.
AppResult<void> profile_folder_removed(AppDb& db, std::string_view id) {
  return delete_app_state(db, fmt::format("{}{}", kFolderToRemovePrefix, id));
}

AppResult<std::vector<ServerRow>> list_server_rows(AppDb& db) {
  auto lock = TRY(lock_db(db));
  auto rows = query_rows<ServerRow>(lock.conn(),
                                    "SELECT id, name, url, auth_token, created_at FROM servers\n"
                                    "ORDER BY created_at, rowid",
                                    read_server_row);
  if (!rows) return qm::Unexpected{db_error(std::move(rows).error())};
  return std::move(rows).value();
}

AppResult<void> insert_server_row(AppDb& db, std::string_view id, std::string_view name,
                                  std::string_view url,
                                  const std::optional<std::string>& auth_token) {
  TRY(execute_locked(db, "INSERT INTO servers (id, name, url, auth_token) VALUES (?1, ?2, ?3, ?4)",
                     {id, name, url, auth_token}));
  return {};
}

// Replaces the token together with the name and the URL, so a caller that means to keep the token
// has to pass the current one again.
AppResult<bool> update_server_row(AppDb& db, std::string_view id, std::string_view name,
                                  std::string_view url,
                                  const std::optional<std::string>& auth_token) {
  const auto changed = TRY(
      execute_locked(db, "UPDATE servers SET name = ?2, url = ?3, auth_token = ?4 WHERE id = ?1",
                     {id, name, url, auth_token}));
  return changed > 0;
}

AppResult<void> delete_server_row(AppDb& db, std::string_view id) {
  TRY(execute_locked(db, "DELETE FROM servers WHERE id = ?1", {id}));
  return {};
}

// The table allows a path once per profile: a second insert for the same pair fails, while another
// profile may hold the same path. last_opened_at stays NULL, which lists the project after those
// already opened.
AppResult<void> insert_project_row(AppDb& db, std::string_view id, std::string_view profile_id,
                                   std::string_view name, std::string_view path) {
  TRY(execute_locked(db,
                     "INSERT INTO projects (id, profile_id, name, path) VALUES (?1, ?2, ?3, ?4)",
                     {id, profile_id, name, path}));
  return {};
}

// Moves the project to the front of the listing order. An unknown id changes nothing and still
// succeeds.
AppResult<void> stamp_project_opened(AppDb& db, std::string_view id) {
  TRY(execute_locked(db, "UPDATE projects SET last_opened_at = unixepoch() WHERE id = ?1", {id}));
  return {};
}

AppResult<bool> rename_project_row(AppDb& db, std::string_view id, std::string_view name) {
  return TRY(execute_locked(db, "UPDATE projects SET name = ?2 WHERE id = ?1", {id, name})) > 0;
}

AppResult<bool> set_project_allow_shell_row(AppDb& db, std::string_view id,
                                            std::optional<bool> allow_shell) {
  // An empty optional clears the stored choice back to NULL, which read_project_row keeps apart
  // from a stored 0.
  const DbValue value = allow_shell ? DbValue(*allow_shell ? 1 : 0) : DbValue(nullptr);
  return TRY(execute_locked(db, "UPDATE projects SET allow_shell = ?2 WHERE id = ?1",
                            {id, value})) > 0;
}

// False means that the id is unknown. A path that another project of the same profile already has
// is an error instead, because it breaks the UNIQUE constraint.
AppResult<bool> set_project_path_row(AppDb& db, std::string_view id, std::string_view path) {
  return TRY(execute_locked(db, "UPDATE projects SET path = ?2 WHERE id = ?1", {id, path})) > 0;
}

AppResult<void> delete_project_row(AppDb& db, std::string_view id) {
  TRY(execute_locked(db, "DELETE FROM projects WHERE id = ?1", {id}));
  return {};
}

AppResult<std::vector<ProjectRow>> list_project_rows(AppDb& db) {
  return select_locked<ProjectRow>(db, project_query(""), read_project_row);
}

AppResult<std::optional<ProjectRow>> find_project_row(AppDb& db, std::string_view id) {
  return first_project(
      select_locked<ProjectRow>(db, project_query("WHERE id = ?1\n"), read_project_row, {id}));
}

// The UNIQUE constraint on profile and path leaves at most one match, so taking the first row
// loses nothing.
AppResult<std::optional<ProjectRow>> find_project_row_at(AppDb& db, std::string_view profile_id,
                                                         std::string_view path) {
  return first_project(
      select_locked<ProjectRow>(db, project_query("WHERE profile_id = ?1 AND path = ?2\n"),
                                read_project_row, {profile_id, path}));
}

// Can return several rows, since each profile may have its own project at the same path.
AppResult<std::vector<ProjectRow>> list_project_rows_at(AppDb& db, std::string_view path) {
  return select_locked<ProjectRow>(db, project_query("WHERE path = ?1\n"), read_project_row,
                                   {path});
}

// ---- app_state operations of the settings and analytics ----------------------

AppResult<void> set_app_states(
    AppDb& db, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  auto lock = TRY(lock_db(db));
  auto write = [&]() -> SqlResult<void> {
    // One transaction makes the values change together or not at all. If a key is listed twice,
    // the later value stays.
    auto tx = TRY(qm::sqlite::Transaction::begin_immediate(lock.conn()));
    for (const auto& [key, value] : values) {
      TRY(upsert_app_state(lock.conn(), key, value));
    }
    return tx.commit();
  };
  if (auto written = write(); !written) return qm::Unexpected{db_error(std::move(written).error())};
  return {};
}

// Returns the value that ends up stored: an existing one wins and `value` is then discarded, so
// callers must go on with the result and not with what they passed in.
AppResult<std::string> get_or_insert_app_state(AppDb& db, std::string_view key,
                                               std::string_view value) {
  auto lock = TRY(lock_db(db));
  auto read_or_insert = [&]() -> SqlResult<std::string> {
    {
      // The inner block ends the SELECT before the INSERT below runs on the same connection.
      auto stmt =
          TRY(prepare_bound(lock.conn(), "SELECT value FROM app_state WHERE key = ?1", {key}));
      if (TRY(stmt.step())) return std::string(stmt.column_text(0));
    }
    // A plain INSERT, not the upsert: if another process has stored the key since the SELECT, this
    // fails on the primary key and does not replace that value.
    TRY(db_execute(lock.conn(), "INSERT INTO app_state (key, value) VALUES (?1, ?2)",
                   {key, value}));
    return std::string(value);
  };
  auto stored = read_or_insert();
  if (!stored) return qm::Unexpected{db_error(std::move(stored).error())};
  return std::move(stored).value();
}

}  // namespace quillmar::app
