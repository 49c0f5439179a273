// Embedding clients: texts in, one vector per text out, through an
// OpenAI-style "/embeddings" endpoint or Gemini's ":batchEmbedContents".
//
// One embed call is one HTTP request carrying every text it is given, tried
// once. Batching, retries and checking the number of vectors are the
// caller's work (engine/rag/memory.hpp).
#pragma once

#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "support/http.hpp"

namespace quillmar {

using Embedding = std::vector<float>;

// Turns texts into vectors.
//
// Thread-safety: immutable and shared by std::shared_ptr; any number of
// embed calls may run at once (they share the HTTP client's connections).
// Blocking: embed blocks the calling thread for the request and the whole
// reply; `stop` abandons the request at once (a Request error). `texts` is
// borrowed for the call only.
class Embedder {
 public:
  virtual ~Embedder() = default;

  // The configured model name, as the store records the embedding space.
  virtual std::string model() const = 0;

  // One vector per text as the provider answered them (their number is not
  // checked here). Errors: Request when the request could not be sent or
  // its head not read; Http for a status outside 200-299 (with the body and
  // Retry-After); Parse "invalid embeddings response: ..." (Gemini:
  // "invalid Gemini embeddings response: ...") for a body that cannot be
  // read or does not match the reply format.
  virtual EngineResult<std::vector<Embedding>> embed(std::span<const std::string> texts,
                                                     std::stop_token stop) const = 0;
};

// What both clients are built from. `api_base` is used as configured (its
// trailing slashes are dropped when the URL is formed); an empty `api_key`
// sends no Authorization header (OpenAI-style) or an empty x-goog-api-key
// (Gemini); `model` is already trimmed and not empty.
struct EmbedderSettings {
  std::string api_base;
  std::string api_key;
  std::string model;
  std::shared_ptr<const qm::HttpClient> client;
};

// POST <base>/embeddings {"model", "input"}; the reply's "data" sorted by
// "index" (stable). Serves providers of kind openai and openai_compatible.
// An empty list answers at once without a request.
std::shared_ptr<const Embedder> make_openai_embedder(EmbedderSettings settings);

// POST <base>/<models/model>:batchEmbedContents with one request element per
// text; the reply's "embeddings" in reply order. Serves kind gemini.
std::shared_ptr<const Embedder> make_gemini_embedder(EmbedderSettings settings);

// Passes a 2xx response on; any other status becomes the Http error of
// http_error_from_response (its body read, Retry-After kept).
EngineResult<qm::HttpResponse> check_embedding_status(qm::HttpResponse response,
                                                      std::stop_token stop);

}  // namespace quillmar
