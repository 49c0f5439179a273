/*
 * Drives the app database's open, migration and row functions against a real file, and checks both
 * what they return and what a separate sqlite3 process reads from that file. The fixture gives a
 * test its own data directory and scratch directory; the test opens the database, works through
 * the functions, and uses the command either to inspect the file or to plant old schemas, fixed
 * timestamps and wrongly typed values. The command often runs while the test's connection is open,
 * so it sees only what has been committed. The tests need a POSIX shell and sqlite3 on the path.
 */
#include "app/app_db.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;

// The sqlite3 command's view of a file: what is really on disk, not what our
// connection believes.
class Sqlite3Cli {
 public:
  // Only the path is kept, so the directory itself has to exist for as long as run() is called.
  explicit Sqlite3Cli(const qm::testing::TempDir& scratch) : scratch_(scratch.path()) {}

  // Runs `sql` on `db` and answers its output (errors included); fails the
  // test when the command itself fails.
  std::string run(const fs::path& db, const std::string& sql) {
    // Both file names are fixed and overwritten by each run, so two runs must not overlap on one
    // scratch directory.
    const auto script = scratch_ / "script.sql";
    const auto out = scratch_ / "out.txt";
    qm::testing::write_file(script, sql);
    // The SQL goes in through stdin, so its quotes need no shell escaping; the paths are merely
    // single-quoted and must not contain a single quote. With -bail the first SQL error ends the
    // script and gives a non-zero status. The 2>&1 has to follow the output redirection for error
    // messages to land in the same file.
    const std::string command = "sqlite3 -batch -bail '" + db.string() + "' < '" + script.string() +
                                "' > '" + out.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::string output = qm::testing::read_file(out);
    // EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
    // returns a value. The test is marked as failed but carries on with whatever output there was.
    EXPECT_EQ(status, 0) << sql << "\n" << output;
    return output;
  }

  std::string user_version(const fs::path& db) { return run(db, "PRAGMA user_version;"); }

  // A file as the application of schema version `version` left it: the
  // first `version` scripts applied and recorded, then `extra_sql`.
  void make_db_at(const fs::path& db, int version, const std::string& extra_sql = "") {
    // The directory of `db` must exist already: sqlite3 creates a missing file but not its
    // parents. `version` is not checked and must lie between 0 and the number of scripts.
    std::string sql;
    for (int n = 1; n <= version; ++n) {
      // Versions count from 1 and the array from 0, so version 3 applies elements 0, 1 and 2,
      // while version 0 applies none.
      sql += std::string(app_db_migrations()[static_cast<std::size_t>(n - 1)]) + "\n";
    }
    // The number is set only after the scripts, and `extra_sql` runs last, so it can use the
    // tables and columns of that version.
    sql += "PRAGMA user_version=" + std::to_string(version) + ";\n" + extra_sql;
    run(db, sql);
  }

 private:
  fs::path scratch_;
};

// GoogleTest builds a new fixture object for each test, so no database carries over from one test
// to the next.
class AppDbTest : public ::testing::Test {
 protected:
  // The fixture does not create this directory. open_app_db does so when it is missing, but a test
  // that plants a file before opening has to create it first.
  fs::path data_dir() const { return dir_ / "data"; }
  fs::path db_path() const { return data_dir() / "app.db"; }

  // Throws on failure, since a fatal assertion is not possible here; GoogleTest reports the
  // exception as a failure of the running test.
  AppDb open() {
    auto conn = open_app_db(data_dir());
    if (!conn) throw std::runtime_error("open_app_db: " + conn.error().message);
    return AppDb(std::move(conn).value());
  }

  qm::testing::TempDir dir_;
  qm::testing::TempDir scratch_;
  // Initialised from `scratch_`, so it must stay declared after it.
  Sqlite3Cli cli_{scratch_};
};

