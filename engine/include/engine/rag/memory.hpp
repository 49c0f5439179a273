// The long-term memory as the rest of the engine uses it: a MemoryService
// stores notes, finds them by keyword and, with an embedder, by meaning, and
// keeps the store's vector index up to date lazily (no background worker).
//
// Whenever a note is stored or edited, or a query searched, the service
// embeds that one text, makes sure the store's vector table fits the
// embedder's model and vector length, and works off up to 256 notes of the
// backlog of notes without a vector. A failing embedder never loses a note:
// it is stored without a vector and a later call gives it one; searches
// then fall back to keywords alone.
//
// Threading: shared by std::shared_ptr; every operation may be called from
// any number of threads at once. Store work runs on the service's pool for
// blocking work (the store serialises it); embedding requests and the waits
// between their retries run on the calling thread. Every operation blocks
// until done and none watches a cancellation token: a started operation
// always completes, so a note may be stored although its caller gave up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/config.hpp"
#include "engine/core/llm/retry.hpp"
#include "engine/rag/embedding.hpp"
#include "engine/rag/store.hpp"
#include "support/concurrency.hpp"

namespace quillmar {

// Most texts in one embedding request, and the step of a backlog pass.
inline constexpr std::size_t kEmbedBatchSize = 64;
// Most notes one backlog pass embeds.
inline constexpr std::size_t kBacklogPassLimit = 256;
// Attempts per embedding request: the first and at most two retries.
inline constexpr int kEmbedAttempts = 3;
// The pause before retry n (0-based) without a Retry-After: this << n.
inline constexpr std::chrono::milliseconds kEmbedRetryBase{500};
// The default number of results.
inline constexpr std::uint64_t kDefaultMemoryTopK = 5;

struct SearchOutcome {
  std::vector<MemoryHit> hits;  // at most k, best first (see MemoryService::search)
  std::uint64_t unindexed = 0;  // notes without a vector; 0 after a keyword-only search
  // The service has an embedder, but the query could not be embedded (or
  // the embedding space not ensured), so only the keyword search ran.
  bool semantic_unavailable = false;
};

// Embeds `texts` in requests of at most kEmbedBatchSize, in order, each
// tried up to kEmbedAttempts times while is_retryable (retry.hpp) holds,
// pausing through `sleep` for the error's Retry-After or 500 ms × 2^attempt.
// Api "embeddings provider returned N vectors for M inputs" when a request
// answers with the wrong number of vectors (not retried). An empty list
// calls nothing. `sleep` returning false (stopped) ends the call with the
// last error.
EngineResult<std::vector<Embedding>> embed_texts(const Embedder& embedder,
                                                 std::span<const std::string> texts,
                                                 const RetrySleep& sleep,
                                                 std::stop_token stop = {});

struct MemoryServiceOptions {
  // Pauses between embedding attempts; a real, stoppable sleep when unset.
  RetrySleep sleep;
  // Where store work runs; a pool of the service's own when unset.
  std::shared_ptr<qm::BlockingPool> pool;
};

class MemoryService {
 public:
  // `embedder` null: a keyword-only memory. `top_k` is the default result
  // count (callers map a configured 0 to kDefaultMemoryTopK).
  MemoryService(std::shared_ptr<MemoryStore> store, std::shared_ptr<const Embedder> embedder,
                std::uint64_t top_k, MemoryServiceOptions options = {});
  MemoryService(const MemoryService&) = delete;
  MemoryService& operator=(const MemoryService&) = delete;

  const std::shared_ptr<MemoryStore>& store() const noexcept { return store_; }
  const std::shared_ptr<const Embedder>& embedder() const noexcept { return embedder_; }
  std::uint64_t top_k() const noexcept { return top_k_; }
  // A copy of the ids whose own embedding failed for good (skipped by
  // backlog passes until edited or the service is rebuilt).
  std::set<std::int64_t> failed_ids() const;

  // Stores `text` (already trimmed and checked by the caller) with its
  // vector when one can be had; returns the new note's id. Fails only with
  // the store's error or TaskJoin.
  EngineResult<std::int64_t> remember(std::string_view text);

  // k = `count` or top_k. A k of 0 or a blank query gives an empty outcome
  // without touching the store. Keyword-only (no embedder, or the query
  // could not be embedded): the k best keyword hits. Otherwise keyword hits
  // among notes without a vector come first, then vector hits, cut to k.
  // Fails only with the store's error or TaskJoin.
  EngineResult<SearchOutcome> search(std::string_view query, std::optional<std::uint64_t> count);

  EngineResult<MemoryStats> stats();

  // Replaces a note's text (its id and created_at stay) and its vector (the
  // new text's, or none). The id leaves failed_ids first. nullopt when no
  // note has the id.
  EngineResult<std::optional<MemoryRecord>> edit(std::int64_t id, std::string_view text);

  // Deletes the note and its vector; true when a note was deleted.
  EngineResult<bool> forget(std::int64_t id);

  // The vector to store with `text`: nullopt without an embedder or when
  // anything in index_and_embed fails (the error is dropped).
  std::optional<Embedding> embed_for_storage(std::string_view text);

  // Embeds `text`, ensures the store's embedding space for its length, runs
  // one backlog pass (whose failures are not reported) and returns the
  // vector.
  EngineResult<Embedding> index_and_embed(const Embedder& embedder, std::string_view text);

  // set_embedding for each pair in order on one blocking task; the first
  // failure stops and is returned (earlier pairs stay written).
  EngineResult<void> store_vectors(std::vector<std::pair<std::int64_t, Embedding>> pairs);

 private:
  // One backlog pass: up to kBacklogPassLimit unindexed notes not in
  // failed_ids, in chunks of kEmbedBatchSize, falling back to one note at a
  // time when a chunk fails for good.
  void index_backlog(const Embedder& embedder);

  // Runs `f` (returning EngineResult<T>) on the pool and waits for it.
  template <class F>
  auto on_pool(std::string_view label, F&& f) -> std::invoke_result_t<F&>;

  std::shared_ptr<MemoryStore> store_;
  std::shared_ptr<const Embedder> embedder_;
  std::uint64_t top_k_;
  RetrySleep sleep_;
  std::shared_ptr<qm::BlockingPool> pool_;
  mutable qm::Mutex failed_mu_;  // held only to copy, add or remove one id
  std::set<std::int64_t> failed_ids_ QM_GUARDED_BY(failed_mu_);
};

// The service the configuration's `memory` table describes. The database is
// the table's db_path (used as given, relative to the current directory)
// or `data_dir`/memory.db. Errors, in the order checked:
//   Config "[memory] embedding_model is set but embedding_provider is not"
//   Config "[memory] embedding_model is required when embedding_provider is set"
//   Config from find_provider (no such provider table)
//   Config "[memory] embedding_provider '<name>' is an Anthropic provider,
//     which has no embeddings API; use an OpenAI-compatible or Gemini provider"
//   Config from validate_provider
//   Other "failed to build HTTP client: ..."
//   the store's open error.
// No file is created unless every check passed. Blocks while the database
// opens.
EngineResult<std::shared_ptr<MemoryService>> open_memory_from_config(
    const Config& config, const std::filesystem::path& data_dir, MemoryServiceOptions options = {});

// A keyword-only service with top_k 5 over an opened store. Never fails.
std::shared_ptr<MemoryService> new_keyword_memory_service(std::shared_ptr<MemoryStore> store);

}  // namespace quillmar
