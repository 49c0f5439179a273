// Events from the emitter to a listener over the loopback transport's
// GET /events stream: a real socket on 127.0.0.1 read by the program's HTTP
// client, the way the front end's transport reads it.
//
//   build/bench/bench_app_shell_events [--benchmark_repetitions=5]
//
// Goal: 5,000 events/s delivered in order with the p99 of the time from
// emit() to the listener having the parsed event under 10 ms. BM_Paced emits
// at that rate for one second per iteration and reports p50, p90, p99 and max
// (milliseconds), read by the program's HTTP client (raw_socket:0) and
// straight off a socket (raw_socket:1), which shows what the server itself
// delivers; BM_Flood emits as fast as it can and reports events/s.
// Payloads are the size of a streamed text chunk (about 150 bytes).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/loopback_server.hpp"
#include "support/http.hpp"

namespace {

using namespace quillmar::app::shell;
using Clock = std::chrono::steady_clock;

class NoCommands final : public IpcHandler {
 public:
  void invoke(std::string command, IpcArgs, IpcReply reply) override {
    reply.reject(command_not_found(command));
  }
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// A server, one listener on its event stream, and a reader thread that
// records, for every event, the time from its emit to its arrival.
struct Rig {
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::unique_ptr<LoopbackServer> server;
  std::shared_ptr<qm::HttpClient> client;
  std::optional<qm::HttpResponse> stream;
  int raw_fd = -1;  // the stream read straight off a socket instead
  std::thread reader;
  std::atomic<std::int64_t> received{0};
  std::atomic<bool> out_of_order{false};
  std::vector<double> latencies_ms;  // written by the reader; read after it caught up
  std::int64_t expected_seq = 0;

  bool open(bool raw = false) {
    auto s = LoopbackServer::start(std::make_shared<NoCommands>(), hub, placeholder_assets());
    if (!s) return false;
    server = std::move(s).value();
    if (raw) return open_raw();
    auto c = qm::HttpClient::create({});
    if (!c) return false;
    client = std::move(c).value();
    auto r = client->get(server->origin() + "/events",
                         {{"Authorization", "Bearer " + server->token()}}, {});
    if (!r || r->status() != 200) return false;
    stream.emplace(std::move(r).value());
    reader = std::thread([this] { read(); });
    return true;
  }

  // The stream over a plain socket, read as it arrives: what the server
  // delivers, without an HTTP client's own buffering in the figures.
  bool open_raw() {
    raw_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (raw_fd < 0 || ::connect(raw_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return false;
    const std::string request =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
        "\r\nAuthorization: Bearer " + server->token() + "\r\n\r\n";
    if (::send(raw_fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
      return false;
    // The head comes once the server listens to the hub: only then may the
    // emitting start.
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char buf[4096];
      const ssize_t n = ::recv(raw_fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      head.append(buf, static_cast<std::size_t>(n));
    }
    if (!head.starts_with("HTTP/1.1 200")) return false;
    after_head = head.substr(head.find("\r\n\r\n") + 4);
    reader = std::thread([this] { read(); });
    return true;
  }

  std::optional<std::string> next_chunk() {
    if (raw_fd < 0) {
      auto chunk = stream->read_chunk({});
      if (!chunk || !*chunk) return std::nullopt;
      return std::move(**chunk);
    }
    if (!after_head.empty()) return std::exchange(after_head, std::string());
    char buf[65536];
    const ssize_t n = ::recv(raw_fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  void read() {
    std::string pending;
    for (;;) {
      auto chunk = next_chunk();
      if (!chunk) return;
      pending += *chunk;
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find("\n\n", start)) != std::string::npos;
           start = end + 2) {
        // data: {"seq":N,"t":NS,...}
        auto seq_at = pending.find("\"seq\":", start);
        auto t_at = pending.find("\"t\":", start);
        if (seq_at > end || t_at > end) continue;
        std::int64_t seq = std::strtoll(pending.c_str() + seq_at + 6, nullptr, 10);
        std::int64_t t = std::strtoll(pending.c_str() + t_at + 4, nullptr, 10);
        latencies_ms.push_back(static_cast<double>(now_ns() - t) / 1e6);
        if (seq != expected_seq++) out_of_order = true;
        received.fetch_add(1, std::memory_order_release);
      }
      pending.erase(0, start);
    }
  }

  void emit(std::int64_t seq) {
    hub->emit("stream:chunk", {{"seq", seq},
                               {"t", now_ns()},
                               {"connectionId", "local:default"},
                               {"sessionId", "9f1c2a4e-5d7b-4c3a-9e8f-0a1b2c3d4e5f"},
                               {"text", "The quick brown fox jumps over the lazy dog. "},
                               {"isThinking", false}});
  }

  void wait_for(std::int64_t n) {
    auto limit = Clock::now() + std::chrono::seconds(30);
    while (received.load(std::memory_order_acquire) < n && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  ~Rig() {
    if (server) server->stop();  // ends the stream, so the reader returns
    if (reader.joinable()) reader.join();
    if (raw_fd >= 0) ::close(raw_fd);
  }

  std::string after_head;  // events that came with the head
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_Paced(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  Rig rig;
  if (!rig.open(state.range(1) == 1)) return state.SkipWithError("cannot open the event stream");
  std::int64_t seq = 0;
  std::vector<double> all;
  for (auto _ : state) {
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = Clock::now();
    for (int i = 0; i < rate; ++i) {
      std::this_thread::sleep_until(next);
      rig.emit(seq++);
      next += period;
    }
    rig.wait_for(seq);
  }
  all = rig.latencies_ms;
  if (rig.received.load() != seq) state.SkipWithError("events lost");
  if (rig.out_of_order) state.SkipWithError("events out of order");
  state.SetItemsProcessed(seq);
  state.counters["p50_ms"] = percentile(all, 0.50);
  state.counters["p90_ms"] = percentile(all, 0.90);
  state.counters["p99_ms"] = percentile(all, 0.99);
  state.counters["max_ms"] = percentile(all, 1.0);
}
BENCHMARK(BM_Paced)
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->ArgNames({"rate", "raw_socket"})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Flood(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  Rig rig;
  if (!rig.open()) return state.SkipWithError("cannot open the event stream");
  std::int64_t seq = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) rig.emit(seq++);
    rig.wait_for(seq);
  }
  if (rig.received.load() != seq) state.SkipWithError("events lost");
  if (rig.out_of_order) state.SkipWithError("events out of order");
  state.SetItemsProcessed(seq);
  state.counters["p99_ms"] = percentile(rig.latencies_ms, 0.99);
}
BENCHMARK(BM_Flood)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