// Prints one line per column: table, column, type, NOT NULL flag, default and position in the
// primary key. The coalesce keeps "no default" (-) apart from a default of the empty string, which
// prints as ''. In the second query, origin 'u' picks indexes made by UNIQUE constraints and so
// leaves out the one behind the primary key.
constexpr const char* kFullSchemaQuery =
    "SELECT m.name, p.name, p.type, p.\"notnull\", coalesce(p.dflt_value, '-'), p.pk\n"
    "FROM sqlite_schema m, pragma_table_info(m.name) p\n"
    "WHERE m.type = 'table' ORDER BY m.name, p.cid;\n"
    // The table constraint of projects, besides its key.
    "SELECT group_concat(i.name) FROM pragma_index_list('projects') l,\n"
    "  pragma_index_info(l.name) i WHERE l.origin = 'u';\n";

// The inner braces end the AppDb's life before the command looks, so the checks apply to the file
// as it is left behind after use.
TEST_F(AppDbTest, NewDataDirectoryGetsThePrivateFileAtVersion7WithEveryTable) {
  { AppDb db = open(); }

  EXPECT_EQ(cli_.user_version(db_path()), "7\n");
  EXPECT_EQ(cli_.run(db_path(), kFullSchemaQuery),
            "app_state|key|TEXT|1|-|1\n"
            "app_state|value|TEXT|1|-|0\n"
            "app_state|updated_at|INTEGER|1|unixepoch()|0\n"
            "profiles|id|TEXT|1|-|1\n"
            "profiles|name|TEXT|1|-|0\n"
            "profiles|template|TEXT|1|-|0\n"
            "profiles|created_at|INTEGER|1|unixepoch()|0\n"
            "profiles|description|TEXT|1|''|0\n"
            "profiles|icon|TEXT|1|'ai-brain'|0\n"
            "profiles|color|TEXT|1|''|0\n"
            "projects|id|TEXT|1|-|1\n"
            "projects|profile_id|TEXT|1|-|0\n"
            "projects|name|TEXT|1|-|0\n"
            "projects|path|TEXT|1|-|0\n"
            "projects|created_at|INTEGER|1|unixepoch()|0\n"
            "projects|last_opened_at|INTEGER|0|-|0\n"
            "projects|allow_shell|INTEGER|0|-|0\n"
            "servers|id|TEXT|1|-|1\n"
            "servers|name|TEXT|1|-|0\n"
            "servers|url|TEXT|1|-|0\n"
            "servers|auth_token|TEXT|0|-|0\n"
            "servers|created_at|INTEGER|1|unixepoch()|0\n"
            "profile_id,path\n");

  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too. Under a common umask of 022, default creation would give 0755 and 0644, which would
  // fail here.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AppDbTest, EveryOlderVersionIsMigratedToTheSameSchemaAsANewFile) {
  { AppDb fresh = open(); }
  // .schema prints the stored SQL text, so a migrated file must match a new one in wording and
  // column order, not just in meaning.
  const std::string expected = cli_.run(db_path(), ".schema");
  for (int version = 0; version < kAppDbSchemaVersion; ++version) {
    SCOPED_TRACE(version);
    // Removing the whole directory also takes along any journal files beside the database, which
    // must not be applied to the next one.
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    cli_.make_db_at(db_path(), version);
    { AppDb db = open(); }
    // The 7 is written out here and in other tests, so adding a migration script means updating
    // these expectations as well.
    EXPECT_EQ(cli_.user_version(db_path()), "7\n");
    EXPECT_EQ(cli_.run(db_path(), ".schema"), expected);
  }
}

TEST_F(AppDbTest, Version2ProfilesGetDescriptionsByTemplateAndTheDefaultIconAndColour) {
  fs::create_directories(data_dir());
  cli_.make_db_at(db_path(), 2,
                  "INSERT INTO profiles (id, name, template) VALUES ('p1', 'One', 'general');\n"
                  "INSERT INTO profiles (id, name, template) VALUES ('p2', 'Two', 'custom');\n");
  { AppDb db = open(); }
  // Only the 'general' row gets a description. In "p2||ai-brain|" the empty second field is the
  // description and the empty last one the colour.
  EXPECT_EQ(cli_.run(db_path(), "SELECT id, description, icon, color FROM profiles ORDER BY id;"),
            "p1|A general-purpose assistant.|ai-brain|\n"
            "p2||ai-brain|\n");
}

