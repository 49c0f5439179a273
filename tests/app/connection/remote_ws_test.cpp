// The remote connection against a real remote agent server: tests/node's
// server on `ws` in front of the project's own qm_acp_agent, over plain and
// TLS sockets.
#ifdef QM_NODE_EXECUTABLE

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "../../engine/acp/acp_test_support.hpp"
#include "app/analytics.hpp"
#include "app/commands/servers.hpp"
#include "app/connection/remote_ws.hpp"
#include "app/shell/allocator.hpp"
#include "app/state.hpp"
#include "connection/remote_ws_probe.hpp"
#include "support/http.hpp"
#include "support/json_writer.hpp"
#include "support/subprocess.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kToken = "s3cret-token-Zq9";

// One server process (and its agents, in its process group).
class RemoteServer {
 public:
  struct Options {
    std::optional<std::string> token = kToken;
    std::uint16_t port = 0;
    std::optional<std::pair<fs::path, fs::path>> tls;  // cert, key
  };

  explicit RemoteServer(Options options) {
    qm::SpawnOptions spawn;
    spawn.argv = {QM_NODE_EXECUTABLE, std::string(QM_NODE_DIR) + "/remote_server.mjs",
                  "--agent",          QM_ACP_AGENT_PATH,
                  "--port",           std::to_string(options.port)};
    if (options.token) {
      spawn.argv.push_back("--token");
      spawn.argv.push_back(*options.token);
    }
    if (options.tls) {
      spawn.argv.insert(spawn.argv.end(), {"--tls-cert", options.tls->first.string(), "--tls-key",
                                           options.tls->second.string()});
    }
    spawn.pipe_stdin = true;
    spawn.pipe_stderr = false;
    spawn.cwd = QM_NODE_DIR;
    auto child = qm::Subprocess::spawn(spawn);
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    child_.emplace(std::move(*child));
    stdin_ = child_->take_stdin();
    qm::UniqueFd out = child_->take_stdout();
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    auto info = Json::parse(line.substr(0, line.find('\n')), nullptr, false);
    EXPECT_TRUE(info.is_object()) << line;
    if (!info.is_object()) return;
    port_ = info["port"].get<std::uint16_t>();
    work_dir_ = info["work_dir"].get<std::string>();
    auto http = qm::HttpClient::create({});
    control_ = std::move(*http);
  }
  ~RemoteServer() { kill(); }

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  const std::string& work_dir() const { return work_dir_; }
  std::string base(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  void kill() {
    if (child_) child_->kill_and_reap(5s);
    child_.reset();
  }

  Json state() const {
    auto r = control_->get(base() + "/test/state", {}, {});
    if (!r) return Json();
    auto body = r->read_all({});
    return body ? Json::parse(*body, nullptr, false) : Json();
  }
  void post(std::string_view what, const Json& body) const {
    auto r = control_->post(base() + "/test/" + std::string(what), {}, body.dump(), {});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status(), 200);
    (void)r->read_all({});
  }
  std::size_t sockets() const {
    Json s = state();
    return s.is_object() ? s["sockets"].get<std::size_t>() : 0;
  }

 private:
  std::optional<qm::Subprocess> child_;
  qm::UniqueFd stdin_;
  std::uint16_t port_ = 0;
  std::string work_dir_;
  std::shared_ptr<qm::HttpClient> control_;
};

// How a call went, without its value.
template <class T>
EngineResult<void> outcome(EngineResult<T> r) {
  if (!r) return qm::Unexpected{std::move(r).error()};
  return {};
}

ServerRow row_for(std::string url, std::optional<std::string> token = kToken) {
  return ServerRow{"srv1", "Lab server", std::move(url), std::move(token), 0};
}

// Streamed items of one prompt, and permission requests answered by a
// thread of their own (the emitter must not block).
struct Recorder {
  std::mutex mu;
  std::vector<StreamUpdate> updates;
  std::vector<PermissionRequestPayload> permissions;
  std::atomic<int> chunks{0};
  std::weak_ptr<RemoteConnection> connection;

  StreamSink sink() {
    return std::make_shared<const std::function<void(StreamUpdate)>>([this](StreamUpdate u) {
      std::lock_guard lk(mu);
      if (std::holds_alternative<stream::Chunk>(u)) ++chunks;
      updates.push_back(std::move(u));
    });
  }
  PermissionEmitter emitter() {
    return [this](const PermissionRequestPayload& p) {
      {
        std::lock_guard lk(mu);
        permissions.push_back(p);
      }
      std::thread([this, id = p.tool_call_id] {
        if (auto c = connection.lock()) (void)c->respond_permission(id, dto::Decision::AllowOnce);
      }).detach();
    };
  }
  std::string text() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& u : updates)
      if (auto* c = std::get_if<stream::Chunk>(&u); c && !c->is_thinking) out += c->text;
    return out;
  }
};

// A listener on 127.0.0.1 whose connections are taken in by the kernel and
// never answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

  // Takes the next connection and tells whether its client closed it within
  // `wait` (what it sent is read and dropped).
  bool next_peer_closes(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto left = [&] {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      return static_cast<int>(std::max<std::int64_t>(0, ms.count()));
    };
    pollfd listening{fd_, POLLIN, 0};
    if (::poll(&listening, 1, left()) != 1) return false;
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return false;
    bool closed = false;
    for (;;) {
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, left()) != 1) break;
      char buf[4096];
      const ssize_t n = ::read(peer, buf, sizeof buf);
      if (n <= 0) {
        closed = true;
        break;
      }
    }
    ::close(peer);
    return closed;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A dial that the test itself gives up after a while, so that a dial that
