// Decoding a large OpenAI-style chat-completion stream: about 50 MB of real-
// looking chunks (reasoning, then text with escapes and non-ASCII words, then
// four tool calls whose argument fragments interleave, usage and "[DONE]"),
// generated from a fixed seed so runs are comparable.
//
//   build/bench/bench_openai_stream [--benchmark_filter=...]
//       [--write-stream=PATH]   also write the generated stream to PATH
//
// BM_OpenAiDecode:          event-stream lines + chunk decoding + the final
//                           reply, fed 64 KiB at a time from memory (MB/s).
// BM_OpenAiProviderLoopback: the whole provider request against the loopback
//                           mock server, increments dropped (MB/s).
// BM_OpenAiEndToEnd:        the provider as the engine uses it: built by
//                           create_provider (so inside its RetryProvider),
//                           streamed over loopback HTTP, every increment
//                           received by a consumer thread (MB/s).
// BM_HttpClientRead:        our HTTP client reading the same body and
//                           throwing it away (MB/s).
// BM_CurlLoopbackRead:      plain libcurl reading the same body from the same
//                           server and throwing it away: the ceiling (MB/s).
// The loopback benchmarks take an argument: 0 serves the body in 64 KiB
// chunks, 1 one event per chunk, as a model server writes it.
//
// bench/openai_vs_node.sh runs the end-to-end and libcurl figures and the
// official Node client's stream reader (bench/node/openai_stream.mjs) on the
// same bytes and prints the ratios.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_random.hpp"
#include "engine/core/llm/factory.hpp"
#include "engine/core/llm/openai.hpp"
#include "engine/core/llm/sse.hpp"
#include "testing/mock_http_server.hpp"

namespace {

using namespace quillmar;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;

constexpr std::size_t kStreamBytes = 50u * 1000 * 1000;
constexpr std::size_t kFeedBytes = 64 * 1024;

using qm::bench::Lcg;
constexpr std::uint64_t kSeed = 0x0a1c0de;

// Words as they stand inside a JSON string (escapes already written).
constexpr std::string_view kWords[] = {"the",
                                       "model",
                                       "streams",
                                       "tokens",
                                       "\\\"quoted\\\"",
                                       "naïve",
                                       "日本語",
                                       "\\n",
                                       "std::vector<int>",
                                       "retry",
                                       "{}",
                                       "ok",
                                       "größe",
                                       "\\t",
                                       "value",
                                       "😀",
                                       "\\u00e9t\\u00e9",
                                       "a",
                                       "of",
                                       "request",
                                       "and",
                                       "function",
                                       "x < y && z",
                                       "\\\\path"};

std::string words(Lcg& rng, std::size_t max) {
  return qm::bench::random_words(rng, kWords, max);
}

const std::string& generated_stream() {
  static const std::string stream = [] {
    constexpr std::string_view kHead =
        R"(data: {"id":"chatcmpl-AQ7n3xYkq2","object":"chat.completion.chunk","created":1727300000,)"
        R"("model":"gpt-4o-2024-08-06","system_fingerprint":"fp_5f20662549","choices":[{"index":0,"delta":)";
    constexpr std::string_view kTail = R"(,"logprobs":null,"finish_reason":null}],"usage":null})"
                                       "\n\n";
    Lcg rng(kSeed);
    std::string out;
    out.reserve(kStreamBytes + 4096);
    auto event = [&](std::string_view delta) {
      out += kHead;
      out += delta;
      out += kTail;
    };
    event(R"({"role":"assistant","content":"","refusal":null})");
    while (out.size() < kStreamBytes / 10) {
      event(R"({"reasoning_content":")" + words(rng, 8) + R"("})");
    }
    while (out.size() < kStreamBytes * 9 / 10) {
      event(R"({"content":")" + words(rng, 12) + R"("})");
    }
    for (int call = 0; call < 4; ++call) {
      event(R"({"tool_calls":[{"index":)" + std::to_string(call) + R"(,"id":"call_)" +
            std::to_string(call) + R"(","type":"function","function":{"name":"tool_)" +
            std::to_string(call) + R"(","arguments":""}}]})");
    }
    event(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"text\":\""}}]})");
    event(R"({"tool_calls":[{"index":1,"function":{"arguments":"{\"text\":\""}}]})");
    event(R"({"tool_calls":[{"index":2,"function":{"arguments":"{\"text\":\""}}]})");
    event(R"({"tool_calls":[{"index":3,"function":{"arguments":"{\"text\":\""}}]})");
    while (out.size() < kStreamBytes) {
      // The fragments are JSON text inside a JSON string: escaped once more.
      std::string fragment;
      for (char c : words(rng, 6)) {
        if (c == '"' || c == '\\') fragment += '\\';
        fragment += c;
      }
      event(R"({"tool_calls":[{"index":)" + std::to_string(rng.next() % 4) +
            R"(,"function":{"arguments":")" + fragment + R"("}}]})");
    }
    for (int call = 0; call < 4; ++call) {
      event(R"({"tool_calls":[{"index":)" + std::to_string(call) +
            R"(,"function":{"arguments":"\"}"}}]})");
    }
    out += std::string(kHead) +
           R"({},"logprobs":null,"finish_reason":"tool_calls"}],"usage":null})" + "\n\n";
    out +=
        R"(data: {"id":"chatcmpl-AQ7n3xYkq2","object":"chat.completion.chunk","created":1727300000,)"
        R"("model":"gpt-4o-2024-08-06","system_fingerprint":"fp_5f20662549","choices":[],)"
        R"("usage":{"prompt_tokens":5120,"completion_tokens":9000000,"total_tokens":9005120,)"
        R"("prompt_tokens_details":{"cached_tokens":4096}}})"
        "\n\n";
    out += "data: [DONE]\n\n";
    return out;
  }();
  return stream;
}

