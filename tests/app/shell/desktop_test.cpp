// The quillmar-studio executable as a user meets it: over the loopback
// transport without a display, and as a window under Xvfb driven by
// WebKitWebDriver (automation is switched on by QUILLMAR_STUDIO_AUTOMATION,
// which also adds the "test:" commands).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access_acl.hpp"
#include "app/agents/profile_files.hpp"
#include "app/app_db.hpp"
#include "app/shell/app_runner.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/automation.hpp"
#include "app/shell/data_dir_check.hpp"
#include "app/shell/main_window.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/updater.hpp"
#include "app/version.hpp"
#include "engine/rag/store.hpp"
#include "half_open_flood.hpp"
#include "support/http.hpp"
#include "testing/deep_tree.hpp"
#include "testing/desktop.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/scope_exit.hpp"
#include "testing/temp_dir.hpp"
#include "x_window.hpp"

namespace quillmar::app::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qm::testing::CapturedProcess;
using qm::testing::EnvList;
using qm::testing::path_of_length;

const std::string kBinary = QM_STUDIO_PATH;

// How long a launch of the program may take to print its address, or to
// end. Under the sanitizers on a busy machine that can be many times the
// usual second; the limit only bounds a hang.
constexpr auto kLaunch = 60s;

// The page's address without its fragment, where the front end keeps its
// route ("#/onboarding"): the document is what must never change.
std::string page_of(const json& url) {
  if (!url.is_string()) return url.dump();
  const std::string text = url.get<std::string>();
  return text.substr(0, text.find('#'));
}

std::string sha256_base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      digest, static_cast<int>(length))));
  return out;
}

std::string gunzip(const std::string& data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

// A file of /proc/<pid>, empty when the process is gone: it may end
// between the open and the read, which then fails (ESRCH), and a stream
// reading it would throw.
std::string proc_file(pid_t pid, const char* name) {
  std::string text;
  const int fd =
      ::open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The parent of process `pid` as /proc shows it; nullopt once there is no
// such process, that is once its end has been collected.
std::optional<pid_t> parent_of(pid_t pid) {
  const std::string text = proc_file(pid, "stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  if (!(fields >> state >> ppid)) return std::nullopt;
  return ppid;
}

// The processes whose parent is `parent` now.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (parent_of(pid) == parent) out.push_back(pid);
  }
  return out;
}

// The program's process (not the guard in front of it): the one whose
// command line names this test's data directory, started as `binary`.
std::optional<pid_t> program_of(const std::filesystem::path& data_dir,
                                const std::string& binary = kBinary) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = proc_file(std::stoi(name), "cmdline");
    if (cmdline.starts_with(binary + '\0') &&
        cmdline.find('\0' + data_dir.string() + '\0') != std::string::npos) {
      return std::stoi(name);
    }
  }
  return std::nullopt;
}

// Whether every one of `pids` has stopped being a child of `parent` (it
// ended and its end was collected) within 30 s; the ones left are named.
::testing::AssertionResult all_collected(pid_t parent, const std::vector<pid_t>& pids) {
  std::vector<pid_t> left;
  const bool done = qm::testing::eventually(
      [&] {
        left.clear();
        for (pid_t pid : pids) {
          if (parent_of(pid) == parent) left.push_back(pid);
        }
        return left.empty();
      },
      30s);
  if (done) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "still children of " << parent << ":";
  for (pid_t pid : left) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    failure << "\n  " << line;
  }
  return failure;
}

// The event names of every batch the mock capture service received.
std::vector<std::string> captured_events(const qm::testing::MockHttpServer& capture) {
  std::vector<std::string> names;
  for (const auto& r : capture.requests()) {
    auto body = json::parse(gunzip(r.body), nullptr, false);
    if (body.is_discarded() || !body.contains("batch")) continue;
    for (const auto& e : body["batch"]) names.push_back(e.value("event", ""));
  }
  return names;
}

TEST(RunArgs, ParsesTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::optional<RunArgs> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {{}, RunArgs{}},
      {{"--serve"}, RunArgs{true, std::nullopt, std::nullopt}},
      {{"--serve", "--port", "0"}, RunArgs{true, 0, std::nullopt}},
      {{"--serve", "--port", "8123"}, RunArgs{true, 8123, std::nullopt}},
      {{"--port", "8123", "--serve"}, RunArgs{true, 8123, std::nullopt}},
      {{"--data-dir", "/x/y"}, RunArgs{false, std::nullopt, std::filesystem::path("/x/y")}},
      {{"--port", "8123"}, std::nullopt},
      {{"--serve", "--port"}, std::nullopt},
      {{"--serve", "--port", "65536"}, std::nullopt},
      {{"--serve", "--port", "12ab"}, std::nullopt},
      {{"--data-dir", ""}, std::nullopt},
      {{"--verbose"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_run_args(c.args);
    std::string label = ::testing::PrintToString(c.args);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << label;
    } else {
      EXPECT_FALSE(got.has_value()) << label;
    }
  }
}

// --data-dir wins over the application's lookup, which is asked only
// without it; either way the directory comes back absolute and normal, and
// the lookup's failure is the answer.
TEST(RunArgs, TheDataDirectoryIsTheCommandLinesElseTheLookups) {
  int asked = 0;
  const DataDirLookup lookup = [&]() -> qm::Result<std::filesystem::path, std::string> {
    ++asked;
    return std::filesystem::path("/from/lookup/./dir");
  };
  const DataDirLookup failing = []() -> qm::Result<std::filesystem::path, std::string> {
    return qm::Unexpected{std::string("no home directory")};
  };
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The directory, or the failure's message after "error: ".
  auto shown = [](const qm::Result<std::filesystem::path, std::string>& r) {
    return r.has_value() ? r.value().string() : "error: " + r.error();
  };

  RunArgs given;
  given.data_dir = "/given/../dir";
  EXPECT_EQ(shown(resolve_data_dir(given, lookup)), "/dir");
  given.data_dir = "relative";
  EXPECT_EQ(shown(resolve_data_dir(given, failing)),
            (cwd / "relative").lexically_normal().string());
  EXPECT_EQ(asked, 0);

  EXPECT_EQ(shown(resolve_data_dir(RunArgs{}, lookup)), "/from/lookup/dir");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(shown(resolve_data_dir(RunArgs{}, failing)), "error: no home directory");
}

TEST(DialogAnswerQueue, TakesAnswersInOrderAndRefusesMalformedOnesWhole) {
  DialogAnswerQueue queue;
  EXPECT_EQ(queue.take(), std::nullopt);
  auto pushed = queue.push(Json::parse(R"({"answers": ["/home/u/project", null]})"));
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(*pushed, 2u);
  const struct {
    const char* args;
    const char* error;
  } refused[] = {
      {R"({})", "answers must be an array of paths and nulls"},
      {R"({"answers": "/x"})", "answers must be an array of paths and nulls"},
      {R"(["/x"])", "answers must be an array of paths and nulls"},
      {R"({"answers": ["/x", 3]})",
       "answers[1] must be a path (a non-empty string without NUL) or null"},
      {R"({"answers": [""]})",
       "answers[0] must be a path (a non-empty string without NUL) or null"},
      {R"({"answers": [null, "/a\u0000b"]})",
       "answers[1] must be a path (a non-empty string without NUL) or null"},
      {R"({"answers": [["/x"]]})",
       "answers[0] must be a path (a non-empty string without NUL) or null"},
  };
  for (const auto& c : refused) {
    auto got = queue.push(Json::parse(c.args));
    ASSERT_FALSE(got) << c.args;
    EXPECT_EQ(got.error(), c.error) << c.args;
  }
  // The refused calls queued nothing, not even their valid leading entries.
  pushed = queue.push(Json::parse(R"({"answers": ["/later"]})"));
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, 3u);
  EXPECT_EQ(queue.take(), Json("/home/u/project"));
  EXPECT_EQ(queue.take(), Json(nullptr));
  EXPECT_EQ(queue.take(), Json("/later"));
  EXPECT_EQ(queue.take(), std::nullopt);
}

// One application directory and runtime directory per test, so instances
// of different tests never meet.
class Studio : public ::testing::Test {
 protected:
  EnvList base_env(std::optional<std::string> display = std::nullopt) {
    return {
        {"DISPLAY", display},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
        {"QUILLMAR_STUDIO_DATA_DIR", std::nullopt},
        {"QUILLMAR_STUDIO_AUTOMATION", "1"},
        {"QUILLMAR_STUDIO_ANALYTICS_KEY", "test-key"},
        {"QUILLMAR_STUDIO_ANALYTICS_HOST", capture_.url()},
        // GTK and WebKit keep caches for the life of the process; only our
        // own leaks would matter, and the suite's own tests find those.
        {"ASAN_OPTIONS", "detect_leaks=0"},
    };
  }
  std::filesystem::path data_dir() const { return tmp_ / "data"; }

  void SetUp() override {
    std::filesystem::create_directory(tmp_ / "run");
    std::filesystem::permissions(tmp_ / "run", std::filesystem::perms::owner_all);
    capture_.set("/batch/", qm::testing::MockResponse::json(200, R"({"status":1})"));
  }

  qm::testing::TempDir tmp_{"qm-studio"};
  qm::testing::MockHttpServer capture_;
};

// The loopback transport of a process started with --serve.
struct Served {
  std::unique_ptr<CapturedProcess> process;
  std::string origin;  // http://127.A.B.C:PORT
  std::string token;
  std::shared_ptr<qm::HttpClient> http = qm::HttpClient::create().value();

  // `shell`, when given, is a shell command run first, in the process
  // that then becomes the program; `binary` is the program's file.
  static std::optional<Served> start(const std::vector<std::string>& args, EnvList env,
                                     std::string shell = {}, const std::string& binary = kBinary) {
    Served s;
    std::vector<std::string> argv = {binary};
    if (!shell.empty()) argv = {"/bin/sh", "-c", shell + " && exec \"$0\" \"$@\"", binary};
    argv.insert(argv.end(), args.begin(), args.end());
    s.process = CapturedProcess::start(argv, std::move(env));
    auto line = s.process->wait_for_line("http://127.", kLaunch);
    if (!line) {
      // What the program said instead, for the failure that follows.
      std::fprintf(stderr, "no address printed; standard output:\n%s\nstandard error:\n%s\n",
                   s.process->out().c_str(), s.process->err().c_str());
      return std::nullopt;
    }
    auto hash = line->find("/#token=");
    s.origin = line->substr(0, hash);
    s.token = line->substr(hash + 8);
    return s;
  }

  // {status, body}
  std::pair<int, std::string> invoke(const std::string& command,
                                     const json& args = json::object()) {
    qm::HttpRequest req;
    req.method = "POST";
    req.url = origin + "/ipc/" + command;
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = args.dump();
    return send(std::move(req));
  }
  std::pair<int, std::string> get(const std::string& path) {
    qm::HttpRequest req;
    req.url = origin + path;
    return send(std::move(req));
  }
  struct Fetched {
    int status = 0;
    std::string content_type;
    std::string content_encoding;
    std::string csp;
    std::string body;  // as sent, i.e. still compressed when encoded
  };
  Fetched fetch(const std::string& path, qm::HttpHeaders headers = {}) {
    qm::HttpRequest req;
    req.url = origin + path;
    req.headers = std::move(headers);
    Fetched f;
    auto res = http->send(std::move(req), {});
    if (!res) return f;
    f.status = res->status();
    f.content_type = res->header("Content-Type").value_or("");
    f.content_encoding = res->header("Content-Encoding").value_or("");
    f.csp = res->header("Content-Security-Policy").value_or("");
    f.body = res->read_all({}).value_or("");
    return f;
  }
  std::pair<int, std::string> send(qm::HttpRequest req) {
    auto res = http->send(std::move(req), {});
    if (!res) return {0, res.error().display()};
    auto body = res->read_all({});
    return {res->status(), body ? *body : std::string()};
  }
};

TEST_F(Studio, ServesTheFrontEndAndCommandsOverLoopbackWithoutADisplay) {
  auto served = Served::start({"--data-dir", data_dir().string()}, base_env());
  ASSERT_TRUE(served) << "no address printed";
  EXPECT_EQ(served->token.size(), 64u);

  // The built-in front end: its page under a policy that allows exactly
  // its own script files, and the entry script, compressed for clients
  // that take brotli and plain for those that do not.
  auto page = served->fetch("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Quillmar Studio</title>"), std::string::npos);
  const std::string script_src = page.csp.substr(0, page.csp.find("; style-src"));
  EXPECT_TRUE(script_src.starts_with("default-src 'self'; script-src 'self' 'sha256-")) << page.csp;
  for (const char* loose : {"unsafe-inline", "unsafe-eval", "wasm-unsafe-eval", "http"}) {
    EXPECT_EQ(script_src.find(loose), std::string::npos) << page.csp;
  }
  const std::regex entry_re(R"re(<script type="module" crossorigin src="(/assets/[^"]+\.js)">)re");
  std::smatch entry;
  ASSERT_TRUE(std::regex_search(page.body, entry, entry_re)) << page.body;
  auto plain = served->fetch(entry[1]);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(plain.content_encoding, "");
  EXPECT_NE(script_src.find("'sha256-" + sha256_base64(plain.body) + "'"), std::string::npos)
      << page.csp;
  auto compressed = served->fetch(entry[1], {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(compressed.status, 200);
  EXPECT_EQ(compressed.content_encoding, "br");
  EXPECT_LT(compressed.body.size(), plain.body.size());
  EXPECT_EQ(brotli_decode(compressed.body), plain.body);
  EXPECT_EQ(served->get("/placeholder.js").first, 404);

  // Results and rejections both come back, on the main loop.
  auto echo = served->invoke("test:echo", json{{"text", "grüße"}});
  EXPECT_EQ(echo.first, 200);
  EXPECT_EQ(json::parse(echo.second), (json{{"text", "grüße"}}));
  auto missing = served->invoke("no_such_command");
  EXPECT_EQ(missing.first, 400);
  EXPECT_EQ(json::parse(missing.second), "Command no_such_command not found");
  // Served without a window: there is none to describe.
  EXPECT_EQ(json::parse(served->invoke("test:window").second), nullptr);

  // The data directory was created and the database migrated, both private.
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(data_dir() / "app.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// "Max open files" of a running process: {soft, hard}.
std::optional<std::pair<std::string, std::string>> open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return std::pair(soft, hard);
  }
  return std::nullopt;
}

TEST_F(Studio, RaisesItsSoftDescriptorLimitToTheHardOne) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max <= 256) GTEST_SKIP() << "the hard descriptor limit is 256 or less";
  auto served =
      Served::start({"--serve", "--data-dir", data_dir().string()}, base_env(), "ulimit -Sn 256");
  ASSERT_TRUE(served) << "no address printed";
  auto limits = open_file_limits(served->process->pid());
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->first, limits->second);
  EXPECT_EQ(limits->second, std::to_string(lim.rlim_max));
}