// would wait for ever fails the test instead of hanging it.
EngineResult<std::shared_ptr<RemoteConnection>> dial_or_give_up(const ServerRow& row,
                                                                const RemoteDialOptions& options) {
  std::stop_source give_up;
  std::jthread timer([&](std::stop_token done) {
    if (qm::sleep_for(60s, done)) give_up.request_stop();
  });
  return dial_remote_connection({}, row, options, give_up.get_token());
}

class RemoteWsTest : public ::testing::Test {
 protected:
  std::shared_ptr<RemoteConnection> dial(const RemoteServer& server, Recorder& recorder,
                                         RemoteDialOptions options = {}) {
    auto c = dial_remote_connection(recorder.emitter(), row_for(server.base()), options);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
    if (!c) return nullptr;
    recorder.connection = *c;
    return *c;
  }
};

TEST_F(RemoteWsTest, SessionsPromptsPermissionsCataloguesAndHistory) {
  RemoteServer server({});
  ASSERT_TRUE(server.ok());
  Recorder rec;
  auto conn = dial(server, rec);
  ASSERT_TRUE(conn);

  auto d = conn->descriptor();
  EXPECT_EQ(d.id, "remote:srv1");
  EXPECT_EQ(d.name, "Lab server");
  EXPECT_EQ(d.kind, dto::ConnectionKind::RemoteWs);
  EXPECT_FALSE(d.can_edit_host_config);
  EXPECT_FALSE(d.supports_delete);
  EXPECT_EQ(d.status, "connected");
  EXPECT_EQ(d.url, server.base() + "/");
  EXPECT_EQ(conn->idle_since(), std::nullopt);

  auto created = conn->new_session(std::nullopt, {});
  ASSERT_TRUE(created.has_value()) << created.error().display();
  const std::string sid = created->id;

  auto hello = conn->prompt(sid, "Say hello.", {}, rec.sink());
  ASSERT_TRUE(hello.has_value()) << hello.error().display();
  EXPECT_EQ(rec.text(), "Hello, world.");

  auto wrote = conn->prompt(sid, "Write the notes file.", {}, rec.sink());
  ASSERT_TRUE(wrote.has_value()) << wrote.error().display();
  {
    std::lock_guard lk(rec.mu);
    ASSERT_EQ(rec.permissions.size(), 1u);
    EXPECT_EQ(rec.permissions[0].connection_id, "remote:srv1");
    EXPECT_EQ(rec.permissions[0].session_id, sid);
  }
  EXPECT_TRUE(fs::exists(fs::path(server.work_dir()) / "out.txt"));
  EXPECT_TRUE(conn->pending_permissions()->empty());

  // Settings: only the model travels for a model switch.
  EXPECT_TRUE(conn->set_mode(sid, dto::SessionMode::Architect).has_value());
  EXPECT_TRUE(conn->set_effort(sid, dto::EffortLevel::Low).has_value());
  EXPECT_TRUE(conn->switch_model(sid, "some-other-provider", "mock-2").has_value());
  auto unknown = conn->switch_model(sid, "mock", "no-such-model");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().display().starts_with("session/set_config_option failed: "))
      << unknown.error().display();
  EXPECT_EQ(conn->delete_session(sid).error().display(),
            "delete is not supported on remote connections yet");

  // Activation replays history (never to a sink) and opens the session again.
  auto activated = conn->activate_session(sid);
  ASSERT_TRUE(activated.has_value()) << activated.error().display();
  ASSERT_TRUE(activated->has_value());
  EXPECT_EQ((*activated)->mode, dto::SessionMode::Architect);
  EXPECT_TRUE(conn->prompt(sid, "Say hello.", {}, rec.sink()).has_value());

  // What went over the wire: the working directory is always "/".
  Json state = server.state();
  int with_root_cwd = 0;
  for (const auto& m : state["methods"]) {
    if (m["method"] == "session/new" || m["method"] == "session/load") {
      EXPECT_EQ(m["params"]["cwd"], "/");
      ++with_root_cwd;
    }
    if (m["method"] == "session/set_config_option" && m["params"]["configId"] == "model") {
      EXPECT_EQ(m["params"].dump().find("some-other-provider"), std::string::npos);
    }
  }
  EXPECT_EQ(with_root_cwd, 2);

  // History and catalogues through REST, with the token on every request.
  auto sessions = conn->list_sessions();
  ASSERT_TRUE(sessions.has_value()) << sessions.error().display();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].id, sid);
  auto transcript = conn->get_session(sid);
  ASSERT_TRUE(transcript.has_value()) << transcript.error().display();
  EXPECT_EQ(transcript->meta.id, sid);
  ASSERT_FALSE(transcript->messages.empty());
  EXPECT_EQ(transcript->messages.front().role, "user");
  EXPECT_EQ(transcript->messages.front().content, "Say hello.");

  auto models = conn->list_models();
  ASSERT_TRUE(models.has_value()) << models.error().display();
  EXPECT_EQ(models->default_provider, "mock");
  ASSERT_EQ(models->providers.size(), 1u);
  EXPECT_EQ(models->providers[0].models, (std::vector<std::string>{"mock-model", "mock-2"}));
  auto tools = conn->list_tools();
  ASSERT_TRUE(tools.has_value()) << tools.error().display();
  EXPECT_TRUE(std::any_of(tools->begin(), tools->end(),
                          [](const auto& t) { return t.name == "write_file"; }));
  EXPECT_EQ(conn->list_skills().value(), std::vector<std::string>{"review"});
  EXPECT_TRUE(conn->mcp_statuses().value().empty());
  EXPECT_EQ(conn->work_dir().value(), server.work_dir());
  EXPECT_EQ(conn->provider_effort("mock").value(), dto::EffortLevel::High);
  auto unknown_provider = conn->provider_effort("Mock");
  ASSERT_FALSE(unknown_provider.has_value());
  EXPECT_EQ(unknown_provider.error().kind(), EngineErrorKind::InvalidArgument);
  EXPECT_EQ(unknown_provider.error().text(), "unknown provider 'Mock'");
  const Json seen = server.state();
  for (const auto& a : seen["authorizations"]) EXPECT_EQ(a, std::string("Bearer ") + kToken);
}

