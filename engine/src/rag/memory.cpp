/*
 * Offers adding, editing, deleting and searching of notes on top of a MemoryStore and an optional
 * Embedder. Adding, editing and searching first embed their text on the calling thread, fit the
 * vector table to the result and give vectors to some notes that lack them; the store call then
 * runs on a small pool while the caller waits. If embedding fails, a note is still written without
 * a vector and a search falls back to keywords. The set of ids the provider refused for good is
 * shared between calls under failed_mu_.
 */
#include "engine/rag/memory.hpp"

#include <algorithm>

#include "engine/core/llm/resolve.hpp"
#include "support/utf8.hpp"

namespace quillmar {

namespace fs = std::filesystem;

namespace {

// Store work never needs more: the store serialises it anyway, and a second
// thread lets a search wait behind a write without queueing behind it.
constexpr std::size_t kPoolThreads = 2;

// Default wait between attempts. It passes the stop token on so the wait can be cut short, and
// embed_texts gives up when the function reports false.
RetrySleep real_sleep() {
  return [](std::chrono::nanoseconds d, std::stop_token stop) { return qm::sleep_for(d, stop); };
}

// A delay named in the provider's response wins. Otherwise the wait doubles with each attempt:
// one, two, then four times kEmbedRetryBase for attempts 0, 1 and 2.
std::chrono::nanoseconds embed_retry_delay(const EngineError& error, int attempt) {
  if (const auto* http = error.http_info(); http && http->retry_after) return *http->retry_after;
  return kEmbedRetryBase * (1 << attempt);
}

}  // namespace

// Returns one vector per text, in the order of the texts, or an error for the whole call. Vectors
// from earlier batches are dropped when a later batch fails.
EngineResult<std::vector<Embedding>> embed_texts(const Embedder& embedder,
                                                 std::span<const std::string> texts,
                                                 const RetrySleep& sleep, std::stop_token stop) {
  std::vector<Embedding> out;
  out.reserve(texts.size());
  for (std::size_t start = 0; start < texts.size(); start += kEmbedBatchSize) {
    // The last batch may be shorter: if kEmbedBatchSize were 4, ten texts would go out as 4, 4 and
    // 2.
    auto batch = texts.subspan(start, std::min(kEmbedBatchSize, texts.size() - start));
    // The attempt count starts afresh for each batch.
    for (int attempt = 0;; ++attempt) {
      auto vectors = embedder.embed(batch, stop);
      if (vectors) {
        // Callers match vectors to texts by position, so a wrong count would shift the pairs. It
        // is reported at once, without another attempt.
        if (vectors->size() != batch.size()) {
          return qm::Unexpected{EngineError::api("embeddings provider returned " +
                                                 std::to_string(vectors->size()) + " vectors for " +
                                                 std::to_string(batch.size()) + " inputs")};
        }
        for (auto& v : *vectors) out.push_back(std::move(v));
        break;
      }
      // The sleep stands last so that short-circuiting skips it after the final attempt, a
      // permanent error or a stop request. If kEmbedAttempts were 3, attempts 0 and 1 could wait
      // and attempt 2 would return its error.
      if (attempt + 1 >= kEmbedAttempts || !is_retryable(vectors.error()) ||
          stop.stop_requested() || !sleep(embed_retry_delay(vectors.error(), attempt), stop)) {
        return qm::Unexpected{std::move(vectors).error()};
      }
    }
  }
  return out;
}

// A null embedder is accepted and gives a keyword-only service. An unset sleep function or pool in
// the options is replaced by the real clock or a private pool.
MemoryService::MemoryService(std::shared_ptr<MemoryStore> store,
                             std::shared_ptr<const Embedder> embedder, std::uint64_t top_k,
                             MemoryServiceOptions options)
    : store_(std::move(store)),
      embedder_(std::move(embedder)),
      top_k_(top_k),
      sleep_(options.sleep ? std::move(options.sleep) : real_sleep()),
      pool_(options.pool ? std::move(options.pool)
                         : std::make_shared<qm::BlockingPool>(kPoolThreads)) {}

// Runs f on the pool and blocks until its result is there, so callers see a plain synchronous
// call. f has to return an EngineResult, because the errors made here are converted to its return
// type. The label names the operation in those errors.
template <class F>
auto MemoryService::on_pool(std::string_view label, F&& f) -> std::invoke_result_t<F&> {
  // The job holds the store, not this service, so a job that outlives its
  // caller keeps only what it uses alive.
  auto handle = pool_->submit(std::forward<F>(f));
  // A default-constructed stop token can never signal, so a stop request does not end this wait.
  auto joined = handle.join(std::stop_token{});
  if (!joined) return qm::Unexpected{EngineError::task_join(std::string(label) + ": no result")};
  // This covers a job that itself failed to run through. An error that f returned as its value
  // passes through the last line unchanged.
  if (!*joined) {
    return qm::Unexpected{
        EngineError::task_join(std::string(label) + ": " + joined->error().display())};
  }
  return std::move(*joined).value();
}

// Returns a copy, so the lock is not held while the caller talks to the store or the provider.
std::set<std::int64_t> MemoryService::failed_ids() const {
  qm::MutexLock lk(failed_mu_);
  return failed_ids_;
}

EngineResult<void> MemoryService::store_vectors(
    std::vector<std::pair<std::int64_t, Embedding>> pairs) {
  // Reached when no note of a chunk got a vector; there is nothing to hand to the pool.
  if (pairs.empty()) return {};
  return on_pool("store vectors",
                 [store = store_, pairs = std::move(pairs)]() -> EngineResult<void> {
                   // Each set_embedding commits on its own, so pairs stored before a failing one
                   // stay stored.
                   for (const auto& [id, vector] : pairs) TRY(store->set_embedding(id, vector));
                   return {};
                 });
}

// Gives vectors to at most kBacklogPassLimit notes that have none. It is best effort: an error
// ends the pass without being reported, and the notes left over stay unindexed for a later call.
// The vector table must exist already, which is why index_and_embed calls ensure_embedding_space
// first.
void MemoryService::index_backlog(const Embedder& embedder) {
  const std::set<std::int64_t> skipped = failed_ids();
  // The store lists the lowest ids first, so refused notes could fill the whole list and starve
  // the others. With a limit of 10 and 3 refused ids, 13 rows are requested, which leaves room for
  // 10 usable ones.
  auto listed =
      on_pool("list unindexed", [store = store_, limit = kBacklogPassLimit + skipped.size()] {
        return store->list_unindexed(limit);
      });
  if (!listed) return;
  std::vector<MemoryRecord> notes;
  for (auto& note : *listed) {
    // Refused ids may be absent from the list, in which case the widened limit yields more usable
    // notes than one pass should take.
    if (notes.size() == kBacklogPassLimit) break;
    if (!skipped.contains(note.id)) notes.push_back(std::move(note));
  }

  for (std::size_t start = 0; start < notes.size(); start += kEmbedBatchSize) {
    const std::size_t end = std::min(notes.size(), start + kEmbedBatchSize);
    std::vector<std::string> texts;
    // texts[j] belongs to notes[start + j]; the loops below rely on this offset.
    for (std::size_t i = start; i < end; ++i) texts.push_back(notes[i].content);

    auto vectors = embed_texts(embedder, texts, sleep_);
    if (vectors) {
      std::vector<std::pair<std::int64_t, Embedding>> pairs;
      for (std::size_t i = start; i < end; ++i) {
        pairs.emplace_back(notes[i].id, std::move((*vectors)[i - start]));
      }
      if (!store_vectors(std::move(pairs))) return;
      continue;
    }
    if (is_retryable(vectors.error())) return;  // the provider is down; try next call

    // Something in this chunk is refused for good: find out which notes, so
    // the others still get their vectors.
    std::vector<std::pair<std::int64_t, Embedding>> pairs;
    // An outage is only noted here, so the vectors already gained in this chunk can still be
    // stored before the pass ends.
    bool provider_down = false;
    for (std::size_t i = start; i < end; ++i) {
      auto one = embed_texts(embedder, std::span<const std::string>(&texts[i - start], 1), sleep_);
      if (one) {
        pairs.emplace_back(notes[i].id, std::move(one->front()));
      } else if (is_retryable(one.error())) {
        provider_down = true;
        break;
      } else {
        // The lock is taken for the insert alone, not across the provider call.
        qm::MutexLock lk(failed_mu_);
        failed_ids_.insert(notes[i].id);
      }
    }
    // The store call comes first in the condition, so it runs even when the provider is down. With
    // notes 1 to 5, where 3 is refused and 5 meets an outage, 1, 2 and 4 are stored, 3 is marked
    // and 5 waits for a later pass.
    if (!store_vectors(std::move(pairs)) || provider_down) return;
  }
}

// The order of steps matters: the vector's length is needed to set up the table, and the table is
// needed before the backlog can be stored. After a change of model the table starts empty, and
// this backlog pass begins to refill it.
EngineResult<Embedding> MemoryService::index_and_embed(const Embedder& embedder,
                                                       std::string_view text) {
  const std::string one(text);
  auto vectors = TRY(embed_texts(embedder, std::span<const std::string>(&one, 1), sleep_));
  // front() is valid because embed_texts has checked that one text gave one vector.
  Embedding vector = std::move(vectors.front());
  TRY(on_pool("ensure embedding space",
              [store = store_, model = embedder.model(), n = vector.size()] {
                return store->ensure_embedding_space(model, n);
              }));
  index_backlog(embedder);
  return vector;
}

// Folds every failure, including one from setting up the vector table, into "no vector", so a
// provider outage does not stop a note from being saved.
std::optional<Embedding> MemoryService::embed_for_storage(std::string_view text) {
  if (!embedder_) return std::nullopt;
  auto vector = index_and_embed(*embedder_, text);
  if (!vector) return std::nullopt;
  return std::move(vector).value();
}

// The text is embedded before the note exists, so the backlog pass inside that step does not see
// it. A note saved without a vector is listed as unindexed afterwards.
EngineResult<std::int64_t> MemoryService::remember(std::string_view text) {
  auto vector = embed_for_storage(text);
  auto record = TRY(
      on_pool("remember", [store = store_, text = std::string(text), vector = std::move(vector)] {
        // The span only views the captured vector, which lives as long as the job does.
        std::optional<std::span<const float>> v;
        if (vector) v = *vector;
        return store->insert(text, v);
      }));
  return record.id;
}

// An empty optional in the result means there is no note with this id. If embedding fails, the
// update still goes ahead and drops the old vector, since that described the old text.
EngineResult<std::optional<MemoryRecord>> MemoryService::edit(std::int64_t id,
                                                              std::string_view text) {
  {
    qm::MutexLock lk(failed_mu_);
    failed_ids_.erase(id);
  }
  auto vector = embed_for_storage(text);
  return on_pool("edit memory",
                 [store = store_, id, text = std::string(text), vector = std::move(vector)] {
                   std::optional<std::span<const float>> v;
                   if (vector) v = *vector;
                   return store->update(id, text, v);
                 });
}

EngineResult<bool> MemoryService::forget(std::int64_t id) {
  return on_pool("forget memory", [store = store_, id] { return store->remove(id); });
}

EngineResult<MemoryStats> MemoryService::stats() {
  return on_pool("memory stats", [store = store_] { return store->stats(); });
}

EngineResult<SearchOutcome> MemoryService::search(std::string_view query,
                                                  std::optional<std::uint64_t> count) {
  // An explicit count of 0 is honoured and gives an empty outcome; only a missing count falls back
  // to top_k_.
  const std::uint64_t k = count.value_or(top_k_);
  const std::string trimmed(qm::trim_white_space(qm::repair_utf8(query)));
  if (k == 0 || trimmed.empty()) return SearchOutcome{};

  // Becomes true only when an embedder exists but failed. Without an embedder, keyword search is
  // the normal mode and the flag stays false.
  bool semantic_unavailable = false;
  if (embedder_) {
    auto vector = index_and_embed(*embedder_, trimmed);
    if (vector) {
      return on_pool("search memory",
                     [store = store_, trimmed, k,
                      vector = std::move(vector).value()]() -> EngineResult<SearchOutcome> {
                       SearchOutcome outcome;
                       // Counted after the backlog pass in index_and_embed, so it tells how many
                       // notes are still without a vector.
                       outcome.unindexed = TRY(store->count_unindexed());
                       // vector_search cannot find notes without vectors, so keywords cover just
                       // those, and the two lists can be joined with no step to remove duplicates.
                       if (outcome.unindexed > 0)
                         outcome.hits = TRY(store->keyword_search(trimmed, k, true));
                       auto near = TRY(store->vector_search(vector, k));
                       outcome.hits.insert(outcome.hits.end(),
                                           std::make_move_iterator(near.begin()),
                                           std::make_move_iterator(near.end()));
                       // Keyword hits stand first and survive the cut. With k = 5, two keyword
                       // hits and five near ones make seven, cut to the two plus the three
                       // nearest.
                       if (outcome.hits.size() > k) outcome.hits.resize(k);
                       return outcome;
                     });
    }
    semantic_unavailable = true;
  }
  return on_pool(
      "search memory",
      [store = store_, trimmed, k, semantic_unavailable]() -> EngineResult<SearchOutcome> {
        SearchOutcome outcome;
        // Here the search covers all notes, including those that have vectors.
        outcome.hits = TRY(store->keyword_search(trimmed, k, false));
        outcome.semantic_unavailable = semantic_unavailable;
        return outcome;
      });
}

// --- Set-up from configuration ------------------------------------------------------

EngineResult<std::shared_ptr<MemoryService>> open_memory_from_config(const Config& config,
                                                                     const fs::path& data_dir,
                                                                     MemoryServiceOptions options) {
  const auto& memory = config.memory;
  const fs::path db_path = memory && memory->db_path ? *memory->db_path : data_dir / "memory.db";

  std::shared_ptr<const Embedder> embedder;
  if (memory && memory->embedding_provider) {
    const std::string& name = *memory->embedding_provider;
    std::string model;
    if (memory->embedding_model)
      model = std::string(qm::trim_white_space(*memory->embedding_model));
    // A missing model and one made of white space alone are treated alike.
    if (model.empty()) {
      return qm::Unexpected{EngineError::config(
          "[memory] embedding_model is required when embedding_provider is set")};
    }
    const ProviderConfig* entry = TRY(find_provider(config, name));
    const ProviderKind kind = resolve_kind(name, *entry);
    // Refused during set-up, so the mistake shows at once instead of turning each later search
    // into a keyword search.
    if (kind == ProviderKind::Anthropic) {
      return qm::Unexpected{EngineError::config(
          "[memory] embedding_provider '" + name +
          "' is an Anthropic provider, which has no embeddings API; use an OpenAI-compatible or "
          "Gemini provider")};
    }
    TRY(validate_provider(name, *entry));
    // Built like the provider clients, but owned by this service alone.
    HttpClientCache builder;
    auto client =
        TRY(builder.client_for_timeout(entry->timeout_secs.value_or(kDefaultTimeoutSecs)));
    // The members are filled by position, so the order here has to follow the struct's.
    EmbedderSettings settings{entry->api_base, resolve_api_key(*entry), std::move(model),
                              std::move(client)};
    embedder = kind == ProviderKind::Gemini ? make_gemini_embedder(std::move(settings))
                                            : make_openai_embedder(std::move(settings));
  } else if (memory && memory->embedding_model) {
    return qm::Unexpected{
        EngineError::config("[memory] embedding_model is set but embedding_provider is not")};
  }

  // A configured 0 means "use the default" here, unlike a count of 0 passed to search.
  const std::uint64_t top_k = memory && memory->top_k != 0 ? memory->top_k : kDefaultMemoryTopK;
  // With an embedder the store must be able to load the vector extension. Without one, a failed
  // load is tolerated as long as the file has no vector table.
  auto store =
      TRY(open_memory_store(db_path, embedder ? VectorUse::Vectors : VectorUse::KeywordOnly));
  return std::make_shared<MemoryService>(std::move(store), std::move(embedder), top_k,
                                         std::move(options));
}

std::shared_ptr<MemoryService> new_keyword_memory_service(std::shared_ptr<MemoryStore> store) {
  return std::make_shared<MemoryService>(std::move(store), nullptr, kDefaultMemoryTopK);
}

}  // namespace quillmar