TEST_F(AppDbTest, Version1LosesOnlyTheRetiredOnboardingKeys) {
  fs::create_directories(data_dir());
  // The third key belongs to a profile and merely contains "onboarding.step" further in, so the
  // removal must not match that text in the middle of a key.
  cli_.make_db_at(db_path(), 1,
                  "INSERT INTO app_state (key, value) VALUES ('onboarding.completed_at', '1'),\n"
                  "  ('onboarding.step', 'providers'), ('profiles.active', 'p1'),\n"
                  "  ('profile.p1.onboarding.step', 'done');\n");
  { AppDb db = open(); }
  EXPECT_EQ(cli_.run(db_path(), "SELECT key, value FROM app_state ORDER BY key;"),
            "profile.p1.onboarding.step|done\n"
            "profiles.active|p1\n");
}

TEST_F(AppDbTest, ANewerVersionIsUsedAsItIs) {
  fs::create_directories(data_dir());
  // Version 9 is above the 7 known here. Opening succeeds although none of the app's tables exist,
  // and it neither adds them nor lowers the number.
  cli_.run(db_path(), "CREATE TABLE future (x);\nPRAGMA user_version=9;\n");
  { AppDb db = open(); }
  EXPECT_EQ(cli_.user_version(db_path()), "9\n");
  EXPECT_EQ(cli_.run(db_path(), "SELECT name FROM sqlite_schema;"), "future\n");
}

// A script that fails is undone as a whole, its number included, and the
// next start runs it again.
TEST_F(AppDbTest, AFailingScriptIsRolledBackAndTheFileStaysAtItsVersion) {
  struct Case {
    const char* name;
    int version;
    // Run after the scripts up to `version`, to put something in the way of the script that comes
    // next.
    const char* clash;
    // The bare SQLite message, without the prefix that db_error adds.
    const char* error;
    // Query and expected output that show the table exactly as it was before the failed attempt.
    const char* inspect;
    const char* inspect_after;
    const char* repair;
  };
  // A file at version 3 starts with script 4, and one at version 5 with script 6. In the second
  // case the expected column list has the planted icon but no description.
  const Case cases[] = {
      {"script 4 meets an existing projects table", 3, "CREATE TABLE projects (x TEXT);\n",
       "table projects already exists",
       "SELECT group_concat(name) FROM pragma_table_info('projects');", "x\n",
       "DROP TABLE projects;"},
      // Script 6 fails at its second statement: the first one's column must
      // be gone again.
      {"script 6 fails halfway", 5, "ALTER TABLE profiles ADD COLUMN icon TEXT;\n",
       "duplicate column name: icon",
       "SELECT group_concat(name) FROM pragma_table_info('profiles');",
       "id,name,template,created_at,icon\n", "ALTER TABLE profiles DROP COLUMN icon;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    cli_.make_db_at(db_path(), c.version, c.clash);

    auto failed = open_app_db(data_dir());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
    // open_app_db reports the plain message; db_error turns it into the "app database: ..." form
    // that the row functions return.
    EXPECT_EQ(db_error(failed.error()), AppError::other(std::string("app database: ") + c.error));
    EXPECT_EQ(cli_.user_version(db_path()), std::to_string(c.version) + "\n");
    EXPECT_EQ(cli_.run(db_path(), c.inspect), c.inspect_after);

    // With the obstacle gone, opening continues from the recorded version up to 7, which it could
    // not do had the failed attempt left anything behind.
    cli_.run(db_path(), c.repair);
    { AppDb db = open(); }
    EXPECT_EQ(cli_.user_version(db_path()), "7\n");
  }
}

TEST_F(AppDbTest, OpeningFailsWhereTheDataDirectoryCannotBe) {
  // A plain file in the middle of the path makes creating the directory fail even for root, which
  // a permission-based setup would not. The wording comes from the system, so only a part of it is
  // compared.
  qm::testing::write_file(dir_ / "file", "");
  auto failed = open_app_db(dir_ / "file" / "data");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("Not a directory"), std::string::npos)
      << failed.error().message;
}

