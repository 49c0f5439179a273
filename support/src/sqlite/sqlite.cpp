/*
 * Wraps the SQLite C API in owning C++ objects and turns result codes into Error values. A
 * connection is opened first, statements are prepared from it, and a statement then goes through
 * binding, stepping and column reads, with a reset before it is used again. A statement also keeps
 * its connection's pointer, because error text is read from the connection; that has to happen
 * before another call replaces the message. A transaction points at its Database object, which
 * must stay in place until the transaction ends, and rolls back on destruction unless commit() was
 * called.
 */
#include "support/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace qm::sqlite {

// The build stops here if these constants ever differ from the values in sqlite3.h.
static_assert(kMisuseCode == SQLITE_MISUSE);
static_assert(kCantOpenCode == SQLITE_CANTOPEN);

namespace {

Error error_of(sqlite3* db, int code) {
  // The connection's message describes its latest failure; without a
  // connection (out of memory at open) only the code's text is left.
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error{code, text ? text : sqlite3_errstr(code)};
}

// SQLite takes the SQL length as an int, and a negative length means "read up to the terminator".
// A plain cast would turn 3000000000 into -1294967296; here it becomes 2147483647.
int clamp_size(std::size_t n) {
  return n > static_cast<std::size_t>(std::numeric_limits<int>::max())
             ? std::numeric_limits<int>::max()
             : static_cast<int>(n);
}

// Creates the file with `mode` when it does not exist; an existing file is
// left alone. Errors are SQLite's CANTOPEN with the system's text, as the
// library would have reported them.
SqlResult<void> precreate(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL makes the existence check and the creation one step, so the fchmod() below can only
  // touch a file made by this call.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  static_cast<mode_t>(mode));
  if (fd >= 0) {
    // The umask may have taken bits away; the caller asked for these.
    ::fchmod(fd, static_cast<mode_t>(mode));
    ::close(fd);
    return {};
  }
  // Also reached when another process creates the file first; its mode is then kept.
  if (errno == EEXIST) return {};
  return Unexpected{
      Error{SQLITE_CANTOPEN, std::string("unable to open database file: ") + std::strerror(errno)}};
}

}  // namespace

// --- Statement ----------------------------------------------------------------

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  // Without this check a self-move would finalize the statement and then keep the dead handle.
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  // A moved-from statement holds null, which sqlite3_finalize() ignores.
  sqlite3_finalize(stmt_);
}

Error Statement::last_error(int code) const {
  return error_of(db_, code);
}

// Parameters count from 1, whereas the column readers count from 0. Once stepped, a statement must
// be reset before it is bound again, or SQLite answers SQLITE_MISUSE.
SqlResult<void> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return Unexpected{last_error(rc)};
  return {};
}

SqlResult<void> Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return Unexpected{last_error(rc)};
  return {};
}

// SQLITE_TRANSIENT has SQLite copy the bytes during the call, so `value` need not outlive it.
SqlResult<void> Statement::bind_text(int index, std::string_view value) {
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Unexpected{last_error(rc)};
  return {};
}

SqlResult<void> Statement::bind_blob(int index, std::span<const std::byte> value) {
  // A zero-length blob is still a blob, not NULL.
  static const std::byte kEmpty{};
  // An empty span may carry a null pointer, which SQLite would bind as NULL. The address of kEmpty
  // with size 0 avoids that.
  const void* data = value.empty() ? &kEmpty : value.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return Unexpected{last_error(rc)};
  return {};
}

SqlResult<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return Unexpected{last_error(rc)};
  return {};
}

int Statement::parameter_count() const noexcept {
  return sqlite3_bind_parameter_count(stmt_);
}

// True means a row is ready for the column readers; false means the statement has finished.
SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Unexpected{last_error(rc)};
}

// Steps to the end and discards any rows. The statement is not reset here.
SqlResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return Unexpected{std::move(row).error()};
    if (!*row) return {};
  }
}

// The returned code only repeats the failure of the last step(), which has already reported it.
// Bound values survive a reset.
void Statement::reset() {
  sqlite3_reset(stmt_);
}

