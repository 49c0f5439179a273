#include "engine/rag/memory.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/llm/http.hpp"
#include "rag_test_support.hpp"
#include "support/json_reader.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;
using qm::testing::RecordedRequest;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Texts = std::vector<std::string>;

// Records the pauses instead of taking them.
struct SleepLog {
  RetrySleep sleeper() {
    return [this](nanoseconds d, std::stop_token) {
      std::lock_guard lk(mu);
      waits.push_back(d);
      return true;
    };
  }
  std::vector<nanoseconds> taken() {
    std::lock_guard lk(mu);
    return waits;
  }
  std::mutex mu;
  std::vector<nanoseconds> waits;
};

// The "input" array of an OpenAI-style embeddings request.
std::vector<std::string> inputs_of(const RecordedRequest& r) {
  auto doc = nlohmann::json::parse(r.body);
  return doc.at("input").get<std::vector<std::string>>();
}

// A reply with one 3-value vector per input, `answered` of them.
MockResponse vectors_reply(std::size_t answered) {
  nlohmann::json data = nlohmann::json::array();
  for (std::size_t i = 0; i < answered; ++i) {
    data.push_back({{"index", i}, {"embedding", {1.0, static_cast<double>(i), 0.5}}});
  }
  return MockResponse::json(200, nlohmann::json{{"data", data}}.dump());
}

std::shared_ptr<const Embedder> http_embedder(const std::string& base) {
  qm::HttpClientOptions options;
  options.connect_timeout = seconds(5);
  options.idle_timeout = seconds(5);
  return make_openai_embedder({base, "", "embed-small", qm::HttpClient::create(options).value()});
}

TEST(EmbedTextsTest, RetriesOnlyTransientFailuresWithTheirPauses) {
  struct Case {
    const char* name;
    std::vector<MockResponse> script;
    bool succeeds;
    std::size_t requests;
    std::vector<nanoseconds> waits;
  };
  auto busy = [] { return MockResponse::text(503, "busy"); };
  auto throttled = [](const char* after) {
    return MockResponse::text(429, "slow").with_header("Retry-After", after);
  };
  std::vector<Case> cases = {
      {"503 twice, then success",
       {busy(), busy(), vectors_reply(2)},
       true,
       3,
       {milliseconds(500), seconds(1)}},
      {"503 three times",
       {busy(), busy(), busy(), vectors_reply(2)},
       false,
       3,
       {milliseconds(500), seconds(1)}},
      {"429 after 5 s", {throttled("5"), vectors_reply(2)}, true, 2, {seconds(5)}},
      {"429 after 10 s", {throttled("10"), vectors_reply(2)}, true, 2, {seconds(10)}},
      {"429 after 11 s", {throttled("11"), vectors_reply(2)}, false, 1, {}},
      {"400", {MockResponse::text(400, "bad input"), vectors_reply(2)}, false, 1, {}},
  };
  for (auto& c : cases) {
    MockHttpServer server;
    for (auto& r : c.script) server.push(r);
    SleepLog log;
    auto result = embed_texts(*http_embedder(server.url()), Texts{"a", "b"}, log.sleeper());
    EXPECT_EQ(result.has_value(), c.succeeds) << c.name;
    EXPECT_EQ(server.request_count(), c.requests) << c.name;
    EXPECT_EQ(log.taken(), c.waits) << c.name;
  }
}

TEST(EmbedTextsTest, BatchesOf64InOrderAndCountsTheVectors) {
  MockHttpServer server;
  server.set_handler([](const RecordedRequest& r) {
    auto inputs = inputs_of(r);
    nlohmann::json data = nlohmann::json::array();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      data.push_back({{"index", i}, {"embedding", {std::stod(inputs[i])}}});
    }
    return MockResponse::json(200, nlohmann::json{{"data", data}}.dump());
  });
  Texts texts;
  for (int i = 0; i < 130; ++i) texts.push_back(std::to_string(i));
  SleepLog log;
  auto vectors = embed_texts(*http_embedder(server.url()), texts, log.sleeper()).value();
  ASSERT_EQ(vectors.size(), 130u);
  for (int i = 0; i < 130; ++i) EXPECT_EQ(vectors[i], Embedding{static_cast<float>(i)});
  std::vector<std::size_t> sizes;
  for (const auto& r : server.requests()) sizes.push_back(inputs_of(r).size());
  EXPECT_THAT(sizes, ElementsAre(64, 64, 2));
  EXPECT_TRUE(embed_texts(*http_embedder(server.url()), Texts{}, log.sleeper()).value().empty());
  EXPECT_EQ(server.request_count(), 3u);

  MockHttpServer short_server;
  short_server.push(vectors_reply(3));
  auto wrong =
      embed_texts(*http_embedder(short_server.url()), Texts{"a", "b", "c", "d"}, log.sleeper());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(),
            "API error: embeddings provider returned 3 vectors for 4 inputs");
  EXPECT_EQ(short_server.request_count(), 1u);
}