TEST_F(AppDbTest, AppStateKeysAreUpsertedReadAndDeleted) {
  AppDb db = open();
  // A key that was never set is a success holding nullopt, not an error.
  EXPECT_EQ(get_app_state(db, "profiles.active").value(), std::nullopt);

  // A key that would break SQL built from text round-trips as plain data.
  const std::string odd_key = "x'); DROP TABLE app_state; --";
  ASSERT_TRUE(set_app_state(db, odd_key, "first"));
  ASSERT_TRUE(set_app_state(db, "profiles.active", "p1"));
  // Zeroing the times makes the next write visible: the rewritten key must end up above 0 and the
  // untouched one must stay at 0. Otherwise writes within the same second would look alike.
  cli_.run(db_path(), "UPDATE app_state SET updated_at = 0;");
  ASSERT_TRUE(set_app_state(db, odd_key, "it's second"));

  EXPECT_EQ(get_app_state(db, odd_key).value(), "it's second");
  EXPECT_EQ(cli_.run(db_path(), "SELECT key, value, updated_at > 0 FROM app_state ORDER BY key;"),
            "profiles.active|p1|0\n"
            "x'); DROP TABLE app_state; --|it's second|1\n");

  ASSERT_TRUE(delete_app_state(db, odd_key));
  // Deleting a key that does not exist succeeds as well.
  ASSERT_TRUE(delete_app_state(db, "never.set"));
  EXPECT_EQ(get_app_state(db, odd_key).value(), std::nullopt);
  EXPECT_EQ(get_app_state(db, "profiles.active").value(), "p1");
}

TEST_F(AppDbTest, ProfilesListOldestFirstAndInInsertionOrderOnTies) {
  AppDb db = open();
  ASSERT_TRUE(insert_profile_row(db, "b", "general", {"Bee", "", "ai-brain", ""}));
  ASSERT_TRUE(insert_profile_row(db, "a", "general", {"Ay", "d", "star", "red"}));
  ASSERT_TRUE(insert_profile_row(db, "c", "general", {"Cee", "", "ai-brain", ""}));
  // "c" was inserted last but is oldest, so it must come first. "b" and "a" tie at 100 and must
  // keep their insertion order, which sorting by id would reverse.
  cli_.run(db_path(),
           "UPDATE profiles SET created_at = 100 WHERE id IN ('a', 'b');\n"
           "UPDATE profiles SET created_at = 50 WHERE id = 'c';\n");

  auto rows = list_profile_rows(db);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (ProfileRow{"c", "general", 50, {"Cee", "", "ai-brain", ""}}));
  EXPECT_EQ((*rows)[1], (ProfileRow{"b", "general", 100, {"Bee", "", "ai-brain", ""}}));
  EXPECT_EQ((*rows)[2], (ProfileRow{"a", "general", 100, {"Ay", "d", "star", "red"}}));

  EXPECT_EQ(update_profile_row(db, "a", {"Ay 2", "d2", "moon", "blue"}).value(), true);
  // An unknown id is reported as false, not as an error, and adds no row.
  EXPECT_EQ(update_profile_row(db, "nobody", {"x", "", "", ""}).value(), false);
  EXPECT_EQ(list_profile_rows(db).value()[2].settings,
            (ProfileSettings{"Ay 2", "d2", "moon", "blue"}));
}

