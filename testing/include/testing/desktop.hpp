// Driving the desktop application from tests and benchmarks: its process
// with captured output, a private X display (Xvfb), and WebKitWebDriver
// sessions that launch it. Every wait is bounded.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http.hpp"
#include "support/subprocess.hpp"

namespace qm::testing {

using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A child process whose standard output and error are collected as text.
// The destructor kills (by its process group) and reaps it.
class CapturedProcess {
 public:
  // Aborts the test program when the process cannot be started.
  static std::unique_ptr<CapturedProcess> start(std::vector<std::string> argv, EnvList env);
  ~CapturedProcess();

  pid_t pid() const { return child_.pid(); }
  std::string out() const;
  std::string err() const;
  // The first line of standard output that starts with `prefix`, waiting at
  // most `limit` for it.
  std::optional<std::string> wait_for_line(const std::string& prefix,
                                           std::chrono::milliseconds limit);
  // The exit status once the process ends within `limit`; nullopt otherwise.
  std::optional<ExitStatus> wait(std::chrono::milliseconds limit);
  void signal(int sig) { child_.kill_group(sig); }

 private:
  explicit CapturedProcess(Subprocess child) : child_(std::move(child)) {}
  Subprocess child_;
  struct Text {
    mutable std::mutex mu;
    std::string out, err;
  };
  std::shared_ptr<Text> text_ = std::make_shared<Text>();
  std::unique_ptr<PipeReader> out_reader_, err_reader_;
};

// Whether `name` is an executable in PATH.
bool have_program(const std::string& name);

// A free TCP port of 127.0.0.1 at the moment of asking.
std::uint16_t free_loopback_port();

// An X server of its own on a free display number.
class VirtualDisplay {
 public:
  // nullptr when Xvfb is missing or does not start within `limit`.
  static std::unique_ptr<VirtualDisplay> start(
      std::chrono::milliseconds limit = std::chrono::seconds(20));
  const std::string& display() const { return display_; }  // ":N"

 private:
  std::unique_ptr<CapturedProcess> server_;
  std::string display_;
};

// WebKitWebDriver on a loopback port, started with `env` added to ours
// (what the application it launches inherits).
class WebDriver {
 public:
  // nullptr when WebKitWebDriver is missing or does not answer in `limit`.
  static std::unique_ptr<WebDriver> start(
      EnvList env, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // WebKitWebDriver for a browser that runs already, reached at `target`
  // ("address:port", the WEBKIT_INSPECTOR_SERVER that the first driver gave
  // it). A session ends with its page's web process (the page "crashed")
  // while the browser goes on: a test goes on through such a driver.
  // nullptr as start().
  static std::unique_ptr<WebDriver> attach(
      const std::string& target, EnvList env,
      std::chrono::milliseconds limit = std::chrono::seconds(20));

  // One WebDriver command: the "value" of its answer, or the error object
  // ({"error": ..., "message": ...}) with ok false.
  struct Answer {
    bool ok = false;
    nlohmann::json value;
  };
  Answer call(const std::string& method, const std::string& path,
              const std::optional<nlohmann::json>& body = std::nullopt,
              std::chrono::milliseconds limit = std::chrono::seconds(60));

  // A new session whose browser is `binary` with `args`; the session id, or
  // nullopt with the reason written to `why`.
  std::optional<std::string> new_session(const std::string& binary,
                                         const std::vector<std::string>& args, std::string* why);
  // A new session with the browser the driver was attached to.
  std::optional<std::string> new_session(std::string* why);
  // Runs `script` as an asynchronous script (its last argument is the
  // callback) in the session's page.
  Answer execute_async(const std::string& session, const std::string& script,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  static std::unique_ptr<WebDriver> start_driver(std::vector<std::string> extra, EnvList env,
                                                 std::chrono::milliseconds limit);
  std::optional<std::string> open_session(const nlohmann::json& caps, std::string* why);

  std::unique_ptr<CapturedProcess> driver_;
  std::shared_ptr<HttpClient> http_;
  std::uint16_t port_ = 0;
};

}  // namespace qm::testing
