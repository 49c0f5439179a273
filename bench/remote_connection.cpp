// The remote connection against tests/node's remote agent server: a prompt
// whose answer streams 10,000 updates as fast as the agent makes them, one
// that streams 2,000 a millisecond apart, and get_session of a 20 MiB stored
// transcript. Goals: p95 from frame arrival to the StreamSink call within
// 100 µs; a 20 MiB get_session decoded within 300 ms on 2 cores.
//
// The per-frame client cost (envelope decoding, the step between the socket
// and the ACP client) is measured on its own in BM_DecodeAgentFrame. The
// streaming run times every update from the moment the socket's read loop
// took its frame off the socket to its StreamSink call (the connection's
// timing probe), and also reports the p95 gap between sink calls. The
// transcript run splits each call at the arrival of the answer's head: the
// server's part before it (the stand-in reads and sends 20 MiB), the
// client's after it (reading the body, decoding it), and the CPU and page
// faults the client process spent on the whole call; the first call apart
// from the later ones. It runs pinned to two cores, server included.
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "app/connection/remote_ws.hpp"
#include "connection/remote_ws_probe.hpp"
#include "support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using quillmar::app::dial_remote_connection;
using quillmar::app::RemoteConnection;
using quillmar::app::ServerRow;
using quillmar::app::detail::RemoteProbe;
using quillmar::app::detail::ScopedRemoteProbe;
using Clock = quillmar::app::detail::ProbeClock;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The value below which `share` of the sorted values lie.
double percentile(const std::vector<double>& sorted, int share) {
  return sorted[std::min(sorted.size() - 1, sorted.size() * share / 100)];
}

double process_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Page faults of this process so far: a large first call is dominated by
// the fresh memory it touches, which costs far more on some virtual
// machines than elsewhere.
double page_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

// Keeps the calling thread, and the threads and processes it starts from
// now on, on the first two CPUs it may use (as CI's two-core machine
// would); gives it back its own set at the end.
class TwoCores {
 public:
  TwoCores() {
    if (::sched_getaffinity(0, sizeof old_, &old_) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (!CPU_ISSET(cpu, &old_)) continue;
      CPU_SET(cpu, &two);
      ++taken;
    }
    pinned_ = taken == 2 && ::sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~TwoCores() {
    if (pinned_) ::sched_setaffinity(0, sizeof old_, &old_);
  }
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t old_{};
  bool pinned_ = false;
};

struct Server {
  std::optional<qm::Subprocess> child;
  qm::UniqueFd stdin_fd;
  std::uint16_t port = 0;
  fs::path work_dir;

