/*
 * Drives desktop programs from tests: a process with captured output, a virtual X display and a
 * WebDriver client. CapturedProcess is the base of the other two; its reader callbacks append
 * output to a shared text under a mutex, and callers take copies of it. VirtualDisplay waits for
 * the server's first output line to learn its display number. WebDriver starts the driver on a
 * free port, polls its status until it answers, and then sends sessions and scripts as JSON over
 * HTTP through call(). Both give a null pointer when their program is not installed or does not
 * come up in time.
 */
#include "testing/desktop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/concurrency.hpp"
#include "testing/eventually.hpp"

namespace qm::testing {

// Aborts the test program when the process cannot be started, so callers get no null pointer from
// here.
std::unique_ptr<CapturedProcess> CapturedProcess::start(std::vector<std::string> argv,
                                                        EnvList env) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.new_session = true;
  auto child = Subprocess::spawn(options);
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", options.argv[0].c_str(),
                 child.error().message().c_str());
    std::abort();
  }
  std::unique_ptr<CapturedProcess> p(new CapturedProcess(std::move(child).value()));
  auto text = p->text_;
  p->out_reader_ =
      std::make_unique<PipeReader>(p->child_.take_stdout(), [text](std::string_view c) {
        std::lock_guard lk(text->mu);
        text->out.append(c);
        return true;
      });
  p->err_reader_ =
      std::make_unique<PipeReader>(p->child_.take_stderr(), [text](std::string_view c) {
        std::lock_guard lk(text->mu);
        text->err.append(c);
        return true;
      });
  return p;
}

CapturedProcess::~CapturedProcess() {
  // The child goes first: its death closes its ends of the pipes before the readers are dropped.
  child_.kill_and_reap(std::chrono::seconds(5));
  out_reader_.reset();
  err_reader_.reset();
}

std::string CapturedProcess::out() const {
  std::lock_guard lk(text_->mu);
  return text_->out;
}

std::string CapturedProcess::err() const {
  std::lock_guard lk(text_->mu);
  return text_->err;
}