// Opened projects first (latest first), then the never-opened ones, newest
// by creation and then by insertion; allow_shell keeps "not set" apart.
TEST_F(AppDbTest, ProjectsListMostRecentlyOpenedFirst) {
  AppDb db = open();
  for (const char* id : {"old", "a", "b", "opened", "later"})
    ASSERT_TRUE(insert_project_row(db, id, "p1", std::string("name ") + id, std::string("/") + id));
  // Expected order: later (300) and opened (200) by opening time, then b and a, which tie at
  // creation time 10 with the later insertion first, then old (5). Ties thus run opposite to those
  // of profiles.
  cli_.run(db_path(),
           "UPDATE projects SET created_at = 10;\n"
           "UPDATE projects SET created_at = 5 WHERE id = 'old';\n"
           "UPDATE projects SET last_opened_at = 200, allow_shell = 0 WHERE id = 'opened';\n"
           "UPDATE projects SET last_opened_at = 300, allow_shell = 7 WHERE id = 'later';\n");
  auto rows = list_project_rows(db);
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> order;
  for (const auto& row : *rows) order.push_back(row.id);
  EXPECT_EQ(order, (std::vector<std::string>{"later", "opened", "b", "a", "old"}));
  // The stored 7 reads as true: a non-zero integer counts as set, not just 1.
  EXPECT_EQ((*rows)[0], (ProjectRow{"later", "p1", "name later", "/later", 10, 300, true}));
  EXPECT_EQ((*rows)[1].allow_shell, false);
  EXPECT_EQ((*rows)[2].allow_shell, std::nullopt);
  EXPECT_EQ((*rows)[2].last_opened_at, std::nullopt);

  // SQLite keeps text that does not look like a number as text even in an INTEGER column, so the
  // type has to be checked on reading. The column number in the message counts from 0.
  cli_.run(db_path(), "UPDATE projects SET allow_shell = 'yes' WHERE id = 'a';");
  EXPECT_EQ(list_project_rows(db).error(),
            AppError::other("app database: column 6 (`allow_shell`) holds text, not an integer"));
}

TEST_F(AppDbTest, AColumnOfTheWrongTypeFailsTheWholeList) {
  AppDb db = open();
  ASSERT_TRUE(insert_profile_row(db, "a", "general", {"Ay", "", "ai-brain", ""}));
  ASSERT_TRUE(insert_profile_row(db, "b", "general", {"Bee", "", "ai-brain", ""}));
  // Only "b" is damaged, yet the list returns an error instead of the readable row "a".
  cli_.run(db_path(), "UPDATE profiles SET created_at = 'yesterday' WHERE id = 'b';");
  EXPECT_EQ(list_profile_rows(db).error(),
            AppError::other("app database: column 3 (`created_at`) holds text, not an integer"));

  ASSERT_TRUE(insert_server_row(db, "s1", "Box", "wss://box", std::nullopt));
  // Column affinity does not convert blobs, so this value stays a blob in a TEXT column.
  cli_.run(db_path(), "UPDATE servers SET name = x'426f78' WHERE id = 's1';");
  EXPECT_EQ(list_server_rows(db).error(),
            AppError::other("app database: column 1 (`name`) holds a blob, not text"));
}

TEST_F(AppDbTest, ServersKeepAnAbsentTokenAbsent) {
  AppDb db = open();
  ASSERT_TRUE(insert_server_row(db, "s1", "Box", "wss://box:7000", std::nullopt));
  ASSERT_TRUE(insert_server_row(db, "s2", "Lab", "wss://lab", std::string("t0k'en")));
  // IS NULL tells a missing token from an empty one, which the command would print alike.
  EXPECT_EQ(cli_.run(db_path(), "SELECT id, auth_token IS NULL, typeof(created_at) FROM servers;"),
            "s1|1|integer\ns2|0|integer\n");

  auto rows = list_server_rows(db).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].auth_token, std::nullopt);
  EXPECT_EQ(rows[1].auth_token, "t0k'en");

  // An update writes name, url and token together, so passing nullopt clears the stored token
  // instead of keeping it; the last check confirms this.
  EXPECT_EQ(update_server_row(db, "s2", "Lab 2", "wss://lab2", std::nullopt).value(), true);
  EXPECT_EQ(update_server_row(db, "s9", "x", "wss://x", std::nullopt).value(), false);
  ASSERT_TRUE(delete_server_row(db, "s1"));
  // Deleting the same row again still succeeds, whereas an update of a missing row answers false.
  ASSERT_TRUE(delete_server_row(db, "s1"));
  rows = list_server_rows(db).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Lab 2");
  EXPECT_EQ(rows[0].url, "wss://lab2");
  EXPECT_EQ(rows[0].auth_token, std::nullopt);
}

