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
// BM_FirstAnswer/serve:1: --serve, as a user reaches it: from spawn until a
//   browser already open (headless Debian chromium, QM_CHROMIUM to name
//   another) that opens the address the program printed in a tab of its own
//   has the answer of the page's first command. The browser's own account of
//   its network (DevTools' Network events, which watch and never intercept)
//   tells when that answer has come in. Every start serves a new origin, so
//   the browser has nothing of the page cached, as for a user after a start.
// BM_FirstAnswer/serve:0: the window under Xvfb, from spawn to the moment
//   the front end's first command of its start-up has been answered (the
//   process reports it on standard output when QUILLMAR_STUDIO_AUTOMATION is
//   set)
// both with an empty data directory (agents:0) and with 50 agents, as the
// program makes them: their rows in app.db and their folders.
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
// Skipped (with a message) when Xvfb, WebKitWebDriver or chromium is missing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/agents/profile_files.hpp"
#include "app/app_db.hpp"
#include "app/state.hpp"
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

// Headless chromium driven over its DevTools pipe: it reads commands on
// descriptor 3 and writes answers and events on 4, each a JSON text ended by
// a NUL. Nothing stands between its pages and the network: the benchmark only
// reads the events the browser reports.
class Chromium {
 public:
  using Json = nlohmann::json;

  // nullptr, with the reason in *why, when it is missing or does not answer.
  static std::unique_ptr<Chromium> start(std::string* why) {
    const char* named = std::getenv("QM_CHROMIUM");
    const std::string path = named != nullptr && *named != '\0' ? named : "/usr/bin/chromium";
    if (access(path.c_str(), X_OK) != 0) {
      *why = path + " is missing (install Debian's chromium or set QM_CHROMIUM)";
      return nullptr;
    }
    auto browser = std::unique_ptr<Chromium>(new Chromium());
    const std::string log = (browser->profile_ / "chromium.log").string();
    std::vector<std::string> args = {path,
                                     "--headless",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + (browser->profile_ / "profile").string(),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "about:blank"};
    // Chromium will not run as root inside its sandbox (CI runs as root).
    if (geteuid() == 0) args.push_back("--no-sandbox");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int commands[2], answers[2];
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
      *why = "no pipe for chromium";
      return nullptr;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      setpgid(0, 0);
      const int in = fcntl(commands[0], F_DUPFD_CLOEXEC, 10);
      const int out = fcntl(answers[1], F_DUPFD_CLOEXEC, 10);
      const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (in < 0 || out < 0 || null < 0 || err < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 ||
          dup2(err, 2) < 0 || dup2(in, 3) < 0 || dup2(out, 4) < 0)
        _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(commands[0]);
    close(answers[1]);
    if (pid < 0) {
      close(commands[1]);
      close(answers[0]);
      *why = "could not start chromium";
      return nullptr;
    }
    browser->pid_ = pid;
    browser->to_ = commands[1];
    browser->from_ = answers[0];
    if (!browser->call("Browser.getVersion", Json::object(), "", why)) {
      *why = "chromium did not answer: " + *why + " (its log: " + log + ")";
      return nullptr;
    }
    return browser;
  }