TEST(EmbedTextsTest, RetryClassification) {
  struct Case {
    EngineError error;
    bool retryable;
  };
  using namespace std::chrono_literals;
  for (const auto& c : std::vector<Case>{
           {EngineError::http(429, "", std::nullopt), true},
           {EngineError::http(529, "", 10s), true},
           {EngineError::http(500, "", 10500ms), false},
           {EngineError::http(502, ""), true},
           {EngineError::http(504, ""), true},
           {EngineError::http(400, ""), false},
           {EngineError::http(404, ""), false},
           {EngineError::incomplete_response("cut"), true},
           {request_error(qm::HttpError(qm::HttpErrorKind::kConnect, "refused")), true},
           {request_error(qm::HttpError(qm::HttpErrorKind::kIdleTimeout, "")), true},
           {request_error(qm::HttpError(qm::HttpErrorKind::kConnectTimeout, "")), true},
           {request_error(qm::HttpError(qm::HttpErrorKind::kTls, "bad cert")), false},
           {request_error(qm::HttpError(qm::HttpErrorKind::kInvalidRequest, "")), false},
           {EngineError::parse("invalid embeddings response: x"), false},
           {EngineError::api("embeddings provider returned 3 vectors for 4 inputs"), false},
       }) {
    EXPECT_EQ(is_retryable(c.error), c.retryable) << c.error.display();
  }
}

class MemoryServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store(VectorUse use = VectorUse::Vectors) {
    if (!store_) store_ = open_memory_store(dir_ / "memory.db", use).value();
    return store_;
  }
  std::shared_ptr<MemoryService> service(std::shared_ptr<const Embedder> embedder,
                                         std::uint64_t top_k = 5) {
    return std::make_shared<MemoryService>(store(), std::move(embedder), top_k,
                                           MemoryServiceOptions{log_.sleeper(), nullptr});
  }
  // Notes stored without the service, so they start without a vector.
  std::int64_t raw_note(const std::string& text) { return store()->insert(text, std::nullopt)->id; }

  qm::testing::TempDir dir_;
  SleepLog log_;
  std::shared_ptr<MemoryStore> store_;
};

// Vectors by meaning: cats, dogs and everything else point three ways.
// Texts containing "refused" fail for good.
std::shared_ptr<test::ScriptedEmbedder> meaning_embedder(
    std::function<void(const Texts&)> hook = nullptr) {
  return std::make_shared<test::ScriptedEmbedder>(
      "meaning-v1", [hook](const Texts& texts) -> EngineResult<std::vector<Embedding>> {
        if (hook) hook(texts);
        std::vector<Embedding> out;
        for (const auto& t : texts) {
          if (t.find("refused") != std::string::npos) {
            return qm::Unexpected{EngineError::http(400, "refused input")};
          }
          if (t.find("cat") != std::string::npos) {
            out.push_back({1, 0.1f, 0});
          } else if (t.find("dog") != std::string::npos) {
            out.push_back({0.1f, 1, 0});
          } else {
            out.push_back({0, 0, 1});
          }
        }
        return out;
      });
}

TEST_F(MemoryServiceTest, BacklogIsWorkedOffInPassesOf256) {
  store();
  test::sqlite3_cli(dir_ / "memory.db",
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
                    "INSERT INTO memories (content, created_at) "
                    "SELECT 'old note ' || i, '2025-01-01T00:00:00+00:00' FROM n");
  MockHttpServer server;
  server.set_handler([](const RecordedRequest& r) { return vectors_reply(inputs_of(r).size()); });
  auto memory = service(http_embedder(server.url()));

  auto sizes = [&] {
    std::vector<std::size_t> out;
    for (const auto& r : server.requests()) out.push_back(inputs_of(r).size());
    return out;
  };
  const auto first = memory->remember("first new note").value();
  EXPECT_THAT(sizes(), ElementsAre(1, 64, 64, 64, 64));
  EXPECT_EQ(store()->count_unindexed().value(), 44u);
  EXPECT_THAT(store()->list_unindexed(1).value().at(0).id, 257);  // the lowest ids went first

  memory->remember("second new note").value();
  EXPECT_THAT(sizes(), ElementsAre(1, 64, 64, 64, 64, 1, 44));
  EXPECT_EQ(store()->count_unindexed().value(), 0u);
  EXPECT_EQ(first, 301);
}

