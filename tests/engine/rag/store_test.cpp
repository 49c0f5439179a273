/*
 * Checks the SQLite note store below the service: file and schema, timestamps, keyword index,
 * vector table, and sharing between processes. The tests work through a MemoryStore on a file in a
 * temporary directory and confirm many results with the sqlite3 shell, which opens the same file
 * from its own process. The same test binary also serves as a second writer: started with a child
 * action, it inserts its notes and exits before any test runs. Tests that store vectors must first
 * call ensure_embedding_space(), and literal ids rely on a fresh file numbering its notes from 1.
 */
#include "engine/rag/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rag_test_support.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using qm::testing::ChildProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Bounds each wait between parent and child, so that a stuck process fails the test instead of
// hanging it.
constexpr auto kChildLimit = std::chrono::seconds(30);
// Parent and child both insert this many, so the totals expected by the two-process test are
// worked out from it.
constexpr int kNotesPerWriter = 40;

// Keeps the order of the hits, so that ElementsAre on the result checks the ranking as well as the
// set.
std::vector<std::int64_t> ids_of(const std::vector<MemoryHit>& hits) {
  std::vector<std::int64_t> ids;
  for (const auto& h : hits) ids.push_back(h.record.id);
  return ids;
}

std::vector<std::int64_t> ids_of(const std::vector<MemoryRecord>& records) {
  std::vector<std::int64_t> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

// Child job: insert notes into the store named by QM_CHILD_DB, each in its
// own transaction, racing the parent's writer.
class StoreChildJobs : public ::testing::Environment {
 public:
  // A global environment is set up before the first test, in each process that runs this binary. A
  // normal run returns at once; a child does its job here and leaves through _exit, so it neither
  // runs tests nor prints their report.
  void SetUp() override {
    if (qm::testing::child_action() != "memory-writer") return;
    auto store = open_memory_store(qm::testing::child_env("QM_CHILD_DB"));
    if (!store) {
      // The parent expects the line "open", so an error line fails its check and shows the reason
      // there.
      qm::testing::child_report("error " + store.error().display());
      ::_exit(1);
    }
    // Reported only once the store is open, so the parent can hold the start signal until both
    // sides are ready to write.
    qm::testing::child_report("open");
    qm::testing::child_wait_for_stdin_close(kChildLimit);  // the start signal
    for (int i = 0; i < kNotesPerWriter; ++i) {
      auto note = (*store)->insert("child note " + std::to_string(i), std::nullopt);
      if (!note) {
        // After "open" the parent expects the output to end, so this line makes a failed insert
        // visible to it.
        qm::testing::child_report("error " + note.error().display());
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
};
// Registered during static initialisation, before the tests are started. GoogleTest takes
// ownership of the object; the variable exists only to make the call happen.
[[maybe_unused]] ::testing::Environment* const kStoreChildJobs =
    ::testing::AddGlobalTestEnvironment(new StoreChildJobs);

class MemoryStoreTest : public ::testing::Test {
 protected:
  // Returns null after recording the failure, so callers assert the pointer before using it. A
  // second call in the same test opens another store on the same file.
  std::shared_ptr<MemoryStore> open(VectorUse vectors = VectorUse::KeywordOnly) {
    auto store = open_memory_store(db_path(), vectors);
    EXPECT_TRUE(store.has_value()) << store.error().display();
    return store ? *store : nullptr;
  }
  // The fixture does not create the "agent" directory; opening the store has to.
  fs::path db_path() const { return dir_ / "agent" / "memory.db"; }
  std::string cli(const std::string& sql) const { return test::sqlite3_cli(db_path(), sql); }
  // SQLite cannot read a vec0 virtual table without its module, so queries on vec_memories need
  // the extension loaded into the shell. Plain tables go through cli().
  std::string cli_with_vec(const std::string& sql) const {
    return test::sqlite3_cli(db_path(), sql, vec_extension_path());
  }

  // Gives -1 when the insert fails, after recording the failure. The id lets a test go on without
  // unpacking a result.
  std::int64_t add(MemoryStore& store, std::string text,
                   std::optional<std::vector<float>> vector = std::nullopt) {
    std::optional<std::span<const float>> v;
    // The span only points into the `vector` parameter, which lives until this function returns
    // and so covers the insert.
    if (vector) v = *vector;
    auto r = store.insert(text, v);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? r->id : -1;
  }

  qm::testing::TempDir dir_;
};

TEST_F(MemoryStoreTest, OpeningCreatesDirectoriesAndThePrivateSchemaWithoutVectors) {
  // Loading the extension first shows that the missing vec_memories table below comes from the
  // store's keyword-only mode and not from an extension that could not be loaded.
  ASSERT_TRUE(load_vec_extension().has_value()) << load_vec_extension().error().display();
  auto store = open();
  ASSERT_TRUE(store);
  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // FTS5 keeps its data in helper tables named after the index, and these are filtered out. The
  // pattern needs at least one character after "memories_fts_", so memories_fts itself stays in
  // the list.
  EXPECT_EQ(cli("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'memories_fts_%' "
                "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            "table|memories\n"
            "trigger|memories_ad\n"
            "trigger|memories_ai\n"
            "trigger|memories_au\n"
            "table|memories_fts\n"
            "table|meta\n");
  // Write-ahead logging is recorded in the file, which is why a separate shell process sees it.
  EXPECT_EQ(cli("PRAGMA journal_mode"), "wal\n");
  EXPECT_THAT(cli("SELECT sql FROM sqlite_master WHERE name = 'memories_fts'"),
              HasSubstr("tokenize='unicode61 remove_diacritics 2'"));

  // Opening again changes nothing and sees the same file.
  add(*store, "kept across opens");
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->stats()->notes, 1u);
}

// Three ways to fail at different steps: a directory in place of the file, a file that is not a
// database, and a parent that is not a directory. The last fails while making directories, so its
// kind is Io and not Database.
TEST_F(MemoryStoreTest, PathsThatCannotHoldAStoreFail) {
  fs::create_directories(dir_ / "a-directory");
  auto as_dir = open_memory_store(dir_ / "a-directory");
  ASSERT_FALSE(as_dir.has_value());
  EXPECT_EQ(as_dir.error().kind(), EngineErrorKind::Database);

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // store opens the file.
  std::ofstream(dir_ / "not-a-db") << "this is plain text, long enough to have a header page";
  auto garbage = open_memory_store(dir_ / "not-a-db");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().display(), "Database error: file is not a database");

  std::ofstream(dir_ / "file") << "x";
  auto under_file = open_memory_store(dir_ / "file" / "memory.db");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().kind(), EngineErrorKind::Io);
  EXPECT_THAT(under_file.error().display(), StartsWith("IO error: "));
}

TEST_F(MemoryStoreTest, NotesKeepTheirTextAndTimeAndReuseTheNewestId) {
  auto store = open();
  ASSERT_TRUE(store);
  // Taken before the insert, so it is a lower bound for the note's time without any need to fake
  // the clock.
  const auto before = qm::Timestamp::now();
  auto first = store->insert("  first note\n", std::nullopt);
  ASSERT_TRUE(first.has_value());
  // The store keeps the spaces and the newline as given; trimming belongs to the tools above it.
  EXPECT_EQ(first->content, "  first note\n");
  EXPECT_GE(first->created_at, before);
  const auto second = add(*store, "second");
  EXPECT_EQ(second, first->id + 1);

  // The stored stamp is the RFC 3339 text of the returned time, "+00:00".
  const std::string stamp = cli("SELECT created_at FROM memories WHERE id = 1");
  // The fraction is absent or has 3, 6 or 9 digits. The final newline comes from the shell's
  // output.
  EXPECT_TRUE(std::regex_match(
      stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\n)")))
      << stamp;
  EXPECT_EQ(stamp, format_created_at(first->created_at) + "\n");

  auto updated = store->update(first->id, "first, changed", std::nullopt);
  ASSERT_TRUE(updated.has_value());
  ASSERT_TRUE(updated->has_value());
  // An update replaces the text but keeps the creation time and the id.
  EXPECT_EQ(**updated, (MemoryRecord{first->id, "first, changed", first->created_at}));
  // A missing id is a successful call with an empty result, so that callers can tell "no such
  // note" from a database error.
  EXPECT_EQ(store->update(99, "nobody", std::nullopt).value(), std::nullopt);

  EXPECT_TRUE(store->remove(second).value());
  EXPECT_FALSE(store->remove(second).value());
  // With #1 left, the next id is 2 once more. An id held after a removal may therefore name a
  // different note later.
  EXPECT_EQ(add(*store, "third"), second);  // the newest id is given out again
  EXPECT_EQ(store->stats()->notes, 2u);
}

TEST_F(MemoryStoreTest, CreatedAtTextAndBadStamps) {
  struct Case {
    qm::Timestamp t;
    const char* text;
  };
  // The fraction uses the shortest of 3, 6 or 9 digits that loses nothing: 500,000,000 ns gives
  // .500, 120,000 ns gives .000120, 1 ns needs all nine, and zero is left out.
  for (const auto& c : std::vector<Case>{
           {{1740821412, 0}, "2025-03-01T09:30:12+00:00"},
           {{1740821412, 500'000'000}, "2025-03-01T09:30:12.500+00:00"},
           {{1740821412, 120'000}, "2025-03-01T09:30:12.000120+00:00"},
           {{1740821412, 1}, "2025-03-01T09:30:12.000000001+00:00"},
       }) {
    EXPECT_EQ(format_created_at(c.t), c.text);
  }

  auto store = open();
  ASSERT_TRUE(store);
  const auto id = add(*store, "stamped badly");
  cli("UPDATE memories SET created_at = 'yesterday' WHERE id = 1");
  // Readers fall back to the epoch; an update refuses and changes nothing.
  auto hits = store->keyword_search("stamped", 5, false).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].record.created_at, qm::Timestamp{});
  auto updated = store->update(id, "new words", std::nullopt);
  // An update returns the creation time, so it cannot succeed with one it is unable to read. The
  // text read back below shows that the row was left alone.
  ASSERT_FALSE(updated.has_value());
  EXPECT_THAT(updated.error().display(),
              StartsWith("Database error: invalid created_at timestamp: "));
  EXPECT_EQ(cli("SELECT content FROM memories"), "stamped badly\n");
  // Other RFC 3339 offsets are read and converted to UTC.
  cli("UPDATE memories SET created_at = '2025-03-01T11:30:12+02:00' WHERE id = 1");
  // 11:30:12 at +02:00 is 09:30:12 UTC, the same instant as 1740821412 in the first case of the
  // table.
  EXPECT_EQ(store->list_unindexed(5).value().at(0).created_at, (qm::Timestamp{1740821412, 0}));
}

TEST_F(MemoryStoreTest, FtsMatchQueryQuotesEveryWordRun) {
  struct Case {
    std::string_view query;
    std::optional<std::string> expected;
  };
  // Letters and digits form words and the rest splits them: "release-7b" gives two, "Don't" gives
  // "Don" and "t". Quoting makes a typed OR a word to look for instead of an operator, repeated
  // words are kept, and Japanese text without spaces stays one run. A query with no word gives
  // nullopt.
  for (const auto& c : std::vector<Case>{
           {"release-7b (build_id)", R"("release" OR "7b" OR "build" OR "id")"},
           {"Don't", R"("Don" OR "t")"},
           {"tabs tabs", R"("tabs" OR "tabs")"},
           {"Café ½ Ⅻ ٣", R"("Café" OR "½" OR "Ⅻ" OR "٣")"},
           {"\"quoted\" OR", R"("quoted" OR "OR")"},
           {"日本語テキスト", R"("日本語テキスト")"},
           {"", std::nullopt},
           {" -_'\"().,;:!? ", std::nullopt},
           {"🙂 → $", std::nullopt},
       }) {
    EXPECT_EQ(fts_match_query(c.query), c.expected) << c.query;
  }
}

TEST_F(MemoryStoreTest, KeywordSearchRanksFoldsAccentsAndFollowsTheTriggers) {
  auto store = open();
  ASSERT_TRUE(store);
  const auto cafe = add(*store, "Lunch at the Café on Main street");
  const auto tabs = add(*store, "The user prefers tabs. Tabs in every shell script, tabs!");
  add(*store, "Unrelated note about builds");

  auto found = store->keyword_search("cafe", 10, false).value();
  // The third note shares no word with the query, so the exact list also shows that notes without
  // a match are left out.
  ASSERT_THAT(ids_of(found), ElementsAre(cafe));
  EXPECT_TRUE(found[0].is_keyword);
  EXPECT_GT(found[0].score, 0.0f);

  // More matching words rank higher; punctuation-only or a 0 limit is empty.
  auto both = store->keyword_search("tabs, lunch", 10, false).value();
  // The words are joined with OR, so a note needs only one of them. The first hit contains "tabs"
  // three times, the other "lunch" once.
  EXPECT_THAT(ids_of(both), ElementsAre(tabs, cafe));
  EXPECT_GT(both[0].score, both[1].score);
  EXPECT_THAT(store->keyword_search("tabs lunch", 1, false).value(), ::testing::SizeIs(1));
  // A query with no words has nothing to match and gives an empty result, not a syntax error.
  EXPECT_THAT(store->keyword_search("?!", 10, false).value(), IsEmpty());
  EXPECT_THAT(store->keyword_search("tabs", 0, false).value(), IsEmpty());

  // Changes made through SQL reach the index by the triggers alone.
  cli("INSERT INTO memories (content, created_at) VALUES ('zebra crossing', "
      "'2025-01-01T00:00:00+00:00')");
  // The shell writes the row without the store's code, so only a trigger can have indexed it.
  EXPECT_EQ(store->keyword_search("zebra", 5, false).value().size(), 1u);
  cli("UPDATE memories SET content = 'pelican crossing' WHERE content = 'zebra crossing'");
  // The old word must leave the index along with the old text, otherwise the note would still be
  // found by it.
  EXPECT_THAT(store->keyword_search("zebra", 5, false).value(), IsEmpty());
  EXPECT_EQ(store->keyword_search("pelican", 5, false).value().size(), 1u);
  cli("DELETE FROM memories WHERE content = 'pelican crossing'");
  EXPECT_THAT(store->keyword_search("pelican crossing", 5, false).value(), IsEmpty());
}

TEST_F(MemoryStoreTest, KeywordOnlyStoreRefusesVectorsAndSearchesAllNotes) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::vector<float> v{1, 0, 0};
  // The refusal covers the whole insert: the count below is 0, so the text was not stored without
  // its vector.
  auto refused = store->insert("with vector", std::span<const float>(v));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Database error: vector table not initialised; call ensure_embedding_space first");
  EXPECT_EQ(store->stats()->notes, 0u);
  EXPECT_FALSE(store->update(1, "x", std::span<const float>(v)).has_value());

  const auto a = add(*store, "alpha note");
  // The last argument limits the search to notes without a vector. In this mode no note has one,
  // so all of them qualify.
  EXPECT_THAT(ids_of(store->keyword_search("alpha", 5, true).value()), ElementsAre(a));
  // Reading without a vector table is an empty result, while set_embedding() below fails, since it
  // has nowhere to write.
  EXPECT_THAT(store->vector_search(v, 5).value(), IsEmpty());
  EXPECT_EQ(store->count_unindexed().value(), 1u);
  EXPECT_THAT(ids_of(store->list_unindexed(10).value()), ElementsAre(a));
  auto no_table = store->set_embedding(a, v);
  ASSERT_FALSE(no_table.has_value());
  EXPECT_THAT(no_table.error().display(), HasSubstr("no such table: vec_memories"));
}

TEST_F(MemoryStoreTest, EmbeddingSpaceIsCreatedKeptAndRebuilt) {
  auto store = open(VectorUse::Vectors);
  ASSERT_TRUE(store);
  // Zero dimensions would come from an empty answer by the provider, so the message blames the
  // provider.
  EXPECT_EQ(store->ensure_embedding_space("m", 0).error().display(),
            "API error: embeddings provider returned an empty vector");
  ASSERT_TRUE(store->ensure_embedding_space("m", 3).has_value());
  EXPECT_EQ(cli("SELECT key, value FROM meta ORDER BY key"), "dimensions|3\nmodel|m\n");
  const auto a = add(*store, "alpha", std::vector<float>{1, 0, 0});
  const auto b = add(*store, "beta", std::vector<float>{0, 1, 0});
  add(*store, "gamma");

  // The same space keeps every vector; the stored blobs are 4 bytes a value.
  ASSERT_TRUE(store->ensure_embedding_space("m", 3).has_value());
  // Only "gamma" lacks a vector. A rebuild would have dropped the other two and given 3.
  EXPECT_EQ(store->count_unindexed().value(), 1u);
  // Three floats of 4 bytes make the 12, and the hex text shows the values in the order they were
  // passed.
  EXPECT_EQ(cli_with_vec("SELECT memory_id, length(embedding), hex(embedding) FROM vec_memories "
                         "ORDER BY memory_id"),
            "1|12|0000803F0000000000000000\n2|12|000000000000803F00000000\n");
  EXPECT_EQ(cli_with_vec("SELECT sql FROM sqlite_master WHERE name = 'vec_memories'"),
            "CREATE VIRTUAL TABLE vec_memories USING vec0(\n"
            "                 memory_id INTEGER PRIMARY KEY,\n"
            "                 embedding FLOAT[3] distance_metric=cosine\n"
            "             )\n");

  // The score is the cosine: for "alpha" 0.9 / √(0.81 + 0.01) = 0.9939, for "beta" about 0.11.
  // Length plays no part, so the query need not be normalised.
  auto near = store->vector_search(std::vector<float>{0.9f, 0.1f, 0}, 5).value();
  ASSERT_THAT(ids_of(near), ElementsAre(a, b));
  EXPECT_FALSE(near[0].is_keyword);
  EXPECT_NEAR(near[0].score, 0.9939f, 1e-3);
  // All three notes match, but only "gamma", id 3, has no vector. Notes that vector search covers
  // are left out here.
  EXPECT_THAT(ids_of(store->keyword_search("alpha beta gamma", 5, true).value()), ElementsAre(3));
  // sqlite-vec refuses a k above 4096; larger requests are capped.
  EXPECT_EQ(store->vector_search(std::vector<float>{1, 0, 0}, 5000).value().size(), 2u);
  auto wrong = store->vector_search(std::vector<float>{1, 0}, 5);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), EngineErrorKind::Database);

  // A new model or a new length drops every vector and records the space.
  ASSERT_TRUE(store->ensure_embedding_space("m2", 3).has_value());
  // The length stayed 3, so the new model name alone was enough to drop the vectors. The notes
  // themselves remain, waiting to be embedded again.
  EXPECT_EQ(store->count_unindexed().value(), 3u);
  add(*store, "delta", std::vector<float>{0, 0, 1});
  ASSERT_TRUE(store->ensure_embedding_space("m2", 4).has_value());
  EXPECT_EQ(cli("SELECT key, value FROM meta ORDER BY key"), "dimensions|4\nmodel|m2\n");
  EXPECT_EQ(store->count_unindexed().value(), 4u);
  // A recorded length that is not a number counts as none: rebuilt.
  cli("UPDATE meta SET value = '4 ' WHERE key = 'dimensions'");
  ASSERT_TRUE(store->ensure_embedding_space("m2", 4).has_value());
  EXPECT_EQ(cli("SELECT value FROM meta WHERE key = 'dimensions'"), "4\n");

  // A second store on the file leaves the vector table and meta alone.
  store->set_embedding(1, std::vector<float>{1, 1, 1, 1}).value();
  auto again = open(VectorUse::Vectors);
  ASSERT_TRUE(again);
  // Only note 1 of the four has a vector, so 3 means that it survived the second open.
  EXPECT_EQ(again->count_unindexed().value(), 3u);
}

