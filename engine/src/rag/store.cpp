/*
 * Keeps notes in SQLite with an FTS5 index for keyword search and a vec0 table for
 * nearest-neighbour search. Triggers keep the keyword index in step with the notes, while the
 * vector table has none, so the write methods maintain it themselves within the note's
 * transaction. The vector table is absent until ensure_embedding_space creates it for one model
 * and vector length, and a note without a row in it counts as unindexed. The methods share one
 * connection under one lock, and db turns SQLite errors into EngineErrors.
 */
#include "engine/rag/store.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <unicode/uchar.h>

#include "support/utf8.hpp"

namespace quillmar {

namespace fs = std::filesystem;
namespace sql = qm::sqlite;

namespace {

// Runs on each open, so its CREATE statements tolerate what already exists. The FTS table names
// memories as its content table and keeps no copy of the text; removing an entry therefore needs
// the exact old text, which the triggers pass with the 'delete' command. The update trigger
// removes the old entry before it adds the new one. Because remove_diacritics is on, "cafe" also
// finds "café".
constexpr std::string_view kSchema = R"sql(PRAGMA journal_mode = WAL;
             CREATE TABLE IF NOT EXISTS meta (
                 key   TEXT PRIMARY KEY,
                 value TEXT NOT NULL
             );
             CREATE TABLE IF NOT EXISTS memories (
                 id         INTEGER PRIMARY KEY,
                 content    TEXT NOT NULL,
                 created_at TEXT NOT NULL
             );
             CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(
                 content,
                 content='memories',
                 content_rowid='id',
                 tokenize='unicode61 remove_diacritics 2'
             );
             CREATE TRIGGER IF NOT EXISTS memories_ai AFTER INSERT ON memories BEGIN
                 INSERT INTO memories_fts(rowid, content) VALUES (new.id, new.content);
             END;
             CREATE TRIGGER IF NOT EXISTS memories_ad AFTER DELETE ON memories BEGIN
                 INSERT INTO memories_fts(memories_fts, rowid, content)
                 VALUES ('delete', old.id, old.content);
             END;
             CREATE TRIGGER IF NOT EXISTS memories_au AFTER UPDATE ON memories BEGIN
                 INSERT INTO memories_fts(memories_fts, rowid, content)
                 VALUES ('delete', old.id, old.content);
                 INSERT INTO memories_fts(rowid, content) VALUES (new.id, new.content);
             END;)sql";

// Head and tail are separate so that kUnindexedOnly can go between them; the space after ?1 keeps
// the joined text valid. bm25 gives better matches lower values, so ascending order puts the best
// first.
constexpr std::string_view kKeywordSearchHead =
    R"sql(SELECT m.id, m.content, m.created_at, bm25(memories_fts) AS rank
             FROM memories_fts
             JOIN memories m ON m.id = memories_fts.rowid
             WHERE memories_fts MATCH ?1 )sql";
constexpr std::string_view kKeywordSearchTail = R"sql(
             ORDER BY rank
             LIMIT ?2)sql";
// Relies on the alias m from the head, and can be prepared only when vec_memories exists.
constexpr std::string_view kUnindexedOnly =
    "AND NOT EXISTS (SELECT 1 FROM vec_memories v WHERE v.memory_id = m.id)";

// The k nearest rows are picked before the join, so a vector whose note is gone drops out and
// leaves fewer than k results.
constexpr std::string_view kVectorSearch = R"sql(SELECT m.id, m.content, m.created_at, knn.distance
             FROM (
                 SELECT memory_id, distance
                 FROM vec_memories
                 WHERE embedding MATCH ?1 AND k = ?2
             ) AS knn
             JOIN memories m ON m.id = knn.memory_id
             ORDER BY knn.distance)sql";

// Lowest ids come first, so repeated backlog passes work upwards through the notes.
constexpr std::string_view kListUnindexed =
    R"sql(SELECT m.id, m.content, m.created_at FROM memories m
             WHERE NOT EXISTS (SELECT 1 FROM vec_memories v WHERE v.memory_id = m.id)
             ORDER BY m.id LIMIT ?1)sql";