  Server() {
    qm::SpawnOptions spawn;
    spawn.argv = {QM_NODE_EXECUTABLE, std::string(QM_NODE_DIR) + "/remote_server.mjs", "--agent",
                  QM_ACP_AGENT_PATH};
    spawn.pipe_stdin = true;
    spawn.pipe_stderr = false;
    spawn.cwd = QM_NODE_DIR;
    auto c = qm::Subprocess::spawn(spawn);
    if (!c) return;
    child.emplace(std::move(*c));
    stdin_fd = child->take_stdin();
    qm::UniqueFd out = child->take_stdout();
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd pfd{out.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    auto info = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (!info.is_object()) return;
    port = info["port"].get<std::uint16_t>();
    work_dir = info["work_dir"].get<std::string>();
  }
  ~Server() {
    if (child) child->kill_and_reap(std::chrono::seconds(5));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

void BM_DecodeAgentFrame(benchmark::State& state) {
  const std::string frame =
      R"({"channel":"agent","data":{"jsonrpc":"2.0","method":"session/update","params":{)"
      R"("sessionId":"3f2a9c1e-0b7d-4c55-9a0e-1f2e3d4c5b6a","update":{"sessionUpdate":)"
      R"("agent_message_chunk","content":{"type":"text","text":"a few words of the answer "}}}}})";
  for (auto _ : state) benchmark::DoNotOptimize(quillmar::app::decode_ws_frame(frame));
}
BENCHMARK(BM_DecodeAgentFrame);

// What the read loop took off the socket, and what the sink was handed, with
// their times. Shared with the probe, which the socket keeps. Each side has
// its own lock, so that recording does not make the two threads wait for
// each other.
struct StreamRecord {
  std::mutex frames_mu;
  std::vector<std::pair<Clock::time_point, std::string>> frames;
  std::mutex sunk_mu;
  std::vector<std::pair<Clock::time_point, std::string>> sunk;
};

// The text of an agent message chunk's frame, or nothing.
std::optional<std::string> chunk_text(const std::string& frame) {
  auto j = nlohmann::json::parse(frame, nullptr, false);
  if (!j.is_object() || j.value("channel", "") != "agent") return std::nullopt;
  const auto& data = j["data"];
  if (!data.is_object() || data.value("method", "") != "session/update") return std::nullopt;
  const auto& update = data["params"]["update"];
  if (update.value("sessionUpdate", "") != "agent_message_chunk") return std::nullopt;
  const auto& text = update["content"]["text"];
  if (!text.is_string()) return std::nullopt;
  return text.get<std::string>();
}

// Arguments: how many updates, and the milliseconds between two of them (0:
// as fast as the agent makes them). A flood measures how fast the client
// drains a queue; paced updates, as a model streams them, measure the
// hand-over of one frame to the sink.
void BM_StreamUpdates(benchmark::State& state) {
  const auto count = state.range(0);
  const auto every_ms = state.range(1);
  auto record = std::make_shared<StreamRecord>();
  record->frames.reserve(static_cast<std::size_t>(count) + 1000);
  record->sunk.reserve(static_cast<std::size_t>(count) + 1000);
  ScopedRemoteProbe probe(RemoteProbe{[record](Clock::time_point at, std::string_view frame) {
                                        std::lock_guard lk(record->frames_mu);
                                        record->frames.emplace_back(at, frame);
                                      },
                                      {}});
  Server server;
  if (!server.port) return state.SkipWithError("the remote server did not start");
  auto conn = dial_remote_connection({}, ServerRow{"b", "bench", server.url(), std::nullopt, 0});
  if (!conn) return state.SkipWithError(conn.error().display().c_str());
  auto sink = std::make_shared<const std::function<void(quillmar::app::StreamUpdate)>>(
      [record](quillmar::app::StreamUpdate u) {
        const auto at = Clock::now();
        auto* chunk = std::get_if<quillmar::app::stream::Chunk>(&u);
        std::lock_guard lk(record->sunk_mu);
        record->sunk.emplace_back(at, chunk ? std::move(chunk->text) : std::string());
      });
  std::vector<double> gaps;
  std::vector<double> latencies;
  std::size_t unmatched = 0;
  // How long the chunks took to come off the socket, and to reach the sink:
  // the two are close when the client keeps up with the server, and the
  // latency is then the hand-over alone; a sink span much longer means the
  // chunks queued inside the client.
  double read_span_ms = 0, sink_span_ms = 0;
  for (auto _ : state) {
    auto sid = (*conn)->new_session(std::nullopt, {});
    if (!sid) return state.SkipWithError(sid.error().display().c_str());
    {
      std::scoped_lock lk(record->frames_mu, record->sunk_mu);
      record->frames.clear();
      record->sunk.clear();
    }
    const std::string ask =
        "Stream " + std::to_string(count) + " updates" +
        (every_ms > 0 ? " every " + std::to_string(every_ms) + " ms." : std::string("."));
    auto r = (*conn)->prompt(sid->id, ask, {}, sink);
    if (!r) return state.SkipWithError(r.error().display().c_str());
    state.PauseTiming();
    std::scoped_lock lk(record->frames_mu, record->sunk_mu);
    // Every chunk's text is unique ("u17 "), which pairs a sink call with
    // the frame it came from.
    std::unordered_map<std::string, Clock::time_point> read_at;
    for (const auto& [at, frame] : record->frames)
      if (auto text = chunk_text(frame)) read_at.emplace(std::move(*text), at);
    for (std::size_t i = 0; i < record->sunk.size(); ++i) {
      const auto& [at, text] = record->sunk[i];
      if (i > 0) gaps.push_back(micros(at - record->sunk[i - 1].first));
      auto it = read_at.find(text);
      if (it == read_at.end()) {
        ++unmatched;
        continue;
      }
      latencies.push_back(micros(at - it->second));
    }
    if (!record->sunk.empty() && !read_at.empty()) {
      auto [first, last] =
          std::minmax_element(read_at.begin(), read_at.end(),
                              [](const auto& a, const auto& b) { return a.second < b.second; });
      read_span_ms += micros(last->second - first->second) / 1e3;
      sink_span_ms += micros(record->sunk.back().first - record->sunk.front().first) / 1e3;
    }
    state.counters["updates"] = static_cast<double>(record->sunk.size());
    state.ResumeTiming();
  }
  state.counters["unmatched"] = static_cast<double>(unmatched);
  state.counters["read_span_ms"] = read_span_ms / static_cast<double>(state.iterations());
  state.counters["sink_span_ms"] = sink_span_ms / static_cast<double>(state.iterations());
  if (!gaps.empty()) {
    std::sort(gaps.begin(), gaps.end());
    state.counters["sink_gap_p95_us"] = percentile(gaps, 95);
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    state.counters["frame_to_sink_p50_us"] = percentile(latencies, 50);
    state.counters["frame_to_sink_p95_us"] = percentile(latencies, 95);
    state.counters["frame_to_sink_p99_us"] = percentile(latencies, 99);
    state.counters["frame_to_sink_max_us"] = latencies.back();
  }
}
BENCHMARK(BM_StreamUpdates)
    ->ArgNames({"updates", "every_ms"})
    ->Args({10000, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_GetSession20MiB(benchmark::State& state) {
  TwoCores cores;  // before the server starts, so that it is pinned too
  if (!cores.pinned()) return state.SkipWithError("cannot pin to two CPUs");
  auto head_at = std::make_shared<std::atomic<Clock::rep>>(0);
  ScopedRemoteProbe probe(RemoteProbe{{}, [head_at](Clock::time_point at, std::string_view) {
                                        head_at->store(at.time_since_epoch().count());
                                      }});
  Server server;
  if (!server.port) return state.SkipWithError("the remote server did not start");
  // A stored session of about 20 MiB beside the server's work directory.
  const std::string id = "3f2a9c1e-0b7d-4c55-9a0e-1f2e3d4c5b6a";
  const fs::path history = server.work_dir.parent_path() / "agent" / "history";
  fs::create_directories(history);
  {
    std::ofstream meta(history / (id + ".json"));
    meta << R"({"meta":{"id":")" << id
         << R"(","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"}})";
    std::ofstream lines(history / (id + ".jsonl"));
    const std::string text(2000, 'x');
    std::size_t written = 0;
    for (int i = 0; written < 20u * 1024 * 1024; ++i) {
      const char* role = i % 2 ? "assistant" : "user";
      std::string line = std::string(R"({"role":")") + role +
                         R"(","content":[{"type":"text","text":")" + text + R"("}]})";
      lines << line << '\n';
      written += line.size() + 1;
    }
  }
  auto conn = dial_remote_connection({}, ServerRow{"b", "bench", server.url(), std::nullopt, 0});
  if (!conn) return state.SkipWithError(conn.error().display().c_str());
  std::vector<double> server_ms, client_ms, client_cpu_ms, faults;
  for (auto _ : state) {
    head_at->store(0);
    const double faults0 = page_faults();
    const double cpu0 = process_cpu_ms();
    const auto start = Clock::now();
    auto r = (*conn)->get_session(id);
    const auto end = Clock::now();
    const double cpu1 = process_cpu_ms();
    const double faults1 = page_faults();
    if (!r) return state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r->messages.size());
    const Clock::time_point head{Clock::duration(head_at->load())};
    if (head < start) return state.SkipWithError("the probe saw no answer");
    server_ms.push_back(micros(head - start) / 1e3);
    client_ms.push_back(micros(end - head) / 1e3);
    client_cpu_ms.push_back(cpu1 - cpu0);
    faults.push_back(faults1 - faults0);
  }
  // The first call pays for every page the process touches for the first
  // time (the allocator reuses them later), so it is shown on its own.
  auto later_mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (std::size_t i = 1; i < v.size(); ++i) sum += v[i];
    return v.size() > 1 ? sum / static_cast<double>(v.size() - 1) : 0.0;
  };
  // Up to the answer's head; from there to the decoded result; the client
  // process's CPU over the whole call (all its threads).
  state.counters["server_ms"] = later_mean(server_ms);
  state.counters["client_first_ms"] = client_ms.front();
  state.counters["client_cpu_first_ms"] = client_cpu_ms.front();
  state.counters["client_ms"] = later_mean(client_ms);
  state.counters["client_cpu_ms"] = later_mean(client_cpu_ms);
  state.counters["faults_first"] = faults.front();
  state.counters["faults"] = later_mean(faults);
}
BENCHMARK(BM_GetSession20MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