TEST_F(RemoteWsTest, CancelRestartAndAServerThatDies) {
  RemoteServer server({});
  ASSERT_TRUE(server.ok());
  Recorder rec;
  auto conn = dial(server, rec);
  ASSERT_TRUE(conn);
  const std::string sid = conn->new_session(std::nullopt, {}).value().id;

  using Outcome = EngineResult<std::optional<std::string>>;
  // A prompt that hangs in the middle of its answer, on a thread of its own.
  auto run_long = [&](PromptStopped stopped = {}) {
    rec.chunks = 0;
    auto out = std::make_shared<Outcome>(qm::Unexpected{EngineError::other("not run")});
    std::thread t([&, out, stopped] {
      *out = conn->prompt(sid, "Start a long answer.", {}, rec.sink(), stopped);
    });
    EXPECT_TRUE(qm::testing::eventually([&] { return rec.chunks.load() > 0; }, 20s));
    return std::make_pair(std::move(t), out);
  };

  {  // Cancel ends the turn through the server's answer.
    auto [t, out] = run_long();
    ASSERT_TRUE(conn->cancel(sid).has_value());
    t.join();
    EXPECT_TRUE(out->has_value()) << out->error().display();
  }
  {  // A Stop is meant for the prompts sent before it: one sent after it
     // (from another window, say) keeps its turn, and only a Stop of its own
     // ends it.
    auto cancels = [&] {
      const Json state = server.state();
      return std::count_if(state["methods"].begin(), state["methods"].end(),
                           [](const Json& m) { return m["method"] == "session/cancel"; });
    };
    const auto before = cancels();
    std::atomic<bool> own_stop{false};
    auto [t, out] = run_long([&] { return own_stop.load(); });
    ASSERT_TRUE(conn->cancel(sid).has_value());  // a Stop from before the prompt
    own_stop = true;
    ASSERT_TRUE(conn->cancel(sid).has_value());
    t.join();
    EXPECT_TRUE(out->has_value()) << out->error().display();
    // A prompt after them: what came before it on the socket has been read.
    ASSERT_TRUE(conn->prompt(sid, "Say hello.", {}, rec.sink()).has_value());
    EXPECT_EQ(cancels(), before + 1);
  }
  {  // A restart during a prompt does not wait for it; the prompt fails and
     // its session must be activated again.
    auto [t, out] = run_long();
    ASSERT_TRUE(conn->restart().has_value());
    t.join();
    EXPECT_FALSE(out->has_value());
    auto again = conn->prompt(sid, "Say hello.", {}, rec.sink());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(),
              "this chat is no longer open on its agent; open it again to send your message");
    // The old link's socket closes once its ACP client has ended.
    EXPECT_TRUE(qm::testing::eventually([&] { return server.sockets() == 1; }, 10s));
    // The server's old agent lets go of the session's lease as it exits.
    EXPECT_TRUE(qm::testing::eventually(
        [&] {
          return conn->activate_session(sid).has_value() &&
                 conn->prompt(sid, "Say hello.", {}, rec.sink()).has_value();
        },
        20s));
  }

  {  // The server dies mid-prompt: the prompt fails at once, restart fails
     // while it is away and works once it is back on its port.
    const std::uint16_t port = server.port();
    auto [t, out] = run_long();
    server.kill();
    t.join();
    EXPECT_FALSE(out->has_value());
    auto down = conn->restart();
    ASSERT_FALSE(down.has_value());
    EXPECT_TRUE(down.error().display().starts_with(
        "failed to connect to ws://127.0.0.1:" + std::to_string(port) + "/ws: "))
        << down.error().display();
    RemoteServer back({.port = port});
    ASSERT_TRUE(back.ok());
    ASSERT_TRUE(conn->restart().has_value());
    EXPECT_TRUE(conn->new_session(std::nullopt, {}).has_value());
  }
}