TEST_F(MemoryStoreTest, UpdateAndDeleteReplaceOrDropTheVector) {
  auto store = open(VectorUse::Vectors);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ensure_embedding_space("m", 2).has_value());
  const auto a = add(*store, "alpha", std::vector<float>{1, 0});
  EXPECT_TRUE(store->update(a, "alpha two", std::nullopt).value().has_value());
  EXPECT_EQ(store->count_unindexed().value(), 1u);  // the old vector went with the old text
  const std::vector<float> v{0, 1};
  // A vector passed with the new text is stored in the same call, so the note does not fall back
  // into the unindexed list.
  EXPECT_TRUE(store->update(a, "alpha three", std::span<const float>(v)).value().has_value());
  EXPECT_EQ(store->vector_search(v, 1).value().at(0).record.content, "alpha three");
  EXPECT_TRUE(store->remove(a).value());
  // Counted in the table itself, because count_unindexed() looks at notes and would not show a
  // vector left behind by a deleted one.
  EXPECT_EQ(cli_with_vec("SELECT count(*) FROM vec_memories"), "0\n");
}

// A backlog pass may embed a note that is deleted before its vector is
// written; the newest note's id is reused by the next insert.
TEST_F(MemoryStoreTest, VectorsNeverOutliveTheirNoteNorBlockAReusedId) {
  auto store = open(VectorUse::Vectors);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ensure_embedding_space("m", 2).has_value());
  const auto old = add(*store, "listed by a backlog pass");
  EXPECT_TRUE(store->remove(old).value());
  // Writing a vector for a deleted note succeeds but stores nothing, so a pass that meets one need
  // not treat it as an error.
  ASSERT_TRUE(store->set_embedding(old, std::vector<float>{1, 0}).has_value());
  EXPECT_EQ(cli_with_vec("SELECT count(*) FROM vec_memories"), "0\n");

  // A file damaged before: an orphan vector under the id the next note gets.
  cli_with_vec("INSERT INTO vec_memories (memory_id, embedding) VALUES (" + std::to_string(old) +
               ", vec_f32('[0.0, 1.0]'))");
  // The id already has a vector under it, and vec_memories allows one per id. The insert therefore
  // has to clear the old one first or it would fail on the key.
  EXPECT_EQ(add(*store, "reuses the id", std::vector<float>{1, 0}), old);
  EXPECT_EQ(add(*store, "next"), old + 1);
  auto hits = store->vector_search(std::vector<float>{1, 0}, 5).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].record.content, "reuses the id");
  // The orphan [0, 1] is at right angles to the query and would score 0; about 1 shows that the
  // new vector took its place.
  EXPECT_NEAR(hits[0].score, 1.0f, 1e-6);
  // The one left is "next", which was added without a vector.
  EXPECT_EQ(store->count_unindexed().value(), 1u);
}

