/*
 * Exercises the SQLite wrapper against real database files, each test in its own temporary
 * directory. Statements are prepared from an open database, bound where they have parameters, then
 * run or stepped, and columns are read only after a step that yielded a row. The tests cover
 * values read back, error messages, what a transaction leaves behind, locking between two
 * connections, and file modes.
 */
#include "support/sqlite.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace qm::sqlite {
namespace {

namespace fs = std::filesystem;

TEST(SqliteTest, StatementsBindStepAndReadBackEveryType) {
  testing::TempDir dir;
  auto db = Database::open(dir / "t.db").value();
  ASSERT_TRUE(db.exec("CREATE TABLE t (i INTEGER, f REAL, s TEXT, b BLOB, n)").has_value());
  // Parameters count from 1 but result columns from 0, so the text bound at 3 is read back as
  // column 2.
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)").value();
  const std::byte bytes[] = {std::byte{0}, std::byte{0xff}};
  ASSERT_TRUE(insert.bind(1, std::int64_t{-7}).has_value());
  ASSERT_TRUE(insert.bind(2, 2.5).has_value());
  // The explicit length 3 keeps the zero byte in the middle; a view built from the bare literal
  // would end after "a".
  ASSERT_TRUE(insert.bind_text(3, std::string_view("a\0b", 3)).has_value());
  ASSERT_TRUE(insert.bind_blob(4, bytes).has_value());
  ASSERT_TRUE(insert.bind_null(5).has_value());
  ASSERT_TRUE(insert.run().has_value());
  EXPECT_EQ(db.last_insert_rowid(), 1);
  EXPECT_EQ(db.changes(), 1);

  auto select = db.prepare("SELECT i, f, s, b, n FROM t").value();
  ASSERT_TRUE(select.step().value());
  EXPECT_EQ(select.column_type(0), ColumnType::Integer);
  EXPECT_EQ(select.column_int64(0), -7);
  EXPECT_EQ(select.column_double(1), 2.5);
  EXPECT_EQ(select.column_text(2), std::string_view("a\0b", 3));
  ASSERT_EQ(select.column_blob(3).size(), 2u);
  EXPECT_EQ(select.column_blob(3)[1], std::byte{0xff});
  EXPECT_EQ(select.column_type(4), ColumnType::Null);
  // The table holds one row, so the second step succeeds with false: the end of the rows is a
  // value, not an error.
  EXPECT_FALSE(select.step().value());
}

TEST(SqliteTest, FailuresCarryTheLibraryMessage) {
  testing::TempDir dir;
  auto db = Database::open(dir / "t.db").value();
  EXPECT_EQ(db.prepare("SELECT * FROM missing").error().message, "no such table: missing");
  ASSERT_TRUE(db.exec("CREATE TABLE u (k TEXT PRIMARY KEY)").has_value());
  ASSERT_TRUE(db.exec("INSERT INTO u VALUES ('x')").has_value());
  // Preparing succeeds because uniqueness is checked only when the insert runs.
  auto again = db.prepare("INSERT INTO u VALUES ('x')").value();
  EXPECT_EQ(again.run().error().message, "UNIQUE constraint failed: u.k");
  EXPECT_FALSE(Database::open(dir.path()).has_value());  // a directory
}

TEST(SqliteTest, TransactionsRollBackUnlessCommitted) {
  testing::TempDir dir;
  auto db = Database::open(dir / "t.db").value();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)").has_value());
  {
    // The transaction needs a name to live until the closing brace; an unnamed temporary would
    // roll back before the insert.
    auto tx = Transaction::begin_immediate(db).value();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)").has_value());
  }  // dropped: rolled back
  {
    auto tx = Transaction::begin_immediate(db).value();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)").has_value());
    ASSERT_TRUE(tx.commit().has_value());
  }
  // Joining the surviving values tells which row stayed: "2" means 1 was rolled back and 2
  // committed, where a row count would be 1 for either.
  auto count = db.prepare("SELECT group_concat(v) FROM t").value();
  ASSERT_TRUE(count.step().value());
  EXPECT_EQ(count.column_text(0), "2");

  // A second connection waits for the write lock up to its busy timeout.
  auto other = Database::open(dir / "t.db").value();
  // With a zero timeout the refusal below comes at once instead of after a wait.
  ASSERT_TRUE(other.set_busy_timeout(std::chrono::milliseconds(0)).has_value());
  // An immediate transaction takes the write lock when it begins, so no write is needed to block
  // the other connection.
  auto held = Transaction::begin_immediate(db).value();
  auto refused = Transaction::begin_immediate(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "database is locked");
}

TEST(SqliteTest, NewFilesGetTheRequestedPermissions) {
  testing::TempDir dir;
  OpenOptions options;
  options.create_permissions = 0600;
  ASSERT_TRUE(Database::open(dir / "private.db", options).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "private.db").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file keeps its own.
  ASSERT_TRUE(Database::open(dir / "shared.db").has_value());
  ::chmod((dir / "shared.db").c_str(), 0640);
  // The options still ask for 0600, so a mode of 0640 afterwards shows that opening left the
  // file's mode alone.
  ASSERT_TRUE(Database::open(dir / "shared.db", options).has_value());
  ASSERT_EQ(::stat((dir / "shared.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace qm::sqlite
