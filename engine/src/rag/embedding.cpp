/*
 * Turns a batch of texts into embedding vectors by posting JSON to one of two HTTP APIs. An
 * embedder builds the request, send_json sends it and turns a status outside 2xx into an error,
 * and read_reply reads the body and runs a decoder over it. The decoders nest: one opens the outer
 * object and hands each array element to the next. Callers get vectors by position, so each
 * embedder is responsible for the order it returns. Splitting into batches, retrying and checking
 * the vector count are done by embed_texts in memory.cpp.
 */
#include "engine/rag/embedding.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/core/llm/http.hpp"
#include "support/json_decode.hpp"
#include "support/json_writer.hpp"

namespace quillmar {

namespace {

namespace json = qm::json;
using nlohmann::ordered_json;

struct EmbeddingDatum {
  Embedding embedding;
  // Position of the matching input as stated in the reply; OpenAiEmbedder sorts on it.
  std::uint64_t index = 0;
};

// Values are read as doubles and then narrowed, so 0.1 ends up as the nearest float. TRY hands a
// decoding error straight back to the caller.
json::Decoded<float> decode_f32(json::Value v) {
  return static_cast<float>(TRY(json::decode_f64(v)));
}

constexpr std::string_view kDatumFields[] = {"embedding", "index"};
constexpr json::RecordSpec kDatumSpec{"struct EmbeddingDatum", kDatumFields, 2};

json::Decoded<EmbeddingDatum> decode_datum(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kDatumSpec));
  EmbeddingDatum d;
  d.embedding = TRY(r.required("embedding", json::seq_of(decode_f32)));
  d.index = TRY(r.required("index", json::decode_u64));
  return d;
}

constexpr std::string_view kResponseFields[] = {"data"};
constexpr json::RecordSpec kResponseSpec{"struct EmbeddingResponse", kResponseFields, 1};

json::Decoded<std::vector<EmbeddingDatum>> decode_response(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kResponseSpec));
  return r.required("data", json::seq_of(decode_datum));
}

constexpr std::string_view kValuesFields[] = {"values"};
constexpr json::RecordSpec kValuesSpec{"struct Embedding", kValuesFields, 1};

// These elements carry no index, unlike those of decode_datum, so the array order is the sole link
// between a vector and its text.
json::Decoded<Embedding> decode_values(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kValuesSpec));
  return r.required("values", json::seq_of(decode_f32));
}

constexpr std::string_view kBatchFields[] = {"embeddings"};
constexpr json::RecordSpec kBatchSpec{"struct BatchResponse", kBatchFields, 1};

json::Decoded<std::vector<Embedding>> decode_batch(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kBatchSpec));
  return r.required("embeddings", json::seq_of(decode_values));
}

// Strips every trailing slash so that callers can append a path starting with "/": "base//"
// becomes "base". A string of slashes alone ends up empty.
std::string endpoint_base(std::string_view api_base) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  return std::string(api_base);
}

// Sends the JSON body and passes the response head through the status check.
EngineResult<qm::HttpResponse> send_json(const qm::HttpClient& client, std::string url,
                                         qm::HttpHeaders headers, const ordered_json& body,
                                         std::stop_token stop) {
  qm::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = qm::json::dump(body);
  auto response = client.send(request, stop);
  // A request that got no response fails here through request_error; one that was answered with a
  // bad status fails in the check below.
  if (!response) return qm::Unexpected{request_error(response.error())};
  return check_embedding_status(std::move(response).value(), stop);
}

// Reads the whole body and decodes it; every failure on the way, a broken
// connection included, is the reply's Parse error.
template <class F>
auto read_reply(qm::HttpResponse response, std::string_view prefix, F&& decode,
                std::stop_token stop) -> EngineResult<json::DecodedType<F>> {
  auto body = response.read_all(stop);
  if (!body)
    return qm::Unexpected{EngineError::parse(std::string(prefix) + body.error().display())};
  // Decoding starts after the whole body has arrived, so a reply that is cut off yields no partial
  // result.
  auto decoded = json::decode_text(*body, std::forward<F>(decode));
  if (!decoded) {
    return qm::Unexpected{EngineError::parse(std::string(prefix) + decoded.error().to_string())};
  }
  return std::move(decoded).value();
}