// Searches the whole output from the start on each try, so a second call with the same prefix
// finds the same line again. An empty prefix accepts the first complete line.
std::optional<std::string> CapturedProcess::wait_for_line(const std::string& prefix,
                                                          std::chrono::milliseconds limit) {
  std::optional<std::string> found;
  eventually(
      [&] {
        std::istringstream lines(out());
        std::string line;
        while (std::getline(lines, line)) {
          // getline reaches the end of the stream only on a line without its newline. Output of
          // "port=80" is therefore not taken yet, as "80\n" may still follow and make it port
          // 8080.
          if (line.starts_with(prefix) && !lines.eof()) {
            found = line;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

// On time-out the result is nullopt and nothing is killed here; that is left to the destructor.
// After an exit, waiting for the readers can add up to ten seconds to the limit.
std::optional<ExitStatus> CapturedProcess::wait(std::chrono::milliseconds limit) {
  auto status = child_.wait(SteadyClock::now() + limit);
  if (!status) return std::nullopt;
  // Let the readers take what the process wrote last.
  out_reader_->wait(SteadyClock::now() + std::chrono::seconds(5));
  err_reader_->wait(SteadyClock::now() + std::chrono::seconds(5));
  return *status;
}

// An unset PATH finds nothing, and empty entries, which a shell takes as the current directory,
// are skipped.
bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Binding to port 0 lets the kernel choose, and getsockname tells what it chose. The socket is
// closed again, so the port is not reserved for the caller. The result is 0 when a step fails.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

std::unique_ptr<VirtualDisplay> VirtualDisplay::start(std::chrono::milliseconds limit) {
  if (!have_program("Xvfb")) return nullptr;
  // -displayfd: the server picks a free display and writes its number.
  auto server = CapturedProcess::start(
      {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {});
  // Descriptor 1 is the captured stdout, so the display number comes as an ordinary line: "5"
  // becomes the display ":5".
  auto line = server->wait_for_line("", limit);
  if (!line || line->empty()) return nullptr;
  auto d = std::unique_ptr<VirtualDisplay>(new VirtualDisplay());
  d->display_ = ":" + *line;
  d->server_ = std::move(server);
  return d;
}

std::unique_ptr<WebDriver> WebDriver::start(EnvList env, std::chrono::milliseconds limit) {
  return start_driver({}, std::move(env), limit);
}

std::unique_ptr<WebDriver> WebDriver::attach(const std::string& target, EnvList env,
                                             std::chrono::milliseconds limit) {
  return start_driver({"--target=" + target}, std::move(env), limit);
}

std::unique_ptr<WebDriver> WebDriver::start_driver(std::vector<std::string> extra, EnvList env,
                                                   std::chrono::milliseconds limit) {
  if (!have_program("WebKitWebDriver")) return nullptr;
  // Each call carries its own bound (call()'s limit); a script may well be
  // silent for longer than the client's default idle time-out.
  HttpClientOptions options;
  options.idle_timeout = std::chrono::minutes(10);
  auto http = HttpClient::create(options);
  if (!http) return nullptr;
  auto d = std::unique_ptr<WebDriver>(new WebDriver());
  d->http_ = std::move(http).value();
  // A port that was free a moment ago; another program taking it in between
  // shows as a driver that never answers.
  d->port_ = free_loopback_port();
  std::vector<std::string> argv = {"WebKitWebDriver", "--host=127.0.0.1",
                                   "--port=" + std::to_string(d->port_)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  d->driver_ = CapturedProcess::start(std::move(argv), std::move(env));
  // The driver needs time before it listens, so failed calls are expected here and simply repeated
  // until the limit.
  bool up = eventually(
      [&] { return d->call("GET", "/status", std::nullopt, std::chrono::seconds(2)).ok; }, limit);
  // Dropping d also destroys the CapturedProcess it holds, which kills the driver.
  if (!up) return nullptr;
  return d;
}

// Sends one command and waits for its whole answer. Failures do not throw: ok stays false and
// value describes a transport error, an unusable body, or the error the driver itself reported.
WebDriver::Answer WebDriver::call(const std::string& method, const std::string& path,
                                  const std::optional<nlohmann::json>& body,
                                  std::chrono::milliseconds limit) {
  HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
  req.headers.push_back({"Content-Type", "application/json"});
  if (body) req.body = body->dump();
  std::stop_source stop;
  // One limit covers both sending and reading, since both use the same stop token. The timer must
  // be declared after stop: leaving the function destroys it first, which wakes and joins it while
  // stop still exists.
  std::jthread timer([&stop, limit](std::stop_token st) {
    if (!sleep_until(SteadyClock::now() + limit, st)) return;
    stop.request_stop();
  });
  Answer answer;
  auto res = http_->send(std::move(req), stop.get_token());
  if (!res) {
    answer.value = {{"error", "transport"}, {"message", res.error().display()}};
    return answer;
  }
  auto text = res->read_all(stop.get_token());
  if (!text) {
    answer.value = {{"error", "transport"}, {"message", text.error().display()}};
    return answer;
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value")) {
    answer.value = {{"error", "protocol"}, {"message", *text}};
    return answer;
  }
  // WebDriver wraps errors in "value" too, so the status decides; the value is kept either way for
  // the caller to show.
  answer.ok = res->status() == 200;
  answer.value = parsed["value"];
  return answer;
}

std::optional<std::string> WebDriver::new_session(const std::string& binary,
                                                  const std::vector<std::string>& args,
                                                  std::string* why) {
  // The JSON library turns a brace list of pairs that start with a string into an object, so the
  // brace depth decides the shape. This gives capabilities, then alwaysMatch, then the browser
  // options holding binary and the args array.
  return open_session(
      {{"capabilities",
        {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}},
      why);
}

std::optional<std::string> WebDriver::new_session(std::string* why) {
  // The empty object is spelled out because empty braces would become a JSON null.
  return open_session({{"capabilities", {{"alwaysMatch", nlohmann::json::object()}}}}, why);
}

std::optional<std::string> WebDriver::open_session(const nlohmann::json& caps, std::string* why) {
  Answer a = call("POST", "/session", caps);
  if (!a.ok || !a.value.contains("sessionId")) {
    if (why) *why = a.value.dump();
    return std::nullopt;
  }
  return a.value["sessionId"].get<std::string>();
}

// The script reports its result by calling the callback that WebDriver passes as last argument;
// with no arguments given here, that is arguments[0].
WebDriver::Answer WebDriver::execute_async(const std::string& session, const std::string& script,
                                           std::chrono::milliseconds limit) {
  call("POST", "/session/" + session + "/timeouts", nlohmann::json{{"script", limit.count()}});
  // The HTTP limit is longer than the script's, so the driver can report a script time-out itself.
  // A limit of 30 seconds sets 30000 ms in the driver and 40 seconds for this call.
  return call("POST", "/session/" + session + "/execute/async",
              nlohmann::json{{"script", script}, {"args", nlohmann::json::array()}},
              limit + std::chrono::seconds(10));
}

}  // namespace qm::testing
