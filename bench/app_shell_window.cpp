// The desktop application as a whole: how long from starting quillmar-studio
// to the first command answered, and how long events take from emit() to the
// page's listener in the window. (The loopback transport's event latency is
// measured in-process by bench_app_shell_events.)
//
//   build/bench/bench_app_shell_window [--benchmark_repetitions=3]
//   QUILLMAR_STUDIO_BENCH_BASELINE=OTHER/quillmar-studio build/bench/...
//     also times another build in every iteration (counter baseline_ms)
//
// Goals: the first answer within 300 ms; 5,000 events/s delivered in order
// with p99 under 10 ms.
//
// BM_FirstAnswer/serve:1: --serve, from spawn to the answer of POST /ipc/ping
// BM_FirstAnswer/serve:0: the window under Xvfb, from spawn to the moment
//   the front end's first command of its start-up has been answered (the
//   process reports it on standard output when QUILLMAR_STUDIO_AUTOMATION is
//   set)
// both with an empty data directory (agents:0) and with 50 agents in app.db.
// BM_WindowEvents: the page listens; the application emits 5,000 events at
// 5,000/s from one thread, each stamped with the system clock when it is
// emitted, and the listener reads Date.now() on arrival: one clock
// (CLOCK_REALTIME) at both ends. WebKit gives the page only whole
// milliseconds (performance.timeOrigin + now() as well), so the listener
// takes the stamp's whole millisecond too. Subtracting a fine stamp from a
// truncated arrival time instead reads up to a millisecond early, which put
// sub-millisecond latencies below zero. Each sample is now the latency
// rounded to one of its two neighbouring whole milliseconds (never below
// zero), so the percentiles are whole milliseconds; mean_ms keeps the
// fraction, and min_ms below zero would mean the ends disagree on the clock.
// Skipped (with a message) when Xvfb or WebKitWebDriver is missing.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_db.hpp"
#include "support/http.hpp"
#include "testing/desktop.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm::testing::CapturedProcess;
using qm::testing::EnvList;

const std::string kBinary = QM_STUDIO_PATH;
constexpr const char* kBaselineSetting = "QUILLMAR_STUDIO_BENCH_BASELINE";

qm::testing::VirtualDisplay* display() {
  static std::unique_ptr<qm::testing::VirtualDisplay> d = qm::testing::VirtualDisplay::start();
  return d.get();
}

EnvList env_for(const std::filesystem::path& runtime, std::optional<std::string> disp) {
  return {{"DISPLAY", std::move(disp)},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"XDG_RUNTIME_DIR", runtime.string()},
          {"QUILLMAR_STUDIO_DATA_DIR", std::nullopt},
          {"QUILLMAR_STUDIO_AUTOMATION", "1"},
          {"QUILLMAR_STUDIO_ANALYTICS_KEY", std::nullopt},
          {"QUILLMAR_STUDIO_ANALYTICS_HOST", std::nullopt}};
}

// A data directory holding `agents` rows in app.db (none: not even the file).
void prepare(const std::filesystem::path& data, int agents) {
  if (agents == 0) return;
  auto conn = quillmar::app::open_app_db(data);
  if (!conn) std::abort();
  quillmar::app::AppDb db(std::move(conn).value());
  for (int i = 0; i < agents; ++i) {
    std::string id = "agent-" + std::to_string(i);
    quillmar::app::ProfileSettings s{"Agent " + std::to_string(i), "benchmark agent", "bot",
                                     "#336699"};
    if (!quillmar::app::insert_profile_row(db, id, "default", s)) std::abort();
  }
}

