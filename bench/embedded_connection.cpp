// The in-process agent connection, end to end through its public path:
//
//   BM_StartToReady          ensure_profile_connection on an agent without MCP
//                            servers, until `embedded:ready` is out. Goal: a
//                            median of at most 20 ms.
//   BM_TokensToSink          provider bytes from an instant loopback mock to
//                            the prompt's StreamSink (engine, ACP server, pipe,
//                            our client), until all of the reply's text is
//                            there (in however many updates the engine merges
//                            the tokens into). Goal: at most 60 us per token.
//   BM_ImageBesideStreaming  a prompt carrying a 10 MB image, sent while a
//                            second session of the connection streams. Goal:
//                            under 200 ms per image prompt.
//
//   build/bench/bench_embedded_connection --benchmark_repetitions=9
//       --benchmark_report_aggregates_only=true
//
// Wall-clock times; the mock provider runs in this process on loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "app/agents/agent_start.hpp"
#include "app/connection/embedded.hpp"
#include "app/event_hub.hpp"
#include "app/shell/allocator.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace quillmar;
using namespace quillmar::app;
namespace fs = std::filesystem;
using qm::testing::MockResponse;

constexpr int kTokens = 2000;
constexpr std::size_t kImageBytes = 10'000'000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_embedded_connection: %s\n", what.c_str());
  std::exit(1);
}

std::string done_event() {
  return qm::testing::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
}

std::string token_text(int i) {
  return "tok" + std::to_string(i % 10) + " ";
}

MockResponse token_stream(int tokens, std::chrono::milliseconds delay = {}) {
  std::vector<std::string> events;
  events.reserve(tokens + 2);
  for (int i = 0; i < tokens; ++i) {
    events.push_back(qm::testing::sse_data(R"({"choices":[{"index":0,"delta":{"content":")" +
                                           token_text(i) + R"("}}]})"));
  }
  events.push_back(done_event());
  events.push_back(qm::testing::sse_data("[DONE]"));
  return MockResponse::event_stream(std::move(events), delay);
}

// An agent folder whose one provider is the mock.
struct Agent {
  qm::testing::TempDir dir{"qm-bench-embedded"};
  qm::testing::MockHttpServer server;
  std::shared_ptr<ProfileRuntime> profile;
  std::shared_ptr<AppState> state;

  Agent() {
    profile = new_profile_runtime(dir.path(), "p1", nullptr, false);
    fs::create_directories(profile->dir / "workspace");
    std::ofstream(profile->dir / "config.toml")
        << "default_provider = \"mock\"\n[providers.mock]\napi_base = \"" << server.url()
        << "\"\ndefault_model = \"m\"\nmodels = [\"m\"]\n";
    auto conn = open_app_db(dir.path());
    if (!conn) fail("app.db");
    auto db = std::make_shared<AppDb>(std::move(*conn));
    auto analytics = init_analytics(*db, AnalyticsSettings{});
    if (!analytics) fail("analytics");
    state = std::make_shared<AppState>(dir.path(), db, nullptr, *analytics, std::vector{profile},
                                       "p1", std::nullopt);
  }

  std::shared_ptr<EmbeddedConnection> connection() {
    EmbeddedStartOptions options;
    options.connection_id = "local:p1";
    options.config_file = profile->dir / "config.toml";
    options.work_dir = profile->dir / "workspace";
    auto c = EmbeddedConnection::start(std::move(options));
    if (!c) fail(c.error().display());
    return *c;
  }
};

// The reply text the sink was handed, as the chat shows it: the engine may
// merge provider deltas into fewer updates, so the text is what to compare.
struct ReplyText {
  std::mutex mu;
  std::string text;

  StreamSink sink() {
    return std::make_shared<const std::function<void(StreamUpdate)>>([this](StreamUpdate u) {
      if (const auto* chunk = std::get_if<stream::Chunk>(&u); chunk && !chunk->is_thinking) {
        std::lock_guard lock(mu);
        text += chunk->text;
      }
    });
  }
  std::string take() {
    std::lock_guard lock(mu);
    return std::exchange(text, {});
  }
};