// Two pages open a chat as its user sends into it: however the openings
// cross the turn's start and each other, every turn's reply reaches the
// sink of its prompt, the next turn's too.
TEST_F(RemoteWsTest, OpeningsThatCrossATurnsStartLeaveItsReplyWithIt) {
  acp_test::Watchdog dog;
  RemoteServer server({});
  ASSERT_TRUE(server.ok());
  Recorder rec;
  auto conn = dial(server, rec);
  ASSERT_TRUE(conn);
  auto created = conn->new_session(std::nullopt, {}, dog.token());
  ASSERT_TRUE(created.has_value()) << created.error().display();
  const std::string sid = created->id;
  // Stored, so that each opening replays it and stays a while on the wire.
  ASSERT_TRUE(conn->prompt(sid, "Say hello.", {}, rec.sink()).has_value());
  // A turn still running when the watchdog fires is stopped: the test then
  // fails instead of hanging.
  std::stop_callback stop_turn(dog.token(), [&] { (void)conn->cancel(sid); });
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto open = [&] {
      for (int k = 0; k < 2; ++k) (void)conn->activate_session(sid, dog.token());
    };
    auto first = std::async(std::launch::async, open);
    auto second = std::async(std::launch::async, open);
    // Sent with the openings or while they are on their way, by turns.
    std::this_thread::sleep_for(std::chrono::microseconds(250 * (round % 5)));
    Recorder got;
    auto r = conn->prompt(sid, "Say hello.", {}, got.sink());
    ASSERT_EQ(first.wait_until(dog.deadline()), std::future_status::ready);
    ASSERT_EQ(second.wait_until(dog.deadline()), std::future_status::ready);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(got.text(), "Hello, world.");
  }
}

// An agent that keeps one chat's opening unanswered holds up that chat
// alone: every other chat opens and gets its answers meanwhile, and the
// opening ends at its time limit, naming what it waited for.
TEST_F(RemoteWsTest, AnUnansweredOpeningHoldsUpOnlyItsOwnChat) {
  RemoteServer server({});
  ASSERT_TRUE(server.ok());
  // Whatever a case leaves held is let go at the end, so that nothing the
  // test started waits for ever.
  struct Release {
    const RemoteServer& server;
    ~Release() { server.post("release-loads", Json::object()); }
  } release{server};
  auto held_at_server = [&] {
    const Json state = server.state();
    return state.is_object() && state["heldLoads"].get<int>() > 0;
  };

  {  // Held until the test lets go: the other chats go on meanwhile.
    acp_test::Watchdog dog;
    Recorder rec;
    auto conn = dial(server, rec);
    ASSERT_TRUE(conn);
    std::vector<std::string> chats;
    for (int i = 0; i < 24; ++i) {
      auto created = conn->new_session(std::nullopt, {}, dog.token());
      ASSERT_TRUE(created.has_value()) << created.error().display();
      chats.push_back(created->id);
    }
    server.post("mode", {{"holdLoad", chats[0]}});
    auto opening = std::async(std::launch::async,
                              [&] { return conn->activate_session(chats[0], dog.token()); });
    ASSERT_TRUE(qm::testing::eventually(held_at_server, 20s));
    auto others = std::async(std::launch::async, [&]() -> std::string {
      for (std::size_t i = 1; i < chats.size(); ++i) {
        auto opened = conn->activate_session(chats[i], dog.token());
        if (!opened) return chats[i] + " opening: " + opened.error().display();
        Recorder got;
        auto answered = conn->prompt(chats[i], "Say hello.", {}, got.sink());
        if (!answered) return chats[i] + " prompt: " + answered.error().display();
        if (got.text() != "Hello, world.") return chats[i] + " answered " + got.text();
      }
      return "";
    });
    ASSERT_EQ(others.wait_until(dog.deadline()), std::future_status::ready);
    EXPECT_EQ(others.get(), "");
    // Still waiting for its agent, which has heard nothing more of it.
    EXPECT_EQ(opening.wait_for(0s), std::future_status::timeout);
    server.post("release-loads", Json::object());
    ASSERT_EQ(opening.wait_until(dog.deadline()), std::future_status::ready);
    auto opened = opening.get();
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    Recorder got;
    ASSERT_TRUE(conn->prompt(chats[0], "Say hello.", {}, got.sink()).has_value());
    EXPECT_EQ(got.text(), "Hello, world.");
  }
  {  // Never answered: the opening ends at its limit, and the chat opens
     // again once its agent answers.
    acp_test::Watchdog dog;
    Recorder rec;
    RemoteDialOptions options;
    options.load_time_limit = 2s;
    auto conn = dial(server, rec, options);
    ASSERT_TRUE(conn);
    const std::string sid = conn->new_session(std::nullopt, {}, dog.token()).value().id;
    server.post("mode", {{"holdLoad", sid}});
    auto opening =
        std::async(std::launch::async, [&] { return conn->activate_session(sid, dog.token()); });
    ASSERT_EQ(opening.wait_until(dog.deadline()), std::future_status::ready);
    auto failed = opening.get();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(),
              "session/load failed: timed out after 2 s waiting for the answer to session/load");
    server.post("mode", {{"holdLoad", nullptr}});
    server.post("release-loads", Json::object());
    auto again = conn->activate_session(sid, dog.token());
    ASSERT_TRUE(again.has_value()) << again.error().display();
    Recorder got;
    ASSERT_TRUE(conn->prompt(sid, "Say hello.", {}, got.sink()).has_value());
    EXPECT_EQ(got.text(), "Hello, world.");
  }
}