  ~Chromium() {
    if (pid_ > 0) {
      (void)send("Browser.close", Json::object(), "");
      const auto until = Clock::now() + 10s;
      while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (Clock::now() > until) {
          kill(-pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
  }

  // The result of `method`, sent to `session` (empty: the browser); events
  // that come meanwhile wait for next_event(). nullopt, with the reason in
  // *why, on an error answer or none within 20 s.
  std::optional<Json> call(const std::string& method, Json params, const std::string& session,
                           std::string* why) {
    const auto id = send(method, std::move(params), session);
    if (!id) {
      *why = "the pipe to chromium is closed";
      return std::nullopt;
    }
    const auto until = Clock::now() + 20s;
    for (;;) {
      auto message = read_message(until);
      if (!message) {
        *why = "no answer to " + method;
        return std::nullopt;
      }
      if (!message->contains("id")) {
        events_.push_back(std::move(*message));
        continue;
      }
      if ((*message)["id"] != *id) continue;
      if (message->contains("error")) {
        *why = method + ": " + (*message)["error"].dump();
        return std::nullopt;
      }
      return (*message)["result"];
    }
  }

  // The next event the browser reports, or nullopt at `until`.
  std::optional<Json> next_event(Clock::time_point until) {
    for (;;) {
      if (!events_.empty()) {
        Json event = std::move(events_.front());
        events_.pop_front();
        return event;
      }
      auto message = read_message(until);
      if (!message) return std::nullopt;
      if (!message->contains("id")) return message;
    }
  }

  void forget_events() { events_.clear(); }

 private:
  Chromium() = default;

  std::optional<long> send(const std::string& method, Json params, const std::string& session) {
    const long id = next_id_++;
    Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump();
    text.push_back('\0');
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = write(to_, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      at += static_cast<std::size_t>(n);
    }
    return id;
  }

  std::optional<Json> read_message(Clock::time_point until) {
    for (;;) {
      if (auto end = buffer_.find('\0'); end != std::string::npos) {
        Json message = Json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (message.is_discarded()) continue;
        return message;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  qm::testing::TempDir profile_{"qm-bench-chromium"};
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  long next_id_ = 1;
  std::string buffer_;
  std::deque<Json> events_;
};

// One browser for the whole run, as a user's stays open between starts.
Chromium* browser(std::string* why) {
  static std::string failure;
  static std::unique_ptr<Chromium> b = Chromium::start(&failure);
  if (!b) *why = failure;
  return b.get();
}

// A tab of the browser, open on nothing yet; closed when it goes.
class Tab {
 public:
  static std::unique_ptr<Tab> open(Chromium& browser, std::string* why) {
    auto target = browser.call("Target.createTarget", {{"url", "about:blank"}}, "", why);
    if (!target) return nullptr;
    auto tab = std::unique_ptr<Tab>(new Tab(browser, (*target)["targetId"].get<std::string>()));
    auto attached = browser.call("Target.attachToTarget",
                                 {{"targetId", tab->target_}, {"flatten", true}}, "", why);
    if (!attached) return nullptr;
    tab->session_ = (*attached)["sessionId"].get<std::string>();
    if (!browser.call("Network.enable", Chromium::Json::object(), tab->session_, why))
      return nullptr;
    browser.forget_events();
    return tab;
  }
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;
  ~Tab() {
    std::string ignored;
    (void)browser_->call("Target.closeTarget", {{"targetId", target_}}, "", &ignored);
  }

  // Opens `url` and waits at most `limit` for the first answer of a command
  // (POST /ipc/...) to have come in whole.
  bool first_command_answered(const std::string& url, std::chrono::milliseconds limit,
                              std::string* why) {
    if (!browser_->call("Page.navigate", {{"url", url}}, session_, why)) return false;
    const auto until = Clock::now() + limit;
    std::set<std::string> answers;
    while (auto event = browser_->next_event(until)) {
      if (event->value("sessionId", "") != session_) continue;
      const std::string method = event->value("method", "");
      const auto& params = (*event)["params"];
      if (method == "Network.responseReceived") {
        const auto& response = params["response"];
        const std::string address = response.value("url", "");
        const auto host = address.find("//");
        const auto path = address.find('/', host == std::string::npos ? 0 : host + 2);
        if (path != std::string::npos && address.compare(path, 5, "/ipc/") == 0 &&
            response.value("status", 0) == 200)
          answers.insert(params.value("requestId", ""));
      } else if (method == "Network.loadingFinished" &&
                 answers.count(params.value("requestId", "")) != 0) {
        return true;
      }
    }
    *why = "the page's first command was never answered";
    return false;
  }

 private:
  Tab(Chromium& browser, std::string target) : browser_(&browser), target_(std::move(target)) {}
  Chromium* browser_;
  std::string target_;
  std::string session_;
};

EnvList env_for(const std::filesystem::path& runtime, std::optional<std::string> disp) {
  return {{"DISPLAY", std::move(disp)},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"XDG_RUNTIME_DIR", runtime.string()},
          {"QUILLMAR_STUDIO_DATA_DIR", std::nullopt},
          {"QUILLMAR_STUDIO_AUTOMATION", "1"},
          {"QUILLMAR_STUDIO_ANALYTICS_KEY", std::nullopt},
          {"QUILLMAR_STUDIO_ANALYTICS_HOST", std::nullopt}};
}

// A data directory holding `agents` agents as the program makes them, each
// its folder (its workspace, config.toml and system.md, and the shared
// providers file) and its row in app.db; with none, not even the directory.
// A row without its folder would have the start make the folder, and the
// benchmark time that repair rather than a start.
void prepare(const std::filesystem::path& data, int agents) {
  if (agents == 0) return;
  auto conn = quillmar::app::open_app_db(data);
  if (!conn) std::abort();
  quillmar::app::AppDb db(std::move(conn).value());
  for (int i = 0; i < agents; ++i) {
    std::string id = "agent-" + std::to_string(i);
    const auto runtime = quillmar::app::new_profile_runtime(data, id, nullptr, false);
    if (!quillmar::app::ensure_profile_files(*runtime)) std::abort();
    quillmar::app::ProfileSettings s{"Agent " + std::to_string(i), "benchmark agent", "bot",
                                     "#336699"};
    if (!quillmar::app::insert_profile_row(db, id, quillmar::app::kGeneralTemplate.id, s))
      std::abort();
  }
}

// Seconds from spawning `binary` to its first answer; nullopt with the
// reason in *why. Served, *printed is the seconds until the address was
// printed.
std::optional<double> first_answer(const std::string& binary, bool serve, int agents,
                                   double* printed, std::string* why) {
  qm::testing::TempDir tmp("qm-bench-studio");
  std::filesystem::create_directory(tmp / "run");
  std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
  prepare(tmp / "data", agents);
  std::vector<std::string> argv = {binary, "--data-dir", (tmp / "data").string()};
  if (serve) argv.push_back("--serve");
  // The browser is open before the program starts, on a tab of its own.
  std::unique_ptr<Tab> tab;
  if (serve) {
    Chromium* b = browser(why);
    if (b == nullptr) return std::nullopt;
    tab = Tab::open(*b, why);
    if (!tab) return std::nullopt;
  }

  const auto start = Clock::now();
  auto p = CapturedProcess::start(
      argv, env_for(tmp / "run",
                    serve ? std::nullopt : std::optional<std::string>(display()->display())));
  if (serve) {
    // http://127.A.B.C:PORT/#token=TOKEN, the address the user opens.
    auto line = p->wait_for_line("http://127.", 20s);
    if (!line) {
      *why = "no address printed";
      return std::nullopt;
    }
    *printed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!tab->first_command_answered(*line, 20s, why)) return std::nullopt;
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
  // Another build to compare with (say, of the main branch): each iteration
  // runs it right after ours, so that both meet the same machine.
  const char* baseline = std::getenv(kBaselineSetting);
  double baseline_total = 0;
  int baseline_runs = 0;
  double printed_total = 0;
  int runs = 0;
  for (auto _ : state) {
    std::string why;
    double printed = 0;
    auto ours = first_answer(kBinary, serve, agents, &printed, &why);
    if (!ours) return state.SkipWithError(why.c_str());
    state.SetIterationTime(*ours);
    printed_total += printed;
    ++runs;
    if (baseline != nullptr && *baseline != '\0') {
      auto theirs = first_answer(baseline, serve, agents, &printed, &why);
      if (!theirs) return state.SkipWithError(("baseline: " + why).c_str());
      baseline_total += *theirs;
      ++baseline_runs;
    }
  }
  if (baseline_runs > 0) state.counters["baseline_ms"] = baseline_total * 1000 / baseline_runs;
  // How much of it the program took to print its address, the rest being
  // the page's load in the browser and its first round trips.
  if (serve && runs > 0) state.counters["address_ms"] = printed_total * 1000 / runs;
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