TEST_F(MemoryServiceTest, AChunkRefusedForGoodFallsBackNoteByNote) {
  const auto a = raw_note("a cat note");
  const auto bad = raw_note("a refused note");
  const auto c = raw_note("a dog note");
  auto embedder = meaning_embedder();
  auto memory = service(embedder);

  memory->remember("fresh").value();
  EXPECT_THAT(embedder->calls(),
              ElementsAre(Texts{"fresh"}, Texts{"a cat note", "a refused note", "a dog note"},
                          Texts{"a cat note"}, Texts{"a refused note"}, Texts{"a dog note"}));
  EXPECT_THAT(memory->failed_ids(), ElementsAre(bad));
  EXPECT_THAT(store()->list_unindexed(10).value(),
              ElementsAre(::testing::Field(&MemoryRecord::id, bad)));
  EXPECT_TRUE(log_.taken().empty());  // a 400 is not retried
  (void)a;
  (void)c;

  // Later passes skip it; an edit takes it out of the set and embeds anew.
  embedder->clear_calls();
  memory->search("cat", std::nullopt).value();
  EXPECT_THAT(embedder->calls(), ElementsAre(Texts{"cat"}));
  embedder->clear_calls();
  auto edited = memory->edit(bad, "a cat after all").value();
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(store()->count_unindexed().value(), 0u);
  // The pass inside the edit tried the note's old text once more.
  EXPECT_THAT(embedder->calls(), ElementsAre(Texts{"a cat after all"}, Texts{"a refused note"},
                                             Texts{"a refused note"}));
}

TEST_F(MemoryServiceTest, SemanticSearchRanksUnindexedKeywordHitsFirst) {
  auto memory = service(meaning_embedder());
  const auto cat = memory->remember("my cat sleeps all day").value();
  const auto dog = memory->remember("the dog barks").value();
  // Stuck without a vector (refused for good), but found by keyword.
  const auto legacy1 = memory->remember("refused legacy about cat food").value();
  const auto legacy2 = memory->remember("refused legacy about cat toys").value();

  auto outcome = memory->search("cat legacy", 5).value();
  EXPECT_EQ(outcome.unindexed, 2u);
  EXPECT_FALSE(outcome.semantic_unavailable);
  ASSERT_EQ(outcome.hits.size(), 4u);
  EXPECT_TRUE(outcome.hits[0].is_keyword && outcome.hits[1].is_keyword);
  EXPECT_THAT((std::set<std::int64_t>{outcome.hits[0].record.id, outcome.hits[1].record.id}),
              ElementsAre(legacy1, legacy2));
  EXPECT_EQ(outcome.hits[2].record.id, cat);
  EXPECT_FALSE(outcome.hits[2].is_keyword);
  EXPECT_EQ(outcome.hits[3].record.id, dog);

  // Two keyword hits among unindexed notes and k = 2 leave no room for vectors.
  auto two = memory->search("  cat legacy\n", 2).value();
  ASSERT_EQ(two.hits.size(), 2u);
  EXPECT_TRUE(two.hits[0].is_keyword && two.hits[1].is_keyword);

  // A count of 0 or a blank query: empty, and nothing embedded.
  auto embedder = std::static_pointer_cast<const test::ScriptedEmbedder>(memory->embedder());
  const auto calls = embedder->calls().size();
  EXPECT_TRUE(memory->search("cat", 0).value().hits.empty());
  EXPECT_TRUE(memory->search(" \n\t", std::nullopt).value().hits.empty());
  EXPECT_EQ(embedder->calls().size(), calls);
}