class OpenAiEmbedder final : public Embedder {
 public:
  explicit OpenAiEmbedder(EmbedderSettings s) : s_(std::move(s)) {}

  std::string model() const override { return s_.model; }

  EngineResult<std::vector<Embedding>> embed(std::span<const std::string> texts,
                                             std::stop_token stop) const override {
    // An empty batch is answered without a request.
    if (texts.empty()) return std::vector<Embedding>{};
    qm::HttpHeaders headers{{"Content-Type", "application/json"}};
    // With no key the header is left out altogether, rather than sent as "Bearer " with nothing
    // behind it.
    if (!s_.api_key.empty()) headers.push_back({"Authorization", "Bearer " + s_.api_key});
    ordered_json body = ordered_json::object();
    body["model"] = s_.model;
    body["input"] = ordered_json::array();
    for (const auto& t : texts) body["input"].push_back(t);

    auto response = TRY(send_json(*s_.client, endpoint_base(s_.api_base) + "/embeddings",
                                  std::move(headers), body, stop));
    auto data = TRY(
        read_reply(std::move(response), "invalid embeddings response: ", decode_response, stop));
    // The reply may list its items out of order, while the caller pairs vectors with texts by
    // position. Items with indexes 2, 0, 1 come out as 0, 1, 2; equal indexes keep their reply
    // order.
    std::stable_sort(
        data.begin(), data.end(),
        [](const EmbeddingDatum& a, const EmbeddingDatum& b) { return a.index < b.index; });
    std::vector<Embedding> out;
    out.reserve(data.size());
    for (auto& d : data) out.push_back(std::move(d.embedding));
    return out;
  }

 private:
  EmbedderSettings s_;
};

// Sends one request element per text, each repeating the model path, and takes the vectors back in
// reply order.
class GeminiEmbedder final : public Embedder {
 public:
  explicit GeminiEmbedder(EmbedderSettings s) : s_(std::move(s)) {}

  std::string model() const override { return s_.model; }

  EngineResult<std::vector<Embedding>> embed(std::span<const std::string> texts,
                                             std::stop_token stop) const override {
    // Both spellings of a model name are accepted: "m" becomes "models/m", and "models/m" stays as
    // it is. The result is used in the URL and in each element.
    const std::string model_path =
        s_.model.starts_with("models/") ? s_.model : "models/" + s_.model;
    const std::string url = endpoint_base(s_.api_base) + "/" + model_path + ":batchEmbedContents";
    ordered_json requests = ordered_json::array();
    for (const auto& t : texts) {
      ordered_json part = ordered_json::object();
      part["text"] = t;
      ordered_json content = ordered_json::object();
      // array() with a braced list builds a one-element array around the part object.
      content["parts"] = ordered_json::array({std::move(part)});
      ordered_json element = ordered_json::object();
      element["model"] = model_path;
      element["content"] = std::move(content);
      requests.push_back(std::move(element));
    }
    ordered_json body = ordered_json::object();
    body["requests"] = std::move(requests);
    qm::HttpHeaders headers{{"x-goog-api-key", s_.api_key}, {"Content-Type", "application/json"}};

    auto response = TRY(send_json(*s_.client, url, std::move(headers), body, stop));
    // No sorting is needed or possible, as decode_batch yields the vectors in array order.
    return read_reply(std::move(response), "invalid Gemini embeddings response: ", decode_batch,
                      stop);
  }

 private:
  EmbedderSettings s_;
};

}  // namespace

// Passes a response with status 200 to 299 through with its body still unread, for read_reply to
// consume. With another status the response is given up to build the error.
EngineResult<qm::HttpResponse> check_embedding_status(qm::HttpResponse response,
                                                      std::stop_token stop) {
  // Read before the response is moved from below.
  const auto status = response.status();
  if (status >= 200 && status <= 299) return response;
  return qm::Unexpected{http_error_from_response(std::move(response), stop)};
}

// The embedder is shared as const, so holders can call just its const methods.
std::shared_ptr<const Embedder> make_openai_embedder(EmbedderSettings settings) {
  return std::make_shared<const OpenAiEmbedder>(std::move(settings));
}

std::shared_ptr<const Embedder> make_gemini_embedder(EmbedderSettings settings) {
  return std::make_shared<const GeminiEmbedder>(std::move(settings));
}

}  // namespace quillmar