TEST_F(MemoryStoreTest, ListsAndCountsNotesWithoutVectorsInIdOrder) {
  auto store = open(VectorUse::Vectors);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->stats()->notes, 0u);
  // These notes are stored before any vector table exists, so they start out unindexed.
  for (int i = 0; i < 5; ++i) add(*store, "note " + std::to_string(i));
  ASSERT_TRUE(store->ensure_embedding_space("m", 2).has_value());
  ASSERT_TRUE(store->set_embedding(2, std::vector<float>{1, 0}).has_value());
  // Note 2 has a vector and is skipped, and the limit of 3 cuts off note 5.
  EXPECT_THAT(ids_of(store->list_unindexed(3).value()), ElementsAre(1, 3, 4));
  EXPECT_THAT(store->list_unindexed(0).value(), IsEmpty());
  // The largest uint64 does not fit SQLite's signed 64-bit integers. Such a limit must still mean
  // "as many as there are", here the four without a vector.
  EXPECT_EQ(store->list_unindexed(std::numeric_limits<std::uint64_t>::max()).value().size(), 4u);
  EXPECT_EQ(store->count_unindexed().value(), 4u);
  EXPECT_EQ(store->stats()->notes, 5u);
}

TEST_F(MemoryStoreTest, TwoStoresAndAnotherProcessShareOneFile) {
  auto mine = open();
  auto theirs = open();
  ASSERT_TRUE(mine && theirs);
  add(*mine, "written by the first store");
  EXPECT_EQ(theirs->keyword_search("first", 5, false).value().size(), 1u);

  // Starts this binary again with the variables StoreChildJobs reads, so the child writes to the
  // same file from a separate process.
  auto child = ChildProcess::spawn_self(
      {{qm::testing::kChildActionVar, "memory-writer"}, {"QM_CHILD_DB", db_path().string()}});
  ASSERT_EQ(child.read_line(kChildLimit), "open");
  // Closing the child's input is the start signal; the parent's loop follows at once so that the
  // two overlap.
  child.close_stdin();
  // Both writers at once: BEGIN IMMEDIATE and the busy timeout serialise
  // them, so nobody sees "database is locked".
  for (int i = 0; i < kNotesPerWriter; ++i) add(*theirs, "parent note " + std::to_string(i));
  // nullopt is the end of the child's output. An insert that failed would have sent an error line
  // instead.
  EXPECT_EQ(child.read_line(kChildLimit), std::nullopt);
  ASSERT_EQ(child.wait(kChildLimit), 0);
  // One note from the first store plus 40 from each writer makes 81, so no write was lost.
  EXPECT_EQ(mine->stats()->notes, 1u + 2 * kNotesPerWriter);
  // The limit of 100 lies above the 40 expected, so it cannot hide extra hits.
  EXPECT_EQ(mine->keyword_search("child", 100, false).value().size(),
            static_cast<std::size_t>(kNotesPerWriter));
}

}  // namespace
}  // namespace quillmar