TEST_F(RemoteWsTest, DroppedConnectionClosesItsSocketWhileTheServerIsIdle) {
  RemoteServer server({});
  ASSERT_TRUE(server.ok());
  Recorder rec;
  auto conn = dial(server, rec);
  ASSERT_TRUE(conn);
  ASSERT_EQ(server.sockets(), 1u);
  conn.reset();
  EXPECT_TRUE(qm::testing::eventually([&] { return server.sockets() == 0; }, 10s));
}

// The upgrade request carries what RFC 6455 needs and the token, nothing
// more.
TEST_F(RemoteWsTest, TheUpgradeRequestHasNoFurtherHeader) {
  RemoteServer server({});
  ASSERT_TRUE(server.ok());
  Recorder rec;
  auto conn = dial(server, rec);
  ASSERT_TRUE(conn);
  Json upgrades = server.state()["upgradeHeaders"];
  ASSERT_EQ(upgrades.size(), 1u) << upgrades.dump();
  std::vector<std::string> names = upgrades[0].get<std::vector<std::string>>();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"authorization", "connection", "host", "sec-websocket-key",
                                      "sec-websocket-version", "upgrade"}));
}

TEST_F(RemoteWsTest, FramesTheReaderSkipsAndFramesThatEndIt) {
  RemoteServer server({});
  ASSERT_TRUE(server.ok());
  Recorder rec;
  auto told = std::make_shared<std::atomic<int>>(0);
  RemoteDialOptions options;
  options.on_lost = [told] { ++*told; };
  auto conn = dial(server, rec, options);
  ASSERT_TRUE(conn);

  // A ping is answered with its payload; binary and "fs" frames are dropped
  // and the connection goes on.
  server.post("inject", {{"kind", "ping"}});
  EXPECT_TRUE(qm::testing::eventually(
      [&] { return server.state()["pongs"] == Json::array({"are you there"}); }, 10s));
  server.post("inject", {{"kind", "binary"}});
  server.post("inject", {{"kind", "fs"}});
  // A message over the 16 MiB bound of a frame, in frames within it.
  server.post("inject", {{"kind", "bigfragments"}});
  EXPECT_TRUE(conn->new_session(std::nullopt, {}).has_value());
  EXPECT_EQ(server.sockets(), 1u);

  // Text that is not UTF-8, a frame over 16 MiB, a message over 64 MiB
  // (answered with Close 1009), a Close and a drop each end the socket: the
  // connection reads "disconnected", and ACP calls fail at once with what
  // happened and what to do, until a restart dials again.
  // Each loss is told once; a link that a restart replaces is not lost.
  const std::string lost = "the connection to Lab server was lost; connect to the server again";
  int losses = 0;
  for (const char* kind : {"badutf8", "bigframe", "huge", "close", "drop"}) {
    SCOPED_TRACE(kind);
    const std::string sid = conn->new_session(std::nullopt, {}).value().id;
    server.post("inject", {{"kind", kind}});
    EXPECT_TRUE(qm::testing::eventually([&] { return server.sockets() == 0; }, 20s));
    EXPECT_TRUE(
        qm::testing::eventually([&] { return conn->descriptor().status == "disconnected"; }, 20s));
    EXPECT_TRUE(qm::testing::eventually([&] { return told->load() == losses + 1; }, 20s));
    ++losses;
    const std::vector<std::pair<const char*, EngineResult<void>>> calls = {
        {"new_session", outcome(conn->new_session(std::nullopt, {}))},
        {"activate_session", outcome(conn->activate_session(sid))},
        {"set_mode", conn->set_mode(sid, dto::SessionMode::Architect)},
        {"set_effort", conn->set_effort(sid, dto::EffortLevel::Low)},
        {"switch_model", conn->switch_model(sid, "mock", "mock-2")},
        {"prompt", outcome(conn->prompt(sid, "Say hello.", {}, rec.sink()))},
        {"cancel", conn->cancel(sid)},
    };
    for (const auto& [name, result] : calls) {
      ASSERT_FALSE(result.has_value()) << name;
      EXPECT_EQ(result.error().display(), lost) << name;
    }
    // The REST API does not go over the socket.
    EXPECT_TRUE(conn->list_skills().has_value());
    ASSERT_TRUE(conn->restart().has_value());
    EXPECT_EQ(conn->descriptor().status, "connected");
    EXPECT_TRUE(conn->new_session(std::nullopt, {}).has_value());
  }
  ASSERT_TRUE(conn->restart().has_value());
  conn.reset();
  EXPECT_TRUE(qm::testing::eventually([&] { return server.sockets() == 0; }, 20s));
  EXPECT_EQ(told->load(), losses);
}

