// The long-term memory store: one SQLite file (`memory.db`) holding the
// notes, their FTS5 keyword index and, once an embedding space is set up,
// their vectors in a sqlite-vec `vec0` table.
//
// File format (shared with every other program that opens such a file):
//   meta(key TEXT PRIMARY KEY, value TEXT NOT NULL): "model" and
//     "dimensions" of the embedding space, written together only when
//     vec_memories is (re)created;
//   memories(id INTEGER PRIMARY KEY, content TEXT NOT NULL,
//     created_at TEXT NOT NULL): RFC 3339 UTC with "+00:00";
//   memories_fts: external-content FTS5 over memories.content, kept up to
//     date only by the triggers memories_ai, memories_ad, memories_au;
//   vec_memories(memory_id INTEGER PRIMARY KEY, embedding FLOAT[n]
//     distance_metric=cosine): at most one vector per note, each a blob of
//     n little-endian 32-bit floats. A note without a row is "unindexed".
//
// Threading: a MemoryStore is shared by std::shared_ptr. Every operation
// takes the store's mutex and keeps it to its end, so operations on one
// store never overlap; they block (disk, and up to the 5 s busy timeout
// when another connection holds the write lock) and belong on a pool for
// blocking work. Other connections to the same file, in this process or
// others, are kept consistent by SQLite's WAL journal and by write
// transactions begun with BEGIN IMMEDIATE. Nothing here takes a stop token:
// an operation, once started, runs to its end. Inputs are borrowed for the
// call; results are owned copies. The connection closes with the last
// holder of the store.
//
// Errors: EngineError::Database with the library's message, unless stated.
// A failing write operation is rolled back whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "support/concurrency.hpp"
#include "support/sqlite.hpp"
#include "support/time.hpp"

namespace quillmar {

// One note as the store hands it out.
struct MemoryRecord {
  std::int64_t id = 0;
  std::string content;
  qm::Timestamp created_at;
  friend bool operator==(const MemoryRecord&, const MemoryRecord&) = default;
};

// One search result. Higher scores are better: the negated bm25 rank of a
// keyword hit, 1 minus the cosine distance of a vector hit.
struct MemoryHit {
  MemoryRecord record;
  float score = 0;
  bool is_keyword = false;
};

struct MemoryStats {
  std::uint64_t notes = 0;  // with or without a vector
};

// sqlite-vec refuses a k above this in a nearest-neighbour query.
inline constexpr std::uint64_t kMaxVectorQueryK = 4096;

// Whether the store will hold vectors. A store that needs them cannot be
// opened when the sqlite-vec extension could not be loaded.
enum class VectorUse : std::uint8_t {
  KeywordOnly,  // needs vectors only when the file already has them
  Vectors,
};

class MemoryStore {
 public:
  explicit MemoryStore(qm::sqlite::Database db) : db_(std::move(db)) {}
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // Every operation fails with Database "memory store mutex poisoned" once
  // a holder unwound with an exception; the store is not repaired.

  // Stores a note stamped with the current time; with a vector, its vector
  // too (Database "vector table not initialised; call
  // ensure_embedding_space first" when there is no vector table).
  EngineResult<MemoryRecord> insert(std::string_view content,
                                    std::optional<std::span<const float>> vector);
  // Replaces a note's content, keeping its id and created_at; its old vector
  // is dropped and `vector`, when given, stored. nullopt when no note has
  // the id.
  EngineResult<std::optional<MemoryRecord>> update(std::int64_t id, std::string_view content,
                                                   std::optional<std::span<const float>> vector);
  // The store's delete: the note and its vector. True when a note was
  // deleted.
  EngineResult<bool> remove(std::int64_t id);
  // Gives an existing note its vector, replacing an earlier one; a note that
  // no longer exists gets none. Fails when there is no vector table.
  EngineResult<void> set_embedding(std::int64_t id, std::span<const float> vector);

  // Notes matching any word of `query` (see fts_match_query), best first,
  // at most `limit`. With `unindexed_only`, only notes without a vector
  // (all notes when there is no vector table).
  EngineResult<std::vector<MemoryHit>> keyword_search(std::string_view query, std::uint64_t limit,
                                                      bool unindexed_only);
  // The k nearest notes by cosine distance, nearest first (k is capped at
  // kMaxVectorQueryK); empty without a vector table. A vector of another
  // length than the table's fails with sqlite-vec's message.
  EngineResult<std::vector<MemoryHit>> vector_search(std::span<const float> query, std::uint64_t k);
  // Notes without a vector, ascending id, at most `limit`.
  EngineResult<std::vector<MemoryRecord>> list_unindexed(std::uint64_t limit);
  EngineResult<std::uint64_t> count_unindexed();
  // Makes the vector table fit `model` and `dimensions`: nothing when the
  // recorded space matches and the table exists; otherwise the table is
  // dropped (every vector is gone) and created anew, and the space recorded.
  // Api "embeddings provider returned an empty vector" for 0 dimensions.
  EngineResult<void> ensure_embedding_space(std::string_view model, std::uint64_t dimensions);
  EngineResult<MemoryStats> stats();

 private:
  qm::PoisonableMutex mutex_;
  qm::sqlite::Database db_ QM_GUARDED_BY(mutex_);
};

// Opens (creating when needed, with its directories) the store at `path`.
// A new file is created 0600. Errors: Io when a directory cannot be
// created; Database with the library's message when the file cannot be
// opened or is not a memory store; Database naming the extension's file
// when the store needs vectors (asked for, or already in the file) and
// sqlite-vec could not be loaded. Blocks on the file system.
EngineResult<std::shared_ptr<MemoryStore>> open_memory_store(
    const std::filesystem::path& path, VectorUse vectors = VectorUse::KeywordOnly);

// Loads sqlite-vec (vec0.so beside the running executable) and registers it
// for every SQLite connection opened afterwards. Runs once per process;
// later calls return the first call's outcome. The error is a Database
// error naming the file.
EngineResult<void> load_vec_extension();
// Where load_vec_extension looks: the executable's directory + "vec0.so".
std::filesystem::path vec_extension_path();

// The FTS5 expression for a free-text query: each run of letters and digits
// (Unicode Alphabetic, or general category Nd, Nl, No) as a quoted term,
// joined with " OR ". nullopt when the text has no such run.
std::optional<std::string> fts_match_query(std::string_view query);

// The created_at text of a moment: RFC 3339 in UTC, a fraction only when
// needed (3, 6 or 9 digits), and "+00:00" as the offset.
std::string format_created_at(qm::Timestamp t);

// The vector as stored: each value a little-endian 32-bit float.
std::vector<std::byte> embedding_blob(std::span<const float> vector);

}  // namespace quillmar
