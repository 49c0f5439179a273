#include "engine/rag/embedding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/llm/http.hpp"
#include "testing/mock_http_server.hpp"

namespace quillmar {
namespace {

using qm::testing::MockHttpServer;
using qm::testing::MockResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Texts = std::vector<std::string>;

std::shared_ptr<const qm::HttpClient> client() {
  qm::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.idle_timeout = std::chrono::seconds(5);
  return qm::HttpClient::create(options).value();
}

EmbedderSettings settings(std::string api_base, std::string key = "sk-test",
                          std::string model = "embed-small") {
  return EmbedderSettings{std::move(api_base), std::move(key), std::move(model), client()};
}

EngineResult<std::vector<Embedding>> embed(const Embedder& e, Texts texts) {
  return e.embed(texts, {});
}

TEST(OpenAiEmbedderTest, PostsModelAndInputAndOrdersTheReplyByIndex) {
  MockHttpServer server;
  server.push("/api/embeddings", MockResponse::json(200, R"({"object":"list","data":[
      {"object":"embedding","index":2,"embedding":[3]},
      {"index":0,"embedding":[1,0.5]},
      {"index":1,"embedding":[2.25]},
      {"index":1,"embedding":[7]}],"model":"embed-small","usage":{"prompt_tokens":3}})"));
  auto embedder = make_openai_embedder(settings(server.url() + "/api//"));
  EXPECT_EQ(embedder->model(), "embed-small");

  auto vectors = embed(*embedder, {"one", "tw\"o", "three"});
  ASSERT_TRUE(vectors.has_value()) << vectors.error().display();
  // Sorted by index; the two entries of index 1 keep their reply order.
  EXPECT_THAT(*vectors,
              ElementsAre(Embedding{1, 0.5f}, Embedding{2.25f}, Embedding{7}, Embedding{3}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/embeddings");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].body, R"({"model":"embed-small","input":["one","tw\"o","three"]})");
}

TEST(OpenAiEmbedderTest, EmptyKeySendsNoAuthorizationAndNoTextsSendNothing) {
  MockHttpServer server;
  server.push(MockResponse::json(200, R"({"data":[{"index":0,"embedding":[1]}]})"));
  auto embedder = make_openai_embedder(settings(server.url() + "/api/", ""));
  EXPECT_TRUE(embed(*embedder, {}).value().empty());
  EXPECT_EQ(server.request_count(), 0u);

  ASSERT_TRUE(embed(*embedder, {"x"}).has_value());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/embeddings");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

TEST(GeminiEmbedderTest, PostsABatchUnderTheModelPathWithTheKeyHeaderAlways) {
  for (const std::string model : {"text-embedding-004", "models/text-embedding-004"}) {
    MockHttpServer server;
    server.push(MockResponse::json(
        200, R"({"embeddings":[{"values":[1,2]},{"values":[0.5],"extra":true}],"x":1})"));
    auto embedder = make_gemini_embedder(settings(server.url() + "/v1beta/", "", model));
    EXPECT_EQ(embedder->model(), model);  // recorded as configured, without the prefix added

    auto vectors = embed(*embedder, {"a", "b"});
    ASSERT_TRUE(vectors.has_value()) << vectors.error().display();
    EXPECT_THAT(*vectors, ElementsAre(Embedding{1, 2}, Embedding{0.5f}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1beta/models/text-embedding-004:batchEmbedContents");
    EXPECT_EQ(requests[0].header("x-goog-api-key"), "");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body,
              R"({"requests":[)"
              R"({"model":"models/text-embedding-004","content":{"parts":[{"text":"a"}]}},)"
              R"({"model":"models/text-embedding-004","content":{"parts":[{"text":"b"}]}}]})");
  }
}

TEST(EmbedderErrorsTest, FailuresAreRequestHttpOrParse) {
  struct Case {
    const char* name;
    bool gemini;
    MockResponse response;
    EngineErrorKind kind;
    std::string display_prefix;
  };
  MockResponse cut;  // the head promises more body than ever arrives
  cut.raw = true;
  cut.headers = {{"Content-Type", "application/json"}, {"Content-Length", "500"}};
  cut.body = R"({"data":[)";
  cut.end = MockResponse::End::kDrop;
  std::vector<Case> cases = {
      {"no data", false, MockResponse::json(200, R"({"object":"list"})"), EngineErrorKind::Parse,
       "Parse error: invalid embeddings response: missing field `data`"},
      {"negative index", false,
       MockResponse::json(200, R"({"data":[{"index":-1,"embedding":[1]}]})"),
       EngineErrorKind::Parse, "Parse error: invalid embeddings response: "},
      {"trailing text", false, MockResponse::json(200, R"({"data":[]} x)"), EngineErrorKind::Parse,
       "Parse error: invalid embeddings response: "},
      {"gemini without embeddings", true, MockResponse::json(200, R"({"values":[1]})"),
       EngineErrorKind::Parse,
       "Parse error: invalid Gemini embeddings response: missing field `embeddings`"},
      {"body cut after the head", false, cut, EngineErrorKind::Parse,
       "Parse error: invalid embeddings response: "},
      {"throttled", false,
       MockResponse::json(429, R"({"error":"slow down"})").with_header("Retry-After", "5"),
       EngineErrorKind::Http, R"(HTTP 429: {"error":"slow down"})"},
      {"server error", true, MockResponse::text(503, "busy"), EngineErrorKind::Http,
       "HTTP 503: busy"},
  };
  for (auto& c : cases) {
    MockHttpServer server;
    server.push(c.response);
    auto s = settings(server.url());
    auto embedder = c.gemini ? make_gemini_embedder(s) : make_openai_embedder(s);
    auto result = embed(*embedder, {"a"});
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    EXPECT_THAT(result.error().display(), StartsWith(c.display_prefix)) << c.name;
    if (std::string_view(c.name) == "throttled") {
      ASSERT_NE(result.error().http_info(), nullptr);
      EXPECT_EQ(result.error().http_info()->retry_after, std::chrono::seconds(5));
    }
  }

  // Nothing listening, and a key that cannot travel in a header: Request.
  auto refused = make_openai_embedder(
      settings("http://127.0.0.1:" + std::to_string(qm::testing::closed_loopback_port())));
  auto down = embed(*refused, {"a"});
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind(), EngineErrorKind::Request);
  EXPECT_TRUE(is_transient_request_error(down.error()));

  MockHttpServer server;
  auto bad_key = make_gemini_embedder(settings(server.url(), "key\nInjected: 1"));
  auto refused_key = embed(*bad_key, {"a"});
  ASSERT_FALSE(refused_key.has_value());
  EXPECT_EQ(refused_key.error().kind(), EngineErrorKind::Request);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace quillmar
