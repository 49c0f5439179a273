// The remote connection against tests/node's remote agent server: a prompt
// whose answer streams 10,000 updates a millisecond apart (faster than any
// model streams), one that streams them as fast as the agent makes them, and
// get_session of a 20 MiB stored transcript. Goals: p95 from frame arrival
// to the StreamSink call within 100 µs; a 20 MiB get_session decoded within
// 300 ms on 2 cores. The flood's p95 is not that latency: its updates come
// about 10 µs apart, and its tail is the time they queue behind one another
// whenever the threads of the chain (the agent, the server, the socket's
// thread, the prompt's) are not all running at once.
//
// The per-frame client cost (envelope decoding, the step between the socket
// and the ACP client) is measured on its own in BM_DecodeAgentFrame. The
// streaming run times every update from the moment the socket's read loop
// took its frame off the socket to its StreamSink call (the connection's
// timing probe) and splits that time into its steps: decoding the envelope;
// parsing and decoding the message (on the socket's thread, or on the
// JSON-RPC dispatcher when it was busy); routing the update to its turn;
// the hand-over to the prompt's thread and the call. It also reports the
// p95 gap between sink calls, and the client process's CPU per update. A
// reference run hands items between two threads of this process with the
// paced run's pacing, a plain condition variable beside the channel the
// prompt's thread reads: what a hand-over costs on this machine at the
// time, to set the paced run's last two steps against. The transcript run
// splits each call at the arrival of the answer's head: the server's part
// before it (the stand-in reads and sends 20 MiB), the client's after it
// (reading the body, decoding it), and the CPU and page faults the client
// process spent on the whole call; the first call apart from the later
// ones. It runs pinned to two cores, server included. BM_DroppedLinksMemory
// reports what links that end leave behind (see there).
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/connection/remote_ws.hpp"
#include "app/shell/allocator.hpp"
#include "connection/remote_ws_probe.hpp"
#include "support/http.hpp"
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

// Times of one step for every message that passed it, with a copy of the
// message's first bytes (or of the chunk's text) to tell which message it
// was. Written by one thread at a time, read by the benchmark's thread after
// the turn: the slots are preallocated and touched up front, so recording is
// a clock read and a short copy, with no lock, allocation or page fault in
// the path being measured. Entries beyond the capacity are counted, not kept.
class StageLog {
 public:
  static constexpr std::size_t kKeyBytes = 384;

  explicit StageLog(std::size_t capacity)
      : at_(capacity), keys_(capacity * kKeyBytes), sizes_(capacity) {}