TEST_F(MemoryServiceTest, AnUnreachableProviderNeverLosesANote) {
  auto memory = service(
      http_embedder("http://127.0.0.1:" + std::to_string(qm::testing::closed_loopback_port())));
  const auto id = memory->remember("the build server is called anvil").value();
  EXPECT_EQ(store()->count_unindexed().value(), 1u);
  auto outcome = memory->search("anvil", std::nullopt).value();
  EXPECT_TRUE(outcome.semantic_unavailable);
  EXPECT_EQ(outcome.unindexed, 0u);
  ASSERT_EQ(outcome.hits.size(), 1u);
  EXPECT_EQ(outcome.hits[0].record.id, id);
  EXPECT_TRUE(outcome.hits[0].is_keyword);
  // Connection failures are retried: 0.5 s and 1 s per embedding call.
  EXPECT_EQ(log_.taken().size(), 4u);
}

// A backlog pass embeds the newest note while a forget deletes it; SQLite
// then hands its id to the next note, which must still get its vector.
TEST_F(MemoryServiceTest, ANoteForgottenDuringABacklogPassLeavesNoOrphan) {
  std::shared_ptr<MemoryService> memory;
  std::int64_t doomed = 0;
  bool forgotten = false;
  auto embedder = meaning_embedder([&](const Texts& texts) {
    if (!forgotten && texts.size() == 1 && texts[0] == "doomed dog note") {
      forgotten = memory->forget(doomed).value();
    }
  });
  memory = service(embedder);
  store()->ensure_embedding_space("meaning-v1", 3).value();
  doomed = raw_note("doomed dog note");

  const auto id = memory->remember("a cat note").value();
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(id, doomed);  // the id was reused
  EXPECT_EQ(test::sqlite3_cli(dir_ / "memory.db", "SELECT memory_id FROM vec_memories",
                              vec_extension_path()),
            std::to_string(id) + "\n");
  const auto next = memory->remember("another dog note");
  ASSERT_TRUE(next.has_value()) << next.error().display();
  auto found = memory->search("dog", 1).value();
  ASSERT_EQ(found.hits.size(), 1u);
  EXPECT_EQ(found.hits[0].record.content, "another dog note");
}

TEST_F(MemoryServiceTest, KeywordServiceNeverEmbeds) {
  auto memory = new_keyword_memory_service(store(VectorUse::KeywordOnly));
  EXPECT_EQ(memory->top_k(), 5u);
  EXPECT_EQ(memory->embedder(), nullptr);
  EXPECT_EQ(memory->embed_for_storage("x"), std::nullopt);
  const auto id = memory->remember("plain note").value();
  auto outcome = memory->search("plain", std::nullopt).value();
  EXPECT_FALSE(outcome.semantic_unavailable);
  EXPECT_EQ(outcome.hits.size(), 1u);
  EXPECT_EQ(memory->edit(id, "edited note").value()->content, "edited note");
  EXPECT_EQ(memory->edit(id + 1, "nobody").value(), std::nullopt);
  EXPECT_TRUE(memory->forget(id).value());
  EXPECT_FALSE(memory->forget(id).value());
  EXPECT_EQ(memory->stats()->notes, 0u);
}

// --- Set-up from configuration -------------------------------------------------------

class MemoryConfigTest : public ::testing::Test {
 protected:
  MemoryConfigTest() {
    ProviderConfig local;
    local.api_base = server.url() + "/v1/";
    local.default_model = "chat";
    config.default_provider = "local";
    config.providers.emplace("local", local);
  }
  EngineResult<std::shared_ptr<MemoryService>> open() {
    return open_memory_from_config(config, dir / "data", MemoryServiceOptions{log.sleeper(), {}});
  }
  MemoryConfig& memory() {
    if (!config.memory) config.memory.emplace();
    return *config.memory;
  }

  MockHttpServer server;
  qm::testing::TempDir dir;
  Config config;
  SleepLog log;
};

TEST_F(MemoryConfigTest, WithoutEmbeddingsTheServiceIsKeywordOnly) {
  auto plain = open().value();
  EXPECT_EQ(plain->embedder(), nullptr);
  EXPECT_EQ(plain->top_k(), 5u);
  EXPECT_TRUE(fs::exists(dir / "data" / "memory.db"));

  memory().top_k = 8;
  EXPECT_EQ(open().value()->top_k(), 8u);
  memory().top_k = 0;
  EXPECT_EQ(open().value()->top_k(), 5u);
  memory().top_k = 5000;  // not capped here
  EXPECT_EQ(open().value()->top_k(), 5000u);
}

