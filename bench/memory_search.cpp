// Long-term memory search on a large store: 100,000 notes with 384-value
// vectors (a small sentence-embedding model's size), searched by a
// four-word keyword query (FTS5, bm25) and by a k = 5 nearest-neighbour
// query (sqlite-vec, cosine). Prints p50 and p95 of each as counters.
// Notes, vectors and queries come from fixed seeds, so runs are comparable.
// Filling the store takes a while; it is done once per run.
//
//   build/bench/bench_memory_search [--benchmark_filter=Vector]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_random.hpp"
#include "engine/rag/store.hpp"
#include "support/sqlite.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace quillmar;

constexpr int kNotes = 100'000;
constexpr std::size_t kDimensions = 384;
constexpr int kQueries = 300;

// Pseudo-words from syllables: a vocabulary of a few thousand distinct words.
std::vector<std::string> make_vocabulary(qm::bench::Lcg& rng, std::size_t n) {
  static const char* const kSyllables[] = {"ka",  "lo", "mi", "ten", "ra",  "vo",  "shi", "pe",
                                           "dur", "an", "el", "qui", "sto", "ber", "ni",  "gor"};
  std::vector<std::string> words;
  while (words.size() < n) {
    std::string w;
    const std::size_t syllables = 2 + rng.next() % 3;
    for (std::size_t i = 0; i < syllables; ++i) w += kSyllables[rng.next() % std::size(kSyllables)];
    words.push_back(std::move(w));
  }
  return words;
}

// Skewed towards the first words, as real text is.
const std::string& pick(qm::bench::Lcg& rng, const std::vector<std::string>& vocabulary) {
  const double u = (rng.next() % 1'000'000) / 1'000'000.0;
  return vocabulary[static_cast<std::size_t>(u * u * static_cast<double>(vocabulary.size()))];
}

std::vector<float> unit_vector(qm::bench::Lcg& rng) {
  std::vector<float> v(kDimensions);
  double norm = 0;
  for (auto& x : v) {
    x = static_cast<float>(static_cast<int>(rng.next() % 2001) - 1000) / 1000.0f;
    norm += static_cast<double>(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_memory_search: %s\n", what.c_str());
  std::exit(1);
}

struct Fixture {
  qm::testing::TempDir dir{"qm-bench-memory"};
  std::vector<std::string> vocabulary;
  std::shared_ptr<MemoryStore> store;

  Fixture() {
    qm::bench::Lcg rng(0x5eed'0001);
    vocabulary = make_vocabulary(rng, 5000);
    const auto path = dir / "memory.db";
    auto opened = open_memory_store(path, VectorUse::Vectors);
    if (!opened) fail(opened.error().display());
    store = *opened;
    if (auto space = store->ensure_embedding_space("bench-embed", kDimensions); !space) {
      fail(space.error().display());
    }

    // One bulk transaction on a connection of our own: the store's
    // operations commit one note at a time, which is not what is measured.
    auto db = qm::sqlite::Database::open(path);
    if (!db) fail(db.error().message);
    auto check = [](auto r) {
      if (!r) fail(r.error().message);
      if constexpr (!std::is_void_v<typename decltype(r)::value_type>) return std::move(r).value();
    };
    check(db->exec("BEGIN IMMEDIATE"));
    auto note = check(db->prepare("INSERT INTO memories (content, created_at) VALUES (?1, ?2)"));
    auto vector =
        check(db->prepare("INSERT INTO vec_memories (memory_id, embedding) VALUES (?1, ?2)"));
    for (int i = 0; i < kNotes; ++i) {
      std::string text;
      const std::size_t words = 8 + rng.next() % 20;
      for (std::size_t w = 0; w < words; ++w) text += pick(rng, vocabulary) + ' ';
      note.reset();
      check(note.bind_text(1, text));
      check(note.bind_text(2, "2025-03-01T09:30:12+00:00"));
      check(note.run());
      vector.reset();
      check(vector.bind(1, db->last_insert_rowid()));
      check(vector.bind_blob(2, embedding_blob(unit_vector(rng))));
      check(vector.run());
    }
    check(db->exec("COMMIT"));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p95_ms"] = at(0.95);
}

template <class Query>
void measure(benchmark::State& state, Query query) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t hits = query();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
    benchmark::DoNotOptimize(hits);
  }
  report(state, ms);
}

void BM_KeywordSearchFourWords(benchmark::State& state) {
  auto& f = fixture();
  qm::bench::Lcg rng(0x5eed'0002);
  measure(state, [&] {
    std::string query;
    for (int w = 0; w < 4; ++w) query += f.vocabulary[rng.next() % f.vocabulary.size()] + ' ';
    auto hits = f.store->keyword_search(query, 5, false);
    if (!hits) fail(hits.error().display());
    return hits->size();
  });
}
BENCHMARK(BM_KeywordSearchFourWords)
    ->Iterations(kQueries)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_VectorSearchK5(benchmark::State& state) {
  auto& f = fixture();
  qm::bench::Lcg rng(0x5eed'0003);
  measure(state, [&] {
    auto hits = f.store->vector_search(unit_vector(rng), 5);
    if (!hits) fail(hits.error().display());
    return hits->size();
  });
}
BENCHMARK(BM_VectorSearchK5)->Iterations(kQueries)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