  void add(Clock::time_point at, std::string_view key) {
    const std::size_t i = size_.load(std::memory_order_relaxed);
    if (i >= at_.size()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    at_[i] = at;
    sizes_[i] = static_cast<std::uint16_t>(std::min(key.size(), kKeyBytes));
    std::memcpy(&keys_[i * kKeyBytes], key.data(), sizes_[i]);
    size_.store(i + 1, std::memory_order_release);
  }

  std::size_t size() const { return size_.load(std::memory_order_acquire); }
  std::size_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  Clock::time_point at(std::size_t i) const { return at_[i]; }
  // The recorded bytes; a longer key was cut at kKeyBytes.
  std::string_view key(std::size_t i) const {
    return std::string_view(&keys_[i * kKeyBytes], sizes_[i]);
  }

 private:
  std::vector<Clock::time_point> at_;
  std::vector<char> keys_;
  std::vector<std::uint16_t> sizes_;
  std::atomic<std::size_t> size_{0};
  std::atomic<std::size_t> dropped_{0};
};

// Every step of the streaming run, each log written by the one thread that
// takes that step. Shared with the probe, which the socket keeps.
struct StreamRecord {
  explicit StreamRecord(std::size_t capacity)
      : read(capacity), unwrapped(capacity), decoded(capacity), routed(capacity), sunk(capacity) {}
  StageLog read;       // I/O thread: the whole envelope came off the socket
  StageLog unwrapped;  // I/O thread: the envelope decoded
  StageLog decoded;    // the update parsed and decoded (key: chunk text)
  StageLog routed;     // the update queued for the turn (pairs with decoded)
  StageLog sunk;       // the prompt's thread: the sink called (key: chunk text)
};

// The text of an agent message chunk in a `session/update` message, or nothing.
std::optional<std::string> message_chunk_text(const nlohmann::json& data) {
  if (!data.is_object() || data.value("method", "") != "session/update") return std::nullopt;
  const auto params = data.find("params");
  if (params == data.end() || !params->is_object()) return std::nullopt;
  const auto update = params->find("update");
  if (update == params->end() || !update->is_object()) return std::nullopt;
  if (update->value("sessionUpdate", "") != "agent_message_chunk") return std::nullopt;
  const auto content = update->find("content");
  if (content == update->end() || !content->is_object()) return std::nullopt;
  const auto text = content->find("text");
  if (text == content->end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

// The same of an envelope on the agent channel.
std::optional<std::string> frame_chunk_text(std::string_view frame) {
  auto j = nlohmann::json::parse(frame, nullptr, false);
  if (!j.is_object() || j.value("channel", "") != "agent") return std::nullopt;
  return message_chunk_text(j["data"]);
}

std::optional<std::string> rpc_chunk_text(std::string_view message) {
  return message_chunk_text(nlohmann::json::parse(message, nullptr, false));
}

// Where each log stood when a turn began.
struct Marks {
  std::size_t read, unwrapped, decoded, routed, sunk;
};

Marks marks(const StreamRecord& r) {
  // The sink's log first: an entry in a later log implies one in each
  // earlier log, so reading them backwards never sees a later step without
  // its earlier ones.
  Marks m{};
  m.sunk = r.sunk.size();
  m.routed = r.routed.size();
  m.decoded = r.decoded.size();
  m.unwrapped = r.unwrapped.size();
  m.read = r.read.size();
  return m;
}

// chunk text -> the time it passed a step, over one turn's entries.
std::unordered_map<std::string, Clock::time_point> times_by_chunk(
    const StageLog& log, std::size_t from, std::size_t to,
    std::optional<std::string> (*chunk)(std::string_view)) {
  std::unordered_map<std::string, Clock::time_point> out;
  for (std::size_t i = from; i < to; ++i)
    if (auto text = chunk(log.key(i))) out.emplace(std::move(*text), log.at(i));
  return out;
}

std::optional<std::string> as_is(std::string_view text) {
  return std::string(text);
}

// A step's durations over the run, one per update.
struct Span {
  const char* name;
  std::vector<double> micros;
};

// Arguments: how many updates, and the milliseconds between two of them (0:
// as fast as the agent makes them). A flood measures how fast the client
// drains a queue; paced updates, as a model streams them, measure the
// hand-over of one frame to the sink. Besides the counters, prints how the
// time from frame to sink splits into the steps between, p50/p95/p99 each.
void BM_StreamUpdates(benchmark::State& state) {
  const auto count = state.range(0);
  const auto every_ms = state.range(1);
  // Every iteration appends to the logs; the turns' own messages, and
  // whatever else the agent sends, fit in the margin.
  auto record = std::make_shared<StreamRecord>(static_cast<std::size_t>(state.max_iterations + 1) *
                                               static_cast<std::size_t>(count + 1000));
  ScopedRemoteProbe probe(RemoteProbe{
      [record](Clock::time_point at, std::string_view frame) { record->read.add(at, frame); },
      {},
      [record](RemoteProbe::Stage stage, Clock::time_point at, std::string_view text) {
        switch (stage) {
          case RemoteProbe::Stage::kUnwrapped:
            return record->unwrapped.add(at, text);
          case RemoteProbe::Stage::kDecoded:
            return record->decoded.add(at, text);
          case RemoteProbe::Stage::kRouted:
            return record->routed.add(at, text);
        }
      }});
  Server server;
  if (!server.port) return state.SkipWithError("the remote server did not start");
  auto conn = dial_remote_connection({}, ServerRow{"b", "bench", server.url(), std::nullopt, 0});
  if (!conn) return state.SkipWithError(conn.error().display().c_str());
  auto sink = std::make_shared<const std::function<void(quillmar::app::StreamUpdate)>>(
      [record](quillmar::app::StreamUpdate u) {
        const auto at = Clock::now();
        auto* chunk = std::get_if<quillmar::app::stream::Chunk>(&u);
        record->sunk.add(at, chunk ? std::string_view(chunk->text) : std::string_view());
      });
  std::vector<double> gaps;
  std::vector<double> latencies;
  std::vector<Span> spans{{"read>unwrapped", {}},
                          {"unwrapped>decoded", {}},
                          {"decoded>routed", {}},
                          {"routed>sink", {}}};
  std::size_t unmatched = 0;
  // How long the chunks took to come off the socket, and to reach the sink:
  // the two are close when the client keeps up with the server, and the
  // latency is then the hand-over alone; a sink span much longer means the
  // chunks queued inside the client.
  double read_span_ms = 0, sink_span_ms = 0;
  // The client process's CPU over the turns (all its threads), per update.
  double client_cpu_ms = 0;
  std::size_t sunk_updates = 0;
  for (auto _ : state) {
    auto sid = (*conn)->new_session(std::nullopt, {});
    if (!sid) return state.SkipWithError(sid.error().display().c_str());
    const Marks from = marks(*record);
    const std::string ask =
        "Stream " + std::to_string(count) + " updates" +
        (every_ms > 0 ? " every " + std::to_string(every_ms) + " ms." : std::string("."));
    const double cpu0 = process_cpu_ms();
    auto r = (*conn)->prompt(sid->id, ask, {}, sink);
    const double cpu1 = process_cpu_ms();
    if (!r) return state.SkipWithError(r.error().display().c_str());
    state.PauseTiming();
    const Marks to = marks(*record);
    client_cpu_ms += cpu1 - cpu0;
    sunk_updates += to.sunk - from.sunk;
    // Every chunk's text is unique ("u17 "), which pairs the steps of one
    // update.
    const auto read_at = times_by_chunk(record->read, from.read, to.read, frame_chunk_text);
    const auto unwrapped_at =
        times_by_chunk(record->unwrapped, from.unwrapped, to.unwrapped, rpc_chunk_text);
    std::unordered_map<std::string, std::pair<Clock::time_point, Clock::time_point>> dispatched_at;
    for (std::size_t i = from.decoded, j = from.routed; i < to.decoded && j < to.routed; ++i, ++j)
      if (!record->decoded.key(i).empty())
        dispatched_at.emplace(std::string(record->decoded.key(i)),
                              std::pair(record->decoded.at(i), record->routed.at(j)));
    const auto sunk_at = times_by_chunk(record->sunk, from.sunk, to.sunk, as_is);
    Clock::time_point previous{};
    for (std::size_t i = from.sunk; i < to.sunk; ++i) {
      const auto at = record->sunk.at(i);
      if (i > from.sunk) gaps.push_back(micros(at - previous));
      previous = at;
      const std::string text(record->sunk.key(i));
      auto read = read_at.find(text);
      auto unwrapped = unwrapped_at.find(text);
      auto dispatched = dispatched_at.find(text);
      if (read == read_at.end() || unwrapped == unwrapped_at.end() ||
          dispatched == dispatched_at.end()) {
        ++unmatched;
        continue;
      }
      latencies.push_back(micros(at - read->second));
      spans[0].micros.push_back(micros(unwrapped->second - read->second));
      spans[1].micros.push_back(micros(dispatched->second.first - unwrapped->second));
      spans[2].micros.push_back(micros(dispatched->second.second - dispatched->second.first));
      spans[3].micros.push_back(micros(at - dispatched->second.second));
    }
    if (!sunk_at.empty() && !read_at.empty()) {
      auto [first, last] =
          std::minmax_element(read_at.begin(), read_at.end(),
                              [](const auto& a, const auto& b) { return a.second < b.second; });
      read_span_ms += micros(last->second - first->second) / 1e3;
      sink_span_ms += micros(record->sunk.at(to.sunk - 1) - record->sunk.at(from.sunk)) / 1e3;
    }
    state.counters["updates"] = static_cast<double>(to.sunk - from.sunk);
    state.ResumeTiming();
  }
  state.counters["unmatched"] =
      static_cast<double>(unmatched + record->read.dropped() + record->sunk.dropped());
  state.counters["read_span_ms"] = read_span_ms / static_cast<double>(state.iterations());
  state.counters["sink_span_ms"] = sink_span_ms / static_cast<double>(state.iterations());
  if (sunk_updates > 0)
    state.counters["cpu_per_update_us"] = client_cpu_ms * 1e3 / static_cast<double>(sunk_updates);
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
  std::string table = "  " + std::to_string(count) + " updates, every " + std::to_string(every_ms) +
                      " ms: frame to sink by step (µs)\n";
  table += "    step                    p50      p95      p99\n";
  for (auto& span : spans) {
    if (span.micros.empty()) continue;
    std::sort(span.micros.begin(), span.micros.end());
    char line[128];
    std::snprintf(line, sizeof line, "    %-20s %8.1f %8.1f %8.1f\n", span.name,
                  percentile(span.micros, 50), percentile(span.micros, 95),
                  percentile(span.micros, 99));
    table += line;
  }
  std::fputs(table.c_str(), stderr);
}
BENCHMARK(BM_StreamUpdates)
    ->ArgNames({"updates", "every_ms"})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The hand-over of the paced run on its own, as a reference measured in the
// same run: a thread woken through epoll by a paced event (as the socket's
// I/O thread is by a frame) hands an item to a thread parked in a wait (as
// the prompt's thread is), with a plain std::condition_variable (variant 0)
// or the channel the prompt's thread reads (variant 1). Reports the time
// from before the hand-over to the wake-up (compare routed>sink), the time
// the sending call itself took (part of decoded>routed) and the process's
// CPU per item.
void BM_ReferenceHop(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto every = std::chrono::milliseconds(state.range(1));
  const bool channel = state.range(2) == 1;
  std::vector<double> hops, sends;
  double cpu_ms = 0;
  for (auto _ : state) {
    hops.assign(count, 0);
    sends.assign(count, 0);
    qm::UniqueFd event(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    qm::UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event interest{};
    interest.events = EPOLLIN;
    if (!event || !poller || ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, event.get(), &interest) != 0)
      return state.SkipWithError("no eventfd or epoll");
    std::atomic<bool> pacing{true};
    std::thread pacer([&] {
      while (pacing.load()) {
        std::this_thread::sleep_for(every);
        const std::uint64_t one = 1;
        if (::write(event.get(), &one, sizeof one) < 0) break;
      }
    });
    // Plain: a mutex, a condition variable and a queue.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> queue;
    bool done = false;
    auto [tx, rx] = qm::make_channel<Clock::time_point>();
    std::thread receiver([&, rx = std::move(rx)]() mutable {
      for (std::size_t i = 0; i < count; ++i) {
        Clock::time_point sent;
        if (channel) {
          auto item = rx.receive({});
          if (!item) return;
          sent = *item;
        } else {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return !queue.empty() || done; });
          if (queue.empty()) return;
          sent = queue.front();
          queue.erase(queue.begin());
        }
        hops[i] = micros(Clock::now() - sent);
      }
    });
    const double cpu0 = process_cpu_ms();
    for (std::size_t i = 0; i < count; ++i) {
      epoll_event ready{};
      if (::epoll_wait(poller.get(), &ready, 1, 1000) != 1) break;
      std::uint64_t ticks = 0;
      if (::read(event.get(), &ticks, sizeof ticks) < 0) break;
      const auto at = Clock::now();
      if (channel) {
        tx.send(at);
      } else {
        {
          std::lock_guard lk(mu);
          queue.push_back(at);
        }
        cv.notify_one();
      }
      sends[i] = micros(Clock::now() - at);
    }
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_one();
    tx.close();
    receiver.join();
    cpu_ms += process_cpu_ms() - cpu0;
    pacing = false;
    pacer.join();
  }
  std::sort(hops.begin(), hops.end());
  std::sort(sends.begin(), sends.end());
  state.counters["hop_p50_us"] = percentile(hops, 50);
  state.counters["hop_p95_us"] = percentile(hops, 95);
  state.counters["hop_p99_us"] = percentile(hops, 99);
  state.counters["send_p50_us"] = percentile(sends, 50);
  state.counters["send_p95_us"] = percentile(sends, 95);
  state.counters["cpu_per_item_us"] =
      cpu_ms * 1e3 / static_cast<double>(count * static_cast<std::size_t>(state.iterations()));
}
BENCHMARK(BM_ReferenceHop)
    ->ArgNames({"items", "every_ms", "channel"})
    ->Args({2000, 1, 0})
    ->Args({2000, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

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

// This process's resident memory now, and at its highest so far, in MiB.
std::pair<double, double> resident_mib() {
  std::ifstream status("/proc/self/status");
  double now = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) now = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("VmHWM:")) peak = std::stod(line.substr(6)) / 1024;
  }
  return {now, peak};
}