// CPU seconds a process has used so far.
double cpu_seconds_of(pid_t pid) {
  const std::string text = proc_file(pid, "stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A turn through the served transport while 2,000 connections from another
// process sit half-open on it, the program held to 1,024 descriptors (soft
// and hard, so that it cannot raise them): other commands are still
// answered at once, the program does not spin, and the turn ends with its
// reply stored.
TEST_F(Studio, ATurnEndsWithItsReplyWhileHalfOpenConnectionsFloodTheTransport) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 2100) GTEST_SKIP() << "the hard descriptor limit is below 2,100";
  // The reply waits until the flood is in place.
  std::promise<void> flood_in_place;
  std::shared_future<void> gate = flood_in_place.get_future().share();
  qm::testing::MockHttpServer provider;
  provider.set_handler([gate](const qm::testing::RecordedRequest& r) {
    if (r.path().ends_with("/chat/completions")) gate.wait_for(120s);
    json first{{"choices", {{{"index", 0}, {"delta", {{"content", "Hello from "}}}}}}};
    json second{{"choices", {{{"index", 0}, {"delta", {{"content", "the loopback."}}}}}}};
    return qm::testing::MockResponse::event_stream(
        {qm::testing::sse_data(first.dump()), qm::testing::sse_data(second.dump()),
         qm::testing::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
         qm::testing::sse_data("[DONE]")});
  });
  auto served =
      Served::start({"--serve", "--data-dir", data_dir().string()}, base_env(), "ulimit -n 1024");
  ASSERT_TRUE(served) << "no address printed";
  const pid_t pid = served->process->pid();
  auto call = [&](const std::string& command, const json& args) {
    auto [status, body] = served->invoke(command, args);
    EXPECT_EQ(status, 200) << command << ": " << body;
    return json::parse(body, nullptr, false);
  };
  json templates = call("list_profile_templates", json::object());
  ASSERT_TRUE(templates.is_array() && !templates.empty());
  json agent = call(
      "create_profile",
      {{"template", templates[0]["id"]},
       {"settings", {{"name", "Scout"}, {"description", ""}, {"icon", "robot"}, {"color", ""}}},
       {"sharedMemory", false},
       {"defaultProviderFrom", nullptr}});
  call("set_active_profile", {{"id", agent["id"]}});
  call("save_provider", {{"name", "mock"},
                         {"input",
                          {{"kind", "openai_compatible"},
                           {"apiBase", provider.url() + "/v1"},
                           {"defaultModel", "mock-model"},
                           {"models", {"mock-model"}},
                           {"envVar", nullptr},
                           {"apiKey", nullptr},
                           {"clearApiKey", false},
                           {"timeoutSecs", nullptr},
                           {"maxTokens", nullptr},
                           {"contextWindow", nullptr},
                           {"replayThinking", false},
                           {"effort", "default"}}}});
  json config = call("read_config_structured", {{"profileId", nullptr}});
  config["defaultProvider"] = "mock";
  call("save_general_settings", {{"profileId", nullptr}, {"settings", config}});
  call("restart_all_agents", json::object());
  const json connection_id = agent["embeddedConnectionId"];
  json session = call("create_session", {{"model", nullptr},
                                         {"skills", json::array()},
                                         {"mode", nullptr},
                                         {"effort", nullptr},
                                         {"connectionId", connection_id}});
  ASSERT_TRUE(session.contains("id")) << session.dump();

  auto turn_client = qm::HttpClient::create({.connect_timeout = 20s, .idle_timeout = 180s});
  ASSERT_TRUE(turn_client);
  auto turn = std::async(std::launch::async, [&] {
    qm::HttpRequest req;
    req.method = "POST";
    req.url = served->origin + "/ipc/send_prompt";
    req.headers = {{"Authorization", "Bearer " + served->token},
                   {"Content-Type", "application/json"}};
    req.body = json{{"sessionId", session["id"]},
                    {"content", "Hi"},
                    {"images", json::array()},
                    {"connectionId", connection_id}}
                   .dump();
    auto res = (*turn_client)->send(std::move(req), {});
    if (!res) return std::pair(0, res.error().display());
    return std::pair(static_cast<int>(res->status()), res->read_all({}).value_or(""));
  });
  // On the way out, before the turn is waited for.
  struct OpenGate {
    std::promise<void>& p;
    ~OpenGate() {
      try {
        p.set_value();
      } catch (const std::future_error&) {  // already open
      }
    }
  } open_gate_at_end{flood_in_place};
  ASSERT_TRUE(provider.wait_for_requests(1, 60s)) << "the turn did not reach the provider";

  const std::string host = served->origin.substr(7, served->origin.rfind(':') - 7);
  in_addr served_address{};
  ASSERT_EQ(::inet_pton(AF_INET, host.c_str(), &served_address), 1) << host;
  auto flood = testing::HalfOpenFlood::start(
      static_cast<std::uint16_t>(std::stoi(served->origin.substr(served->origin.rfind(':') + 1))),
      2000, ntohl(served_address.s_addr));
  ASSERT_TRUE(flood);
  auto connected = flood->wait_ready(90s);
  ASSERT_TRUE(connected.has_value()) << "the flood did not report";
  ASSERT_EQ(*connected, 2000);

  auto quick = qm::HttpClient::create({.connect_timeout = 20s, .idle_timeout = 20s});
  ASSERT_TRUE(quick);
  served->http = *quick;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(served->invoke("test:echo", json{{"during", "flood"}}),
            std::pair(200, std::string(R"({"during":"flood"})")));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);

  // Answered, the echo came after the whole flood in the listen backlog: the
  // server has taken every connection in, and from here on it must be idle.
  const double cpu_before = cpu_seconds_of(pid);
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu_seconds_of(pid) - cpu_before, 0.5);

  flood_in_place.set_value();
  ASSERT_EQ(turn.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(turn.get(), std::pair(200, std::string("null")));
  json conversation =
      call("get_session_messages", {{"id", session["id"]}, {"connectionId", connection_id}});
  ASSERT_TRUE(conversation.contains("messages")) << conversation.dump();
  const json& messages = conversation["messages"];
  ASSERT_GE(messages.size(), 2u) << conversation.dump();
  EXPECT_EQ(messages[messages.size() - 2]["role"], "user");
  EXPECT_EQ(messages.back()["role"], "assistant");
  EXPECT_EQ(messages.back()["content"], "Hello from the loopback.");
}

TEST_F(Studio, AgentsWithVectorMemoryStartInTheProgramItself) {
  // The agents' memory stores load sqlite-vec from beside the program that
  // runs them: an agent with an embedding provider needs it, and so does a
  // store that already holds vectors, embeddings or not.
  namespace fs = std::filesystem;
  qm::testing::MockHttpServer provider;
  provider.set("/v1/embeddings",
               qm::testing::MockResponse::json(
                   200, R"({"data":[{"index":0,"embedding":[0.1,0.2,0.3,0.4]}],"model":"embed"})"));
  const std::string providers = "default_provider = \"local\"\n\n[providers.local]\napi_base = \"" +
                                provider.url() +
                                "/v1\"\ndefault_model = \"m1\"\nmodels = [\"m1\"]\n";
  {
    auto conn = app::open_app_db(data_dir());
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    app::AppDb db(std::move(*conn));
    for (const char* id : {"embedding", "stored-vectors"}) {
      ASSERT_TRUE(app::insert_profile_row(db, id, "general", app::ProfileSettings{id, "", "", ""}));
    }
  }
  const fs::path embedding = data_dir() / "profiles" / "embedding";
  const fs::path stored = data_dir() / "profiles" / "stored-vectors";
  fs::create_directories(embedding);
  fs::create_directories(stored);
  qm::testing::write_file(embedding / "config.toml",
                          providers +
                              "\n[memory]\nembedding_provider = \"local\"\n"
                              "embedding_model = \"embed\"\n");
  qm::testing::write_file(stored / "config.toml", providers);
  {
    // Made by this test program, which has the extension beside it.
    auto store = open_memory_store(stored / "memory.db", VectorUse::Vectors);
    ASSERT_TRUE(store.has_value()) << store.error().display();
    ASSERT_TRUE((*store)->ensure_embedding_space("embed", 4).has_value());
  }

  auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, base_env());
  ASSERT_TRUE(served) << "no address printed";
  for (const char* id : {"embedding", "stored-vectors"}) {
    EXPECT_EQ(served->invoke("start_agent", json{{"profileId", id}}),
              std::pair(200, std::string("null")))
        << id << "\n"
        << served->process->err();
  }
  EXPECT_EQ(served->process->err().find("sqlite-vec"), std::string::npos) << served->process->err();
}

// An agent's shell can make its folder as deep as it likes: deleting the
// agent answers once the folder is set aside, a SIGTERM with its removal
// under way ends the program promptly, and the next run finishes it.
TEST_F(Studio, ADeepAgentFolderHoldsUpNeitherItsDeletionNorTheProgramsEnd) {
  namespace fs = std::filesystem;
  const fs::path profiles = data_dir() / "profiles";
  {
    auto conn = app::open_app_db(data_dir());
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    app::AppDb db(std::move(*conn));
    for (const char* id : {"keep", "deep"}) {
      ASSERT_TRUE(app::insert_profile_row(db, id, "general", app::ProfileSettings{id, "", "", ""}));
    }
    ASSERT_TRUE(app::set_app_state(db, "profiles.active", "keep"));
  }
  fs::create_directories(profiles / "deep" / "workspace");
  qm::testing::make_folder_chain(profiles / "deep" / "workspace" / "d", 30'000);

  {
    auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, base_env());
    ASSERT_TRUE(served) << "no address printed";
    EXPECT_EQ(served->invoke("delete_profile", json{{"id", "deep"}}),
              std::pair(200, std::string("null")))
        << served->process->err();
    EXPECT_FALSE(fs::exists(profiles / "deep"));
    EXPECT_EQ(app::profile_folders_set_aside(profiles).size(), 1u) << "removed before the answer";
    served->process->signal(SIGTERM);
    EXPECT_TRUE(served->process->wait(30s)) << "the removal held up the end";
  }
  auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, base_env());
  ASSERT_TRUE(served) << "no address printed";
  EXPECT_TRUE(qm::testing::eventually(
      [&] { return app::profile_folders_set_aside(profiles).empty(); }, std::chrono::seconds(120)))
      << "the next run did not finish it";
  EXPECT_TRUE(fs::exists(profiles / "keep" / "config.toml"));
  served->process->signal(SIGTERM);
  EXPECT_TRUE(served->process->wait(30s));
}

// A browser keeps what an origin held (storage, a service worker, cached
// scripts), and whoever binds a stopped run's address and port serves that
// origin next: every start serves an origin no earlier start served, on
// the port asked for too, with a new token. What the page keeps between
// starts the program keeps for it.
TEST_F(Studio, EveryServedStartTakesAFreshOriginAndTokenAndKeepsThePagesValues) {
  struct Address {
    std::string origin;
    std::string token;
  };
  auto run = [&](std::vector<std::string> extra, const std::function<void(Served&)>& meanwhile) {
    std::vector<std::string> args = {"--serve", "--data-dir", data_dir().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto served = Served::start(args, base_env());
    EXPECT_TRUE(served) << "no address printed";
    if (!served) return Address{};
    EXPECT_EQ(served->invoke("test:echo").first, 200);
    // The token is never written to disk.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "serve-token"));
    meanwhile(*served);
    served->process->signal(SIGTERM);
    EXPECT_TRUE(served->process->wait(kLaunch));
    return Address{served->origin, served->token};
  };
  auto host_of = [](const std::string& origin) { return origin.substr(7, origin.rfind(':') - 7); };
  auto port_of = [](const std::string& origin) { return origin.substr(origin.rfind(':') + 1); };

  std::vector<Address> runs;
  runs.push_back(run({}, [](Served& s) {
    EXPECT_EQ(s.invoke("page:keep_value", json{{"key", "projects"}, {"value", "{\"p\":\"1\"}"}}),
              std::pair(200, std::string("null")));
  }));
  const std::string chosen = std::to_string(qm::testing::free_loopback_port());
  for (int i = 0; i < 2; ++i) {
    runs.push_back(run({"--port", chosen}, [](Served& s) {
      EXPECT_EQ(s.invoke("page:kept_values"),
                std::pair(200, std::string(R"({"projects":"{\"p\":\"1\"}"})")));
    }));
  }
  runs.push_back(run({"--port", "0"}, [](Served&) {}));
  std::set<std::string> hosts, tokens;
  for (const Address& a : runs) {
    SCOPED_TRACE(a.origin);
    ASSERT_TRUE(a.origin.starts_with("http://127.")) << a.origin;
    EXPECT_NE(host_of(a.origin), "127.0.0.1");
    EXPECT_EQ(a.token.size(), 64u);
    hosts.insert(host_of(a.origin));
    tokens.insert(a.token);
  }
  EXPECT_EQ(hosts.size(), runs.size());
  EXPECT_EQ(tokens.size(), runs.size());
  EXPECT_EQ(port_of(runs[1].origin), chosen);
  EXPECT_EQ(port_of(runs[2].origin), chosen);
  std::string recorded;
  for (const Address& a : runs) recorded += a.origin.substr(7) + "\n";
  EXPECT_EQ(qm::testing::read_file(data_dir() / "serve-origins"), recorded);
  for (const char* file : {"serve-origins", "served-page.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((data_dir() / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(Studio, AnInvalidAnalyticsHostLeavesAnalyticsUnconfigured) {
  EnvList env = base_env();
  for (auto& [name, value] : env) {
    if (name == "QUILLMAR_STUDIO_ANALYTICS_HOST") value = "http://capture.example";
  }
  auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, env);
  ASSERT_TRUE(served) << "no address printed";
  EXPECT_EQ(served->invoke("test:echo").first, 200);
  EXPECT_EQ(served->invoke("send_feedback", json{{"kind", "idea"}, {"message", "hi"}}),
            std::pair(400, std::string(R"({"kind":"other","message":"Couldn't send feedback: )"
                                       R"(usage analytics is not configured"})")));
  served->process->signal(SIGTERM);
  auto status = served->process->wait(kLaunch);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, 0);
  EXPECT_EQ(served->process->err(),
            "usage analytics is not configured: analytics host must be an https URL (plain http "
            "only to loopback): http://capture.example\n");
}

// A served program has no window to bring forward: a later launch prints
// its address, so that a user who lost it gets it back.
TEST_F(Studio, ASecondLaunchHandsOverAndExitsWithoutTouchingData) {
  auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, base_env());
  ASSERT_TRUE(served);
  const std::string line = served->origin + "/#token=" + served->token + "\n";
  const std::string port = served->origin.substr(served->origin.rfind(':') + 1);
  for (std::vector<std::string> extra : std::vector<std::vector<std::string>>{
           {}, {"--port", port}, {"--port", std::to_string(qm::testing::free_loopback_port())}}) {
    std::vector<std::string> argv = {kBinary, "--serve", "--data-dir", data_dir().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    SCOPED_TRACE(argv.size());
    auto second = CapturedProcess::start(argv, base_env());
    auto status = second->wait(kLaunch);
    ASSERT_TRUE(status) << "the second launch did not end";
    EXPECT_TRUE(status->success()) << status->code << "/" << status->signal << second->err();
    EXPECT_EQ(second->out(), line);  // the running program's, none of its own
  }
  EXPECT_EQ(served->process->out(), line);
  EXPECT_EQ(served->invoke("test:echo").first, 200);
}

// A launch from a shell without XDG_RUNTIME_DIR looks for the running
// program in another runtime directory, yet the data directory is the same:
// it hands over to the running program, and when it cannot reach it, it
// ends with 1 naming the data directory rather than starting a second
// program on it.
TEST_F(Studio, ALaunchFromAnotherRuntimeDirectoryHandsOverOrStops) {
  auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, base_env());
  ASSERT_TRUE(served);
  const std::string line = served->origin + "/#token=" + served->token + "\n";
  EnvList elsewhere = base_env();
  for (auto& [name, value] : elsewhere) {
    if (name == "XDG_RUNTIME_DIR") value = std::nullopt;
  }
  elsewhere.emplace_back("TMPDIR", (tmp_ / "tmp").string());
  std::filesystem::create_directory(tmp_ / "tmp");
  const std::vector<std::string> argv = {kBinary, "--serve", "--data-dir", data_dir().string()};

  auto second = CapturedProcess::start(argv, elsewhere);
  auto status = second->wait(30s);
  ASSERT_TRUE(status) << "the second launch did not end";
  EXPECT_TRUE(status->success()) << status->code << "/" << status->signal << second->err();
  EXPECT_EQ(second->out(), line);

  // Out of reach: its socket is gone.
  std::filesystem::remove(
      quillmar::app::shell::single_instance_socket_path(tmp_ / "run", data_dir()));
  auto third = CapturedProcess::start(argv, elsewhere);
  status = third->wait(30s);
  ASSERT_TRUE(status) << "the third launch did not end";
  EXPECT_EQ(status->signal, 0);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(third->err(), "quillmar-studio: the data folder " + data_dir().string() +
                              " is in use by another Quillmar Studio, which this launch cannot "
                              "reach; close that one first, or start this one with another "
                              "--data-dir\n");
  EXPECT_EQ(third->out(), "");
  EXPECT_EQ(served->invoke("test:echo").first, 200);
}

// A program that holds the data directory but is stopped (kill -STOP) takes
// no launch: a launch from the same runtime directory waits its bounded
// while, then ends with 1 naming the data directory, as one from another
// runtime directory does.
TEST_F(Studio, ALaunchThatAFrozenProgramCannotTakeNamesTheDataDirectory) {
  auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, base_env());
  ASSERT_TRUE(served);
  served->process->signal(SIGSTOP);
  auto resume = qm::testing::on_scope_exit([&] { served->process->signal(SIGCONT); });
  auto second =
      CapturedProcess::start({kBinary, "--serve", "--data-dir", data_dir().string()}, base_env());
  auto status = second->wait(60s);
  ASSERT_TRUE(status) << "the second launch did not end";
  EXPECT_EQ(status->signal, 0);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(second->err(), "quillmar-studio: the data folder " + data_dir().string() +
                               " is in use by another Quillmar Studio, which this launch cannot "
                               "reach; close that one first, or start this one with another "
                               "--data-dir\n");
  EXPECT_EQ(second->out(), "");
  served->process->signal(SIGCONT);
  EXPECT_EQ(served->invoke("test:echo").first, 200);
}

// A launch that the running program takes but never answers (here it ends
// before it has an address) ends with 1 naming the data directory: never
// with 0 and nothing printed, nor as if the program were still starting.
TEST_F(Studio, ALaunchThatGetsNoAnswerNamesTheDataDirectory) {
  // A stand-in for a program still starting: it holds the data directory
  // and takes launches, and has no address yet.
  std::promise<void> heard;
  quillmar::app::shell::SingleInstanceOptions options;
  options.runtime_dir = tmp_ / "run";
  options.reply_later = true;
  auto first = quillmar::app::shell::acquire_single_instance(
      data_dir(), [&](quillmar::app::shell::Activation) { heard.set_value(); }, options);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto* guard =
      std::get_if<std::unique_ptr<quillmar::app::shell::SingleInstanceGuard>>(&first.value());
  ASSERT_NE(guard, nullptr);

  auto second =
      CapturedProcess::start({kBinary, "--serve", "--data-dir", data_dir().string()}, base_env());
  ASSERT_EQ(heard.get_future().wait_for(30s), std::future_status::ready);
  guard->reset();  // it ends before it has an address
  auto status = second->wait(30s);
  ASSERT_TRUE(status) << "the second launch did not end";
  EXPECT_EQ(status->signal, 0);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(second->err(), "quillmar-studio: the Quillmar Studio that holds the data folder " +
                               data_dir().string() +
                               " took this launch but ended before it answered; launch it again "
                               "once that one has gone\n");
  EXPECT_EQ(second->out(), "");
}

// After an update, the program still running may be of the earlier
// version, which ends its answer with the end of the stream rather than a
// mark: a launch of this version takes that answer, prints it and ends
// with 0.
TEST_F(Studio, ALaunchTakesTheAnswerOfAnEarlierVersion) {
  const std::string line = "http://127.0.0.1:9/#token=" + std::string(64, 'e') + "\n";
  const std::filesystem::path socket = single_instance_socket_path(tmp_ / "run", data_dir());
  std::filesystem::path lock = socket;
  lock.replace_extension(".lock");
  qm::UniqueFd lock_fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock_fd);
  ASSERT_EQ(::flock(lock_fd.get(), LOCK_EX | LOCK_NB), 0);
  qm::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  // The earlier version: the launch's message up to its end, then the
  // acknowledgement and the address, then the end of the stream.
  auto earlier = std::async(std::launch::async, [&] {
    pollfd ready{listener.get(), POLLIN, 0};
    if (::poll(&ready, 1, 30'000) != 1) return false;
    qm::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buffer[4096];
    for (pollfd in{client.get(), POLLIN, 0};
         ::poll(&in, 1, 10'000) == 1 && ::recv(client.get(), buffer, sizeof buffer, 0) > 0;) {
    }
    const std::string answer = "A" + line;
    return ::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(answer.size());
  });
  auto launch =
      CapturedProcess::start({kBinary, "--serve", "--data-dir", data_dir().string()}, base_env());
  auto status = launch->wait(60s);
  ASSERT_TRUE(status) << "the launch did not end";
  EXPECT_TRUE(earlier.get());
  EXPECT_TRUE(status->success()) << status->code << "/" << status->signal << launch->err();
  EXPECT_EQ(launch->out(), line);
  EXPECT_EQ(launch->err(), "");
}

// Every file under `dir`, with what a write would change: its type and
// mode, owner, size and time of change.
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    files[entry.path().lexically_relative(dir).string()] =
        fmt::format("{:o} {} {} {}.{}", st.st_mode, st.st_uid, st.st_size, st.st_mtim.tv_sec,
                    st.st_mtim.tv_nsec);
  }
  return files;
}

// A data folder another user made, open to all and filled with that user's
// agent, is refused at the start, naming the folder and its owner, and
// nothing in it is read as ours or written.
TEST_F(Studio, ADataFolderOfAnotherUserIsRefusedAndLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder to another user";
  {
    // Filled by a run of its own, then given away.
    auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, base_env());
    ASSERT_TRUE(served) << "no address printed";
    served->process->signal(SIGTERM);
    auto status = served->process->wait(30s);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->code, 0);
  }
  std::filesystem::create_directories(data_dir() / "profiles" / "theirs");
  qm::testing::write_file(data_dir() / "profiles" / "theirs" / "config.toml",
                          "[provider]\nbase_url = \"http://127.0.0.1:9/v1\"\n"
                          "[tools.shell]\nallowed = true\n");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(data_dir().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(data_dir().c_str(), 0777), 0);
  const auto before = tree_of(data_dir());

  for (const bool by_variable : {false, true}) {
    SCOPED_TRACE(by_variable ? "QUILLMAR_STUDIO_DATA_DIR" : "--data-dir");
    std::vector<std::string> argv = {kBinary, "--serve"};
    EnvList env = base_env();
    if (by_variable) {
      for (auto& [name, value] : env) {
        if (name == "QUILLMAR_STUDIO_DATA_DIR") value = data_dir().string();
      }
    } else {
      argv.insert(argv.end(), {"--data-dir", data_dir().string()});
    }
    auto launch = CapturedProcess::start(argv, env);
    auto status = launch->wait(30s);
    if (!status) launch->signal(SIGKILL);
    ASSERT_TRUE(status) << "the program started on the folder: " << launch->out();
    EXPECT_EQ(status->signal, 0);
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(launch->err(), "quillmar-studio: the data folder " + data_dir().string() +
                                 " belongs to another user of this computer (nobody, uid 65534); "
                                 "Quillmar Studio uses only a folder of its own user: start it "
                                 "with another --data-dir\n");
    EXPECT_EQ(launch->out(), "");
    EXPECT_EQ(tree_of(data_dir()), before);
  }
}