// Seconds from spawning `binary` to its first answer; nullopt with the
// reason in *why.
std::optional<double> first_answer(const std::string& binary, bool serve, int agents,
                                   qm::HttpClient& http, std::string* why) {
  qm::testing::TempDir tmp("qm-bench-studio");
  std::filesystem::create_directory(tmp / "run");
  std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
  prepare(tmp / "data", agents);
  std::vector<std::string> argv = {binary, "--data-dir", (tmp / "data").string()};
  if (serve) argv.push_back("--serve");

  const auto start = Clock::now();
  auto p = CapturedProcess::start(
      argv, env_for(tmp / "run",
                    serve ? std::nullopt : std::optional<std::string>(display()->display())));
  if (serve) {
    auto line = p->wait_for_line("http://127.0.0.1:", 20s);
    if (!line) {
      *why = "no address printed";
      return std::nullopt;
    }
    auto hash = line->find("/#token=");
    qm::HttpRequest req;
    req.method = "POST";
    req.url = line->substr(0, hash) + "/ipc/ping";
    req.headers = {{"Authorization", "Bearer " + line->substr(hash + 8)}};
    req.body = "{}";
    auto res = http.send(std::move(req), {});
    // An answer of either kind: the dispatcher may not know "ping".
    if (!res || (res->status() != 200 && res->status() != 400) || !res->read_all({})) {
      *why = "ping failed";
      return std::nullopt;
    }
  } else {
    if (!p->wait_for_line("quillmar-studio: first command answered", 20s)) {
      *why = "the page's first command was never answered";
      return std::nullopt;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  p->signal(SIGTERM);
  p->wait(10s);
  return elapsed;
}

void BM_FirstAnswer(benchmark::State& state) {
  const bool serve = state.range(0) == 1;
  const int agents = static_cast<int>(state.range(1));
  if (!serve && display() == nullptr) return state.SkipWithError("Xvfb is not available");
  auto http = qm::HttpClient::create().value();
  // Another build to compare with (say, of the main branch): each iteration
  // runs it right after ours, so that both meet the same machine.
  const char* baseline = std::getenv(kBaselineSetting);
  double baseline_total = 0;
  int baseline_runs = 0;
  for (auto _ : state) {
    std::string why;
    auto ours = first_answer(kBinary, serve, agents, *http, &why);
    if (!ours) return state.SkipWithError(why.c_str());
    state.SetIterationTime(*ours);
    if (baseline != nullptr && *baseline != '\0') {
      auto theirs = first_answer(baseline, serve, agents, *http, &why);
      if (!theirs) return state.SkipWithError(("baseline: " + why).c_str());
      baseline_total += *theirs;
      ++baseline_runs;
    }
  }
  if (baseline_runs > 0) state.counters["baseline_ms"] = baseline_total * 1000 / baseline_runs;
}
BENCHMARK(BM_FirstAnswer)
    ->ArgsProduct({{1, 0}, {0, 50}})
    ->ArgNames({"serve", "agents"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_WindowEvents(benchmark::State& state) {
  const int count = 5000;
  const double rate = static_cast<double>(state.range(0));  // 0: as fast as possible
  if (display() == nullptr) return state.SkipWithError("Xvfb is not available");
  qm::testing::TempDir tmp("qm-bench-studio");
  std::filesystem::create_directory(tmp / "run");
  std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
  auto driver = qm::testing::WebDriver::start(env_for(tmp / "run", display()->display()));
  if (!driver) return state.SkipWithError("WebKitWebDriver is not available");
  std::string why;
  auto session = driver->new_session(kBinary, {"--data-dir", (tmp / "data").string()}, &why);
  if (!session) return state.SkipWithError(why.c_str());

  const std::string script = R"js(
    const done = arguments[arguments.length - 1];
    const count = )js" + std::to_string(count) +
                             R"js(, lat = [];
    let next = 0, inOrder = true, first = 0;
    const off = window.quillmar.listen('test:event', (e) => {
      const now = Date.now();
      if (next === 0) first = performance.now();
      if (e.i !== next) inOrder = false;
      next++;
      lat.push(now - Math.floor(e.t));
      if (next === count) {
        off();
        const seconds = (performance.now() - first) / 1000;
        const mean = lat.reduce((a, b) => a + b, 0) / lat.length;
        lat.sort((a, b) => a - b);
        const q = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
        done({inOrder, p50: q(0.5), p99: q(0.99), max: lat[lat.length - 1], mean,
              min: lat[0], seconds});
      }
    });
    window.quillmar.invoke('test:emit', {count, rate: )js" +
                             std::to_string(rate) + R"js(});)js";
  double p50 = 0, p99 = 0, max = 0, mean = 0, min = 0, per_second = 0;
  bool in_order = true;
  for (auto _ : state) {
    auto a = driver->execute_async(*session, script, 120s);
    if (!a.ok) return state.SkipWithError(a.value.dump().c_str());
    p50 = a.value["p50"].get<double>();
    p99 = a.value["p99"].get<double>();
    max = a.value["max"].get<double>();
    mean = a.value["mean"].get<double>();
    min = a.value["min"].get<double>();
    in_order = in_order && a.value["inOrder"].get<bool>();
    double seconds = a.value["seconds"].get<double>();
    per_second = seconds > 0 ? count / seconds : 0;
    state.SetIterationTime(seconds);
  }
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["max_ms"] = max;
  state.counters["mean_ms"] = mean;
  state.counters["min_ms"] = min;
  state.counters["events_per_s"] = per_second;
  state.counters["in_order"] = in_order ? 1 : 0;
  driver->call("DELETE", "/session/" + *session);
}
BENCHMARK(BM_WindowEvents)
    ->Arg(5000)
    ->Arg(0)
    ->ArgName("rate")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