constexpr std::string_view kCountUnindexed = R"sql(SELECT count(*) FROM memories m
             WHERE NOT EXISTS (SELECT 1 FROM vec_memories v WHERE v.memory_id = m.id))sql";

constexpr std::string_view kSetMeta = R"sql(INSERT INTO meta (key, value) VALUES (?1, ?2)
             ON CONFLICT(key) DO UPDATE SET value = excluded.value)sql";

// Keeps page reads of large stores (the vector chunks above all) out of
// read() calls; a warm vector query is several times faster with it.
constexpr std::string_view kMmapPragma = "PRAGMA mmap_size = 268435456";

EngineError sqlite_error(const sql::Error& e) {
  return EngineError::database(e.message);
}

// TRY for the wrapper's results inside functions returning EngineResult.
template <class T>
EngineResult<T> db(sql::SqlResult<T> r) {
  if (!r) return qm::Unexpected{sqlite_error(r.error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// SQLite integers are signed, and a negative LIMIT means no limit at all. A plain cast would turn
// 2^63 negative; here it becomes 2^63 - 1.
std::int64_t clamp_i64(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

// Looked up afresh on each call instead of being remembered, as the table can appear or be
// replaced while the file is in use.
EngineResult<bool> vec_table_exists(sql::Database& conn) {
  auto stmt = TRY(db(conn.prepare(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'vec_memories'")));
  // count(*) yields exactly one row, so only an error matters here, not whether a row came.
  TRY(db(stmt.step()));
  return stmt.column_int64(0) > 0;
}

// A missing key is an empty optional, not an error.
EngineResult<std::optional<std::string>> get_meta(sql::Database& conn, std::string_view key) {
  auto stmt = TRY(db(conn.prepare("SELECT value FROM meta WHERE key = ?1")));
  TRY(db(stmt.bind_text(1, key)));
  if (!TRY(db(stmt.step()))) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(stmt.column_text(0))};
}

EngineResult<void> set_meta(sql::Database& conn, std::string_view key, std::string_view value) {
  auto stmt = TRY(db(conn.prepare(kSetMeta)));
  TRY(db(stmt.bind_text(1, key)));
  TRY(db(stmt.bind_text(2, value)));
  return db(stmt.run());
}

// An unsigned decimal: one optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> read_dimensions(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161, a digit of 5 just
    // reaches the 64-bit maximum and passes, while a 6 makes the bound one smaller and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Readers do not fail on a bad stamp: the note still shows, dated 1970.
MemoryRecord read_memory_row(const sql::Statement& stmt) {
  MemoryRecord r;
  // Each query read through this function must select id, content and created_at as its first
  // three columns; the searches put their rank or distance in the fourth.
  r.id = stmt.column_int64(0);
  r.content = std::string(stmt.column_text(1));
  auto stamp = qm::parse_rfc3339(stmt.column_text(2));
  r.created_at = stamp ? *stamp : qm::Timestamp{};
  return r;
}

// Stricter than read_memory_row: a bad stamp is an error here, and it makes update return before
// its commit.
EngineResult<qm::Timestamp> created_at_of(sql::Database& conn, std::int64_t id) {
  auto stmt = TRY(db(conn.prepare("SELECT created_at FROM memories WHERE id = ?1")));
  TRY(db(stmt.bind(1, id)));
  if (!TRY(db(stmt.step()))) return qm::Unexpected{EngineError::database("Query returned no rows")};
  auto stamp = qm::parse_rfc3339(stmt.column_text(0));
  if (!stamp) {
    return qm::Unexpected{EngineError::database("invalid created_at timestamp: " + stamp.error())};
  }
  return *stamp;
}

// Deleting an id that has no row succeeds, but the statement cannot be prepared while the table is
// missing.
EngineResult<void> delete_vector_row(sql::Database& conn, std::int64_t id) {
  auto stmt = TRY(db(conn.prepare("DELETE FROM vec_memories WHERE memory_id = ?1")));
  TRY(db(stmt.bind(1, id)));
  return db(stmt.run());
}

// memory_id is the primary key and this is a plain INSERT, so a row left under the same id makes
// it fail. The callers delete that row first. The vector's length has to match the one the table
// was created with.
EngineResult<void> insert_vector_row(sql::Database& conn, std::int64_t id,
                                     std::span<const float> vector) {
  auto stmt =
      TRY(db(conn.prepare("INSERT INTO vec_memories (memory_id, embedding) VALUES (?1, ?2)")));
  TRY(db(stmt.bind(1, id)));
  TRY(db(stmt.bind_blob(2, embedding_blob(vector))));
  return db(stmt.run());
}

EngineResult<bool> note_exists(sql::Database& conn, std::int64_t id) {
  auto stmt = TRY(db(conn.prepare("SELECT 1 FROM memories WHERE id = ?1")));
  TRY(db(stmt.bind(1, id)));
  // step reports whether a row is ready, which is the answer itself.
  return db(stmt.step());
}

EngineResult<std::uint64_t> count_of(sql::Database& conn, std::string_view query) {
  auto stmt = TRY(db(conn.prepare(query)));
  TRY(db(stmt.step()));
  return static_cast<std::uint64_t>(stmt.column_int64(0));
}

EngineError no_vector_table() {
  return EngineError::database("vector table not initialised; call ensure_embedding_space first");
}

// Letters and numbers of all scripts count, so "é", "7" and "½" belong to words, while "-", "_"
// and quotation marks separate them.
bool is_word_char(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

// --- Free functions -----------------------------------------------------------------

std::optional<std::string> fts_match_query(std::string_view query) {
  // Text from the model is repaired first, so decoding cannot run astray.
  std::string text = qm::repair_utf8(query);
  // The words are quoted and joined with OR, so a note matches if it has one of them: rust-lang
  // "v2" becomes "rust" OR "lang" OR "v2". Quoting makes FTS5 take a word like NOT as text instead
  // of an operator. Quotation marks in the input are not word characters, so none ends up inside a
  // quoted word.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // decode_utf8_at moves i past the character, so the start of a possible word has to be kept
    // beforehand. The same advance lets the loop go on after a separator.
    std::size_t start = i;
    char32_t c = qm::decode_utf8_at(text, i);
    if (!is_word_char(c)) continue;
    std::size_t end = i;
    while (end < text.size()) {
      // Decodes with a scratch index, so end stays in front of the character that closes the word.
      std::size_t next = end;
      if (!is_word_char(qm::decode_utf8_at(text, next))) break;
      end = next;
    }
    if (!out.empty()) out += " OR ";
    out += '"';
    out.append(text, start, end - start);
    out += '"';
    i = end;
  }
  // No word characters at all; keyword_search then returns no hits without touching the database.
  if (out.empty()) return std::nullopt;
  return out;
}

// Writes UTC as an offset, so "10:00:00Z" is stored as "10:00:00+00:00". Both forms name the same
// moment.
std::string format_created_at(qm::Timestamp t) {
  std::string text = qm::format_rfc3339(t);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

// Lays out each float as four bytes, lowest first, whatever the host's byte order: 1.0f has the
// bits 0x3f800000 and becomes 00 00 80 3f. Stored vectors and query vectors both go through here,
// so their layouts agree.
std::vector<std::byte> embedding_blob(std::span<const float> vector) {
  std::vector<std::byte> out(vector.size() * 4);
  for (std::size_t i = 0; i < vector.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(vector[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

// --- MemoryStore ------------------------------------------------------------------

namespace {
// Every operation keeps the store's lock to its end and refuses to work on
// a connection a holder may have left half-way through a change.
EngineResult<void> usable(const qm::PoisonableLock& held) {
  if (held.poisoned()) return qm::Unexpected{EngineError::database("memory store mutex poisoned")};
  return {};
}
}  // namespace

EngineResult<MemoryRecord> MemoryStore::insert(std::string_view content,
                                               std::optional<std::span<const float>> vector) {
  qm::PoisonableLock held(mutex_);
  TRY(usable(held));
  auto& conn = db_;
  const bool has_vec_table = TRY(vec_table_exists(conn));
  // Refused before the transaction starts, so nothing is written.
  if (vector && !has_vec_table) return qm::Unexpected{no_vector_table()};
  // Taken once, so the stored row and the returned record carry the same time.
  const auto now = qm::Timestamp::now();

  // An immediate transaction takes the write lock up front, so waiting for another writer happens
  // here and not halfway through the changes.
  auto tx = TRY(db(sql::Transaction::begin_immediate(conn)));
  auto stmt = TRY(db(conn.prepare("INSERT INTO memories (content, created_at) VALUES (?1, ?2)")));
  TRY(db(stmt.bind_text(1, content)));
  TRY(db(stmt.bind_text(2, format_created_at(now))));
  TRY(db(stmt.run()));
  // Read before the vector insert, which could change the connection's last row id.
  const std::int64_t id = conn.last_insert_rowid();
  // Ids are reused once the newest note is deleted; a vector left behind
  // under this id (an older file, or a writer that raced a delete) would
  // otherwise make the vector insert fail or pair the note with another
  // note's vector.
  if (has_vec_table) TRY(delete_vector_row(conn, id));
  if (vector) TRY(insert_vector_row(conn, id, *vector));
  // Note and vector are committed together; an earlier return leaves both uncommitted.
  TRY(db(tx.commit()));
  return MemoryRecord{id, std::string(content), now};
}

// Replaces the text and keeps created_at. The old vector is removed even when no new one is given,
// because it described the old text; the note then counts as unindexed and list_unindexed offers
// it again.
EngineResult<std::optional<MemoryRecord>> MemoryStore::update(
    std::int64_t id, std::string_view content, std::optional<std::span<const float>> vector) {
  qm::PoisonableLock held(mutex_);
  TRY(usable(held));
  auto& conn = db_;
  if (vector && !TRY(vec_table_exists(conn))) return qm::Unexpected{no_vector_table()};

  auto tx = TRY(db(sql::Transaction::begin_immediate(conn)));
  auto stmt = TRY(db(conn.prepare("UPDATE memories SET content = ?1 WHERE id = ?2")));
  TRY(db(stmt.bind_text(1, content)));
  TRY(db(stmt.bind(2, id)));
  TRY(db(stmt.run()));
  // SQLite counts matched rows even if the text is the same, so 0 means that no such note exists.
  // Nothing was changed, and the commit just closes the transaction.
  if (conn.changes() == 0) {
    TRY(db(tx.commit()));
    return std::optional<MemoryRecord>{};
  }
  const auto created_at = TRY(created_at_of(conn, id));
  // Checked again inside the transaction, since the check above was made before the write lock was
  // held and was skipped when no vector was given.
  if (TRY(vec_table_exists(conn))) TRY(delete_vector_row(conn, id));
  if (vector) TRY(insert_vector_row(conn, id, *vector));
  TRY(db(tx.commit()));
  return std::optional<MemoryRecord>{MemoryRecord{id, std::string(content), created_at}};
}

EngineResult<bool> MemoryStore::remove(std::int64_t id) {
  qm::PoisonableLock held(mutex_);
  TRY(usable(held));
  auto& conn = db_;
  auto tx = TRY(db(sql::Transaction::begin_immediate(conn)));
  // The vector goes first so that the DELETE on memories is the last statement before changes() is
  // read; otherwise the count could be that of the vector row.
  if (TRY(vec_table_exists(conn))) TRY(delete_vector_row(conn, id));
  auto stmt = TRY(db(conn.prepare("DELETE FROM memories WHERE id = ?1")));
  TRY(db(stmt.bind(1, id)));
  TRY(db(stmt.run()));
  const bool deleted = conn.changes() > 0;
  TRY(db(tx.commit()));
  return deleted;
}

// Replaces the note's vector if there is one. An id without a note is not an error: a leftover
// vector is cleared and the call succeeds.
EngineResult<void> MemoryStore::set_embedding(std::int64_t id, std::span<const float> vector) {
  qm::PoisonableLock held(mutex_);
  TRY(usable(held));
  auto& conn = db_;
  auto tx = TRY(db(sql::Transaction::begin_immediate(conn)));
  TRY(delete_vector_row(conn, id));
  // A backlog pass embeds notes it listed earlier; one deleted since then
  // must not get a vector, or the orphan would block its reused id.
  if (TRY(note_exists(conn, id))) TRY(insert_vector_row(conn, id, vector));
  return db(tx.commit());
}

EngineResult<std::vector<MemoryHit>> MemoryStore::keyword_search(std::string_view query,
                                                                 std::uint64_t limit,
                                                                 bool unindexed_only) {
  // Built before the lock is taken, so a query without words does not wait for other store work.
  auto expression = fts_match_query(query);
  if (!expression || limit == 0) return std::vector<MemoryHit>{};
  qm::PoisonableLock held(mutex_);
  TRY(usable(held));
  auto& conn = db_;
  std::string text(kKeywordSearchHead);
  // Without the vector table no note has a vector, so the filter would change nothing, and its SQL
  // would fail.
  if (unindexed_only && TRY(vec_table_exists(conn))) text += kUnindexedOnly;
  text += kKeywordSearchTail;
  auto stmt = TRY(db(conn.prepare(text)));
  TRY(db(stmt.bind_text(1, *expression)));
  TRY(db(stmt.bind(2, clamp_i64(limit))));
  std::vector<MemoryHit> hits;
  while (TRY(db(stmt.step()))) {
    // The sign is flipped so that a higher score is better, as in vector_search: a rank of -2.5
    // becomes 2.5. The two scales are still not comparable. The last member is true for keyword
    // hits and false for vector hits.
    hits.push_back(
        MemoryHit{read_memory_row(stmt), -static_cast<float>(stmt.column_double(3)), true});
  }
  return hits;
}

EngineResult<std::vector<MemoryHit>> MemoryStore::vector_search(std::span<const float> query,
                                                                std::uint64_t k) {
  qm::PoisonableLock held(mutex_);
  TRY(usable(held));
  auto& conn = db_;
  if (k == 0 || !TRY(vec_table_exists(conn))) return std::vector<MemoryHit>{};
  auto stmt = TRY(db(conn.prepare(kVectorSearch)));
  TRY(db(stmt.bind_blob(1, embedding_blob(query))));
  // Because of this cap, a very large k can return fewer hits than it asked for.
  TRY(db(stmt.bind(2, static_cast<std::int64_t>(std::min(k, kMaxVectorQueryK)))));
  std::vector<MemoryHit> hits;
  while (TRY(db(stmt.step()))) {
    // Turns cosine distance into similarity: 0.25 becomes 0.75, the same direction gives 1 and the
    // opposite direction gives -1.
    hits.push_back(
        MemoryHit{read_memory_row(stmt), 1.0f - static_cast<float>(stmt.column_double(3)), false});
  }
  if (hits.size() > k) hits.resize(k);
  return hits;
}

EngineResult<std::vector<MemoryRecord>> MemoryStore::list_unindexed(std::uint64_t limit) {
  qm::PoisonableLock held(mutex_);
  TRY(usable(held));
  auto& conn = db_;
  // Without the vector table all notes are unindexed, so the plain list is the right answer. Both
  // queries select the same columns and use ?1 as the limit, so the code below serves either.
  auto stmt = TRY(
      db(conn.prepare(TRY(vec_table_exists(conn)) ? kListUnindexed
                                                  : "SELECT id, content, created_at FROM memories "
                                                    "ORDER BY id LIMIT ?1")));
  TRY(db(stmt.bind(1, clamp_i64(limit))));
  std::vector<MemoryRecord> records;
  while (TRY(db(stmt.step()))) records.push_back(read_memory_row(stmt));
  return records;
}

EngineResult<std::uint64_t> MemoryStore::count_unindexed() {
  qm::PoisonableLock held(mutex_);
  TRY(usable(held));
  auto& conn = db_;
  return count_of(conn,
                  TRY(vec_table_exists(conn)) ? kCountUnindexed : "SELECT count(*) FROM memories");
}

// Makes the vector table fit the given model and vector length. It is cheap when nothing has
// changed, so index_and_embed can call it each time.
EngineResult<void> MemoryStore::ensure_embedding_space(std::string_view model,
                                                       std::uint64_t dimensions) {
  if (dimensions == 0) {
    return qm::Unexpected{EngineError::api("embeddings provider returned an empty vector")};
  }
  qm::PoisonableLock held(mutex_);
  TRY(usable(held));
  auto& conn = db_;
  auto stored_model = TRY(get_meta(conn, "model"));
  auto stored_dimensions = TRY(get_meta(conn, "dimensions"));
  std::optional<std::uint64_t> recorded;
  // A recorded length that cannot be read leaves this empty, which leads to a rebuild instead of
  // an error.
  if (stored_dimensions) recorded = read_dimensions(*stored_dimensions);
  // All four conditions must hold; a change of model forces a rebuild even at the same length,
  // since vectors of different models cannot be compared.
  if (stored_model && *stored_model == model && recorded && *recorded == dimensions &&
      TRY(vec_table_exists(conn))) {
    return {};
  }
  // The length cannot be bound as a parameter in CREATE, so it is spliced into the text; to_string
  // of an unsigned integer gives digits only.
  const std::string n = std::to_string(dimensions);
  auto tx = TRY(db(sql::Transaction::begin_immediate(conn)));
  // Discards all stored vectors but no notes. The notes become unindexed and get new vectors
  // through later backlog passes.
  TRY(db(conn.exec("DROP TABLE IF EXISTS vec_memories;")));
  TRY(
      db(conn.exec("CREATE VIRTUAL TABLE vec_memories USING vec0(\n"
                   "                 memory_id INTEGER PRIMARY KEY,\n"
                   "                 embedding FLOAT[" +
                   n +
                   "] distance_metric=cosine\n"
                   "             );")));
  // Written in the same transaction as the new table, so the recorded model and length cannot
  // disagree with it after a failure.
  TRY(set_meta(conn, "model", model));
  TRY(set_meta(conn, "dimensions", n));
  return db(tx.commit());
}

EngineResult<MemoryStats> MemoryStore::stats() {
  qm::PoisonableLock held(mutex_);
  TRY(usable(held));
  return MemoryStats{TRY(count_of(db_, "SELECT count(*) FROM memories"))};
}

// --- Opening ------------------------------------------------------------------------

EngineResult<std::shared_ptr<MemoryStore>> open_memory_store(const fs::path& path,
                                                             VectorUse vectors) {
  // A bare file name has no parent directory to create. A directory that already exists is not an
  // error.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return qm::Unexpected{EngineError::io(ec)};
  }
  // A failed load is fatal at once only if vectors were asked for. Otherwise the error is kept
  // until the file is open and can be checked for a vector table.
  auto extension = load_vec_extension();
  if (!extension && vectors == VectorUse::Vectors) return qm::Unexpected{extension.error()};

  sql::OpenOptions options;
  // Octal mode: the owner may read and write, others get no access.
  options.create_permissions = 0600;
  auto conn = TRY(db(sql::Database::open(path, options)));
  // Set before the schema runs, so that those statements also wait up to five seconds for a lock
  // held by another connection.
  TRY(db(conn.set_busy_timeout(std::chrono::milliseconds(5000))));
  TRY(db(conn.exec(kSchema)));
  TRY(db(conn.exec(kMmapPragma)));
  // A store that already holds vectors is unusable without the extension:
  // every change to a note touches the vector table.
  if (!extension && TRY(vec_table_exists(conn))) return qm::Unexpected{extension.error()};
  return std::make_shared<MemoryStore>(std::move(conn));
}

}  // namespace quillmar
