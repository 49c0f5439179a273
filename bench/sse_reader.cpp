// Reading a large event stream: about 32 MB of chat-completion chunk events
// (JSON payloads with escaped and non-ASCII text, keep-alive comments, event
// and id lines, CR LF endings here and there), generated from a fixed seed so
// runs are comparable.
//
//   build/bench/bench_sse_reader [--benchmark_filter=...]
//
// BM_NextSseData:      the line step alone, fed 16 KiB at a time (MB/s).
// BM_SseReaderLoopback: the whole path through the HTTP client from the
//                       loopback mock server (MB/s).
// BM_CancelInFlight:   time from a stop request to the blocked next_data()
//                       returning, on a stream held open by the server.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_random.hpp"
#include "engine/core/llm/http.hpp"
#include "engine/core/llm/sse.hpp"
#include "testing/mock_http_server.hpp"

namespace {

using namespace quillmar;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;

// A lower bound: generation stops after the first event that reaches it, so the stream ends
// slightly above this size.
constexpr std::size_t kStreamBytes = 32u * 1024 * 1024;

using qm::bench::Lcg;
constexpr std::uint64_t kSeed = 0x5eed;

// Built on the first call and kept, so the benchmarks that use it read the same bytes. They call
// it before their timed loops, which keeps the generation out of the results.
const std::string& recorded_stream() {
  static const std::string stream = [] {
    // The words go into the JSON string as they stand, so they must already be escaped: "\\n" here
    // is a backslash and an n in the stream. A real newline would break the data line in two.
    static constexpr std::string_view kWords[] = {"the",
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
                                                  "😀"};
    Lcg rng(kSeed);
    std::string out;
    out.reserve(kStreamBytes + 4096);
    std::size_t n = 0;
    while (out.size() < kStreamBytes) {
      const std::string content = qm::bench::random_words(rng, kWords, 12);
      // The periods 50, 7 and 3 share no factor, so every combination of keep-alive, event/id
      // lines and line ending comes up. Event 0 has all three; event 1 is a bare data line ending
      // in LF.
      if (n % 50 == 0) out += ": keep-alive\n\n";
      if (n % 7 == 0) out += "event: message\nid: " + std::to_string(n) + "\n";
      out += R"(data: {"id":"chatcmpl-42","object":"chat.completion.chunk","created":1700000000,)"
             R"("model":"m","choices":[{"index":0,"delta":{"content":")" +
             content + R"("},"finish_reason":null}]})";
      out += n % 3 == 0 ? "\r\n\r\n" : "\n\n";
      ++n;
    }
    out += "data: [DONE]\n\n";
    return out;
  }();
  return stream;
}

void BM_NextSseData(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  constexpr std::size_t kChunk = 16 * 1024;
  std::size_t payloads = 0;
  for (auto _ : state) {
    // A new buffer for each pass, so that nothing left from the previous one is parsed again.
    SseBuffer buffer;
    for (std::size_t off = 0; off < stream.size(); off += kChunk) {
      buffer.append(std::string_view(stream).substr(off, kChunk));
      // Takes out every complete event before more bytes are added. The 16 KiB cuts ignore event
      // boundaries, so an event split by one stays in the buffer until the next append completes
      // it.
      while (auto p = next_sse_data(buffer)) {
        benchmark::DoNotOptimize(p->data());
        ++payloads;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  // The total is divided by the passes, giving events per pass. The input is fixed, so a changed
  // number means that the parsing changed.
  state.counters["payloads"] =
      benchmark::Counter(static_cast<double>(payloads) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_NextSseData)->Unit(benchmark::kMillisecond);

void BM_SseReaderLoopback(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  MockHttpServer server;
  std::vector<std::string> chunks;
  for (std::size_t off = 0; off < stream.size(); off += 64 * 1024) {
    chunks.push_back(stream.substr(off, 64 * 1024));
  }
  server.set("/stream", MockResponse::event_stream(chunks));
  auto client = qm::HttpClient::create({}).value();
  // Never asked to stop; it only supplies the token that the calls take.
  std::stop_source never;
  for (auto _ : state) {
    auto response = post_json(*client, server.url() + "/stream", {},
                              nlohmann::ordered_json::object(), never.get_token());
    if (!response) {
      // SkipWithError records the failure but does not leave the function, hence the return.
      state.SkipWithError(response.error().display().c_str());
      return;
    }
    SseReader reader(std::move(response).value());
    for (;;) {
      auto next = reader.next_data(never.get_token());
      // Two levels: no outer value is an error, while an outer value holding nothing is the normal
      // end of the stream.
      if (!next) {
        state.SkipWithError(next.error().display().c_str());
        return;
      }
      if (!next->has_value()) break;
      benchmark::DoNotOptimize((*next)->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_SseReaderLoopback)->Unit(benchmark::kMillisecond);

void BM_CancelInFlight(benchmark::State& state) {
  MockHttpServer server;
  // The server sends one event and then holds the connection open, so a second read has nothing to
  // return until it is cancelled.
  server.set("/held", MockResponse::event_stream({"data: first\n\n"}, std::chrono::milliseconds(0),
                                                 MockResponse::End::kHold));
  auto client = qm::HttpClient::create({}).value();
  for (auto _ : state) {
    // A stop request cannot be taken back, so each pass needs a source of its own.
    std::stop_source stop;
    auto response = post_json(*client, server.url() + "/held", {}, nlohmann::ordered_json::object(),
                              stop.get_token());
    if (!response) {
      state.SkipWithError(response.error().display().c_str());
      return;
    }
    SseReader reader(std::move(response).value());
    // Consuming the only event first makes sure that the timed call below is one that has to wait.
    if (!reader.next_data(stop.get_token())) {
      state.SkipWithError("no first event");
      return;
    }
    std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
    // The 5 ms give this thread time to get into next_data before the stop comes. The time is
    // stored before request_stop, because that call runs the stop callbacks itself and their cost
    // belongs to the measurement.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stopped_at = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    auto r = reader.next_data(stop.get_token());
    // Taken before the join, so that ending the thread is not counted.
    auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    benchmark::DoNotOptimize(r.has_value());
    state.SetIterationTime(std::chrono::duration<double>(returned_at - stopped_at.load()).count());
  }
  server.release_held();
}
// With manual time only the interval set in the loop is reported, not the sleep or the request.
// The count is fixed because a count chosen from such short intervals could repeat the 5 ms sleep
// very many times; 50 passes sleep about 250 ms.
BENCHMARK(BM_CancelInFlight)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