TEST_F(MemoryConfigTest, InconsistentTablesFailInOrderWithoutCreatingTheStore) {
  struct Case {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::string expected;
  };
  ProviderConfig anthropic;
  anthropic.api_base = "https://example.invalid/anthropic";
  config.providers.emplace("anthropic", anthropic);
  ProviderConfig claude = anthropic;
  claude.kind = ProviderKind::Anthropic;
  config.providers.emplace("claude", claude);
  ProviderConfig leaky;
  leaky.api_base = "http://127.0.0.1:9/v1";
  leaky.api_key = "sk-plain-http";
  config.providers.emplace("leaky", leaky);

  for (const auto& c : std::vector<Case>{
           {std::nullopt, "m",
            "Config error: [memory] embedding_model is set but "
            "embedding_provider is not"},
           {std::nullopt, "",
            "Config error: [memory] embedding_model is set but "
            "embedding_provider is not"},
           {"local", std::nullopt,
            "Config error: [memory] embedding_model is required when "
            "embedding_provider is set"},
           {"nowhere", " \u3000\n",
            "Config error: [memory] embedding_model is required when "
            "embedding_provider is set"},
           {"nowhere", "m",
            "Config error: Provider 'nowhere' not found in config. Available "
            "providers: anthropic, claude, leaky, local"},
           {"anthropic", "m",
            "Config error: [memory] embedding_provider 'anthropic' is an "
            "Anthropic provider, which has no embeddings API; use an "
            "OpenAI-compatible or Gemini provider"},
           {"claude", "m",
            "Config error: [memory] embedding_provider 'claude' is an Anthropic "
            "provider, which has no embeddings API; use an OpenAI-compatible or "
            "Gemini provider"},
       }) {
    memory().embedding_provider = c.provider;
    memory().embedding_model = c.model;
    auto result = open();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.expected);
  }
  memory().embedding_provider = "leaky";
  auto invalid = open();
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), EngineErrorKind::Config);
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST_F(MemoryConfigTest, TheProviderKindChoosesTheWireDialect) {
  server.set_handler([](const RecordedRequest& r) {
    if (r.path().ends_with(":batchEmbedContents")) {
      return MockResponse::json(200, R"({"embeddings":[{"values":[1,0]}]})");
    }
    return vectors_reply(1);
  });
  ProviderConfig gemini;
  gemini.api_base = server.url() + "/beta";
  config.providers.emplace("gemini", gemini);
  ProviderConfig renamed;  // named like Anthropic, but speaking the OpenAI dialect
  renamed.api_base = server.url() + "/compat";
  renamed.kind = ProviderKind::OpenAiCompatible;
  config.providers.emplace("anthropic", renamed);

  struct Case {
    std::string provider;
    std::string target;
  };
  for (const auto& c : std::vector<Case>{{"local", "/v1/embeddings"},
                                         {"gemini", "/beta/models/m:batchEmbedContents"},
                                         {"anthropic", "/compat/embeddings"}}) {
    memory().embedding_provider = c.provider;
    memory().embedding_model = "  m \n";
    memory().db_path = dir / c.provider / "memory.db";
    auto service = open();
    ASSERT_TRUE(service.has_value()) << service.error().display();
    EXPECT_EQ((*service)->embedder()->model(), "m");
    const auto before = server.request_count();
    (*service)->remember("note").value();
    ASSERT_GT(server.request_count(), before);
    EXPECT_EQ(server.requests().at(before).target, c.target) << c.provider;
  }
}

TEST_F(MemoryConfigTest, RelativeDbPathIsOpenedFromTheCurrentDirectory) {
  const fs::path here = fs::current_path();
  fs::create_directories(dir / "cwd");
  fs::current_path(dir / "cwd");
  memory().db_path = fs::path("rel") / "notes.db";
  auto service = open();
  fs::current_path(here);
  ASSERT_TRUE(service.has_value()) << service.error().display();
  EXPECT_TRUE(fs::exists(dir / "cwd" / "rel" / "notes.db"));
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST_F(MemoryConfigTest, RedirectsAreNotFollowed) {
  server.push("/v1/embeddings",
              MockResponse::text(307, "moved").with_header("Location", server.url() + "/other"));
  server.set("/other", vectors_reply(1));
  memory().embedding_provider = "local";
  memory().embedding_model = "m";
  auto service = open().value();
  EXPECT_EQ(service->remember("note").value(), 1);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(service->store()->count_unindexed().value(), 1u);
}

}  // namespace
}  // namespace quillmar