// What one decode produced, for a sanity check and to keep the work alive.
struct Outcome {
  std::size_t text_bytes = 0;
  std::size_t reasoning_bytes = 0;
  std::size_t tool_calls = 0;
  bool ok = false;
};

Outcome decode_once(const std::string& stream, const ChunkSender& chunks) {
  SseBuffer buffer;
  OpenAiStreamState state;
  std::vector<StreamChunk> increments;
  bool done = false;
  for (std::size_t off = 0; off < stream.size() && !done; off += kFeedBytes) {
    buffer.append(std::string_view(stream).substr(off, kFeedBytes));
    // As the provider reads them: the lines of a read checked for UTF-8 at
    // once, the increments of a read sent together.
    bool valid_utf8 = false;
    while (auto payload = buffer.next_data_unchecked(valid_utf8)) {
      auto r = handle_openai_sse_payload(state, *payload, valid_utf8, increments);
      if (!r) return {};
      if (*r) {
        done = true;
        break;
      }
    }
    chunks.send_batch(increments);
  }
  auto reply = finish_openai_stream(std::move(state));
  Outcome o;
  if (!reply) return o;
  for (const auto& block : reply->message.content) {
    if (const auto* t = std::get_if<TextBlock>(&block)) o.text_bytes += t->text.size();
    if (const auto* t = std::get_if<ThinkingBlock>(&block)) o.reasoning_bytes += t->thinking.size();
    if (std::holds_alternative<ToolUseBlock>(block)) ++o.tool_calls;
  }
  o.ok = true;
  return o;
}

void report(benchmark::State& state, const Outcome& o) {
  if (!o.ok || o.tool_calls != 4) state.SkipWithError("the stream did not decode");
  state.counters["text_MB"] = static_cast<double>(o.text_bytes) / 1e6;
  state.counters["reasoning_MB"] = static_cast<double>(o.reasoning_bytes) / 1e6;
}