StreamSink counting_sink(std::atomic<std::size_t>& count) {
  return std::make_shared<const std::function<void(StreamUpdate)>>(
      [&count](StreamUpdate) { count.fetch_add(1, std::memory_order_relaxed); });
}

void BM_StartToReady(benchmark::State& bench) {
  Agent agent;
  ConnectionStarter starter;
  starter.events = std::make_shared<shell::EventHub>();
  auto events = starter.events->subscribe([] {});
  std::size_t ready = 0;
  for (auto _ : bench) {
    auto started = ensure_profile_connection(starter, *agent.state, agent.profile);
    if (!started) fail(started.error().message());
    bench.PauseTiming();
    for (const auto& e : events->take().events) ready += e.name == kEmbeddedReadyEvent;
    remove_connection(agent.state->connections(), "local:p1");
    bench.ResumeTiming();
  }
  if (ready != static_cast<std::size_t>(bench.iterations())) fail("embedded:ready missing");
}
BENCHMARK(BM_StartToReady)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TokensToSink(benchmark::State& bench) {
  Agent agent;
  auto c = agent.connection();
  auto session = c->new_session(std::nullopt, {});
  if (!session) fail(session.error().display());
  std::string expected;
  for (int i = 0; i < kTokens; ++i) expected += token_text(i);
  ReplyText reply;
  auto sink = reply.sink();
  for (auto _ : bench) {
    bench.PauseTiming();
    agent.server.push("/chat/completions", token_stream(kTokens));
    bench.ResumeTiming();
    auto r = c->prompt(session->id, "go", {}, sink);
    if (!r) fail(r.error().display());
    const std::string got = reply.take();
    if (got != expected) {
      fail("the reply came out as " + std::to_string(got.size()) + " characters, not the " +
           std::to_string(expected.size()) + " streamed");
    }
  }
  bench.SetItemsProcessed(bench.iterations() * kTokens);
  bench.counters["us_per_token"] = benchmark::Counter(
      static_cast<double>(bench.iterations() * kTokens),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_TokensToSink)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImageBesideStreaming(benchmark::State& bench) {
  Agent agent;
  // Image prompts get a short answer; the other session a slow stream.
  agent.server.set_handler([](const qm::testing::RecordedRequest& request) {
    if (request.body.size() > kImageBytes) {
      return MockResponse::event_stream(
          {qm::testing::sse_data(R"({"choices":[{"index":0,"delta":{"content":"a kite"}}]})"),
           done_event(), qm::testing::sse_data("[DONE]")});
    }
    return token_stream(200, std::chrono::milliseconds(5));
  });
  auto c = agent.connection();
  auto streaming = c->new_session(std::nullopt, {});
  if (!streaming) fail("session/new");
  std::atomic<bool> done{false};
  std::atomic<std::size_t> streamed{0};
  std::thread background([&] {
    auto sink = counting_sink(streamed);
    while (!done.load()) {
      auto r = c->prompt(streaming->id, "stream", {}, sink);
      if (!r) fail(r.error().display());
    }
  });
  dto::ImagePayload image;
  image.mime_type = "image/png";
  image.data = std::string(kImageBytes, 'A');
  std::atomic<std::size_t> answered{0};
  auto sink = counting_sink(answered);
  for (auto _ : bench) {
    // A fresh chat each time, so that no request carries earlier images.
    bench.PauseTiming();
    auto imaging = c->new_session(std::nullopt, {});
    if (!imaging) fail("session/new");
    bench.ResumeTiming();
    auto r = c->prompt(imaging->id, "what is this?", {image}, sink);
    if (!r) fail(r.error().display());
  }
  done = true;
  background.join();
  if (streamed.load() == 0 || answered.load() == 0) fail("nothing streamed");
}
BENCHMARK(BM_ImageBesideStreaming)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The program's own allocator settings, so large prompts cost what they cost there.
int main(int argc, char** argv) {
  quillmar::app::shell::tune_allocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