TEST_F(AppDbTest, ProjectsAreUniquePerProfileAndFolderAndStampedWhenOpened) {
  AppDb db = open();
  ASSERT_TRUE(insert_project_row(db, "j1", "p1", "Site", "/home/u/site"));
  ASSERT_TRUE(insert_project_row(db, "j2", "p2", "Site", "/home/u/site"));
  // Uniqueness covers the pair of profile and path: j2 may share the folder because its profile
  // differs, while j3 repeats both values of j1.
  EXPECT_EQ(insert_project_row(db, "j3", "p1", "Again", "/home/u/site").error(),
            AppError::other(
                "app database: UNIQUE constraint failed: projects.profile_id, projects.path"));
  ASSERT_TRUE(stamp_project_opened(db, "j1"));
  EXPECT_EQ(cli_.run(db_path(), "SELECT id, last_opened_at IS NOT NULL FROM projects ORDER BY id;"),
            "j1|1\nj2|0\n");
}

// The lookups read only the rows they name, byte for byte, in the list's
// order; a broken row elsewhere does not fail them.
TEST_F(AppDbTest, ProjectLookupsFindTheirRowsOnly) {
  AppDb db = open();
  ASSERT_TRUE(insert_project_row(db, "j1", "p1", "Site", "/home/u/site"));
  ASSERT_TRUE(insert_project_row(db, "j2", "p2", "Site 2", "/home/u/site"));
  ASSERT_TRUE(insert_project_row(db, "j3", "p2", "Other", "/home/u/other"));
  // Differs from j1 only by letter case, in id and in path, so a case-insensitive comparison would
  // mix up the two rows.
  ASSERT_TRUE(insert_project_row(db, "J1", "p1", "Upper", "/home/u/Site"));
  cli_.run(db_path(),
           "UPDATE projects SET created_at = 10;\n"
           "UPDATE projects SET last_opened_at = 50, allow_shell = 1 WHERE id = 'j2';\n"
           "UPDATE projects SET allow_shell = 'yes' WHERE id = 'j3';\n");

  auto found = find_project_row(db, "j2");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (ProjectRow{"j2", "p2", "Site 2", "/home/u/site", 10, 50, true}));
  // A missing row is a success holding nullopt; the unreadable j3 below is an error, and only when
  // it is the row asked for.
  EXPECT_EQ(find_project_row(db, "j9").value(), std::nullopt);
  EXPECT_EQ(find_project_row(db, "J1").value()->name, "Upper");
  EXPECT_EQ(find_project_row(db, "j3").error(),
            AppError::other("app database: column 6 (`allow_shell`) holds text, not an integer"));

  EXPECT_EQ(find_project_row_at(db, "p1", "/home/u/site").value()->id, "j1");
  EXPECT_EQ(find_project_row_at(db, "p1", "/home/u/Site").value()->id, "J1");
  EXPECT_EQ(find_project_row_at(db, "p1", "/home/u/other").value(), std::nullopt);
  EXPECT_EQ(find_project_row_at(db, "p3", "/home/u/site").value(), std::nullopt);

  // j2 comes first because it has been opened and j1 has not. The parent folder queried afterwards
  // finds nothing, since paths are compared whole and not as prefixes.
  auto at_site = list_project_rows_at(db, "/home/u/site");
  ASSERT_TRUE(at_site) << at_site.error();
  ASSERT_EQ(at_site->size(), 2u);
  EXPECT_EQ((*at_site)[0].id, "j2");
  EXPECT_EQ((*at_site)[1].id, "j1");
  auto at_parent = list_project_rows_at(db, "/home/u");
  ASSERT_TRUE(at_parent) << at_parent.error();
  EXPECT_TRUE(at_parent->empty());
}