// The chunk receiver is dropped, as in a non-streaming request; the sends
// still take place.
void BM_OpenAiDecode(benchmark::State& state) {
  const std::string& stream = generated_stream();
  auto [tx, rx] = make_chunk_channel();
  { auto dropped = std::move(rx); }
  Outcome o;
  for (auto _ : state) {
    o = decode_once(stream, tx);
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  report(state, o);
}
BENCHMARK(BM_OpenAiDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// With a live receiver drained afterwards: the cost of queueing every increment.
void BM_OpenAiDecodeWithReceiver(benchmark::State& state) {
  const std::string& stream = generated_stream();
  Outcome o;
  for (auto _ : state) {
    auto [tx, rx] = make_chunk_channel();
    o = decode_once(stream, tx);
    std::size_t n = 0;
    while (rx.try_receive()) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  report(state, o);
}
BENCHMARK(BM_OpenAiDecodeWithReceiver)->Unit(benchmark::kMillisecond);

void BM_OpenAiProviderLoopback(benchmark::State& state) {
  const std::string& stream = generated_stream();
  MockHttpServer server;
  std::vector<std::string> chunks;
  for (std::size_t off = 0; off < stream.size(); off += kFeedBytes) {
    chunks.push_back(stream.substr(off, kFeedBytes));
  }
  server.set("/v1/chat/completions", MockResponse::event_stream(chunks));
  auto client = qm::HttpClient::create({}).value();
  OpenAiSettings settings;
  settings.api_base = server.url() + "/v1";
  settings.model = "gpt-4o";
  OpenAiProvider provider(settings, client);
  const std::vector<Message> messages = {Message::text(Role::User, "hi")};
  std::stop_source never;
  for (auto _ : state) {
    auto reply = provider.complete(messages, {}, never.get_token());
    if (!reply) {
      state.SkipWithError(reply.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(reply->message.content.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_OpenAiProviderLoopback)->Unit(benchmark::kMillisecond);

// The server the loopback readers below share, with the stream at two
// paths: in 64 KiB chunks of chunked transfer encoding, and one event per
// chunk. Built once: the script copies the stream per request, which is
// the server's cost and the same for every reader.
MockHttpServer& stream_server() {
  static MockHttpServer* server = [] {
    auto* s = new MockHttpServer();
    const std::string& stream = generated_stream();
    std::vector<std::string> chunks;
    for (std::size_t off = 0; off < stream.size(); off += kFeedBytes) {
      chunks.push_back(stream.substr(off, kFeedBytes));
    }
    s->set("/v1/chat/completions", MockResponse::event_stream(std::move(chunks)));
    std::vector<std::string> events;
    for (std::size_t off = 0; off < stream.size();) {
      std::size_t end = stream.find("\n\n", off);
      end = end == std::string::npos ? stream.size() : end + 2;
      events.push_back(stream.substr(off, end - off));
      off = end;
    }
    s->set("/v1/events/chat/completions", MockResponse::event_stream(std::move(events)));
    return s;
  }();
  return *server;
}

std::string stream_base(const benchmark::State& state) {
  return stream_server().url() + (state.range(0) ? "/v1/events" : "/v1");
}

// Each loopback benchmark makes one untimed request first: the server's
// thread for a new connection pays for its first copy of the script (fresh
// memory) far more than for later ones, and that cost is the server's.
template <class Read>
void loopback_runs(benchmark::State& state, Read read_once) {
  if (const char* error = read_once()) {
    state.SkipWithError(error);
    return;
  }
  for (auto _ : state) {
    if (const char* error = read_once()) {
      state.SkipWithError(error);
      return;
    }
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * generated_stream().size()));
}

void BM_OpenAiEndToEnd(benchmark::State& state) {
  qm::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(kDefaultTimeoutSecs);
  options.idle_timeout = std::chrono::seconds(kDefaultTimeoutSecs);
  ResolvedProvider settings;
  settings.provider_name = "openai";
  settings.kind = ProviderKind::OpenAi;
  settings.api_base = stream_base(state);
  settings.model = "gpt-4o";
  auto provider = create_provider(settings, qm::HttpClient::create(options).value());
  const std::vector<Message> messages = {Message::text(Role::User, "hi")};
  std::stop_source never;
  std::string error;
  loopback_runs(state, [&]() -> const char* {
    auto [tx, rx] = make_chunk_channel();
    std::size_t received = 0;
    // The agent loop's side of the channel: every increment taken off and
    // looked at, on a thread of its own.
    std::thread consumer([&received, rx = std::move(rx)]() mutable {
      std::stop_source none;
      while (auto chunk = rx.receive(none.get_token())) received += chunk->text.size();
    });
    auto reply = provider->stream(messages, {}, std::move(tx), never.get_token());
    consumer.join();
    if (!reply) return (error = reply.error().display()).c_str();
    if (received == 0) return "no increments arrived";
    benchmark::DoNotOptimize(reply->message.content.size());
    return nullptr;
  });
}
BENCHMARK(BM_OpenAiEndToEnd)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Arg(0)
    ->Arg(1);

void BM_HttpClientRead(benchmark::State& state) {
  const std::string url = stream_base(state) + "/chat/completions";
  auto client = qm::HttpClient::create({}).value();
  std::stop_source never;
  std::string error;
  loopback_runs(state, [&]() -> const char* {
    auto response = client->post(url, {}, "{}", never.get_token());
    if (!response) return (error = response.error().display()).c_str();
    std::size_t total = 0;
    for (;;) {
      auto chunk = response->read_chunk(never.get_token());
      if (!chunk) return (error = chunk.error().display()).c_str();
      if (!*chunk) break;
      total += (*chunk)->size();
    }
    return total == generated_stream().size() ? nullptr : "short body";
  });
}
BENCHMARK(BM_HttpClientRead)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Arg(0)
    ->Arg(1);

std::size_t discard_body(char*, std::size_t size, std::size_t n, void* total) {
  *static_cast<std::size_t*>(total) += size * n;
  return size * n;
}

// libcurl as it comes: its own buffer size and waiting, nothing kept.
void BM_CurlLoopbackRead(benchmark::State& state) {
  const std::string url = stream_base(state) + "/chat/completions";
  CURL* curl = curl_easy_init();
  std::size_t total = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&total));
  loopback_runs(state, [&]() -> const char* {
    total = 0;
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) return curl_easy_strerror(rc);
    return total == generated_stream().size() ? nullptr : "short body";
  });
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_CurlLoopbackRead)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Arg(0)
    ->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    constexpr std::string_view kWrite = "--write-stream=";
    std::string_view arg = argv[i];
    if (arg.starts_with(kWrite)) {
      std::ofstream out(std::string(arg.substr(kWrite.size())), std::ios::binary);
      const std::string& stream = generated_stream();
      out.write(stream.data(), static_cast<std::streamsize>(stream.size()));
      if (!out) {
        std::cerr << "cannot write " << arg.substr(kWrite.size()) << "\n";
        return 1;
      }
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 1;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
