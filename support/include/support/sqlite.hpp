// A thin RAII layer over the SQLite C library: connections, prepared
// statements and write transactions, every failure a value carrying the
// library's own message. The library's header stays inside the .cpp.
//
// Threading: a Database and its Statements belong to one thread at a time
// (connections are opened without SQLite's own mutex); callers that share a
// connection serialise their use of it themselves. Different Database
// objects, in this process or others, may use the same file at once through
// SQLite's file locking.
//
// Lifetime: a Statement must not outlive the Database it was prepared on; a
// Transaction holds a reference to its Database and must end before it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qm::sqlite {

// A failure reported by the library: its result code and its message, e.g.
// "database is locked" or "no such table: t".
struct Error {
  int code = 0;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using SqlResult = Result<T, Error>;

// SQLITE_MISUSE: the code of failures that callers report themselves when a
// statement is used against its contract (wrong parameter count, ...).
inline constexpr int kMisuseCode = 21;
// SQLITE_CANTOPEN: a file or directory that cannot be opened or created.
inline constexpr int kCantOpenCode = 14;

struct OpenOptions {
  // When set and the file does not exist yet, it is created with these
  // permission bits before SQLite opens it (SQLite's journal and WAL files
  // take the permissions of the database file).
  std::optional<unsigned> create_permissions;
};

// The storage class of a column value in the current row.
enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Text and blobs are copied.
  SqlResult<void> bind(int index, std::int64_t value);
  SqlResult<void> bind(int index, double value);
  SqlResult<void> bind_text(int index, std::string_view value);
  SqlResult<void> bind_blob(int index, std::span<const std::byte> value);
  SqlResult<void> bind_null(int index);
  // The largest parameter index the statement uses (?1 .. ?N).
  int parameter_count() const noexcept;

  // Runs to the next row: true when a row is available, false when the
  // statement has finished.
  SqlResult<bool> step();
  // Steps until the statement has finished, ignoring any rows.
  SqlResult<void> run();
  // Makes the statement runnable again; bindings are kept.
  void reset();

  // Columns of the current row, numbered from 0. Text and blob views stay
  // valid until the next step, reset or destruction.
  ColumnType column_type(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string_view column_text(int index) const;
  std::span<const std::byte> column_blob(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error last_error(int code) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  Database() = default;
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens read-write, creating the file when it is missing, with URI file
  // names allowed, for use by one thread at a time. On failure nothing stays
  // open.
  static SqlResult<Database> open(const std::filesystem::path& path,
                                  const OpenOptions& options = {});

  bool is_open() const noexcept { return db_ != nullptr; }

  // Runs every statement of `sql` in order; stops at the first failure.
  SqlResult<void> exec(std::string_view sql);
  SqlResult<Statement> prepare(std::string_view sql);
  SqlResult<void> set_busy_timeout(std::chrono::milliseconds timeout);

  // Of the most recent successful INSERT on this connection.
  std::int64_t last_insert_rowid() const noexcept;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const noexcept;
  // True while a transaction is open (the connection is not in autocommit
  // mode), also one that a failed statement or COMMIT left behind.
  bool in_transaction() const noexcept;

 private:
  sqlite3* db_ = nullptr;
};

// A write transaction begun with "BEGIN IMMEDIATE", so the file's write lock
// is taken (waiting up to the busy timeout) before its first statement. It
// is rolled back when destroyed without commit(), so every early return of
// a failing step leaves the file as it was.
class Transaction {
 public:
  static SqlResult<Transaction> begin_immediate(Database& db);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  SqlResult<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

// Registers `entry` (an extension's initialisation function, as the library
// calls it: (sqlite3*, char** error, const sqlite3_api_routines*)) to run on
// every connection opened afterwards in this process. Registering the same
// entry twice is harmless.
SqlResult<void> register_auto_extension(void (*entry)());

// The library's version text, e.g. "3.40.1".
std::string_view library_version() noexcept;

}  // namespace qm::sqlite