TEST_F(AppDbTest, ProjectUpdatesChangeOneRowAndSayWhetherItWasThere) {
  AppDb db = open();
  ASSERT_TRUE(insert_project_row(db, "j1", "p1", "Site", "/a"));
  ASSERT_TRUE(insert_project_row(db, "j2", "p1", "Blog", "/b"));

  EXPECT_EQ(rename_project_row(db, "j1", "Site 2").value(), true);
  EXPECT_EQ(set_project_allow_shell_row(db, "j1", true).value(), true);
  EXPECT_EQ(set_project_allow_shell_row(db, "j2", false).value(), true);
  EXPECT_EQ(set_project_path_row(db, "j1", "/c").value(), true);
  // quote() prints a null as NULL, which the command would otherwise show as an empty field.
  EXPECT_EQ(
      cli_.run(db_path(), "SELECT id, name, path, quote(allow_shell) FROM projects ORDER BY id;"),
      "j1|Site 2|/c|1\nj2|Blog|/b|0\n");
  // Passing nullopt returns the setting to "not set", which is stored as NULL and not as 0.
  EXPECT_EQ(set_project_allow_shell_row(db, "j1", std::nullopt).value(), true);
  EXPECT_EQ(cli_.run(db_path(), "SELECT quote(allow_shell) FROM projects WHERE id = 'j1';"),
            "NULL\n");

  // "J1" checks that updates, too, compare ids with regard to case.
  for (const char* missing : {"j9", "J1"}) {
    EXPECT_EQ(rename_project_row(db, missing, "x").value(), false) << missing;
    EXPECT_EQ(set_project_allow_shell_row(db, missing, true).value(), false) << missing;
    EXPECT_EQ(set_project_path_row(db, missing, "/x").value(), false) << missing;
  }
  // j2 already holds /b in the same profile, so the move is an error rather than a false result.
  EXPECT_EQ(set_project_path_row(db, "j1", "/b").error(),
            AppError::other(
                "app database: UNIQUE constraint failed: projects.profile_id, projects.path"));

  ASSERT_TRUE(delete_project_row(db, "j1"));
  ASSERT_TRUE(delete_project_row(db, "j1"));
  EXPECT_EQ(cli_.run(db_path(), "SELECT id FROM projects;"), "j2\n");
}

TEST_F(AppDbTest, DeletingAProfileRemovesItsRowProjectsAndOnlyItsOwnKeys) {
  AppDb db = open();
  // The ids are chosen to trip loose matching of keys: "p1" is a prefix of "p10", and the % in
  // "p%" is a LIKE wildcard that, unescaped, would also match the keys of p10 and px.
  for (const char* id : {"p1", "p10", "p%"}) {
    ASSERT_TRUE(insert_profile_row(db, id, "general", {id, "", "ai-brain", ""}));
    ASSERT_TRUE(insert_project_row(db, std::string("j-") + id, id, "P", "/w"));
    ASSERT_TRUE(set_app_state(db, std::string("profile.") + id + ".shared_memory", "1"));
  }
  ASSERT_TRUE(set_app_state(db, "profile.px.onboarding.step", "2"));
  // Keys belong to a profile only with a dot after the id, so this one must survive the deletion
  // of p1.
  ASSERT_TRUE(set_app_state(db, "profile.p1", "no dot after the id"));

  ASSERT_TRUE(delete_profile_rows(db, "p1"));
  ASSERT_TRUE(delete_profile_rows(db, "p%"));
  EXPECT_EQ(cli_.run(db_path(),
                     "SELECT id FROM profiles;\n"
                     "SELECT id FROM projects;\n"
                     "SELECT key FROM app_state ORDER BY key;"),
            "p10\n"
            "j-p10\n"
            "profile.p1\n"
            "profile.p10.shared_memory\n"
            "profile.px.onboarding.step\n");
}