// A data folder of this user's own that another user could swap while the
// program runs: inside that user's folder, or reached through that user's
// link. The start is refused, naming the part and its owner, and nothing is
// written to the folder.
TEST_F(Studio, ADataFolderThatAnotherUserCouldSwapIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder and a link to another user";
  const std::filesystem::path theirs = tmp_ / "theirs";
  std::filesystem::create_directories(theirs / "data");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const std::filesystem::path link = tmp_ / "their-link";
  std::filesystem::create_directories(tmp_ / "mine" / "data");
  std::filesystem::create_directory_symlink(tmp_ / "mine", link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  struct Case {
    std::filesystem::path dir;
    std::string why;
  };
  std::vector<Case> cases = {
      {theirs / "data", " lies in the folder " + theirs.string() +
                            ", which belongs to another user of this computer (nobody, uid "
                            "65534), who could swap it"},
      {link / "data", " is reached through the link " + link.string() +
                          ", which belongs to another user of this computer (nobody, uid "
                          "65534), who could point it elsewhere"},
  };
  // Another user given write by an access ACL: the mode's group bits then
  // show the ACL's mask, as if the owner's private group could write.
  const auto no_acls = testing::acls_unavailable(tmp_.path());
  if (!no_acls) {
    using testing::AclEntry;
    const std::filesystem::path shared = tmp_ / "shared" / "data";
    std::filesystem::create_directories(shared);
    ASSERT_EQ(testing::set_access_acl(shared, testing::acl({{AclEntry::kUser, 07, 65534}}, 07)), 0);
    cases.push_back({shared,
                     " (root, uid 0) may be written to by other users of this computer (an access "
                     "ACL that lets uid 65534 write), who could plant files in it"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto launch =
        CapturedProcess::start({kBinary, "--serve", "--data-dir", c.dir.string()}, base_env());
    auto status = launch->wait(60s);
    if (!status) launch->signal(SIGKILL);
    ASSERT_TRUE(status) << "the program started on the folder: " << launch->out();
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(launch->err(), "quillmar-studio: the data folder " + c.dir.string() + c.why +
                                 "; Quillmar Studio uses only a folder that no other user can "
                                 "change: start it with another --data-dir\n");
    EXPECT_EQ(launch->out(), "");
    EXPECT_TRUE(std::filesystem::is_empty(c.dir));
  }
  if (no_acls) GTEST_SKIP() << *no_acls << ": no folder with an ACL was tried";
}

// A start that cannot take the data folder's lock ends, saying why, and
// makes nothing there: going on, a second start could use the folder too.
TEST_F(Studio, AStartThatCannotLockItsDataFolderEnds) {
  namespace fs = std::filesystem;
  fs::create_directories(data_dir() / "instance.lock");
  const auto before = tree_of(data_dir());
  auto launch =
      CapturedProcess::start({kBinary, "--serve", "--data-dir", data_dir().string()}, base_env());
  auto status = launch->wait(60s);
  if (!status) launch->signal(SIGKILL);
  ASSERT_TRUE(status) << "the program started without its lock: " << launch->out();
  EXPECT_EQ(status->signal, 0);
  EXPECT_EQ(status->code, 1);
  EXPECT_EQ(launch->err(), "quillmar-studio: the data folder " + data_dir().string() +
                               " cannot be held by this start: its lock " +
                               (data_dir() / "instance.lock").string() +
                               " cannot be made (Is a directory), and without it a second start "
                               "could use the folder at the same time\n");
  EXPECT_EQ(launch->out(), "");
  EXPECT_EQ(tree_of(data_dir()), before);
}

// A data folder whose path leaves no room for the program's databases
// (SQLite opens none whose path is longer than 504 characters) is refused
// at the start, naming it and why, and nothing the start would make is left
// behind; one at the limit starts, with the shared memory and an agent
// whose id is of the longest length the limit leaves room for.
TEST_F(Studio, ADataFolderTooLongForItsDatabasesIsRefusedLeavingNothing) {
  namespace fs = std::filesystem;
  const fs::path existing = path_of_length(tmp_ / "existing", 600);
  fs::create_directories(existing);
  qm::testing::write_file(existing / "notes.txt", "the user's own");
  for (const fs::path& dir : {path_of_length(tmp_ / "new", 600), existing}) {
    SCOPED_TRACE(dir.string().size());
    const auto before = tree_of(tmp_.path());
    auto launch =
        CapturedProcess::start({kBinary, "--serve", "--data-dir", dir.string()}, base_env());
    auto status = launch->wait(60s);
    if (!status) launch->signal(SIGKILL);
    ASSERT_TRUE(status) << "the program started on the folder: " << launch->out();
    EXPECT_EQ(status->signal, 0);
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(launch->err(),
              "quillmar-studio: the data folder " + dir.string() +
                  " has a path of 600 characters, longer than the " +
                  std::to_string(kLongestDataDirPath) +
                  " that Quillmar Studio can use: SQLite opens no database whose path is longer "
                  "than 504 characters, and the program's databases lie up to " +
                  std::to_string(kLongestDatabaseInside) +
                  " characters deeper; start it with a shorter --data-dir\n");
    EXPECT_EQ(launch->out(), "");
    EXPECT_EQ(tree_of(tmp_.path()), before);
  }

  const fs::path at_limit = path_of_length(tmp_ / "limit", kLongestDataDirPath);
  auto served = Served::start({"--serve", "--data-dir", at_limit.string()}, base_env());
  ASSERT_TRUE(served) << "no address printed";
  // Named so that its id takes all the room left.
  const std::string name(kLongestDatabaseInside - std::string_view("/profiles//memory.db").size(),
                         'a');
  auto [status, body] = served->invoke(
      "create_profile",
      {{"template", "general"},
       {"settings", {{"name", name}, {"description", ""}, {"icon", "robot"}, {"color", ""}}},
       {"sharedMemory", true},
       {"defaultProviderFrom", nullptr}});
  ASSERT_EQ(status, 200) << body << "\n" << served->process->err();
  ASSERT_EQ(json::parse(body)["id"], name);
  // A provider for it to start with; never called.
  qm::testing::write_file(at_limit / "profiles" / name / "config.toml",
                          "default_provider = \"local\"\n\n[providers.local]\n"
                          "api_base = \"http://127.0.0.1:9/v1\"\ndefault_model = \"m1\"\n"
                          "models = [\"m1\"]\n");
  EXPECT_EQ(served->invoke("start_agent", json{{"profileId", name}}),
            std::pair(200, std::string("null")))
      << served->process->err();
  EXPECT_TRUE(fs::exists(at_limit / "shared" / "memory.db"));
  EXPECT_TRUE(fs::exists(at_limit / "profiles" / name / "memory.db"));
  const std::string err = served->process->err();
  EXPECT_EQ(err.find("unavailable"), std::string::npos) << err;
  EXPECT_EQ(err.find("unable to open"), std::string::npos) << err;
  served->process->signal(SIGTERM);
  EXPECT_TRUE(served->process->wait(30s));
}

// Without XDG_RUNTIME_DIR, the runtime folder in the temporary directory may
// be out of reach: a full file system where it would be made, or a
// temporary directory whose path, with the folder's name taken by someone
// else, leaves the socket's path too long for an address. The program
// starts all the same, and a later launch in the same plight finds it
// through the data folder.
TEST_F(Studio, ARuntimeFolderOutOfReachDoesNotStopTheStart) {
  const std::string uid = std::to_string(::geteuid());
  // 56 characters less the uid's digits: with "quillmar-<uid>" taken, the
  // socket in "quillmar-<uid>-XXXXXX" is a few bytes too long; in
  // "quillmar-<uid>" it would fit.
  const std::size_t length = 56 - uid.size();
  const std::string base = (tmp_ / "t").string();
  ASSERT_LT(base.size(), length);
  const std::filesystem::path long_tmp = base + std::string(length - base.size(), 'x');
  const std::filesystem::path full_tmp = tmp_ / "full";
  struct Case {
    const char* label;
    std::filesystem::path tmp;
    // A shell command run first, in the process that then becomes the
    // program.
    std::string shell;
  };
  std::vector<Case> cases = {{"the folder's name taken, the path too long", long_tmp,
                              "printf planted > \"$TMPDIR/quillmar-" + uid + "\""}};
  const bool own_mounts = std::system("unshare -m true >/dev/null 2>&1") == 0;
  if (own_mounts) {
    // A file system of its own, in a mount namespace of its own, that has
    // no room for a single directory.
    cases.push_back({"a full file system", full_tmp,
                     "exec unshare -m /bin/sh -c 'mount -t tmpfs -o size=64k,nr_inodes=1 none "
                     "\"$TMPDIR\" && exec \"$0\" \"$@\"' \"$0\" \"$@\"; false"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(data_dir());
    std::filesystem::create_directories(c.tmp);
    EnvList env = base_env();
    for (auto& [name, value] : env) {
      if (name == "XDG_RUNTIME_DIR") value = std::nullopt;
    }
    env.emplace_back("TMPDIR", c.tmp.string());
    const std::vector<std::string> args = {"--serve", "--data-dir", data_dir().string()};
    auto served = Served::start(args, env, c.shell);
    ASSERT_TRUE(served) << "no address printed";
    EXPECT_EQ(served->process->err(), "");
    const std::string line = served->origin + "/#token=" + served->token + "\n";

    std::vector<std::string> argv = {"/bin/sh", "-c", c.shell + " && exec \"$0\" \"$@\"", kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    auto second = CapturedProcess::start(argv, env);
    auto status = second->wait(30s);
    ASSERT_TRUE(status) << "the second launch did not end";
    EXPECT_TRUE(status->success()) << status->code << "/" << status->signal << second->err();
    EXPECT_EQ(second->out(), line);
    EXPECT_EQ(served->invoke("test:echo").first, 200);

    served->process->signal(SIGTERM);
    status = served->process->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
  if (!own_mounts) GTEST_SKIP() << "no mount namespace here: a full file system was not tried";
}

// Without XDG_RUNTIME_DIR, the runtime directory's usual name in the
// temporary directory may have been taken first (by another user, or by
// anything planted there): the program starts all the same, in a directory
// of its own beside it, a later launch finds it there, and what was planted
// stays as it was.
TEST_F(Studio, ARuntimeDirectoryNameTakenByAnotherDoesNotStopTheStart) {
  const std::filesystem::path tmp = tmp_ / "tmp";
  const std::filesystem::path taken = tmp / ("quillmar-" + std::to_string(::geteuid()));
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  std::vector<Case> cases = {{"a file", [&] { qm::testing::write_file(taken, "planted"); }}};
  if (::geteuid() == 0) {
    cases.push_back({"a folder of another user", [&] {
                       std::filesystem::create_directory(taken);
                       ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
                       ::chmod(taken.c_str(), 0700);
                     }});
  }
  EnvList env = base_env();
  for (auto& [name, value] : env) {
    if (name == "XDG_RUNTIME_DIR") value = std::nullopt;
  }
  env.emplace_back("TMPDIR", tmp.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directory(tmp);
    c.plant();
    struct stat planted {};
    ASSERT_EQ(::lstat(taken.c_str(), &planted), 0);

    auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, env);
    ASSERT_TRUE(served) << "no address printed";
    const std::string line = served->origin + "/#token=" + served->token + "\n";
    auto second =
        CapturedProcess::start({kBinary, "--serve", "--data-dir", data_dir().string()}, env);
    auto status = second->wait(30s);
    ASSERT_TRUE(status) << "the second launch did not end";
    EXPECT_TRUE(status->success()) << status->code << "/" << status->signal << second->err();
    EXPECT_EQ(second->out(), line);

    struct stat after {};
    ASSERT_EQ(::lstat(taken.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, planted.st_uid);
    EXPECT_EQ(after.st_mode, planted.st_mode);
    // One directory of its own, for both launches.
    std::vector<std::string> own;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
      if (entry.path() != taken) own.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(own.size(), 1u) << ::testing::PrintToString(own);
    EXPECT_TRUE(own[0].starts_with(taken.filename().string() + "-")) << own[0];
    served->process->signal(SIGTERM);
    status = served->process->wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
}

// A start that cannot go on names what stopped it and ends with status 1,
// not an abort (no core dump for a mistyped folder or a taken port).
TEST_F(Studio, AFailingSetUpStopsTheProgramWithItsMessage) {
  // Should an abort come back, it leaves no core file.
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  auto expect_failure = [](CapturedProcess& p, const std::string& line) {
    auto status = p.wait(30s);
    ASSERT_TRUE(status) << "did not stop";
    EXPECT_EQ(status->signal, 0);
    EXPECT_EQ(status->code, 1);
    // Besides the program's one line, only what WebKit's own processes say
    // (a web process still starting shares the program's stderr).
    const std::string err = p.err();
    EXPECT_TRUE(err.starts_with(line)) << err;
    std::istringstream rest(err.substr(std::min(err.size(), line.size())));
    for (std::string other; std::getline(rest, other);) {
      EXPECT_TRUE(other.empty() || other.starts_with("(WebKit")) << err;
    }
    EXPECT_EQ(p.out().find("http://"), std::string::npos) << "served after a failed set-up";
  };
  // The data directory is a file, so nothing can be made in it.
  std::ofstream(data_dir()) << "not a directory";
  auto run = [&](EnvList env, std::vector<std::string> extra, const std::filesystem::path& dir) {
    std::vector<std::string> argv = {kBinary, "--data-dir", dir.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = CapturedProcess::start(argv, std::move(env));
    expect_failure(*p, "quillmar-studio: the data folder " + dir.string() +
                           " cannot be used: " + data_dir().string() + " is not a folder\n");
  };
  run(base_env(), {"--serve"}, data_dir());
  run(base_env(), {"--serve"}, data_dir() / "below" / "a file");
  {
    // The port asked for is taken on every address.
    const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(squatter, 1), 0);
    auto closed = qm::testing::on_scope_exit([&] { ::close(squatter); });
    socklen_t len = sizeof any;
    ASSERT_EQ(::getsockname(squatter, reinterpret_cast<sockaddr*>(&any), &len), 0);
    const std::string port = std::to_string(ntohs(any.sin_port));
    auto p = CapturedProcess::start(
        {kBinary, "--serve", "--port", port, "--data-dir", (tmp_ / "served").string()}, base_env());
    auto status = p->wait(30s);
    ASSERT_TRUE(status) << "did not stop";
    EXPECT_EQ(status->code, 1);
    const std::string err = p->err();
    EXPECT_TRUE(err.starts_with("Failed to setup app: cannot listen on 127.")) << err;
    EXPECT_NE(err.find(":" + port + ": Address already in use\n"), std::string::npos) << err;
    EXPECT_EQ(p->out().find("http://"), std::string::npos) << "served after a failed set-up";
  }
  {
    // A data directory that cannot be resolved: a relative one, from a
    // working directory that has been removed.
    const std::string gone = (tmp_ / "gone").string();
    auto p = CapturedProcess::start({"/bin/sh", "-c",
                                     "mkdir '" + gone + "' && cd '" + gone + "' && rmdir '" + gone +
                                         "' && exec '" + kBinary + "' --serve --data-dir relative"},
                                    base_env());
    auto status = p->wait(30s);
    ASSERT_TRUE(status) << "did not stop";
    EXPECT_EQ(status->signal, 0);
    EXPECT_EQ(status->code, 1);
    EXPECT_TRUE(p->err().starts_with("Failed to setup app: relative: ")) << p->err();
  }
  if (auto display = qm::testing::VirtualDisplay::start()) {
    // The window exists before the set-up step; the process, and with it
    // the window, ends all the same.
    run(base_env(display->display()), {}, data_dir());
  }
}

TEST_F(Studio, EndingTheLoopSendsWhatAnalyticsStillHolds) {
  // A signal, or the application asking to exit with a code of its own.
  struct Case {
    std::string label;
    std::function<void(Served&)> end;
    int code;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", [](Served& s) { s.process->signal(SIGTERM); }, 0},
      {"SIGINT", [](Served& s) { s.process->signal(SIGINT); }, 0},
      {"exit(3)",
       [](Served& s) {
         s.invoke("test:exit", json{{"code", 3}});
       },
       3},
      {"the page's process|exit",
       [](Served& s) {
         EXPECT_EQ(s.invoke("plugin:process|exit", json{{"code", 4}}).first, 200);
       },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, base_env());
    ASSERT_TRUE(served);
    // Queued: the client would wait for its flush interval before sending.
    EXPECT_EQ(served->invoke("test:capture", json{{"event", "before_exit"}}).second, "true");
    c.end(*served);
    auto status = served->process->wait(kLaunch);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, 0);
    EXPECT_EQ(status->code, c.code);
    auto names = captured_events(capture_);
    EXPECT_EQ(std::count(names.begin(), names.end(), "before_exit"),
              static_cast<std::ptrdiff_t>(&c - cases.data() + 1))
        << ::testing::PrintToString(names);
  }
}

// Chromium, headless, with its page asked questions through the DevTools
// socket as it runs: in real time, where a virtual time budget would not
// wait for the page's own sockets, and run out on a loaded machine before
// the page drew anything.
class ChromiumPage {
 public:
  static std::unique_ptr<ChromiumPage> open(const std::filesystem::path& profile,
                                            const std::string& url, std::string* why) {
    std::unique_ptr<ChromiumPage> page(new ChromiumPage);
    page->browser_ = CapturedProcess::start(
        {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--user-data-dir=" + profile.string(), "--remote-debugging-port=0", url},
        {});
    // The port the browser took, once it listens.
    // Read once whole: the browser writes its port, then the browser's own
    // path on a second line.
    std::string port;
    qm::testing::eventually(
        [&] {
          std::ifstream in(profile / "DevToolsActivePort");
          std::string path;
          if (std::getline(in, port) && std::getline(in, path) && !port.empty()) return true;
          port.clear();
          std::this_thread::sleep_for(50ms);  // the browser's start is not raced
          return false;
        },
        60s);
    if (port.empty()) {
      *why = "no DevTools port: " + page->browser_->err();
      return nullptr;
    }
    // The page's own socket, from the list of what the browser shows.
    std::string target;
    auto http = qm::HttpClient::create().value();
    qm::testing::eventually(
        [&] {
          qm::HttpRequest req;
          req.url = "http://127.0.0.1:" + port + "/json/list";
          auto res = http->send(std::move(req), {});
          if (!res) return false;
          const json list = json::parse(res->read_all({}).value_or(""), nullptr, false);
          if (!list.is_array()) return false;
          for (const auto& t : list) {
            if (t.value("type", "") == "page" && t.contains("webSocketDebuggerUrl")) {
              target = t["webSocketDebuggerUrl"].get<std::string>();
            }
          }
          if (!target.empty()) return true;
          std::this_thread::sleep_for(50ms);
          return false;
        },
        60s);
    const std::string prefix = "ws://127.0.0.1:" + port;
    if (!target.starts_with(prefix)) {
      *why = "no page to ask: " + target;
      return nullptr;
    }
    namespace beast = boost::beast;
    using tcp = boost::asio::ip::tcp;
    try {
      page->ws_.emplace(page->io_);
      auto& socket = beast::get_lowest_layer(*page->ws_);
      socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(std::stoi(port))));
      // Every answer is bounded: a browser that stops answering fails the test.
      const timeval limit{30, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      page->ws_->handshake("127.0.0.1:" + port, target.substr(prefix.size()));
    } catch (const std::exception& e) {
      *why = std::string("cannot reach the page: ") + e.what();
      return nullptr;
    }
    return page;
  }

  // What `expression` comes to in the page; nullopt when it was not answered.
  std::optional<json> evaluate(const std::string& expression) {
    const int id = ++next_id_;
    try {
      ws_->text(true);
      ws_->write(boost::asio::buffer(
          json{{"id", id},
               {"method", "Runtime.evaluate"},
               {"params", {{"expression", expression}, {"returnByValue", true}}}}
              .dump()));
      for (;;) {
        boost::beast::flat_buffer buffer;
        ws_->read(buffer);
        const json answer =
            json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
        if (answer.is_object() && answer.value("id", 0) == id) {
          if (!answer.contains("result")) return std::nullopt;
          return answer["result"]["result"].value("value", json());
        }
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  ChromiumPage() = default;
  std::unique_ptr<CapturedProcess> browser_;
  boost::asio::io_context io_;
  std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  int next_id_ = 0;
};

TEST_F(Studio, ThePageConnectsOverLoopbackInChromium) {
  if (!qm::testing::have_program("chromium")) GTEST_SKIP() << "chromium is not available";
  auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, base_env());
  ASSERT_TRUE(served);
  // The page's scripts must pass the policy, read the token from the
  // fragment and open the event stream before the application is drawn.
  std::string why;
  auto page =
      ChromiumPage::open(tmp_ / "chromium", served->origin + "/#token=" + served->token, &why);
  ASSERT_TRUE(page) << why;
  std::optional<json> drawn;
  EXPECT_TRUE(qm::testing::eventually(
      [&] {
        drawn = page->evaluate("document.querySelector('div.app') !== null");
        if (drawn == json(true)) return true;
        std::this_thread::sleep_for(50ms);  // asked a few times a second, not a thousand
        return false;
      },
      90s))
      << (drawn ? drawn->dump() : "not answered") << " "
      << page->evaluate("document.documentElement.outerHTML").value_or("").dump();
  EXPECT_EQ(page->evaluate("document.body.innerText.includes('could not reach the application')"),
            json(false));
}

TEST_F(Studio, ServedWithoutADisplayItLoadsNoGtkAndRefusesDialogs) {
  auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, base_env());
  ASSERT_TRUE(served);
  ASSERT_EQ(served->invoke("test:echo").first, 200);  // set up and serving
  std::ifstream maps("/proc/" + std::to_string(served->process->pid()) + "/maps");
  const std::string mapped{std::istreambuf_iterator<char>(maps), {}};
  ASSERT_FALSE(mapped.empty());
  for (const char* library : {"libgtk-3", "libgdk-3", "libnotify", "libwebkit2gtk"}) {
    EXPECT_EQ(mapped.find(library), std::string::npos) << library << " is loaded";
  }
  EXPECT_EQ(served->invoke("plugin:dialog|message", json{{"message", "hi"}}),
            std::pair(400, std::string(R"("dialogs need a display")")));
  EXPECT_EQ(served->invoke("plugin:notification|notify", json{{"options", {{"title", "hi"}}}}),
            std::pair(400, std::string(R"("notifications need a display")")));
}

TEST_F(Studio, FilePickersTakeQueuedAnswersOnlyWhenAutomated) {
  const std::pair<int, std::string> no_display{400, R"("dialogs need a display")"};
  {
    auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, base_env());
    ASSERT_TRUE(served);
    EXPECT_EQ(
        served->invoke("test:queue_dialog_answers",
                       json{{"answers", json::array({"/home/u/first", nullptr, "/home/u/third"})}}),
        std::pair(200, std::string("3")));
    EXPECT_EQ(served->invoke("test:queue_dialog_answers", json{{"answers", json::array({1})}}),
              std::pair(400, std::string(R"("answers[0] must be a path (a non-empty string )"
                                         R"(without NUL) or null")")));
    const json folder = {{"options", {{"directory", true}}}};
    EXPECT_EQ(served->invoke("plugin:dialog|open", folder),
              std::pair(200, std::string(R"("/home/u/first")")));
    EXPECT_EQ(served->invoke("plugin:dialog|open", folder), std::pair(200, std::string("null")));
    EXPECT_EQ(served->invoke("plugin:dialog|open", folder),
              std::pair(200, std::string(R"("/home/u/third")")));
    // Used up: the desktop's own answer again. Other dialogs never take one.
    EXPECT_EQ(served->invoke("plugin:dialog|open", folder), no_display);
    served->invoke("test:queue_dialog_answers", json{{"answers", json::array({"/x"})}});
    EXPECT_EQ(served->invoke("plugin:dialog|save"), no_display);
    served->process->signal(SIGTERM);
    ASSERT_TRUE(served->process->wait(kLaunch));
  }
  // Without the automation setting there is no queue to fill.
  EnvList env = base_env();
  for (auto& [name, value] : env) {
    if (name == "QUILLMAR_STUDIO_AUTOMATION") value = std::nullopt;
  }
  auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, env);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->invoke("test:queue_dialog_answers", json{{"answers", json::array({"/x"})}}),
            std::pair(400, std::string(R"("Command test:queue_dialog_answers not found")")));
  EXPECT_EQ(served->invoke("plugin:dialog|open"), no_display);
}

// The addresses a served program printed, each a whole line: one per start,
// its own restarts included.
std::vector<std::string> printed_addresses(const std::string& out) {
  std::vector<std::string> addresses;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("http://127.") && !lines.eof()) addresses.push_back(line);
  }
  return addresses;
}

// The name a process is known by (what ps and pgrep -x show), and its
// command line's arguments.
std::pair<std::string, std::vector<std::string>> names_of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string comm = qm::testing::read_file(proc + "/comm");
  if (comm.ends_with('\n')) comm.pop_back();
  std::vector<std::string> args;
  std::istringstream cmdline(qm::testing::read_file(proc + "/cmdline"));
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  return {comm, args};
}

TEST_F(Studio, ARestartComesBackAndAnswers) {
  // Where earlier versions kept the token for the restart: nothing can be
  // written there now, and the restart does not depend on it.
  std::filesystem::create_directories(data_dir() / "serve-token" / "in the way");
  auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, base_env());
  ASSERT_TRUE(served);
  const pid_t pid = served->process->pid();
  const std::optional<pid_t> program = program_of(data_dir());
  ASSERT_TRUE(program) << "the program's process was not found";
  const auto names = names_of(*program);
  EXPECT_EQ(names.first, "quillmar-studio");
  EXPECT_EQ(served->invoke("plugin:process|restart"), std::pair(200, std::string("null")));

  // The same process, started again: it prints its address again (the same
  // origin, whose socket it kept across the restart, and the same token, so
  // that the open page goes on working) and serves on it.
  std::vector<std::string> addresses;
  ASSERT_TRUE(qm::testing::eventually(
      [&] {
        addresses = printed_addresses(served->process->out());
        return addresses.size() == 2;
      },
      30s))
      << "no second address: " << served->process->out() << served->process->err();
  EXPECT_EQ(served->process->pid(), pid);
  EXPECT_EQ(addresses[1], addresses[0]);
  const auto hash = addresses[1].find("/#token=");
  served->origin = addresses[1].substr(0, hash);
  served->token = addresses[1].substr(hash + 8);
  EXPECT_EQ(served->invoke("test:echo", json{{"again", true}}),
            std::pair(200, std::string(R"({"again":true})")));
  // Known by the same name and command line as before the restart, and the
  // token it was handed is nowhere in what its environment shows.
  EXPECT_EQ(names_of(*program), names);
  EXPECT_EQ(program_of(data_dir()), program);
  EXPECT_EQ(
      qm::testing::read_file("/proc/" + std::to_string(*program) + "/environ").find(served->token),
      std::string::npos);

  // The new start holds the instance: a later launch hands over and leaves.
  auto second =
      CapturedProcess::start({kBinary, "--serve", "--data-dir", data_dir().string()}, base_env());
  auto status = second->wait(kLaunch);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(second->out(), addresses[1] + "\n");
}

// The file process `pid` runs, as the system names it ("… (deleted)" once
// it was removed).
std::string exe_of(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// "Install & restart": the library's own install swaps an installed tree
// (bin/ holding the program and what it loads and starts from beside it)
// for an update's while the program launched from it runs, and the
// program's own restart follows. The program now installed where the user
// launched it runs, links followed, under the same name and on the same
// data folder, whatever the working folder was, and a data folder kept in
// the tree keeps its chats; when there is no program there that may be run
// (none, or one that another user may change), the running one comes back
// under its own name, and the page is told why, once.
TEST_F(Studio, ARestartAfterAnUpdateRunsTheProgramInstalledWhereItWasLaunched) {
  if (!qm::testing::have_program("tar")) GTEST_SKIP() << "tar is not available";
  namespace fs = std::filesystem;
  const fs::path built = fs::path(kBinary).parent_path();
  const std::string program_name = fs::path(kBinary).filename().string();
  // A tree whose bin/ holds the built program and what the served program
  // loads and starts from beside it: linked where the file system allows,
  // the program being large, else copied.
  auto make_tree = [&](const fs::path& tree) {
    fs::create_directories(tree / "bin");
    for (const std::string& name :
         {program_name, std::string("vec0.so"), std::string("qm-child-guard")}) {
      std::error_code ec;
      if (!fs::exists(built / name, ec)) continue;
      fs::create_hard_link(built / name, tree / "bin" / name, ec);
      if (ec) fs::copy_file(built / name, tree / "bin" / name);
    }
  };
  // A file of its own holding the built program (its mode is changed
  // below): without its debugging sections, when objcopy is there to drop
  // them, so that the archive is packed and unpacked many times faster.
  auto copy_program = [&](const fs::path& to) {
    auto strip =
        qm::testing::have_program("objcopy")
            ? CapturedProcess::start({"objcopy", "--strip-debug", kBinary, to.string()}, {})
            : nullptr;
    const auto status = strip ? strip->wait(120s) : std::nullopt;
    if (!status || !status->success()) {
      fs::copy_file(kBinary, to, fs::copy_options::overwrite_existing);
    }
  };
  // The tree `from` as an update's archive at `archive`. The program's file
  // goes in whole: gzip's fastest level keeps the packing short.
  auto pack = [&](const fs::path& from, const fs::path& archive) {
    auto packed = CapturedProcess::start({"tar", "--use-compress-program=gzip -1", "-cf",
                                          archive.string(), "-C", from.string(), "."},
                                         {});
    const auto status = packed->wait(120s);
    return status && status->success() ? ::testing::AssertionSuccess()
                                       : ::testing::AssertionFailure() << packed->err();
  };
  enum class Update { kProgram, kNoProgram, kLinkToAProgram };
  enum class Runs { kInstalled, kBefore };
  // Where from, and on what data folder: from outside the tree on an
  // absolute one, or from inside the tree, which the update removes, on
  // one relative to it, named on the command line or by the setting, or on
  // one kept in the tree itself, where the chats must outlive the update.
  enum class Start { kOutside, kInsideNamed, kInsideBySetting, kInsideOnDataInTree };
  const struct {
    const char* name;
    Update update;
    // The installed program's mode (the link's target's), or 0 to leave it.
    fs::perms mode;
    Start start;
    Runs runs;
    const char* why;  // what the page is told, for kBefore
  } cases[] = {
      {"an update with its program", Update::kProgram, fs::perms::none, Start::kOutside,
       Runs::kInstalled, ""},
      {"an update with its program, started from inside the tree on a relative data folder",
       Update::kProgram, fs::perms::none, Start::kInsideNamed, Runs::kInstalled, ""},
      {"an update with its program, started from inside the tree on a data folder that a "
       "relative setting names",
       Update::kProgram, fs::perms::none, Start::kInsideBySetting, Runs::kInstalled, ""},
      {"an update with its program, started from inside the tree on a data folder in the tree",
       Update::kProgram, fs::perms::none, Start::kInsideOnDataInTree, Runs::kInstalled, ""},
      {"an update whose program its owner's private group may write", Update::kProgram,
       fs::perms(0775), Start::kOutside, Runs::kInstalled, ""},
      {"an update with a link in the program's place to a program elsewhere",
       Update::kLinkToAProgram, fs::perms::none, Start::kOutside, Runs::kInstalled, ""},
      {"no program left where it was launched", Update::kNoProgram, fs::perms::none,
       Start::kOutside, Runs::kBefore, "there is no program there"},
      {"an update whose program other users may change", Update::kProgram, fs::perms(0777),
       Start::kOutside, Runs::kBefore, "other users of this computer may change it (mode 0777)"},
      {"an update with a link in the program's place to a program other users may change",
       Update::kLinkToAProgram, fs::perms(0757), Start::kOutside, Runs::kBefore,
       "other users of this computer may change it (mode 0757)"},
  };
  int n = 0;
  // One case; an assertion that fails ends it, and the next one runs.
  auto run = [&](const auto& c) {
    const fs::path dir = tmp_ / ("case-" + std::to_string(++n));
    const fs::path tree = dir / "inst";
    const fs::path data = c.start == Start::kInsideOnDataInTree ? tree / "data" : dir / "data";
    const std::string launched = (tree / "bin" / program_name).string();
    make_tree(tree);
    const fs::path update = dir / "update";
    make_tree(update);
    const fs::path updated = update / "bin" / program_name;
    fs::remove(updated);
    // The file the update's program is, once installed.
    fs::path installed = launched;
    if (c.update == Update::kProgram) {
      copy_program(updated);
    } else if (c.update == Update::kLinkToAProgram) {
      installed = dir / "elsewhere" / "studio-next";
      fs::create_directories(installed.parent_path());
      copy_program(installed);
      fs::create_symlink(installed, updated);
    }
    ASSERT_TRUE(pack(update, dir / "update.tar.gz"));

    std::optional<Served> served;
    std::optional<pid_t> program;
    if (c.start == Start::kInsideNamed) {
      const std::string relative = "./bin/" + program_name;
      served = Served::start({"--serve", "--data-dir", "../data"}, base_env(),
                             "cd '" + tree.string() + "'", relative);
      ASSERT_TRUE(served) << "no address printed";
      program = program_of("../data", relative);
    } else if (c.start == Start::kInsideOnDataInTree) {
      const std::string relative = "./bin/" + program_name;
      served = Served::start({"--serve", "--data-dir", "data"}, base_env(),
                             "cd '" + tree.string() + "'", relative);
      ASSERT_TRUE(served) << "no address printed";
      program = program_of("data", relative);
    } else if (c.start == Start::kInsideBySetting) {
      const std::string relative = "./bin/" + program_name;
      EnvList env = base_env();
      for (auto& [name, value] : env) {
        if (name == "QUILLMAR_STUDIO_DATA_DIR") value = "../data";
      }
      served = Served::start({"--serve"}, env, "cd '" + tree.string() + "'", relative);
      ASSERT_TRUE(served) << "no address printed";
      // The one whose command line is the program's and "--serve" alone.
      program = program_of("--serve", relative);
    } else {
      served = Served::start({"--serve", "--data-dir", data.string()}, base_env(), {}, launched);
      ASSERT_TRUE(served) << "no address printed";
      program = program_of(data, launched);
    }
    ASSERT_TRUE(program) << "the program's process was not found";
    EXPECT_EQ(exe_of(*program), launched);
    auto names = names_of(*program);
    // The restart names the data folder checked, by its absolute path.
    if (c.start == Start::kInsideNamed || c.start == Start::kInsideOnDataInTree) {
      names.second.back() = data.string();
    }
    // A chat in a data folder kept in the tree: an agent of its own, with a
    // provider that answers, and a session with one turn.
    std::string chat;
    qm::testing::MockHttpServer provider;
    provider.set(
        "/v1/chat/completions",
        qm::testing::MockResponse::event_stream(
            {qm::testing::sse_data(R"({"choices":[{"index":0,"delta":{"content":"Kept."}}]})"),
             qm::testing::sse_data(
                 R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
             qm::testing::sse_data("[DONE]")}));
    json connection_id;
    auto call = [&](const std::string& command, const json& args) {
      auto [status, body] = served->invoke(command, args);
      EXPECT_EQ(status, 200) << command << ": " << body;
      return json::parse(body, nullptr, false);
    };
    // The ids of the chats the agent lists, once it answers (it starts
    // again after a restart).
    auto chats = [&] {
      std::vector<std::string> ids;
      qm::testing::eventually(
          [&] {
            ids.clear();
            auto [status, body] =
                served->invoke("list_all_sessions", json{{"connectionId", connection_id}});
            const json listed = json::parse(body, nullptr, false);
            if (status != 200 || !listed.is_array()) return false;
            for (const json& session : listed) ids.push_back(session.value("id", ""));
            return true;
          },
          60s);
      return ids;
    };
    if (c.start == Start::kInsideOnDataInTree) {
      const json agent = call(
          "create_profile",
          {{"template", "general"},
           {"settings", {{"name", "Keeper"}, {"description", ""}, {"icon", ""}, {"color", ""}}},
           {"sharedMemory", false},
           {"defaultProviderFrom", nullptr}});
      call("set_active_profile", {{"id", agent["id"]}});
      call("save_provider", {{"name", "mock"},
                             {"input",
                              {{"kind", "openai_compatible"},
                               {"apiBase", provider.url() + "/v1"},
                               {"defaultModel", "mock-model"},
                               {"models", {"mock-model"}},
                               {"envVar", nullptr},
                               {"apiKey", nullptr},
                               {"clearApiKey", false},
                               {"timeoutSecs", nullptr},
                               {"maxTokens", nullptr},
                               {"contextWindow", nullptr},
                               {"replayThinking", false},
                               {"effort", "default"}}}});
      json config = call("read_config_structured", {{"profileId", nullptr}});
      config["defaultProvider"] = "mock";
      call("save_general_settings", {{"profileId", nullptr}, {"settings", config}});
      call("restart_all_agents", json::object());
      connection_id = agent["embeddedConnectionId"];
      const json session = call("create_session", {{"model", nullptr},
                                                   {"skills", json::array()},
                                                   {"mode", nullptr},
                                                   {"effort", nullptr},
                                                   {"connectionId", connection_id}});
      ASSERT_TRUE(session.contains("id")) << session.dump();
      chat = session["id"].get<std::string>();
      call("send_prompt", {{"sessionId", chat},
                           {"content", "Hi"},
                           {"images", json::array()},
                           {"connectionId", connection_id}});
      ASSERT_EQ(chats(), std::vector<std::string>{chat});
    }
    if (c.start == Start::kInsideBySetting) {
      names.second.insert(names.second.end(), {"--data-dir", data.string()});
    }

    UpdaterSettings settings;
    settings.install_dir = tree;
    settings.data_dir = data;
    const auto installed_update = install_update(settings, dir / "update.tar.gz");
    ASSERT_TRUE(installed_update.has_value()) << installed_update.error().message();
    // The update keeps what it does not install, the program too: gone
    // from there, it is removed after the update.
    if (c.update == Update::kNoProgram) fs::remove(launched);
    // The running program's file went with the old tree.
    EXPECT_NE(exe_of(*program).find(" (deleted)"), std::string::npos) << exe_of(*program);
    if (c.mode != fs::perms::none) fs::permissions(installed, c.mode);

    // The program's own restart, the `starts`th start: it serves again.
    auto restarted = [&](std::size_t starts) {
      EXPECT_EQ(served->invoke("plugin:process|restart"), std::pair(200, std::string("null")));
      if (!qm::testing::eventually(
              [&] { return printed_addresses(served->process->out()).size() == starts; }, 60s)) {
        return ::testing::AssertionFailure()
               << "no new address: " << served->process->out() << served->process->err();
      }
      return ::testing::AssertionResult(served->invoke("test:echo", json{{"again", true}}) ==
                                        std::pair(200, std::string(R"({"again":true})")));
    };
    ASSERT_TRUE(restarted(2));
    // The chat kept in the tree is there after the restart.
    if (!chat.empty()) {
      EXPECT_EQ(chats(), std::vector<std::string>{chat});
    }

    // Known by the same name and command line either way.
    EXPECT_EQ(names_of(*program), names);
    const std::string running = exe_of(*program);
    const std::pair<int, std::string> no_notice{200, "null"};
    if (c.runs == Runs::kInstalled) {
      // The very file the update installed, a link's target for a link.
      EXPECT_EQ(running, installed.string());
      struct stat now {};
      struct stat there {};
      ASSERT_EQ(::stat(("/proc/" + std::to_string(*program) + "/exe").c_str(), &now), 0);
      ASSERT_EQ(::stat(launched.c_str(), &there), 0);
      EXPECT_TRUE(now.st_dev == there.st_dev && now.st_ino == there.st_ino);
      EXPECT_EQ(served->invoke("plugin:process|restart_notice"), no_notice);
    } else {
      EXPECT_NE(running.find(" (deleted)"), std::string::npos) << running;
      // The page is told, once, that the update was installed but the
      // version before it runs, and why.
      const json notice =
          json::parse(served->invoke("plugin:process|restart_notice").second, nullptr, false);
      EXPECT_EQ(notice, fmt::format("The program installed at {} was not started: {}. Quillmar "
                                    "Studio {}, the version that ran before, runs again.",
                                    launched, c.why, kAppVersion));
      EXPECT_EQ(served->invoke("plugin:process|restart_notice"), no_notice);
      // Written before the new address, but read from its own pipe: it
      // may come in after the address did.
      EXPECT_TRUE(qm::testing::eventually([&] {
        return served->process->err().find(notice.is_string() ? notice.get<std::string>() : "?") !=
               std::string::npos;
      })) << served->process->err();
    }

    // Then an update with its program, a file of its own: it runs, wherever
    // the program that ran came from (a link's target, the old tree).
    const fs::path second = dir / "second";
    make_tree(second);
    fs::remove(second / "bin" / program_name);
    copy_program(second / "bin" / program_name);
    ASSERT_TRUE(pack(second, dir / "second.tar.gz"));
    const auto installed_again = install_update(settings, dir / "second.tar.gz");
    ASSERT_TRUE(installed_again.has_value()) << installed_again.error().message();
    ASSERT_TRUE(restarted(3));
    if (!chat.empty()) {
      EXPECT_EQ(chats(), std::vector<std::string>{chat});
    }
    EXPECT_EQ(exe_of(*program), launched);
    EXPECT_EQ(names_of(*program), names);
    EXPECT_EQ(served->invoke("plugin:process|restart_notice"), no_notice);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// Where the program was launched goes to the new program of a restart, by
// the environment; a launch whose environment already names a place (left
// there by hand, or by a program started from another install) does not
// take it for its own: its restart runs the program it was started from.
TEST_F(Studio, ALaunchPathInTheEnvironmentDoesNotSendARestartElsewhere) {
  namespace fs = std::filesystem;
  const fs::path elsewhere = tmp_ / "elsewhere" / "quillmar-studio";
  fs::create_directories(elsewhere.parent_path());
  fs::copy_file(kBinary, elsewhere);
  EnvList env = base_env();
  env.emplace_back("QUILLMAR_STUDIO_LAUNCH_PATH", elsewhere.string());
  auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, env);
  ASSERT_TRUE(served);
  const std::optional<pid_t> program = program_of(data_dir());
  ASSERT_TRUE(program) << "the program's process was not found";
  EXPECT_EQ(served->invoke("plugin:process|restart"), std::pair(200, std::string("null")));
  ASSERT_TRUE(qm::testing::eventually(
      [&] { return printed_addresses(served->process->out()).size() == 2; }, 60s))
      << "no second address: " << served->process->out() << served->process->err();
  EXPECT_EQ(exe_of(*program), fs::canonical(kBinary).string());
  EXPECT_EQ(served->invoke("plugin:process|restart_notice"), std::pair(200, std::string("null")));
}

// The descriptors process `pid` holds, each by its kind ("socket", "pipe",
// "anon_inode:[eventfd]", or the file's path), sorted.
std::vector<std::string> descriptor_kinds(pid_t pid) {
  std::vector<std::string> kinds;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (link_ec) continue;  // closed meanwhile
    for (const char* kind : {"socket:", "pipe:"}) {
      if (target.starts_with(kind)) target = std::string(kind, std::strlen(kind) - 1);
    }
    kinds.push_back(std::move(target));
  }
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

std::string joined(const std::vector<std::string>& kinds) {
  std::string out;
  for (const auto& k : kinds) out += "\n  " + k;
  return out;
}

// The application's own restart hands the new program its listening socket
// and nothing else: the page goes on at the same address with the same
// token (even on a port the program did not choose to keep), and the
// program holds the same descriptors after ten restarts as after one.
// Descriptors that libraries open without close-on-exec would otherwise pile
// up with every restart, and every child it starts would get them.
TEST_F(Studio, RestartsKeepTheAddressAndHandOnNothingElse) {
  // Any free port: a start binds a new one, only the restart keeps it.
  auto served =
      Served::start({"--serve", "--port", "0", "--data-dir", data_dir().string()}, base_env());
  ASSERT_TRUE(served);
  const std::string address = served->origin + "/#token=" + served->token;
  const std::optional<pid_t> program = program_of(data_dir());
  ASSERT_TRUE(program) << "the program's process was not found";

  // The addresses printed so far, in order.
  auto addresses = [&] {
    std::vector<std::string> found;
    std::istringstream lines(served->process->out());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("http://") && !lines.eof()) found.push_back(line);
    }
    return found;
  };
  // What a program that has started and answered holds once it has
  // settled: the same twice in a row, a second apart.
  auto settled_kinds = [&] {
    std::vector<std::string> last = descriptor_kinds(*program);
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(1s);
      std::vector<std::string> now = descriptor_kinds(*program);
      if (now == last) break;
      last = std::move(now);
    }
    return last;
  };

  std::vector<std::string> after_one;
  for (int restart = 1; restart <= 10; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    ASSERT_EQ(served->invoke("plugin:process|restart"), std::pair(200, std::string("null")));
    ASSERT_TRUE(qm::testing::eventually(
        [&] { return addresses().size() == static_cast<std::size_t>(restart) + 1; }, 60s))
        << served->process->out() << served->process->err();
    EXPECT_EQ(addresses().back(), address);
    // The same origin and token as before any restart.
    ASSERT_EQ(served->invoke("test:echo", json{{"restart", restart}}),
              std::pair(200, R"({"restart":)" + std::to_string(restart) + "}"));
    if (restart == 1) after_one = settled_kinds();
  }
  std::vector<std::string> after_ten;
  EXPECT_TRUE(qm::testing::eventually(
      [&] {
        after_ten = descriptor_kinds(*program);
        return after_ten == after_one;
      },
      30s))
      << after_one.size() << " descriptors after one restart:" << joined(after_one) << "\n"
      << after_ten.size() << " after ten:" << joined(after_ten);
}

// A restart executes the program anew in the same process, and whatever
// the old image still ran becomes the new one's child. Children of the
// shell that becomes the program stand in for them: one ended before the
// program started, the other ends while it runs. Neither stays a zombie.
TEST_F(Studio, CollectsTheEndsOfChildrenItStartsWith) {
  auto served = Served::start({"--serve", "--data-dir", data_dir().string()}, base_env(),
                              "true & echo child:$!; sleep 300 & echo child:$!");
  ASSERT_TRUE(served) << "no address printed";
  const std::optional<pid_t> program = program_of(data_dir());
  ASSERT_TRUE(program) << "the program's process was not found";
  std::vector<pid_t> children;
  std::istringstream lines(served->process->out());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("child:")) children.push_back(std::stoi(line.substr(6)));
  }
  ASSERT_EQ(children.size(), 2u) << served->process->out();
  ASSERT_EQ(parent_of(children[1]), *program);
  ASSERT_EQ(::kill(children[1], SIGTERM), 0);
  EXPECT_TRUE(all_collected(*program, children));
  EXPECT_EQ(served->invoke("test:echo", json{{"still", true}}),
            std::pair(200, std::string(R"({"still":true})")));
}

// ---- the window, under Xvfb and WebKitWebDriver -------------------------------

class Window : public Studio {
 protected:
  void SetUp() override {
    Studio::SetUp();
    display_ = qm::testing::VirtualDisplay::start();
    if (!display_) GTEST_SKIP() << "Xvfb is not available";
    driver_ = qm::testing::WebDriver::start(window_env());
    if (!driver_) GTEST_SKIP() << "WebKitWebDriver is not available";
    std::string why;
    auto session = driver_->new_session(kBinary, {"--data-dir", data_dir().string()}, &why);
    ASSERT_TRUE(session) << why;
    session_ = *session;
    // The session answers once the page has loaded, but the bundle's module
    // script may still be on its way: every test starts once its hooks exist.
    ASSERT_TRUE(page_hooks_set_up()) << "the page never set up window.quillmar";
  }
  bool page_hooks_set_up() {
    return run(R"js(
      const done = arguments[arguments.length - 1];
      const deadline = Date.now() + 30000;
      const wait = () => {
        if (window.quillmar) return done(true);
        if (Date.now() > deadline) return done(false);
        setTimeout(wait, 20);
      };
      wait();)js") == true;
  }
  void TearDown() override {
    if (driver_ && !session_.empty()) driver().call("DELETE", "/session/" + session_);
  }

  // The driver of the session: the one that launched the program, or the one
  // attached to it since (see reattach).
  qm::testing::WebDriver& driver() { return attached_ ? *attached_ : *driver_; }
  // A session of a driver attached to the running program, in place of one
  // that ended with the page's web process.
  ::testing::AssertionResult reattach(pid_t program) {
    std::string target;
    const std::string variables = proc_file(program, "environ");
    for (std::size_t at = 0; at < variables.size();) {
      const std::size_t end = std::min(variables.find('\0', at), variables.size());
      const std::string_view entry(variables.data() + at, end - at);
      if (entry.starts_with("WEBKIT_INSPECTOR_SERVER=")) target = entry.substr(entry.find('=') + 1);
      at = end + 1;
    }
    if (target.empty())
      return ::testing::AssertionFailure() << "the program has no WEBKIT_INSPECTOR_SERVER";
    attached_ = qm::testing::WebDriver::attach(target, window_env());
    if (!attached_) return ::testing::AssertionFailure() << "no driver attached to " << target;
    std::string why;
    auto session = attached_->new_session(&why);
    if (!session) return ::testing::AssertionFailure() << "no session at " << target << ": " << why;
    session_ = *session;
    return ::testing::AssertionSuccess();
  }

  // The application started by the driver finds this xdg-open first in
  // PATH; it appends its arguments to opened().
  EnvList window_env() {
    auto env = base_env(display_->display());
    std::filesystem::create_directory(tmp_ / "bin");
    const auto script = tmp_ / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened_path().string()
                          << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    env.emplace_back("PATH", (tmp_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    return env;
  }
  std::filesystem::path opened_path() const { return tmp_ / "opened"; }
  std::string opened() const {
    std::ifstream in(opened_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The value the page's script hands to its callback; fails the test on a
  // WebDriver error.
  json run(const std::string& script, std::chrono::milliseconds limit = 60s) {
    auto a = driver().execute_async(session_, script, limit);
    EXPECT_TRUE(a.ok) << a.value.dump() << "\nscript: " << script;
    return a.value;
  }
  json invoke(const std::string& command, const json& args = json::object()) {
    return run(
        "const done = arguments[arguments.length - 1];"
        "window.quillmar.invoke(" +
        json(command).dump() + ", " + args.dump() +
        ").then((v) => done({ok: v}), (e) => done({error: e}));");
  }

  // Statements of an async function in the page (`q` is window.quillmar)
  // that make an agent, `agent`, answered by an OpenAI-compatible provider
  // at `provider_url`, and start it.
  static std::string set_up_agent_js(const std::string& provider_url) {
    return "  const apiBase = " + json(provider_url + "/v1").dump() +
           ";"
           "  const templates = await q.invoke('list_profile_templates', {});"
           "  const agent = await q.invoke('create_profile', {template: templates[0].id,"
           "      settings: {name: 'Scout', description: '', icon: 'robot', color: ''},"
           "      sharedMemory: false, defaultProviderFrom: null});"
           "  await q.invoke('set_active_profile', {id: agent.id});"
           "  await q.invoke('save_provider', {name: 'mock', input: {kind: 'openai_compatible',"
           "      apiBase, defaultModel: 'mock-model', models: ['mock-model'], envVar: null,"
           "      apiKey: null, clearApiKey: false, timeoutSecs: null, maxTokens: null,"
           "      contextWindow: null, replayThinking: false, effort: 'default'}});"
           "  const config = await q.invoke('read_config_structured', {profileId: null});"
           "  await q.invoke('save_general_settings', {profileId: null,"
           "      settings: {...config, defaultProvider: 'mock'}});"
           "  await q.invoke('restart_all_agents', {});";
  }

  // The page as it opens with the agent set up, its hooks there again.
  void reload() {
    ASSERT_TRUE(driver_->call("POST", "/session/" + session_ + "/refresh", json::object()).ok);
    ASSERT_TRUE(page_hooks_set_up()) << "the reloaded page never set up window.quillmar";
  }

  // The page with an agent answered by the provider at `provider_url`,
  // opened on its start as the user finds it.
  void open_agent_page(const std::string& provider_url) {
    json set_up =
        run("const done = arguments[arguments.length - 1];"
            "const q = window.quillmar;"
            "(async () => {" +
                set_up_agent_js(provider_url) +
                "  await q.invoke('complete_onboarding', {});"
                "  return true;"
                "})().then(done, (e) => done({failed: String(e)}));",
            120s);
    ASSERT_EQ(set_up, true) << set_up.dump();
    reload();
    // The page kept its place, the set-up it showed before the agent was made.
    ASSERT_EQ(
        run("const done = arguments[arguments.length - 1]; location.hash = '#/'; done(true);"),
        true);
  }

  // A script's `click(selector, text)`: clicks the first element of
  // `selector` whose text has `text`, once there.
  static constexpr const char* kClickJs = R"js(
    const click = (selector, text) => new Promise((resolve, reject) => {
      const deadline = Date.now() + 30000;
      const look = () => {
        const el = [...document.querySelectorAll(selector)].find((e) => e.textContent.includes(text));
        if (el) { el.click(); return resolve(); }
        if (Date.now() > deadline) return reject('no ' + selector + ' with ' + text);
        setTimeout(look, 50);
      };
      look();
    });)js";

  // "New session", `words` typed and Enter, as the user does: true, or why not.
  json send_in_new_chat(const std::string& words) {
    return run(std::string("const done = arguments[arguments.length - 1];") + kClickJs +
               "const words = " + json(words).dump() + ";" + R"js(
      (async () => {
        await click('button', 'New session');
        await click('.greeting', "what's up?");
        const box = document.querySelector('textarea[placeholder="Ask anything…"]');
        const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
        set.call(box, words);
        box.dispatchEvent(new Event('input', {bubbles: true}));
        await new Promise((r) => setTimeout(r, 100));
        box.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
        return true;
      })().then(done, (e) => done({failed: String(e)}));)js");
  }

  // One W3C input source's actions, performed by the driver as the user's own input.
  qm::testing::WebDriver::Answer perform(const json& source) {
    return driver_->call("POST", "/session/" + session_ + "/actions",
                         json{{"actions", json::array({source})}});
  }

  // Whether the instance ends within 30 s: a new launch is first again and
  // serves (until then it hands over and leaves, so try again).
  bool the_instance_ends() {
    return qm::testing::eventually(
        [&] {
          auto p = CapturedProcess::start({kBinary, "--serve", "--data-dir", data_dir().string()},
                                          base_env());
          return p->wait_for_line("http://127.", 3s).has_value();
        },
        30s);
  }

  std::unique_ptr<qm::testing::VirtualDisplay> display_;
  std::unique_ptr<qm::testing::WebDriver> driver_;
  std::unique_ptr<qm::testing::WebDriver> attached_;
  std::string session_;
};

TEST_F(Window, ShowsTheFrontEndUnderItsPolicyAndAnswersCommands) {
  auto title = driver_->call("GET", "/session/" + session_ + "/title");
  EXPECT_EQ(title.value, "Quillmar Studio");
  auto url = driver_->call("GET", "/session/" + session_ + "/url");
  EXPECT_EQ(page_of(url.value), "quillmar://app/index.html");

  // The bundle's module script ran (script-src 'self'), its lazily loaded
  // view came in, a command went through its transport to the IPC scheme
  // (connect-src) and back, and no violation was met on the way.
  json page = run(R"js(
    const done = arguments[arguments.length - 1];
    const deadline = Date.now() + 30000;
    const wait = () => {
      const q = window.quillmar;
      const view = document.querySelector('main.view');
      const drawn = view && view.children.length > 0 && !view.querySelector('.loading');
      if (!q || !drawn) {
        if (Date.now() > deadline) return done({notDrawn: document.documentElement.outerHTML});
        return setTimeout(wait, 20);
      }
      q.ready.then(() => q.invoke('test:echo', {through: 'the bundle'})).then(
          (echo) => done({echo, violations: q.cspViolations,
                          modules: document.querySelectorAll('script[type=module]').length}),
          (e) => done({failed: String(e)}));
    };
    wait();)js");
  EXPECT_EQ(page["echo"], (json{{"through", "the bundle"}})) << page.dump();
  EXPECT_EQ(page["violations"], json::array()) << page.dump();
  EXPECT_EQ(page["modules"], 1) << page.dump();

  EXPECT_EQ(invoke("test:echo", json{{"text", "grüße \u2028 \"q\""}, {"n", 1.5}}),
            (json{{"ok", {{"text", "grüße \u2028 \"q\""}, {"n", 1.5}}}}));
  EXPECT_EQ(invoke("no_such_command"), (json{{"error", "Command no_such_command not found"}}));

  json window = invoke("test:window")["ok"];
  EXPECT_EQ(window["title"], "Quillmar Studio");
  EXPECT_EQ(window["width"], 1200);
  EXPECT_EQ(window["height"], 800);
  EXPECT_EQ(window["visible"], true);
  EXPECT_EQ(window["minimized"], false);
  EXPECT_EQ(window["maximized"], false);

  // The policy holds: no eval, and nothing fetched from another origin.
  json refused = run(R"js(
    const done = arguments[arguments.length - 1];
    let evalRefused = false;
    try { new Function('return 1'); } catch (e) { evalRefused = true; }
    fetch('http://127.0.0.1:9/').then(() => done({evalRefused, fetched: true}),
                                      () => done({evalRefused, fetched: false}));)js");
  EXPECT_EQ(refused, (json{{"evalRefused", true}, {"fetched", false}}));
}

// An answer of megabytes is read apart from the small ones, in a worker
// where the page may have one and on its own thread where not: in the
// window it arrives whole all the same, with nothing refused by the policy.
TEST_F(Window, AnAnswerOfMegabytesArrivesWhole) {
  json got = run(R"js(
    const done = arguments[arguments.length - 1];
    const text = 'gr\u00fc\u00dfe \u20ac \ud83d\ude00 "q" \\ \n'.repeat(150000);
    window.quillmar.invoke('test:echo', {text}).then(
      (v) => done({same: v.text === text, violations: window.quillmar.cspViolations}),
      (e) => done({error: String(e)}));)js");
  EXPECT_EQ(got, (json{{"same", true}, {"violations", json::array()}}));
}

// The front end's bindings, compiled by the pinned tsc to a script that
// leaves them in `exports`; empty when tsc is not installed.
std::string compiled_bindings(const std::filesystem::path& out) {
  const std::filesystem::path frontend = QM_FRONTEND_DIR;
  const auto tsc = frontend / "node_modules" / ".bin" / "tsc";
  if (!std::filesystem::exists(tsc) || !qm::testing::have_program("node")) return {};
  auto p = CapturedProcess::start(
      {tsc.string(), "--outDir", out.string(), "--module", "commonjs", "--target", "es2022",
       "--skipLibCheck", (frontend / "src" / "ipc" / "bindings.ts").string()},
      {});
  auto status = p->wait(120s);
  if (!status || !status->success()) {
    ADD_FAILURE() << "tsc failed: " << p->out() << p->err();
    return {};
  }
  std::ifstream in(out / "bindings.js");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Window, TheBindingsReachTheApplicationThroughTheWindow) {
  const std::string bindings = compiled_bindings(tmp_ / "bindings");
  if (bindings.empty()) GTEST_SKIP() << "frontend/node_modules has no tsc";
  // The bindings over the page's own transport: a result, an error value
  // and an argument error, each as the front end receives it.
  json got =
      run("const done = arguments[arguments.length - 1];"
          "const exports = {};\n" +
          bindings +
          "\nconst api = exports;"
          "api.setInvoke(window.quillmar.invoke);"
          "const settle = (p) => p.then((ok) => ({ok}), (error) => ({error}));"
          "(async () => ({"
          "  servers: await settle(api.listServers()),"
          "  saved: await settle(api.saveNotificationSettings("
          "      {turnFinished: true, approvalNeeded: false})),"
          "  read: await settle(api.getNotificationSettings()),"
          "  deleted: await settle(api.deleteSubagent(null, 'a/b')),"
          "  view: await settle(api.trackViewOpened('kitchen')),"
          "}))().then(done, (e) => done({thrown: String(e)}));");
  EXPECT_EQ(got["servers"], (json{{"ok", json::array()}}));
  EXPECT_EQ(got["saved"], (json{{"ok", nullptr}}));
  EXPECT_EQ(got["read"], (json{{"ok", {{"turnFinished", true}, {"approvalNeeded", false}}}}));
  // No agent yet: the error value, tagged.
  EXPECT_EQ(got["deleted"]["error"]["kind"], "not_found") << got.dump();
  EXPECT_TRUE(got["view"]["error"].is_string() &&
              got["view"]["error"].get<std::string>().starts_with(
                  "invalid args `view` for command `track_view_opened`: "))
      << got.dump();
  // With the window come the module's dialogs and notifications.
  EXPECT_EQ(invoke("plugin:notification|is_permission_granted"), (json{{"ok", true}}));
}

// One prompt through the real bundle's transport in the window: an agent
// set up with a loopback provider answers, its reply streams to the page as
// "stream:chunk" events, and "stream:done" comes before the command's answer.
TEST_F(Window, APromptTravelsThroughTheWindowAndItsReplyStreamsBack) {
  qm::testing::MockHttpServer provider;
  provider.set_handler([](const qm::testing::RecordedRequest&) {
    json first{{"choices", {{{"index", 0}, {"delta", {{"content", "Hello from "}}}}}}};
    json second{{"choices", {{{"index", 0}, {"delta", {{"content", "the window."}}}}}}};
    return qm::testing::MockResponse::event_stream(
        {qm::testing::sse_data(first.dump()), qm::testing::sse_data(second.dump()),
         qm::testing::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
         qm::testing::sse_data("[DONE]")});
  });
  json got = run(
      "const done = arguments[arguments.length - 1];"
      "const q = window.quillmar;"
      "(async () => {" +
          set_up_agent_js(provider.url()) +
          "  const connectionId = agent.embeddedConnectionId;"
          "  const session = await q.invoke('create_session', {model: null, skills: [],"
          "      mode: null, effort: null, connectionId});"
          "  let text = ''; let doneSeen = false;"
          "  q.listen('stream:chunk', (p) => { if (p.sessionId === session.id) text += p.text; });"
          "  q.listen('stream:done', (p) => { if (p.sessionId === session.id) doneSeen = true; });"
          "  await q.invoke('send_prompt', {sessionId: session.id, content: 'Hi', images: [],"
          "      connectionId});"
          "  return {text, doneBeforeAnswer: doneSeen, violations: q.cspViolations};"
          "})().then(done, (e) => done({failed: e}));",
      120s);
  EXPECT_EQ(got, (json{{"text", "Hello from the window."},
                       {"doneBeforeAnswer", true},
                       {"violations", json::array()}}))
      << got.dump();
  EXPECT_GE(provider.request_count(), 1u);
}

// A chat made with "New session" is stored once something is sent in it. A
// draft typed there comes back after a reload all the same, in a new chat
// of the same agent, from the window's own storage.
TEST_F(Window, ADraftTypedInAChatJustMadeIsBackAfterAReload) {
  qm::testing::MockHttpServer provider;  // never asked: nothing is sent
  ASSERT_NO_FATAL_FAILURE(open_agent_page(provider.url()));
  const std::string words = "a draft in the chat just made";
  const std::string open_chat =
      "const chat = () => {"
      "  const q = new URLSearchParams(location.hash.split('?')[1] ?? '');"
      "  return {connection: q.get('connection'), session: q.get('session')};"
      "};";
  json made = run(std::string("const done = arguments[arguments.length - 1];") + kClickJs +
                  open_chat + "const words = " + json(words).dump() + ";" + R"js(
      (async () => {
        await click('button', 'New session');
        await click('.greeting', "what's up?");
        const box = document.querySelector('textarea[placeholder="Ask anything…"]');
        const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
        set.call(box, words);
        box.dispatchEvent(new Event('input', {bubbles: true}));
        const deadline = Date.now() + 30000;
        while (chat().session === null) {
          if (Date.now() > deadline) throw 'the new chat never opened';
          await new Promise((r) => setTimeout(r, 20));
        }
        await new Promise((r) => setTimeout(r, 100));
        return chat();
      })().then(done, (e) => done({failed: String(e)}));)js");
  ASSERT_TRUE(made.contains("session")) << made.dump();

  reload();
  json back = run(std::string("const done = arguments[arguments.length - 1];") + open_chat +
                  "const made = " + made["session"].dump() + ";" + R"js(
      const deadline = Date.now() + 30000;
      const look = () => {
        const box = document.querySelector('textarea[placeholder="Ask anything…"]');
        const now = chat();
        if (box && box.value !== '' && now.session !== null && now.session !== made)
          return done({value: box.value, connection: now.connection});
        if (Date.now() > deadline)
          return done({failed: 'no draft back', value: box ? box.value : null, chat: now});
        setTimeout(look, 50);
      };
      look();)js");
  EXPECT_EQ(back, (json{{"value", words}, {"connection", made["connection"]}})) << back.dump();
  EXPECT_EQ(provider.request_count(), 0u);
}

// The words of a long model reply, made by the front end's own fixture (the
// same reply the browser tests and benchmarks read); empty without Node.
std::string long_reply_markdown(int seed, std::size_t bytes) {
  if (!qm::testing::have_program("node")) return {};
  const std::filesystem::path fixture =
      std::filesystem::path(QM_FRONTEND_DIR) / "tests" / "fixtures" / "reply_markdown.mjs";
  auto p =
      CapturedProcess::start({"node", "--input-type=module", "-e",
                              fmt::format("import {{ replyMarkdown }} from {};"
                                          "process.stdout.write(replyMarkdown({}, {}));",
                                          json("file://" + fixture.string()).dump(), seed, bytes)},
                             {});
  auto status = p->wait(120s);
  if (!status || !status->success()) {
    ADD_FAILURE() << "the reply fixture failed: " << p->err();
    return {};
  }
  return p->out();
}

// A reply of megabytes in the window: once it has rendered, streamed or
// opened again, the chat shows its end, as it does in a browser. As an opened
// reply settles, parts of it shrink and pull the list back to its new end;
// WebKit may tell of that a frame later, once the list has grown again.
TEST_F(Window, AReplyOfMegabytesIsShownAtItsEnd) {
  const std::string reply = long_reply_markdown(41, 4u << 20);
  if (reply.empty()) GTEST_SKIP() << "node is not installed";
  qm::testing::MockHttpServer provider;
  provider.set_handler([&reply](const qm::testing::RecordedRequest&) {
    std::vector<std::string> events;
    for (std::size_t at = 0; at < reply.size(); at += 128 * 1024) {
      json delta{
          {"choices", {{{"index", 0}, {"delta", {{"content", reply.substr(at, 128 * 1024)}}}}}}};
      events.push_back(qm::testing::sse_data(delta.dump()));
    }
    events.push_back(
        qm::testing::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"));
    events.push_back(qm::testing::sse_data("[DONE]"));
    return qm::testing::MockResponse::event_stream(std::move(events));
  });
  ASSERT_NO_FATAL_FAILURE(open_agent_page(provider.url()));
  ASSERT_EQ(send_in_new_chat("Write me a very long answer"), true);

  // Once the reply's last words are on the page and the list has settled,
  // how far the view is from the list's end, in pixels.
  const std::string distance_from_end = R"js(
    const done = arguments[arguments.length - 1];
    const deadline = Date.now() + 240000;
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    (async () => {
      for (;;) {
        let last = [...document.querySelectorAll('.msg-assistant .md')].at(-1)?.lastElementChild;
        while (last && !last.classList.contains('md-piece') && last.lastElementChild) last = last.lastElementChild;
        const ended = (last?.textContent ?? '').trimEnd().endsWith('That is the whole reply.');
        if (ended && !document.querySelector('.msg-assistant.streaming')) break;
        if (Date.now() > deadline) return {failed: 'the reply never rendered to its end'};
        await new Promise((r) => setTimeout(r, 250));
      }
      // Settled: the list's height has stayed for a second.
      const scroller = document.querySelector('.chat-scroll');
      let height = -1, since = Date.now();
      while (Date.now() - since < 1000) {
        await frame();
        if (scroller.scrollHeight !== height) { height = scroller.scrollHeight; since = Date.now(); }
        if (Date.now() > deadline) return {failed: 'the list never settled'};
      }
      return {gap: scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight,
              height: scroller.scrollHeight};
    })().then(done, (e) => done({failed: String(e)}));)js";
  json streamed = run(distance_from_end, 300s);
  ASSERT_TRUE(streamed.contains("gap")) << streamed.dump();
  EXPECT_LE(streamed["gap"].get<double>(), 2.0) << "streamed: " << streamed.dump();

  // Opened again from the stored conversation. Nothing of the test reads
  // the page's layout meanwhile: a script that does at each scroll event has
  // the page laid out then, which a loaded machine would not.
  reload();
  json opened = run(std::string("const done = arguments[arguments.length - 1];") + kClickJs + R"js(
      click('.session-row', 'Write me a very long answer').then(() => done(true),
                                                                (e) => done({failed: String(e)}));)js");
  ASSERT_EQ(opened, true) << opened.dump();
  json reopened = run(distance_from_end, 300s);
  ASSERT_TRUE(reopened.contains("gap")) << reopened.dump();
  EXPECT_LE(reopened["gap"].get<double>(), 2.0) << "opened again: " << reopened.dump();

  // Wherever the view is put, its part of the reply shows its words: the
  // groups in view come back, none left empty, none taken off at no height.
  // (The user turns the wheel up first: the list keeps to its end otherwise.)
  json places = run(R"js(
      const done = arguments[arguments.length - 1];
      const md = [...document.querySelectorAll('.msg-assistant .md')].at(-1);
      const scroller = md.closest('.chat-scroll');
      scroller.dispatchEvent(new WheelEvent('wheel', {deltaY: -1, bubbles: true}));
      const groups = () => [...md.querySelectorAll(':scope > .md-group > .md-group')];
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      (async () => {
        const read = [];
        for (const f of [0.12, 0.3, 0.5, 0.71, 0.9, 0]) {
          scroller.scrollTop = f * (scroller.scrollHeight - scroller.clientHeight);
          const view = scroller.getBoundingClientRect();
          const crossing = (el) => {
            const box = el.getBoundingClientRect();
            return box.bottom > view.top && box.top < view.bottom;
          };
          const deadline = Date.now() + 20000;
          while (groups().some((g) => g.childElementCount === 0 && crossing(g))) {
            if (Date.now() > deadline) return {failed: 'groups at ' + f + ' stayed empty'};
            await frame();
          }
          const words = [...md.querySelectorAll('.md-piece')].filter(crossing)
              .map((p) => p.textContent).join('').replace(/\s+/g, '');
          read.push(words.length);
        }
        const flat = groups().flatMap((g, i) =>
            g.childElementCount === 0 && !(parseFloat(g.style.height) > 0) ? [i] : []);
        return {read, flat};
      })().then(done, (e) => done({failed: String(e)}));)js",
                    120s);
  ASSERT_TRUE(places.contains("read")) << places.dump();
  EXPECT_EQ(places["flat"], json::array()) << "groups taken off at no height";
  for (const auto& words : places["read"]) {
    EXPECT_GT(words.get<int>(), 100) << "a place with next to no words in view: " << places.dump();
  }
}

// In the window, WebKit animates a wheel notch and Page Up over several
// frames, the first of them a few pixels from the end: while a reply streams
// the list still leaves its end at the user's first move up and stays where
// the user put it, and End follows the end again. The moves are the
// driver's input, as the user's would be.
TEST_F(Window, AMoveUpWhileAReplyStreamsStaysWhereTheUserPutIt) {
  const std::string start = long_reply_markdown(61, 60'000);
  if (start.empty()) GTEST_SKIP() << "node is not installed";
  qm::testing::MockHttpServer provider;
  provider.set_handler([&start](const qm::testing::RecordedRequest&) {
    const auto delta = [](const std::string& text) {
      return qm::testing::sse_data(
          json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump());
    };
    // Enough to scroll, then 48 characters every 30 ms, as a model writes,
    // for longer than the test takes; the test stops it.
    std::vector<std::string> events{delta(start + "\n\n")};
    for (int i = 0; i < 6000; ++i)
      events.push_back(delta(i % 20 == 19 ? "end of a paragraph.\n\n"
                                          : "and the stream goes on with words of its own, on "));
    events.push_back(
        qm::testing::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"));
    events.push_back(qm::testing::sse_data("[DONE]"));
    return qm::testing::MockResponse::event_stream(std::move(events), 30ms);
  });
  ASSERT_NO_FATAL_FAILURE(open_agent_page(provider.url()));
  ASSERT_EQ(send_in_new_chat("Keep writing"), true);

  // The page's view of the list: where it is, and steps that wait for the
  // reply to grow (the list given time to follow, or to be pulled back).
  json ready = run(R"js(
    const done = arguments[arguments.length - 1];
    const scroller = () => document.querySelector('.chat-scroll');
    const place = () => {
      const el = scroller();
      return {top: el.scrollTop, gap: el.scrollHeight - el.scrollTop - el.clientHeight,
              text: el.querySelector('.msg-assistant.streaming .md')?.textContent.length ?? -1};
    };
    const until = async (what, ok, ms = 30000) => {
      const deadline = Date.now() + ms;
      for (;;) {
        const p = place();
        if (ok(p)) return p;
        if (Date.now() > deadline) throw what + ': ' + JSON.stringify(p);
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    const grows = async (chars) => { const from = place().text; return until('growth', (p) => p.text >= from + chars); };
    const settled = async () => {
      let last = place();
      return until('rest', () => { const now = place(); const still = now.top === last.top; last = now; return still; }, 30000)
          .then(async (p) => { await new Promise((r) => setTimeout(r, 200)); return place().top === p.top ? p : settled(); });
    };
    window.__list = {place, until, grows, settled,
                     box: () => { const r = scroller().getBoundingClientRect();
                                  return {x: Math.round(r.left), y: Math.round(r.top),
                                          w: Math.round(r.width), h: Math.round(r.height)}; }};
    until('the reply at its end, long enough to scroll', (p) => p.text > 50000 && p.gap <= 2, 120000)
        .then(() => window.__list.grows(1500))
        .then((p) => done({gap: p.gap, box: window.__list.box()}), (e) => done({failed: String(e)}));)js",
                   180s);
  ASSERT_TRUE(ready.contains("gap")) << ready.dump();
  EXPECT_LE(ready["gap"].get<double>(), 2.0) << "streaming: " << ready.dump();
  const int x = ready["box"]["x"].get<int>() + ready["box"]["w"].get<int>() / 2;
  const int y = ready["box"]["y"].get<int>() + ready["box"]["h"].get<int>() / 2;

  // Wheel notches of a few pixels each (a touchpad's, or the first steps
  // of an animated notch).
  json wheel_steps = json::array();
  for (int i = 0; i < 3; ++i)
    wheel_steps.push_back({{"type", "scroll"}, {"x", x}, {"y", y}, {"deltaX", 0}, {"deltaY", -15}});
  auto wheeled = perform({{"type", "wheel"}, {"id", "wheel"}, {"actions", wheel_steps}});
  ASSERT_TRUE(wheeled.ok) << "the driver's wheel: " << wheeled.value.dump();
  const std::string stays = R"js(
    const done = arguments[arguments.length - 1];
    const l = window.__list;
    (async () => {
      await l.until('the list to move up', (p) => p.gap >= 30);
      const put = await l.settled();
      const after = [];
      for (let i = 0; i < 2; i++) after.push(await l.grows(1500));
      return {put, after};
    })().then(done, (e) => done({failed: String(e)}));)js";
  json after_wheel = run(stays, 120s);
  ASSERT_TRUE(after_wheel.contains("after")) << after_wheel.dump();
  for (const auto& p : after_wheel["after"]) {
    EXPECT_NEAR(p["top"].get<double>(), after_wheel["put"]["top"].get<double>(), 2.0)
        << "pulled back after the wheel: " << after_wheel.dump();
  }

  // A click beside the reply has the keys scroll the list; End follows again.
  const auto key = [&](const char* code) {
    return perform(
        {{"type", "key"},
         {"id", "keys"},
         {"actions",
          {{{"type", "keyDown"}, {"value", code}}, {{"type", "keyUp"}, {"value", code}}}}});
  };
  json clicked =
      perform({{"type", "pointer"},
               {"id", "mouse"},
               {"parameters", {{"pointerType", "mouse"}}},
               {"actions",
                {{{"type", "pointerMove"}, {"x", ready["box"]["x"].get<int>() + 20}, {"y", y}},
                 {{"type", "pointerDown"}, {"button", 0}},
                 {{"type", "pointerUp"}, {"button", 0}}}}})
          .value;
  ASSERT_TRUE(key("\uE010").ok);  // End
  json ended = run(R"js(
    const done = arguments[arguments.length - 1];
    window.__list.until('the end', (p) => p.gap <= 2).then(() => window.__list.grows(1500))
        .then(done, (e) => done({failed: String(e)}));)js",
                   120s);
  ASSERT_TRUE(ended.contains("gap")) << ended.dump() << clicked.dump();
  EXPECT_LE(ended["gap"].get<double>(), 2.0) << "after End: " << ended.dump();

  ASSERT_TRUE(key("\uE00E").ok);  // Page Up
  json after_page_up = run(stays, 120s);
  ASSERT_TRUE(after_page_up.contains("after")) << after_page_up.dump();
  for (const auto& p : after_page_up["after"]) {
    EXPECT_NEAR(p["top"].get<double>(), after_page_up["put"]["top"].get<double>(), 2.0)
        << "pulled back after Page Up: " << after_page_up.dump();
  }

  json stopped = run(std::string("const done = arguments[arguments.length - 1];") + kClickJs + R"js(
      click('button[aria-label="Stop"]', '').then(() => done(true), (e) => done({failed: String(e)}));)js");
  EXPECT_EQ(stopped, true) << stopped.dump();
}

TEST_F(Window, FilePickersTakeQueuedAnswersInsteadOfOpening) {
  // A real picker would wait for a user that never comes.
  EXPECT_EQ(invoke("test:queue_dialog_answers",
                   json{{"answers", json::array({"/home/u/project", nullptr})}}),
            (json{{"ok", 2}}));
  const json folder = {{"options", {{"directory", true}}}};
  EXPECT_EQ(invoke("plugin:dialog|open", folder), (json{{"ok", "/home/u/project"}}));
  EXPECT_EQ(invoke("plugin:dialog|open", folder), (json{{"ok", nullptr}}));
}

TEST_F(Window, DeliversTenThousandEventsInEmitOrder) {
  json got = run(R"js(
    const done = arguments[arguments.length - 1];
    let next = 0, inOrder = true, answered = null;
    window.quillmar.listen('test:event', (e) => {
      if (e.i !== next) inOrder = false;
      next++;
      if (next === 10000) done({received: next, inOrder, answeredFirst: answered !== null});
    });
    window.quillmar.invoke('test:emit', {count: 10000}).then((n) => { answered = n; });)js");
  // The answer is sent after the last emit and shares the FIFO with the
  // events, so it cannot overtake them.
  EXPECT_EQ(got, (json{{"received", 10000}, {"inOrder", true}, {"answeredFirst", false}}));
}

TEST_F(Window, NeverNavigatesAwayFromTheAppOrigin) {
  json got = run(R"js(
    const done = arguments[arguments.length - 1];
    window.location.href = 'http://127.0.0.1:9/elsewhere';
    setTimeout(() => done(window.location.href), 500);)js");
  EXPECT_EQ(page_of(got), "quillmar://app/index.html");
  auto url = driver_->call("GET", "/session/" + session_ + "/url");
  EXPECT_EQ(page_of(url.value), "quillmar://app/index.html");
  EXPECT_EQ(invoke("test:echo", json{{"still", "here"}}), (json{{"ok", {{"still", "here"}}}}));
}

TEST_F(Window, RefusesCommandsFromAnotherOrigin) {
  // A sandboxed frame has an opaque origin: same window, same scheme, but
  // not the app's own origin.
  run(R"js(
    const done = arguments[arguments.length - 1];
    window.__heard = [];
    window.quillmar.listen('test:event', (e) => window.__heard.push(e.i));
    const frame = document.createElement('iframe');
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.src = '/index.html';
    frame.onload = () => done(true);
    document.body.appendChild(frame);)js");
  ASSERT_TRUE(driver_->call("POST", "/session/" + session_ + "/frame", json{{"id", 0}}).ok);
  json from_frame = run(R"js(
    const done = arguments[arguments.length - 1];
    fetch('ipc://localhost/test:emit', {method: 'POST', body: '{"count": 1}'})
        .then((r) => done({status: r.status}), (e) => done({failed: String(e)}));)js");
  EXPECT_FALSE(from_frame.contains("status") && from_frame["status"] == 200) << from_frame.dump();
  ASSERT_TRUE(driver_->call("POST", "/session/" + session_ + "/frame/parent", json::object()).ok);
  // Had the frame's call run, its event would have come first: events and
  // answers share one FIFO.
  json heard = run(R"js(
    const done = arguments[arguments.length - 1];
    window.quillmar.invoke('test:emit', {count: 1}).then(
        () => setTimeout(() => done(window.__heard.length), 200));)js");
  EXPECT_EQ(heard, 1);
}

TEST_F(Window, WebAndMailLinksOpenInTheDefaultHandlerOthersNowhere) {
  run(R"js(
    const done = arguments[arguments.length - 1];
    for (const [id, href, target] of [['file', 'file:///etc/hostname', ''],
                                      ['web', 'https://example.invalid/page', ''],
                                      ['mail', 'mailto:someone@example.invalid', '_blank']]) {
      const a = document.createElement('a');
      a.id = id;
      a.href = href;
      if (target) a.target = target;
      a.textContent = id;
      a.style.display = 'block';
      document.body.appendChild(a);
    }
    done(true);)js");
  for (const char* id : {"file", "web", "mail"}) {
    auto found = driver_->call("POST", "/session/" + session_ + "/element",
                               json{{"using", "css selector"}, {"value", std::string("#") + id}});
    ASSERT_TRUE(found.ok) << found.value.dump();
    const std::string element = found.value.begin().value().get<std::string>();
    auto clicked = driver_->call("POST", "/session/" + session_ + "/element/" + element + "/click",
                                 json::object());
    EXPECT_TRUE(clicked.ok) << id << ": " << clicked.value.dump();
  }
  EXPECT_TRUE(qm::testing::eventually(
      [&] {
        const std::string text = opened();
        return std::count(text.begin(), text.end(), '\n') >= 2;
      },
      20s))
      << opened();
  std::string got = opened();
  EXPECT_NE(got.find("https://example.invalid/page\n"), std::string::npos) << got;
  EXPECT_NE(got.find("mailto:someone@example.invalid\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("file:"), std::string::npos) << got;
  auto url = driver_->call("GET", "/session/" + session_ + "/url");
  EXPECT_EQ(page_of(url.value), "quillmar://app/index.html");
}

// The application's own restart ends the window's web view with the old
// image; its helper processes end too, and the new image collects them.
TEST_F(Window, ARestartLeavesNoHelperOfTheOldWindowBehind) {
  const std::optional<pid_t> program = program_of(data_dir());
  ASSERT_TRUE(program) << "the program's process was not found";
  const std::vector<pid_t> helpers = children_of(*program);
  ASSERT_FALSE(helpers.empty()) << "the web view has no helper process";

  // The page goes with the window: its answer may never come back.
  (void)driver_->execute_async(session_,
                               "const done = arguments[arguments.length - 1];"
                               "window.quillmar.invoke('plugin:process|restart', {});"
                               "done(true);",
                               10s);
  EXPECT_TRUE(all_collected(*program, helpers));

  // The new image has no driver to end it.
  ASSERT_EQ(::kill(*program, SIGTERM), 0);
  EXPECT_TRUE(the_instance_ends());
  session_.clear();
}

TEST_F(Window, ASecondLaunchBringsTheWindowBack) {
  ASSERT_EQ(invoke("test:hide"), (json{{"ok", true}}));
  ASSERT_EQ(invoke("test:window")["ok"]["visible"], false);

  auto second = CapturedProcess::start({kBinary, "--data-dir", data_dir().string()},
                                       base_env(display_->display()));
  auto status = second->wait(kLaunch);
  ASSERT_TRUE(status) << "the second launch did not end";
  EXPECT_TRUE(status->success()) << status->code << "/" << status->signal << second->err();

  json window;
  EXPECT_TRUE(qm::testing::eventually(
      [&] {
        window = invoke("test:window")["ok"];
        return window["visible"] == true;
      },
      20s))
      << window.dump();
  EXPECT_EQ(window["minimized"], false);
}

TEST_F(Window, ClosingTheWindowEndsTheProgramAfterAnalyticsIsSent) {
  ASSERT_EQ(invoke("test:capture", json{{"event", "before_close"}}), (json{{"ok", true}}));
  // The user's close button, with nothing unsaved: the window goes at once,
  // the loop ends.
  ASSERT_TRUE(ask_window_to_close(display_->display(), "Quillmar Studio"));
  EXPECT_TRUE(qm::testing::eventually(
      [&] {
        auto names = captured_events(capture_);
        return std::find(names.begin(), names.end(), "before_close") != names.end();
      },
      20s))
      << ::testing::PrintToString(captured_events(capture_));
  EXPECT_TRUE(the_instance_ends());
}

TEST_F(Window, ClosingTheWindowWithUnsavedChangesAsksFirst) {
  // An agent's system prompt, open in its editor.
  json agent = run(R"js(
    const done = arguments[arguments.length - 1];
    const q = window.quillmar;
    (async () => {
      const templates = await q.invoke('list_profile_templates', {});
      const agent = (await q.invoke('create_profile', {template: templates[0].id,
          settings: {name: 'Scout', description: '', icon: 'robot', color: ''},
          sharedMemory: false, defaultProviderFrom: null})).id;
      await q.invoke('set_active_profile', {id: agent});
      await q.invoke('complete_onboarding', {});
      location.hash = '#/agents/' + encodeURIComponent(agent) + '/settings?tab=system-prompt';
      return agent;
    })().then(done, (e) => done({failed: String(e)}));)js");
  ASSERT_TRUE(agent.is_string()) << agent.dump();
  ASSERT_TRUE(driver_->call("POST", "/session/" + session_ + "/refresh", json::object()).ok);
  json shown = run(R"js(
    const done = arguments[arguments.length - 1];
    const deadline = Date.now() + 30000;
    const wait = () => {
      if (document.querySelector('textarea[aria-label="System prompt"]:not([disabled])'))
        return done(true);
      if (Date.now() > deadline) return done(document.body.innerText);
      setTimeout(wait, 20);
    };
    wait();)js");
  ASSERT_EQ(shown, true) << shown.dump();
  // Typed as the user types: the editor holds an unsaved change.
  auto found = driver_->call(
      "POST", "/session/" + session_ + "/element",
      json{{"using", "css selector"}, {"value", "textarea[aria-label=\"System prompt\"]"}});
  ASSERT_TRUE(found.ok) << found.value.dump();
  const std::string box =
      "/session/" + session_ + "/element/" + found.value.begin().value().get<std::string>();
  auto typed = driver_->call("POST", box + "/value", json{{"text", " Answer in verse."}});
  ASSERT_TRUE(typed.ok) << typed.value.dump();

  const std::string display = display_->display();
  const std::string main = "Quillmar Studio";
  const std::string question = "Discard unsaved changes?";
  auto asks = [&] {
    return qm::testing::eventually([&] { return has_window(display, question); }, 20s);
  };

  // The close button asks. Closing the question (or closing the window
  // again meanwhile) keeps the window, the page and the edit.
  ASSERT_TRUE(ask_window_to_close(display, main));
  ASSERT_TRUE(asks()) << "closing with unsaved changes did not ask";
  ASSERT_TRUE(ask_window_to_close(display, main));
  ASSERT_TRUE(ask_window_to_close(display, question));
  EXPECT_TRUE(qm::testing::eventually([&] { return !has_window(display, question); }, 20s));
  EXPECT_TRUE(has_window(display, main));
  auto value = driver_->call("GET", box + "/property/value");
  EXPECT_TRUE(value.ok && value.value.get<std::string>().ends_with(" Answer in verse."))
      << value.value.dump();

  // Asked again and answered "Discard changes": the window goes and the
  // program ends, with nothing saved.
  ASSERT_TRUE(ask_window_to_close(display, main));
  ASSERT_TRUE(asks()) << "the second close did not ask";
  ASSERT_TRUE(press_mnemonic(display, question, 'd'));
  EXPECT_TRUE(qm::testing::eventually([&] { return !has_window(display, main); }, 20s));
  EXPECT_TRUE(the_instance_ends());
  const std::string stored =
      qm::testing::read_file(data_dir() / "profiles" / agent.get<std::string>() / "system.md");
  EXPECT_EQ(stored.find("Answer in verse."), std::string::npos) << stored;
}

TEST_F(Window, APageThatStoppedAnsweringCannotHoldTheWindow) {
  ASSERT_EQ(run(R"js(
    const done = arguments[arguments.length - 1];
    setTimeout(() => { for (;;) {} }, 200);
    done(true);)js"),
            true);
  std::this_thread::sleep_for(500ms);
  // The first close waits for the page's answer; closing again once WebKit
  // has found the page unresponsive closes.
  const std::string display = display_->display();
  EXPECT_TRUE(qm::testing::eventually(
      [&] {
        ask_window_to_close(display, "Quillmar Studio");
        std::this_thread::sleep_for(500ms);
        return !has_window(display, "Quillmar Studio");
      },
      60s));
}

// The web processes of the window, children of the program: "WebKitWebProcess"
// as /proc names it, cut to 15 characters.
std::vector<pid_t> web_processes_of(pid_t program) {
  std::vector<pid_t> out;
  for (pid_t pid : children_of(program)) {
    if (proc_file(pid, "comm") == "WebKitWebProces\n") out.push_back(pid);
  }
  return out;
}

// The notices on the page that say the window loaded it again, once the page
// has started and shows the open chat's reply again.
constexpr std::string_view kAfterTheReload = R"js(
  const done = arguments[arguments.length - 1];
  const deadline = Date.now() + 60000;
  const wait = () => {
    const reply = [...document.querySelectorAll('.msg-assistant')].some(
        (m) => m.textContent.includes('Hello from the window.'));
    if (!reply) {
      if (Date.now() > deadline) return done({failed: document.body.innerText});
      return setTimeout(wait, 50);
    }
    // The page's start-up has gone past the chat: whatever it says, it says by now.
    requestAnimationFrame(() => setTimeout(() => done({
      notices: [...document.querySelectorAll('.toast')].filter((t) => t.textContent.includes(
          "The window's page stopped unexpectedly and was loaded again.")).length,
      draft: document.querySelector('textarea[placeholder="Ask anything…"]')?.value ?? null,
    }), 200));
  };
  wait();)js";

class WindowWithAChat : public Window {
 protected:
  void SetUp() override {
    Window::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    provider_.set_handler([](const qm::testing::RecordedRequest&) {
      json words{{"choices", {{{"index", 0}, {"delta", {{"content", "Hello from the window."}}}}}}};
      return qm::testing::MockResponse::event_stream(
          {qm::testing::sse_data(words.dump()),
           qm::testing::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
           qm::testing::sse_data("[DONE]")});
    });
    json set_up =
        run("const done = arguments[arguments.length - 1];"
            "const q = window.quillmar;"
            "(async () => {" +
                set_up_agent_js(provider_.url()) +
                "  await q.invoke('complete_onboarding', {});"
                "  return true;"
                "})().then(done, (e) => done({failed: String(e)}));",
            120s);
    ASSERT_EQ(set_up, true) << set_up.dump();
    ASSERT_TRUE(driver_->call("POST", "/session/" + session_ + "/refresh", json::object()).ok);
    ASSERT_TRUE(page_hooks_set_up()) << "the reloaded page never set up window.quillmar";
    // A chat with a reply, and words typed in its composer but not sent.
    json chat = run(R"js(
      const done = arguments[arguments.length - 1];
      location.hash = '#/';
      const until = (find, what) => new Promise((resolve, reject) => {
        const deadline = Date.now() + 60000;
        const look = () => {
          const found = find();
          if (found) return resolve(found);
          if (Date.now() > deadline) return reject('no ' + what + ' in ' + document.body.innerText);
          setTimeout(look, 50);
        };
        look();
      });
      const type = async (text, enter) => {
        const box = await until(() => document.querySelector('textarea[placeholder="Ask anything…"]'), 'composer');
        const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
        set.call(box, text);
        box.dispatchEvent(new Event('input', {bubbles: true}));
        await new Promise((r) => setTimeout(r, 100));
        if (enter) box.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
      };
      (async () => {
        (await until(() => [...document.querySelectorAll('button')].find(
            (b) => b.textContent.includes('New session')), 'New session')).click();
        await until(() => document.querySelector('.greeting'), 'greeting');
        await type('Say hello', true);
        await until(() => [...document.querySelectorAll('.msg-assistant:not(.streaming)')].some(
            (m) => m.textContent.includes('Hello from the window.')), 'reply');
        await until(() => location.hash.includes('session='), 'chat address');
        await type('A second thought, not sent yet', false);
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 200)));
        return true;
      })().then(done, (e) => done({failed: String(e)}));)js",
                    120s);
    ASSERT_EQ(chat, true) << chat.dump();
    const std::optional<pid_t> program = program_of(data_dir());
    ASSERT_TRUE(program) << "the program's process was not found";
    program_ = *program;
  }

  // Ends the window's web process as a crash would; the one ended.
  pid_t crash_the_page() {
    const std::vector<pid_t> web = web_processes_of(program_);
    EXPECT_EQ(web.size(), 1u) << "web processes of the window";
    if (web.empty()) return 0;
    EXPECT_EQ(::kill(web.front(), SIGKILL), 0);
    return web.front();
  }
  // Whether a web process other than `gone` serves the window within 60 s.
  bool another_web_process(pid_t gone) {
    return qm::testing::eventually(
        [&] {
          const std::vector<pid_t> web = web_processes_of(program_);
          if (std::any_of(web.begin(), web.end(), [&](pid_t p) { return p != gone; })) return true;
          std::this_thread::sleep_for(50ms);
          return false;
        },
        60s);
  }
  // Whether the page answers a script and a command within 60 s, as it can
  // only once it runs in a live web process. WebDriver ends its session with
  // the web process (its page "crashed"): this goes on with a driver attached
  // to the program.
  bool the_page_answers() {
    if (!reattach(program_)) return false;
    return qm::testing::eventually(
        [&] {
          auto a = driver().execute_async(session_,
                                          "const done = arguments[arguments.length - 1];"
                                          "if (!window.quillmar) return done(false);"
                                          "window.quillmar.invoke('test:echo', {back: true}).then("
                                          "    (v) => done(v.back === true), () => done(false));",
                                          10s);
          if (a.ok && a.value == true) return true;
          std::this_thread::sleep_for(200ms);
          return false;
        },
        60s);
  }

  qm::testing::MockHttpServer provider_;
  pid_t program_ = 0;
};

TEST_F(WindowWithAChat, APageWhoseWebProcessEndsIsLoadedAgainAndSaysSoOnce) {
  const pid_t gone = crash_the_page();
  ASSERT_NE(gone, 0);
  ASSERT_TRUE(another_web_process(gone)) << "no web process took the place of the one that ended";
  ASSERT_TRUE(the_page_answers()) << "the page never answered again";

  // The chat is open again with its reply, the words typed for it are back
  // in its composer, and the page says once why it was loaded again.
  json after = run(std::string(kAfterTheReload), 90s);
  EXPECT_EQ(after["notices"], 1) << after.dump();
  EXPECT_EQ(after["draft"], "A second thought, not sent yet") << after.dump();

  // A reload of the page's own says nothing of the sort.
  ASSERT_TRUE(driver().call("POST", "/session/" + session_ + "/refresh", json::object()).ok);
  ASSERT_TRUE(page_hooks_set_up()) << "the reloaded page never set up window.quillmar";
  json reloaded = run(std::string(kAfterTheReload), 90s);
  EXPECT_EQ(reloaded["notices"], 0) << reloaded.dump();
}

// Words typed in a chat made with "New session", which is stored only once
// something is sent there, are back once the page's web process ended: in a
// new chat of the same agent, the page having kept them in its own storage.
TEST_F(WindowWithAChat, ADraftInAChatJustMadeIsBackAfterTheWebProcessEnds) {
  const std::string words = "a draft in the chat just made";
  json made = run(std::string("const done = arguments[arguments.length - 1];") + kClickJs +
                  "const words = " + json(words).dump() + ";" + R"js(
      const session = () => new URLSearchParams(location.hash.split('?')[1] ?? '').get('session');
      const before = session();
      (async () => {
        await click('button', 'New session');
        await click('.greeting', "what's up?");
        const deadline = Date.now() + 30000;
        while (session() === before) {
          if (Date.now() > deadline) throw 'the new chat never opened';
          await new Promise((r) => setTimeout(r, 20));
        }
        const box = document.querySelector('textarea[placeholder="Ask anything…"]');
        const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
        set.call(box, words);
        box.dispatchEvent(new Event('input', {bubbles: true}));
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 200)));
        return {before, made: session()};
      })().then(done, (e) => done({failed: String(e)}));)js");
  ASSERT_TRUE(made.contains("made")) << made.dump();

  const pid_t gone = crash_the_page();
  ASSERT_NE(gone, 0);
  ASSERT_TRUE(another_web_process(gone)) << "no web process took the place of the one that ended";
  ASSERT_TRUE(the_page_answers()) << "the page never answered again";
  json back =
      run("const done = arguments[arguments.length - 1];"
          "const was = " +
              made.dump() + ";" + R"js(
      const session = () => new URLSearchParams(location.hash.split('?')[1] ?? '').get('session');
      const deadline = Date.now() + 60000;
      const look = () => {
        const box = document.querySelector('textarea[placeholder="Ask anything…"]');
        const now = session();
        if (box && box.value !== '' && now !== null && now !== was.made && now !== was.before)
          return done({value: box.value});
        if (Date.now() > deadline)
          return done({failed: 'no draft back', value: box ? box.value : null, session: now});
        setTimeout(look, 50);
      };
      look();)js",
          90s);
  EXPECT_EQ(back, (json{{"value", words}})) << back.dump();
}