// Ask for the type before reading the value: a reader that converts the column leaves its reported
// type undefined.
ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

double Statement::column_double(int index) const {
  return sqlite3_column_double(stmt_, index);
}

// The view points into SQLite's memory and ends with the next step(), reset() or destruction of
// the statement. NULL and empty text both give an empty view; column_type() tells them apart.
std::string_view Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  // Asked after the text, since fetching it may convert the value and change its length in bytes.
  int size = sqlite3_column_bytes(stmt_, index);
  if (!text) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::span<const std::byte> Statement::column_blob(int index) const {
  const void* data = sqlite3_column_blob(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (!data) return {};
  return {static_cast<const std::byte*>(data), static_cast<std::size_t>(size)};
}

// --- Database -------------------------------------------------------------------

Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  // With statements still unfinalized, close_v2 defers the real close until the last of them is
  // gone, so a Statement may be destroyed after its Database.
  sqlite3_close_v2(db_);
}

SqlResult<Database> Database::open(const std::filesystem::path& path, const OpenOptions& options) {
  // Done before SQLite opens the path, which would otherwise create the file with its own default
  // mode.
  if (options.create_permissions) {
    auto created = precreate(path, *options.create_permissions);
    if (!created) return Unexpected{std::move(created).error()};
  }
  sqlite3* raw = nullptr;
  // NOMUTEX drops the per-connection lock: a connection and its statements must not be used by two
  // threads at once.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db;
  db.db_ = raw;  // closed on every early return, also when the open failed
  if (rc != SQLITE_OK) return Unexpected{error_of(raw, rc)};
  // Failures are told apart by their codes, not only by their messages.
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

// Runs every statement in `sql` in turn, dropping rows, and stops at the first failure; what ran
// before it is not undone here.
SqlResult<void> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string; its own message is the same as
  // the connection's.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Unexpected{error_of(db_, rc)};
  return {};
}

SqlResult<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The null last argument discards the tail: only the first statement in `sql` is compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), clamp_size(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Unexpected{error_of(db_, rc)};
  }
  return Statement(db_, stmt);
}

SqlResult<void> Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  // Longer waits are capped at the largest int, about 24 days. Zero turns waiting off.
  int ms = timeout.count() > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                             : static_cast<int>(timeout.count());
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return Unexpected{error_of(db_, rc)};
  return {};
}

std::int64_t Database::last_insert_rowid() const noexcept {
  return sqlite3_last_insert_rowid(db_);
}

std::int64_t Database::changes() const noexcept {
  return sqlite3_changes64(db_);
}

bool Database::in_transaction() const noexcept {
  // SQLite leaves autocommit mode between BEGIN and the closing COMMIT or ROLLBACK. The null check
  // covers a moved-from Database.
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// --- Transaction ----------------------------------------------------------------

SqlResult<Transaction> Transaction::begin_immediate(Database& db) {
  // IMMEDIATE takes the write lock now, so a busy database is reported here and not at the first
  // write inside the transaction.
  auto begun = db.exec("BEGIN IMMEDIATE");
  if (!begun) return Unexpected{std::move(begun).error()};
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

SqlResult<void> Transaction::commit() {
  // Cleared first, so the destructor does nothing whatever COMMIT returns. This also means
  // commit() may be called only once.
  Database* db = std::exchange(db_, nullptr);
  auto committed = db->exec("COMMIT");
  if (!committed) {
    // A failed COMMIT (busy, disk full) can leave the transaction open.
    (void)db->exec("ROLLBACK");
    // Still the COMMIT error; the outcome of the ROLLBACK is ignored.
    return committed;
  }
  return {};
}

// SQLite calls `entry` for connections opened after this, process-wide; those already open are
// unaffected. No connection is involved, so the text comes from the code alone.
SqlResult<void> register_auto_extension(void (*entry)()) {
  int rc = sqlite3_auto_extension(entry);
  if (rc != SQLITE_OK) return Unexpected{Error{rc, sqlite3_errstr(rc)}};
  return {};
}

std::string_view library_version() noexcept {
  return sqlite3_libversion();
}

}  // namespace qm::sqlite