// This process's resident memory, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A link that ends gives back what it holds as it ends, while its connection
// lives on: a message at the 64 MiB limit was read into the link's buffer
// before the frame that broke the limit arrived. With the allocator set as
// the program sets it, memory freed in the heap would mostly stay resident.
TEST_F(RemoteWsTest, ALostLinkGivesBackItsMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // What is measured is the C library's allocator, which the sanitizers
  // replace with their own (and ASan keeps freed memory in quarantine).
  GTEST_SKIP() << "resident memory means another allocator under a sanitizer";
#endif
  shell::tune_allocator();
  RemoteServer server({});
  ASSERT_TRUE(server.ok());
  Recorder rec;
  auto conn = dial(server, rec);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->new_session(std::nullopt, {}).has_value());
  const std::size_t before = resident_bytes();
  server.post("inject", {{"kind", "huge"}});
  EXPECT_TRUE(
      qm::testing::eventually([&] { return conn->descriptor().status == "disconnected"; }, 30s));
  constexpr std::size_t kSlack = 12 * 1024 * 1024;
  EXPECT_TRUE(qm::testing::eventually([&] { return resident_bytes() < before + kSlack; }, 10s))
      << "resident before: " << before << ", now: " << resident_bytes();
}

// The timing probe: each streamed chunk's frame is seen once, as the read
// loop takes it off the socket, in wire order and before the sink call it
// becomes; a REST answer's head is seen during its call. A socket keeps the
// probe it was dialled with; one dialled after the probe was removed, and
// REST requests made since, report nothing.
TEST_F(RemoteWsTest, ProbeSeesFramesBeforeTheirSinkCallsAndRestHeads) {
  using detail::ProbeClock;
  using Stamped = std::pair<ProbeClock::time_point, std::string>;
  struct Seen {
    std::mutex mu;
    std::vector<Stamped> frames, heads, sunk;
  };
  auto seen = std::make_shared<Seen>();
  RemoteServer server({});
  ASSERT_TRUE(server.ok());
  Recorder rec, rec2;
  std::shared_ptr<RemoteConnection> conn;
  std::string sid;
  auto sink = std::make_shared<const std::function<void(StreamUpdate)>>([seen](StreamUpdate u) {
    const auto at = ProbeClock::now();
    std::lock_guard lk(seen->mu);
    if (auto* c = std::get_if<stream::Chunk>(&u)) seen->sunk.emplace_back(at, c->text);
  });
  {
    detail::ScopedRemoteProbe probe(
        detail::RemoteProbe{[seen](ProbeClock::time_point at, std::string_view frame) {
                              std::lock_guard lk(seen->mu);
                              seen->frames.emplace_back(at, frame);
                            },
                            [seen](ProbeClock::time_point at, std::string_view path) {
                              std::lock_guard lk(seen->mu);
                              seen->heads.emplace_back(at, path);
                            }});
    conn = dial(server, rec);
    ASSERT_TRUE(conn);
    sid = conn->new_session(std::nullopt, {}).value().id;
    const auto before = ProbeClock::now();
    ASSERT_TRUE(conn->list_sessions().has_value());
    const auto after = ProbeClock::now();
    std::lock_guard lk(seen->mu);
    ASSERT_EQ(seen->heads.size(), 1u);
    EXPECT_EQ(seen->heads[0].second, "/api/sessions");
    EXPECT_GE(seen->heads[0].first, before);
    EXPECT_LE(seen->heads[0].first, after);
  }
  ASSERT_TRUE(conn->prompt(sid, "Stream 20 updates.", {}, sink).has_value());

  std::size_t frames_seen = 0;
  {
    std::lock_guard lk(seen->mu);
    // The chunk text each frame carries, if any.
    std::vector<std::optional<std::string>> chunk_of;
    for (const auto& [at, text] : seen->frames) {
      Json frame = Json::parse(text, nullptr, false);
      Json update = frame.is_object() ? frame["data"]["params"]["update"] : Json();
      if (update.is_object() && update.value("sessionUpdate", "") == "agent_message_chunk")
        chunk_of.push_back(update["content"]["text"].get<std::string>());
      else
        chunk_of.emplace_back();
    }
    ASSERT_EQ(seen->sunk.size(), 20u);
    std::size_t next_frame = 0;
    for (std::size_t i = 0; i < seen->sunk.size(); ++i) {
      const auto& [sunk_at, text] = seen->sunk[i];
      EXPECT_EQ(text, "u" + std::to_string(i) + " ");
      std::vector<std::size_t> carrying;
      for (std::size_t f = 0; f < chunk_of.size(); ++f)
        if (chunk_of[f] == text) carrying.push_back(f);
      ASSERT_EQ(carrying.size(), 1u) << text;
      EXPECT_GE(carrying[0], next_frame) << text;
      next_frame = carrying[0] + 1;
      EXPECT_LE(seen->frames[carrying[0]].first, sunk_at) << text;
    }
    for (std::size_t f = 1; f < seen->frames.size(); ++f)
      EXPECT_LE(seen->frames[f - 1].first, seen->frames[f].first);
    frames_seen = seen->frames.size();
  }

  // Probe removed: a new socket and later REST answers report nothing.
  auto conn2 = dial(server, rec2);
  ASSERT_TRUE(conn2);
  const std::string sid2 = conn2->new_session(std::nullopt, {}).value().id;
  EXPECT_TRUE(conn2->prompt(sid2, "Say hello.", {}, rec2.sink()).has_value());
  EXPECT_TRUE(conn->list_sessions().has_value());
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->frames.size(), frames_seen);
  EXPECT_EQ(seen->heads.size(), 1u);
}