TEST_F(AppDbTest, AFailedProfileDeletionDeletesNothing) {
  AppDb db = open();
  ASSERT_TRUE(insert_profile_row(db, "p1", "general", {"One", "", "ai-brain", ""}));
  ASSERT_TRUE(set_app_state(db, "profile.p1.shared_memory", "1"));
  // The second statement of the transaction fails.
  cli_.run(db_path(), "ALTER TABLE projects RENAME TO projects_gone;");

  EXPECT_EQ(delete_profile_rows(db, "p1").error(),
            AppError::other("app database: no such table: projects"));
  // The profile row and its key are both still there, so whatever ran before the failing statement
  // was rolled back.
  EXPECT_EQ(cli_.run(db_path(), "SELECT id FROM profiles;\nSELECT key FROM app_state;"),
            "p1\nprofile.p1.shared_memory\n");
  // The connection is not left inside the failed transaction.
  ASSERT_TRUE(set_app_state(db, "profiles.active", "p1"));
  // Read by another process, the new value shows up only if the write was committed, which it
  // would not be inside a transaction still open.
  EXPECT_EQ(cli_.run(db_path(), "SELECT value FROM app_state WHERE key = 'profiles.active';"),
            "p1\n");
}

TEST_F(AppDbTest, ExecuteRefusesMismatchedParametersAndRows) {
  AppDb db = open();
  // db_execute works on the bare connection, which is reached through the lock. `conn` refers to
  // what the lock gives out, so the lock has to be held until the last use.
  auto lock = lock_db(db);
  ASSERT_TRUE(lock);
  auto& conn = lock->conn();

  auto too_few = db_execute(conn, "INSERT INTO app_state (key, value) VALUES (?1, ?2)", {"k"});
  ASSERT_FALSE(too_few);
  EXPECT_EQ(too_few.error().message, "wrong number of parameters: the statement takes 2, 1 given");
  auto too_many = db_execute(conn, "DELETE FROM app_state WHERE key = ?1", {"k", "extra"});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "wrong number of parameters: the statement takes 1, 2 given");
  // A statement that yields rows is refused, so db_execute cannot stand in for a query.
  auto rows = db_execute(conn, "SELECT 1");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "the statement returned rows; none expected");

  // The second row breaks NOT NULL, and SQLite then undoes the whole statement, the first row
  // included. That is why the next insert can use the key "a" again.
  EXPECT_EQ(db_execute(conn, "INSERT INTO app_state (key, value) VALUES (?1, ?2), (?3, ?4)",
                       {"a", "1", "b", nullptr})
                .error()
                .message,
            "NOT NULL constraint failed: app_state.value");
  EXPECT_EQ(db_execute(conn, "INSERT INTO app_state (key, value) VALUES (?1, ?2), (?3, ?4)",
                       {"a", "1", "b", 2})
                .value(),
            2);
  // The result is the number of rows changed. With no WHERE clause it counts the whole table, so 2
  // also shows that the refused and failed inserts above left no rows.
  EXPECT_EQ(db_execute(conn, "UPDATE app_state SET value = ?1", {"x"}).value(), 2);
}

TEST_F(AppDbTest, APoisonedLockRunsNothingAndSaysSo) {
  AppDb db = open();
  ASSERT_TRUE(set_app_state(db, "k", "before"));
  // The lock is released while the exception unwinds the stack, and that is what poisons it. The
  // lock must therefore be declared inside the try block.
  try {
    auto lock = lock_db(db);
    ASSERT_TRUE(lock);
    throw std::runtime_error("a task failed while holding the database");
  } catch (const std::runtime_error&) {
  }
  const AppError poisoned = AppError::other("poisoned lock: another task failed inside");
  // Three calls in a row get the same error, so reporting the poisoned state does not clear it;
  // reads are refused just like writes.
  EXPECT_EQ(lock_db(db).error(), poisoned);
  EXPECT_EQ(set_app_state(db, "k", "after").error(), poisoned);
  EXPECT_EQ(get_app_state(db, "k").error(), poisoned);
  // The command has its own connection and is not affected by the lock, so it can confirm that
  // "after" was never written.
  EXPECT_EQ(cli_.run(db_path(), "SELECT value FROM app_state;"), "before\n");
}

}  // namespace
}  // namespace quillmar::app