TEST_F(WindowWithAChat, APageWhoseWebProcessKeepsEndingIsNotLoadedAgainForEver) {
  const std::string display = display_->display();
  const std::string stopped = "The page keeps stopping";
  // Ended each time the page runs again, until the window stops loading
  // it. (Not sooner: WebKit aborts the whole program when a web process it
  // starts ends before it has told its id.) The window counts its reloads
  // within a span of time: on a slow machine more ends may be needed to fit
  // in it, and on a very slow one they never do.
  std::vector<std::chrono::steady_clock::time_point> ends;
  // The program sees each end a little after the test makes it.
  constexpr auto kSkew = 2s;
  pid_t gone = 0;
  for (;;) {
    if (ends.size() == 4u * kMaxPageReloads) {
      GTEST_SKIP() << "the page took so long to load again that " << kMaxPageReloads + 1
                   << " ends never fell within " << kPageReloadSpan.count() << " s";
    }
    if (!ends.empty()) {
      ASSERT_TRUE(the_page_answers()) << "the page never answered again";
    }
    gone = crash_the_page();
    ASSERT_NE(gone, 0);
    ends.push_back(std::chrono::steady_clock::now());
    bool told = false;
    ASSERT_TRUE(qm::testing::eventually(
        [&] {
          told = has_window(display, stopped);
          if (told) return true;
          const std::vector<pid_t> web = web_processes_of(program_);
          if (std::any_of(web.begin(), web.end(), [&](pid_t p) { return p != gone; })) return true;
          std::this_thread::sleep_for(50ms);
          return false;
        },
        60s))
        << "after end " << ends.size() << " neither a new web process nor the message came";
    if (told) break;
    // Loaded again: right only while the reloads before lie further apart.
    if (ends.size() > static_cast<std::size_t>(kMaxPageReloads)) {
      ASSERT_GE(ends.back() - ends[ends.size() - 1 - kMaxPageReloads] + kSkew, kPageReloadSpan)
          << "loaded again after " << kMaxPageReloads << " reloads within the span";
    }
  }
  // It stopped only after its reloads, at most a span apart.
  ASSERT_GT(ends.size(), static_cast<std::size_t>(kMaxPageReloads));
  EXPECT_LT(ends.back() - ends[ends.size() - 1 - kMaxPageReloads], kPageReloadSpan);
  // No web process is started any more (the one ended may not be collected yet).
  std::this_thread::sleep_for(2s);
  std::vector<pid_t> web = web_processes_of(program_);
  std::erase(web, gone);
  EXPECT_EQ(web, std::vector<pid_t>{});
  EXPECT_TRUE(has_window(display, "Quillmar Studio"));

  // The user's choice loads it again, and the page says why.
  ASSERT_TRUE(press_mnemonic(display, stopped, 'l'));
  EXPECT_TRUE(qm::testing::eventually([&] { return !has_window(display, stopped); }, 20s));
  ASSERT_TRUE(the_page_answers()) << "the page never answered again";
  json after = run(std::string(kAfterTheReload), 90s);
  EXPECT_EQ(after["notices"], 1) << after.dump();
}

}  // namespace
}  // namespace quillmar::app::shell