TEST_F(RemoteWsTest, DialFailuresNameTheFaultButNeverTheSecrets) {
  RemoteServer server({});
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());
  std::uint16_t closed_port = 0;
  {
    RemoteServer gone({});
    ASSERT_TRUE(gone.ok());
    closed_port = gone.port();
  }
  struct Case {
    std::string url;
    std::optional<std::string> token;
    std::string message;  // the whole message, or its start when it ends in "…"
  };
  const std::vector<Case> cases = {
      {server.base(), "wrong-token",
       "failed to connect to ws://127.0.0.1:" + port + "/ws: HTTP error: 401 Unauthorized"},
      {server.base(), std::nullopt,
       "failed to connect to ws://127.0.0.1:" + port + "/ws: HTTP error: 401 Unauthorized"},
      {server.base(), std::string("line\nbreak") + kToken, "invalid auth token: …"},
      {"ws://me:hunter2@127.0.0.1:" + port, "wrong-token",
       "failed to connect to ws://me:***@127.0.0.1:" + port + "/ws: HTTP error: 401 Unauthorized"},
      {"http://127.0.0.1:" + std::to_string(closed_port), kToken,
       "failed to connect to ws://127.0.0.1:" + std::to_string(closed_port) + "/ws: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = dial_remote_connection({}, row_for(c.url, c.token));
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().display();
    if (c.message.ends_with("…")) {
      EXPECT_TRUE(text.starts_with(c.message.substr(0, c.message.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.message);
    }
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
  // An empty token is still sent, as "Bearer " alone (the server's HTTP
  // parser drops the trailing blank).
  EXPECT_FALSE(dial_remote_connection({}, row_for(server.base(), "")).has_value());
  Json seen = server.state()["authorizations"];
  EXPECT_EQ(seen.back(), "Bearer") << seen.dump();

  // A server that never answers `initialize` keeps the dial waiting until
  // its caller gives up.
  server.post("mode", {{"silentInitialize", true}});
  std::stop_source give_up;
  std::thread timer([&] {
    EXPECT_TRUE(qm::testing::eventually([&] { return server.sockets() == 1; }, 20s));
    give_up.request_stop();
  });
  auto silent = dial_remote_connection({}, row_for(server.base()), {}, give_up.get_token());
  timer.join();
  EXPECT_FALSE(silent.has_value());
}

// Every step of a dial counts against one time limit, and the error says
// which step the server left waiting; nothing of the dial stays behind.
TEST_F(RemoteWsTest, AStalledDialEndsAtItsTimeLimitNamingTheStep) {
  SilentListener silent;
  ASSERT_TRUE(silent.ok());
  const std::string port = std::to_string(silent.port());
  // Long enough that the steps before the stalled one (a connect on
  // loopback, the test server's answers) finish on a busy machine.
  RemoteDialOptions fast;
  fast.time_limit = 3s;
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:" + port, "failed to connect to ws://127.0.0.1:" + port +
                                       "/ws: timed out after 3 s waiting for the WebSocket "
                                       "upgrade"},
      {"https://127.0.0.1:" + port, "failed to connect to wss://127.0.0.1:" + port +
                                        "/ws: timed out after 3 s waiting for the TLS "
                                        "handshake"},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    auto r = dial_or_give_up(row_for(url), fast);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), message);
    EXPECT_TRUE(silent.next_peer_closes(20s));
  }

  RemoteServer server({});
  ASSERT_TRUE(server.ok());
  server.post("mode", {{"silentInitialize", true}});
  auto r = dial_or_give_up(row_for(server.base()), fast);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "ACP initialize failed: timed out after 3 s waiting for the answer to initialize");
  EXPECT_TRUE(qm::testing::eventually([&] { return server.sockets() == 0; }, 20s));
}

// A frame over its bound that comes in one read with the 101 answer is
// reported as what it is, not as an HTTP status the server never sent.
TEST_F(RemoteWsTest, AnOversizedFrameWithTheUpgradeAnswerNamesTheFrameLimit) {
  RemoteServer server({});
  ASSERT_TRUE(server.ok());
  server.post("mode", {{"upgrade", "bigframe"}});
  auto r = dial_or_give_up(row_for(server.base()), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "failed to connect to ws://127.0.0.1:" + std::to_string(server.port()) +
                "/ws: the server sent a WebSocket frame over the 16 MiB "
                "frame limit");
}