// Links that end while their connections live on: one connection after
// another is dialled, opens a session and is then sent a message over the
// 64 MiB bound in frames within theirs, which the socket answers with Close
// 1009; each stays held, as the registry holds a lost connection until it is
// dialled again or removed. The allocator is tuned as the program tunes it.
// Counters: resident memory with the first connection up, before any link
// ended (rss_before_mib), after the last of them ended (rss_after_mib), the
// difference, and the process's peak.
void BM_DroppedLinksMemory(benchmark::State& state) {
  quillmar::app::shell::tune_allocator();
  Server server;
  if (!server.port) return state.SkipWithError("the remote server did not start");
  auto control = qm::HttpClient::create({});
  if (!control) return state.SkipWithError("no HTTP client");
  const int links = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::shared_ptr<RemoteConnection>> held;
    double before = 0;
    for (int i = 0; i < links; ++i) {
      auto conn =
          dial_remote_connection({}, ServerRow{"b", "bench", server.url(), std::nullopt, 0});
      if (!conn) return state.SkipWithError(conn.error().display().c_str());
      if (auto s = (*conn)->new_session(std::nullopt, {}); !s)
        return state.SkipWithError(s.error().display().c_str());
      if (i == 0) before = resident_mib().first;
      // Only this connection's socket is open on the server.
      auto posted = (*control)->post(server.url() + "/test/inject", {}, R"({"kind":"huge"})", {});
      if (!posted || posted->status() != 200) return state.SkipWithError("inject failed");
      (void)posted->read_all({});
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while ((*conn)->descriptor().status != "disconnected") {
        if (Clock::now() > deadline) return state.SkipWithError("the link did not end");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      held.push_back(std::move(*conn));
    }
    // The I/O threads finish after the status changes.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto [after, peak] = resident_mib();
    state.counters["rss_before_mib"] = before;
    state.counters["rss_after_mib"] = after;
    state.counters["growth_mib"] = after - before;
    state.counters["rss_peak_mib"] = peak;
    // What the allocator has handed out and not had back, and what it keeps
    // free without giving it back to the system.
    const struct mallinfo2 heap = ::mallinfo2();
    state.counters["heap_in_use_mib"] = static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576;
    state.counters["heap_kept_free_mib"] = static_cast<double>(heap.fordblks) / 1048576;
    state.counters["arenas"] = static_cast<double>(heap.arena) / 1048576;
  }
}
BENCHMARK(BM_DroppedLinksMemory)->Arg(20)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
