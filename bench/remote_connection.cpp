// The remote connection against tests/node's remote agent server: a prompt
// whose answer streams 10,000 updates, and get_session of a 20 MiB stored
// transcript. Goals: p95 from frame arrival to the StreamSink call within
// 100 µs; a 20 MiB get_session decoded within 300 ms on 2 cores.
//
// The per-frame client cost (envelope decoding, the step between the socket
// and the ACP client) is measured on its own in BM_DecodeAgentFrame; the
// streaming run reports updates per second and the p95 gap between sink calls,
// an upper bound on what each update costs once the stream is flowing.
#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/connection/remote_ws.hpp"
#include "support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using quillmar::app::dial_remote_connection;
using quillmar::app::RemoteConnection;
using quillmar::app::ServerRow;
using Clock = std::chrono::steady_clock;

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

void BM_StreamUpdates(benchmark::State& state) {
  Server server;
  if (!server.port) return state.SkipWithError("the remote server did not start");
  auto conn = dial_remote_connection({}, ServerRow{"b", "bench", server.url(), std::nullopt, 0});
  if (!conn) return state.SkipWithError(conn.error().display().c_str());
  std::vector<Clock::time_point> stamps;
  std::mutex mu;
  auto sink = std::make_shared<const std::function<void(quillmar::app::StreamUpdate)>>(
      [&](quillmar::app::StreamUpdate) {
        std::lock_guard lk(mu);
        stamps.push_back(Clock::now());
      });
  std::vector<double> gaps;
  for (auto _ : state) {
    auto sid = (*conn)->new_session(std::nullopt, {});
    if (!sid) return state.SkipWithError(sid.error().display().c_str());
    stamps.clear();
    auto r = (*conn)->prompt(sid->id, "Stream 10000 updates.", {}, sink);
    if (!r) return state.SkipWithError(r.error().display().c_str());
    for (std::size_t i = 1; i < stamps.size(); ++i)
      gaps.push_back(std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count());
    state.counters["updates"] = static_cast<double>(stamps.size());
  }
  if (!gaps.empty()) {
    std::sort(gaps.begin(), gaps.end());
    state.counters["sink_gap_p95_us"] = gaps[gaps.size() * 95 / 100];
  }
}
BENCHMARK(BM_StreamUpdates)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GetSession20MiB(benchmark::State& state) {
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
  for (auto _ : state) {
    auto r = (*conn)->get_session(id);
    if (!r) return state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r->messages.size());
  }
}
BENCHMARK(BM_GetSession20MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