TEST_F(RemoteWsTest, RestFailuresAndTheSessionIdAsOneSegment) {
  RemoteServer server({});
  ASSERT_TRUE(server.ok());
  Recorder rec;
  auto c = dial_remote_connection(
      rec.emitter(),
      row_for("http://me:pw9@127.0.0.1:" + std::to_string(server.port()) + "/some/prefix"));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  auto conn = *c;
  EXPECT_EQ(conn->url().value(), "http://me:***@127.0.0.1:" + std::to_string(server.port()) + "/");

  // The id is one segment; messages keep it as passed.
  auto odd = conn->get_session("a/b?c#d");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().display(), "GET /api/sessions/a/b?c#d failed: HTTP 404 Not Found");
  Json targets = server.state()["restTargets"];
  EXPECT_EQ(targets.back(), "/api/sessions/a%2Fb%3Fc%23d");
  EXPECT_FALSE(conn->get_session("..").has_value());

  struct Case {
    Json rest;
    std::string message;
  };
  const std::string decode_failure =
      "GET /api/skills: invalid response: error decoding response body for url (http://me:***@"
      "127.0.0.1:" +
      std::to_string(server.port()) + "/api/skills)";
  const Case cases[] = {
      {{{"status", 404}}, "GET /api/skills failed: HTTP 404 Not Found"},
      {{{"status", 500}}, "GET /api/skills failed: HTTP 500 Internal Server Error"},
      {{{"status", 599}}, "GET /api/skills failed: HTTP 599 <unknown status code>"},
      {{{"status", 200}, {"body", "<html>hi</html>"}, {"type", "text/html"}}, decode_failure},
      {{{"status", 200}, {"body", "[] []"}}, decode_failure},
      {{{"status", 200}, {"body", "{}"}}, decode_failure},
      {{{"status", 204}}, decode_failure},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rest.dump());
    server.post("mode", {{"rest", k.rest}});
    auto r = conn->list_skills();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), k.message);
  }
  server.post("mode", {{"rest", nullptr}});
  EXPECT_TRUE(conn->list_skills().has_value());
  // A path prefix in the entered URL never reaches REST requests.
  EXPECT_EQ(server.state()["restTargets"].back(), "/api/skills");
}

TEST_F(RemoteWsTest, ConnectRegistersAndReplacesOnlyOnSuccess) {
  RemoteServer server({});
  ASSERT_TRUE(server.ok());
  qm::testing::TempDir dir;
  auto db_conn = open_app_db(dir.path());
  ASSERT_TRUE(db_conn.has_value());
  auto db = std::make_shared<AppDb>(std::move(*db_conn));
  auto analytics = init_analytics(*db, AnalyticsSettings{});
  ASSERT_TRUE(analytics.has_value());
  AppState state(dir.path(), db, nullptr, *analytics, {}, std::nullopt, std::nullopt);

  ASSERT_TRUE(commands::connect_remote_server({}, state, row_for(server.base())).has_value());
  auto first = find_connection(state.connections(), "remote:srv1");
  ASSERT_TRUE(first);

  // A failed dial of the same server leaves the registered one in place.
  auto failed = commands::connect_remote_server({}, state, row_for(server.base(), "wrong"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(find_connection(state.connections(), "remote:srv1"), first);

  ASSERT_TRUE(commands::connect_remote_server({}, state, row_for(server.base())).has_value());
  auto second = find_connection(state.connections(), "remote:srv1");
  EXPECT_NE(second, first);
  // The replaced connection ends with its last holder, and so does its socket.
  EXPECT_EQ(server.sockets(), 2u);
  first.reset();
  EXPECT_TRUE(qm::testing::eventually([&] { return server.sockets() == 1; }, 10s));
}

// A certificate for localhost, signed by a test authority that only the
// test trusts.
struct TestPki {
  qm::testing::TempDir dir;
  fs::path ca, cert, key;
  bool ok = false;

  TestPki() {
    const fs::path d = dir.path();
    ca = d / "ca.pem";
    cert = d / "cert.pem";
    key = d / "key.pem";
    const std::string script =
        "set -e; cd '" + d.string() +
        "'; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=qm-test-ca 2>/dev/null; "
        "openssl req -newkey rsa:2048 -nodes -keyout key.pem -out req.csr -subj /CN=localhost "
        "2>/dev/null; "
        "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf; "
        "openssl x509 -req -in req.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem "
        "-days 2 -extfile ext.cnf 2>/dev/null";
    qm::SpawnOptions spawn;
    spawn.argv = {"/bin/sh", "-c", script};
    auto child = qm::Subprocess::spawn(spawn);
    if (!child) return;
    auto status = child->wait(qm::Deadline::clock::now() + 60s);
    ok = status.has_value() && status->success();
  }
};

TEST_F(RemoteWsTest, TlsVerifiesChainAndHostName) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  RemoteServer server({.tls = std::make_pair(pki.cert, pki.key)});
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.port());
  const RemoteDialOptions trusted{pki.ca.string()};

  Recorder rec;
  auto good = dial_remote_connection(rec.emitter(), row_for("https://localhost:" + port), trusted);
  ASSERT_TRUE(good.has_value()) << good.error().display();
  EXPECT_TRUE((*good)->new_session(std::nullopt, {}).has_value());
  EXPECT_EQ((*good)->list_skills().value(), std::vector<std::string>{"review"});

  // Untrusted authority, and a name the certificate does not hold.
  auto untrusted = dial_remote_connection({}, row_for("wss://localhost:" + port));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().display().starts_with(
      "failed to connect to wss://localhost:" + port + "/ws: "))
      << untrusted.error().display();
  auto wrong_name = dial_remote_connection({}, row_for("wss://127.0.0.1:" + port), trusted);
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_TRUE(wrong_name.error().display().starts_with(
      "failed to connect to wss://127.0.0.1:" + port + "/ws: "))
      << wrong_name.error().display();
}

}  // namespace
}  // namespace quillmar::app

#endif  // QM_NODE_EXECUTABLE
