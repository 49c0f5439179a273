#include "app/connection/embedded.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "../../engine/acp/acp_test_support.hpp"
#include "engine/core/conversation_store.hpp"
#include "engine/core/lease.hpp"
#include "testing/child_process.hpp"
#include "testing/eventually.hpp"
#include "testing/files.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/scope_exit.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;
using acp_test::Watchdog;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// An OpenAI-style stream of these text deltas, then the stop.
MockResponse text_stream(const std::vector<std::string>& parts) {
  std::vector<std::string> events;
  for (const auto& p : parts) {
    nlohmann::json chunk{{"choices", {{{"index", 0}, {"delta", {{"content", p}}}}}}};
    events.push_back(qm::testing::sse_data(chunk.dump()));
  }
  events.push_back(
      qm::testing::sse_data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"));
  events.push_back(qm::testing::sse_data("[DONE]"));
  return MockResponse::event_stream(std::move(events));
}

// An OpenAI-style stream of one reply that calls write_file once per path,
// every call as `id`, each to write "x".
MockResponse write_file_calls(const std::string& id, const std::vector<std::string>& paths) {
  nlohmann::json calls = nlohmann::json::array();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    nlohmann::ordered_json arguments{{"path", paths[i]}, {"content", "x"}};
    calls.push_back({{"index", i},
                     {"id", id},
                     {"type", "function"},
                     {"function", {{"name", "write_file"}, {"arguments", arguments.dump()}}}});
  }
  nlohmann::json delta{{"tool_calls", std::move(calls)}};
  nlohmann::json chunk{{"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}}})}};
  return MockResponse::event_stream(
      {qm::testing::sse_data(chunk.dump()),
       qm::testing::sse_data(
           R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
       qm::testing::sse_data("[DONE]")});
}

// An OpenAI-style stream that calls write_file once, as `id`, to write "x"
// to `path`.
MockResponse write_file_call(const std::string& id, const std::string& path) {
  return write_file_calls(id, {path});
}

// An OpenAI-style stream that calls write_file once.
MockResponse write_file_call() {
  return write_file_call("call_1", "a.txt");
}

struct Collected {
  std::mutex mu;
  std::vector<StreamUpdate> items;
  StreamSink sink() {
    return std::make_shared<const std::function<void(StreamUpdate)>>([this](StreamUpdate u) {
      std::lock_guard lk(mu);
      items.push_back(std::move(u));
    });
  }
};

// Child job: hold a session's lease until the parent closes our stdin.
class EmbeddedChildJobs : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qm::testing::child_action() != "embedded-lease-hold") return;
    auto id = qm::Uuid::parse(qm::testing::child_env("QM_CHILD_ID"));
    if (!id) ::_exit(3);
    auto lease = acquire_session_lease(qm::testing::child_env("QM_CHILD_DIR"), *id);
    qm::testing::child_report(lease ? "held" : "error " + lease.error().display());
    if (lease) qm::testing::child_wait_for_stdin_close(std::chrono::seconds(30));
    ::_exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const kEmbeddedChildJobs =
    ::testing::AddGlobalTestEnvironment(new EmbeddedChildJobs);

// An agent folder with a real config.toml whose one provider is the mock.
class EmbeddedConnectionTest : public ::testing::Test {
 protected:
  EmbeddedConnectionTest() {
    fs::create_directories(agent_dir() / "workspace");
    fs::create_directories(project_dir());
    write_text(config_file(),
               "default_provider = \"mock\"\n"
               "[providers.mock]\n"
               "api_base = \"" +
                   server_.url() +
                   "\"\n"
                   "default_model = \"m\"\n"
                   "models = [\"m\"]\n");
  }

  fs::path agent_dir() const { return dir_.path() / "agent"; }
  fs::path project_dir() const { return dir_.path() / "project"; }
  fs::path config_file() const { return agent_dir() / "config.toml"; }
  // A second provider, "other" with its model "o", beside "mock" with "m".
  void write_two_providers() {
    write_text(config_file(), "default_provider = \"mock\"\n[providers.mock]\napi_base = \"" +
                                  server_.url() +
                                  "\"\ndefault_model = \"m\"\nmodels = [\"m\"]\n"
                                  "[providers.other]\napi_base = \"" +
                                  server_.url() + "\"\ndefault_model = \"o\"\nmodels = [\"o\"]\n");
  }

  std::shared_ptr<EmbeddedConnection> start(std::string id, fs::path work_dir) {
    EmbeddedStartOptions options;
    options.connection_id = std::move(id);
    options.config_file = config_file();
    options.work_dir = std::move(work_dir);
    auto c = EmbeddedConnection::start(std::move(options));
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    return c ? *c : nullptr;
  }
  std::shared_ptr<EmbeddedConnection> start_own() {
    return start("local:p1", agent_dir() / "workspace");
  }

  // A connection of the agent whose permission requests are recorded as
  // the page would be shown them.
  struct Shown {
    std::mutex mu;
    std::vector<PermissionRequestPayload> requests;
    std::vector<PermissionRequestPayload> snapshot() {
      std::lock_guard lk(mu);
      return requests;
    }
    // Requests are registered before they are shown: wait for what a test asserts.
    bool wait_for(std::size_t n) {
      return qm::testing::eventually([&] { return snapshot().size() >= n; }, Watchdog::kLimit);
    }
  };
  std::shared_ptr<EmbeddedConnection> start_recording(Shown& shown) {
    EmbeddedStartOptions options;
    options.connection_id = "local:p1";
    options.config_file = config_file();
    options.work_dir = agent_dir() / "workspace";
    options.emit_permission = [&shown](const PermissionRequestPayload& p) {
      std::lock_guard lk(shown.mu);
      shown.requests.push_back(p);
    };
    auto c = EmbeddedConnection::start(std::move(options));
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    return c ? *c : nullptr;
  }

  // A session with one finished turn, so that it is stored.
  std::string stored_session(EmbeddedConnection& c) {
    auto s = c.new_session(std::nullopt, {}, dog_.token());
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    server_.push("/chat/completions", text_stream({"ok"}));
    Collected got;
    auto r = c.prompt(s->id, "hi", {}, got.sink());
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return s->id;
  }

  Watchdog dog_;
  qm::testing::TempDir dir_{"qm-embedded"};
  MockHttpServer server_;
};

TEST_F(EmbeddedConnectionTest, PromptStreamsTheProvidersTextAndTheConnectionIdlesAfter) {
  auto c = start_own();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->descriptor(),
            (dto::ConnectionDescriptor{"local:p1", "Local", dto::ConnectionKind::Embedded, true,
                                       true, "connected", std::nullopt}));
  auto s = c->new_session(std::nullopt, {}, dog_.token());
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->settings.provider, "mock");

  server_.push("/chat/completions", text_stream({"Hel", "lo"}));
  Collected got;
  auto r = c->prompt(s->id, "hi", {}, got.sink());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(got.items,
            (std::vector<StreamUpdate>{stream::Chunk{"Hel", false}, stream::Chunk{"lo", false}}));
  EXPECT_TRUE(c->idle_since().has_value());
  // A prompt on a session this connection never opened opens it first.
  auto other = start_own();
  ASSERT_TRUE(other);
  server_.push("/chat/completions", text_stream({"again"}));
  Collected more;
  auto again = other->prompt(s->id, "more", {}, more.sink());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(more.items, (std::vector<StreamUpdate>{stream::Chunk{"again", false}}));
}

// Megabytes of image data cross the client, the pipe, the engine, the store
// and the provider's request in moved and shared buffers; every copy that
// is left must still hold exactly what was sent.
TEST_F(EmbeddedConnectionTest, ImagePromptReachesTheProviderAndTheStoreUnchanged) {
  auto c = start_own();
  ASSERT_TRUE(c);
  auto s = c->new_session(std::nullopt, {}, dog_.token());
  ASSERT_TRUE(s) << s.error().display();

  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data;
  for (std::size_t i = 0; i < (3u << 20); ++i) data += kAlphabet[(i * 7 + i / 64) % 64];
  data += "==";
  dto::ImagePayload image;
  image.mime_type = "image/png";
  image.data = data;

  server_.push("/chat/completions", text_stream({"a kite"}));
  Collected got;
  auto r = c->prompt(s->id, "what is this?", {image}, got.sink());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(got.items, (std::vector<StreamUpdate>{stream::Chunk{"a kite", false}}));

  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  auto body = nlohmann::json::parse(requests.back().body, nullptr, false);
  ASSERT_FALSE(body.is_discarded());
  const auto& user = body["messages"].back();
  EXPECT_EQ(user["role"], "user");
  EXPECT_EQ(user["content"],
            (nlohmann::json{{{"type", "text"}, {"text", "what is this?"}},
                            {{"type", "image_url"},
                             {"image_url", {{"url", "data:image/png;base64," + data}}}}}));

  auto id = qm::Uuid::parse(s->id);
  ASSERT_TRUE(id);
  auto stored = load_conversation(c->runtime()->files.history_dir, *id);
  ASSERT_TRUE(stored) << stored.error().display();
  ASSERT_FALSE(stored->messages.empty());
  EXPECT_TRUE(stored->messages.front() ==
              (Message{Role::User, {TextBlock{"what is this?"}, ImageBlock{data, "image/png"}}}));
}

TEST_F(EmbeddedConnectionTest, MissingOrBrokenConfigFailsTheStartAndARestartKeepsTheOldEngine) {
  EmbeddedStartOptions missing;
  missing.connection_id = "local:p2";
  missing.config_file = dir_.path() / "none" / "config.toml";
  missing.work_dir = agent_dir() / "workspace";
  auto failed = EmbeddedConnection::start(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), EngineErrorKind::Config);
  EXPECT_EQ(failed.error().text(),
            "Config file not found at " + missing.config_file.string() + ".");

  auto c = start_own();
  ASSERT_TRUE(c);
  const std::string id = stored_session(*c);
  const std::string good = qm::testing::read_file(config_file());
  write_text(config_file(), "default_provider = [");
  ASSERT_FALSE(c->restart(dog_.token()));
  EXPECT_TRUE(c->active_sessions()->is_open(id));  // nothing changed

  write_text(config_file(), good);
  ASSERT_TRUE(c->restart(dog_.token()));
  // The restart closed the session; the next prompt opens it again.
  EXPECT_FALSE(c->active_sessions()->is_open(id));
  server_.push("/chat/completions", text_stream({"back"}));
  Collected got;
  auto r = c->prompt(id, "hi", {}, got.sink());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(got.items, (std::vector<StreamUpdate>{stream::Chunk{"back", false}}));
}

// Respellings of a project's session id are the same session to the engine,
// so they must be refused by the agent's own connection just the same.
TEST_F(EmbeddedConnectionTest, AnotherProjectsChatIsRefusedUnderEverySpellingOfItsId) {
  auto project = start("local:p1/proj", project_dir());
  auto own = start_own();
  ASSERT_TRUE(project && own);
  const std::string id = stored_session(*project);
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  std::string bare = id;
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  for (const std::string& spelling : {id, upper, bare, "{" + id + "}", "urn:uuid:" + id}) {
    SCOPED_TRACE(spelling);
    auto activated = own->activate_session(spelling, dog_.token());
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error(),
              EngineError::invalid_argument("this chat belongs to another project of the agent"));
    auto deleted = own->delete_session(spelling);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(),
              EngineError::invalid_argument("this chat belongs to another project of the agent"));
  }
  for (const std::string& bad : std::vector<std::string>{"", "not-a-uuid", id + "0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(own->delete_session(bad).error(),
              EngineError::invalid_argument("invalid session id"));
    EXPECT_EQ(own->activate_session(bad, dog_.token()).error(),
              EngineError::invalid_argument("invalid session id"));
  }
  // The project's own connection may open it, under any spelling.
  EXPECT_TRUE(project->check_session_project(upper));
  auto listed_by_project = project->list_sessions(dog_.token());
  ASSERT_TRUE(listed_by_project);
  ASSERT_EQ(listed_by_project->size(), 1u);
  EXPECT_EQ((*listed_by_project)[0].id, id);
  EXPECT_TRUE(own->list_sessions(dog_.token())->empty());
  // Any stored session can be read by id.
  auto read = own->get_session(upper, dog_.token());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->meta.id, id);
  EXPECT_EQ(read->messages.size(), 2u);
}

TEST_F(EmbeddedConnectionTest, DeleteDuringATurnIsRefusedAndSucceedsAfterIt) {
  auto c = start_own();
  ASSERT_TRUE(c);
  const std::string id = stored_session(*c);
  server_.push("/chat/completions", MockResponse::event_stream({}, std::chrono::milliseconds(0),
                                                               MockResponse::End::kHold));
  Collected got;
  auto turn = std::async(std::launch::async, [&] { return c->prompt(id, "wait", {}, got.sink()); });
  const auto end_the_turn = qm::testing::on_scope_exit([&] {
    (void)c->cancel(id);
    server_.release_held();
  });
  ASSERT_TRUE(server_.wait_for_requests(2, std::chrono::seconds(30)));
  EXPECT_FALSE(c->idle_since().has_value());

  auto busy = c->delete_session(id);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), EngineErrorKind::SessionBusy);
  EXPECT_TRUE(fs::exists(agent_dir() / "history" / (id + ".json")));

  ASSERT_TRUE(c->cancel(id));
  ASSERT_EQ(turn.wait_until(dog_.deadline()), std::future_status::ready);
  (void)turn.get();
  ASSERT_TRUE(c->delete_session(id));
  EXPECT_FALSE(fs::exists(agent_dir() / "history" / (id + ".json")));
  EXPECT_EQ(c->delete_session(id).error(),
            EngineError::not_found("Conversation " + id + " not found"));
}

// A page opens a chat as its user sends into it, and two pages open one
// chat at once: however the openings cross the turn's start and each
// other, every turn's reply reaches the sink of its prompt, the next
// turn's too.
TEST_F(EmbeddedConnectionTest, OpeningsThatCrossATurnsStartLeaveItsReplyWithIt) {
  auto c = start_own();
  ASSERT_TRUE(c);
  const std::string id = stored_session(*c);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string word = "word" + std::to_string(round);
    server_.push("/chat/completions", text_stream({word}));
    auto open = [&] {
      // Begun a little before or after the prompt, by turns.
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 5)));
      for (int k = 0; k < 2; ++k) (void)c->activate_session(id, dog_.token());
    };
    auto first = std::async(std::launch::async, open);
    auto second = std::async(std::launch::async, open);
    Collected got;
    auto r = c->prompt(id, "more", {}, got.sink());
    first.get();
    second.get();
    ASSERT_TRUE(r) << r.error().display();
    std::lock_guard lk(got.mu);
    ASSERT_EQ(got.items, (std::vector<StreamUpdate>{stream::Chunk{word, false}}));
  }
}

TEST_F(EmbeddedConnectionTest, DeleteWhileAnotherProcessHoldsTheLeaseIsSessionLocked) {
  auto c = start_own();
  ASSERT_TRUE(c);
  const std::string id = stored_session(*c);
  auto child =
      qm::testing::ChildProcess::spawn_self({{qm::testing::kChildActionVar, "embedded-lease-hold"},
                                             {"QM_CHILD_DIR", (agent_dir() / "history").string()},
                                             {"QM_CHILD_ID", id}});
  ASSERT_EQ(child.read_line(std::chrono::seconds(30)), "held");
  auto locked = c->delete_session(id);
  ASSERT_FALSE(locked);
  ASSERT_EQ(locked.error().kind(), EngineErrorKind::SessionLocked);
  EXPECT_EQ(locked.error().lock_info()->pid, static_cast<std::uint32_t>(child.pid()));
  EXPECT_TRUE(fs::exists(agent_dir() / "history" / (id + ".json")));
  child.close_stdin();
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(c->delete_session(id));
}

// An opening of an open chat that fails (its file cannot be read just then)
// leaves the chat able to answer: the next prompt's reply reaches its sink,
// not a channel the failed opening took from the router.
TEST_F(EmbeddedConnectionTest, AFailedOpeningOfAnOpenChatLeavesTheNextReplyWithItsPrompt) {
  auto c = start_own();
  ASSERT_TRUE(c);
  const std::string id = stored_session(*c);
  ASSERT_TRUE(c->active_sessions()->is_open(id));
  const fs::path file = agent_dir() / "history" / (id + ".json");
  const std::string stored = qm::testing::read_file(file);
  write_text(file, "{ not a conversation");
  auto opened = c->activate_session(id, dog_.token());
  write_text(file, stored);
  ASSERT_FALSE(opened);

  server_.push("/chat/completions", text_stream({"still here"}));
  Collected got;
  auto r = c->prompt(id, "again", {}, got.sink());
  ASSERT_TRUE(r) << r.error().display();
  std::lock_guard lk(got.mu);
  EXPECT_EQ(got.items, (std::vector<StreamUpdate>{stream::Chunk{"still here", false}}));
}

// Deleting under another spelling of the id closes the open chat too: left
// open, the next prompt would write the deleted conversation back.
TEST_F(EmbeddedConnectionTest, DeleteUnderAnotherSpellingClosesTheOpenChat) {
  auto c = start_own();
  ASSERT_TRUE(c);
  const std::string id = stored_session(*c);
  ASSERT_TRUE(c->active_sessions()->is_open(id));
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  ASSERT_TRUE(c->delete_session(upper));
  EXPECT_FALSE(fs::exists(agent_dir() / "history" / (id + ".json")));
  EXPECT_FALSE(c->active_sessions()->is_open(id));
  EXPECT_FALSE(c->active_sessions()->is_open(upper));

  // The next prompt in the deleted chat cannot reopen it from the files.
  Collected got;
  auto r = c->prompt(id, "again", {}, got.sink());
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(agent_dir() / "history" / (id + ".json")));
}

// A restart ends a running turn as a cancel would: what streamed so far
// stays with its user, the prompt answers with the restart's notice rather
// than an error, the session is closed, and the next prompt opens it again.
TEST_F(EmbeddedConnectionTest, RestartDuringATurnEndsItWithANoticeAndTheNextPromptReopens) {
  auto c = start_own();
  ASSERT_TRUE(c);
  const std::string id = stored_session(*c);
  nlohmann::json partial{{"choices", {{{"index", 0}, {"delta", {{"content", "Half an"}}}}}}};
  server_.push("/chat/completions",
               MockResponse::event_stream({qm::testing::sse_data(partial.dump())},
                                          std::chrono::milliseconds(0), MockResponse::End::kHold));
  Collected got;
  auto turn = std::async(std::launch::async, [&] { return c->prompt(id, "wait", {}, got.sink()); });
  ASSERT_TRUE(qm::testing::eventually([&] {
    std::lock_guard lk(got.mu);
    return !got.items.empty();
  }));
  ASSERT_TRUE(c->restart(dog_.token()));
  ASSERT_EQ(turn.wait_until(dog_.deadline()), std::future_status::ready);
  auto ended = turn.get();
  ASSERT_TRUE(ended) << ended.error().display();
  EXPECT_EQ(*ended, std::optional<std::string>(std::string(kRestartedTurnNotice)));
  EXPECT_EQ(got.items, (std::vector<StreamUpdate>{stream::Chunk{"Half an", false}}));
  EXPECT_FALSE(c->active_sessions()->is_open(id));
  EXPECT_TRUE(c->idle_since().has_value());
  server_.release_held();

  server_.push("/chat/completions", text_stream({"fresh"}));
  Collected next;
  auto r = c->prompt(id, "again", {}, next.sink());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(next.items, (std::vector<StreamUpdate>{stream::Chunk{"fresh", false}}));
}

// A chat opened and not used yet has nothing stored: it can still be opened
// again, and after a restart it is the same chat, with its settings, and
// answers its first prompt.
TEST_F(EmbeddedConnectionTest, ANewChatSurvivesARestartWithItsSettings) {
  write_two_providers();
  auto c = start_own();
  ASSERT_TRUE(c);
  auto s = c->new_session(ModelChoice{"o", "other"}, {}, dog_.token());
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_TRUE(c->set_mode(s->id, dto::SessionMode::Architect, dog_.token()));
  auto reopened = c->activate_session(s->id, dog_.token());
  ASSERT_TRUE(reopened) << reopened.error().display();
  ASSERT_TRUE(*reopened);
  EXPECT_EQ((*reopened)->mode, dto::SessionMode::Architect);

  ASSERT_TRUE(c->restart(dog_.token()));
  EXPECT_TRUE(c->list_sessions(dog_.token())->empty());  // nothing to show before a prompt
  auto after = c->activate_session(s->id, dog_.token());
  ASSERT_TRUE(after) << after.error().display();
  ASSERT_TRUE(*after);
  EXPECT_EQ((*after)->mode, dto::SessionMode::Architect);
  EXPECT_EQ((*after)->provider, "other");

  // Twice, and prompted without being opened first, as the next message
  // after a restart is.
  ASSERT_TRUE(c->restart(dog_.token()));
  server_.push("/chat/completions", text_stream({"first"}));
  Collected got;
  auto r = c->prompt(s->id, "hello", {}, got.sink());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(got.items, (std::vector<StreamUpdate>{stream::Chunk{"first", false}}));
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(nlohmann::json::parse(requests.back().body)["model"], "o");
  const auto listed = c->list_sessions(dog_.token()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, s->id);
}

// A restart that, once armed, waits in its engine's start until released:
// the prompts that come meanwhile wait for it, each on its way to its turn.
struct HeldRestart {
  std::atomic<bool> armed{false};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag once;

  void let_go() {
    std::call_once(once, [this] { release.set_value(); });
  }

  std::function<std::vector<std::shared_ptr<const Tool>>()> extra_tools() {
    return [this]() -> std::vector<std::shared_ptr<const Tool>> {
      if (armed.exchange(false)) {
        entered.set_value();
        released.wait();
      }
      return {};
    };
  }
};

// What the connection's stored transcript of `id` holds, as (role, text)
// pairs, the text of every block joined.
std::vector<std::pair<Role, std::string>> stored_turns(EmbeddedConnection& c,
                                                       const std::string& id) {
  std::vector<std::pair<Role, std::string>> out;
  auto stored = read_messages(c.runtime()->files.history_dir, qm::Uuid::parse(id).value());
  EXPECT_TRUE(stored) << stored.error().display();
  if (!stored) return out;
  for (const auto& m : *stored) {
    std::string text;
    for (const auto& block : m.content)
      if (const auto* t = std::get_if<TextBlock>(&block)) text += t->text;
    out.emplace_back(m.role, std::move(text));
  }
  return out;
}

// Prompts waiting for a restart, each with whether the user stopped it (as
// the commands tell from the order of the calls): a prompt the Stop came
// after is a turn stopped at once, its message stored with no reply and the
// model never asked; one sent after the Stop (from another window, with
// its task run before the Stop's) goes on and runs.
TEST_F(EmbeddedConnectionTest, AStopEndsOnlyThePromptsBeforeItAndKeepsTheirMessages) {
  HeldRestart held;
  EmbeddedStartOptions options;
  options.connection_id = "local:p1";
  options.config_file = config_file();
  options.work_dir = agent_dir() / "workspace";
  options.extra_tools = held.extra_tools();
  auto started = EmbeddedConnection::start(std::move(options));
  ASSERT_TRUE(started) << started.error().display();
  auto c = *started;
  const std::string stopped_chat = stored_session(*c);
  const std::string running_chat = stored_session(*c);
  const std::size_t asked_before = server_.request_count();

  held.armed = true;
  auto restart = std::async(std::launch::async, [&] { return c->restart(dog_.token()); });
  ASSERT_EQ(held.entered.get_future().wait_until(dog_.deadline()), std::future_status::ready);
  const auto release = qm::testing::on_scope_exit([&] { held.let_go(); });

  // Neither chat's Stop is meant for the prompt sent after it.
  std::atomic<bool> stop_came{false};
  Collected stopped_got, after_got;
  auto stopped = std::async(std::launch::async, [&] {
    return c->prompt(stopped_chat, "stopped before it ran", {}, stopped_got.sink(),
                     [&] { return stop_came.load(); });
  });
  auto after = std::async(std::launch::async, [&] {
    return c->prompt(running_chat, "sent after the stop", {}, after_got.sink(),
                     [] { return false; });
  });
  server_.push("/chat/completions", text_stream({"after"}));
  // Both wait for the restart: a cancel now reaches each one's wait.
  ASSERT_TRUE(qm::testing::eventually([&] { return c->prompts_waiting_for_restarts() == 2; }));
  stop_came = true;
  ASSERT_TRUE(c->cancel(stopped_chat));
  ASSERT_TRUE(c->cancel(running_chat));

  ASSERT_EQ(stopped.wait_until(dog_.deadline()), std::future_status::ready);
  auto stopped_end = stopped.get();
  ASSERT_TRUE(stopped_end) << stopped_end.error().display();
  EXPECT_EQ(*stopped_end, std::nullopt);
  EXPECT_TRUE(stopped_got.items.empty());
  EXPECT_EQ(
      stored_turns(*c, stopped_chat),
      (std::vector<std::pair<Role, std::string>>{
          {Role::User, "hi"}, {Role::Assistant, "ok"}, {Role::User, "stopped before it ran"}}));

  held.let_go();
  ASSERT_EQ(restart.wait_until(dog_.deadline()), std::future_status::ready);
  ASSERT_TRUE(restart.get());
  ASSERT_EQ(after.wait_until(dog_.deadline()), std::future_status::ready);
  auto after_end = after.get();
  ASSERT_TRUE(after_end) << after_end.error().display();
  EXPECT_EQ(after_got.items, (std::vector<StreamUpdate>{stream::Chunk{"after", false}}));
  EXPECT_EQ(server_.request_count(), asked_before + 1);
  for (const auto& request : server_.requests())
    EXPECT_EQ(request.body.find("stopped before it ran"), std::string::npos);
}

// The program ended (its engine with it) between the creation of a chat and
// its first prompt: the next run opens the chat and sends to it, with the
// model it was created with, and lists it once it has a message. Until then
// it is no chat of another project's either.
TEST_F(EmbeddedConnectionTest, ANewChatIsUsableAfterTheProgramRestarts) {
  write_two_providers();
  std::string id;
  {
    auto first_run = start_own();
    ASSERT_TRUE(first_run);
    auto s = first_run->new_session(ModelChoice{"o", "other"}, {}, dog_.token());
    ASSERT_TRUE(s) << s.error().display();
    id = s->id;
  }

  auto c = start_own();
  auto project = start("local:p1/proj", project_dir());
  ASSERT_TRUE(c && project);
  EXPECT_TRUE(c->list_sessions(dog_.token())->empty());
  auto refused = project->activate_session(id, dog_.token());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            EngineError::invalid_argument("this chat belongs to another project of the agent"));

  auto opened = c->activate_session(id, dog_.token());
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(*opened);
  EXPECT_EQ((*opened)->provider, "other");
  auto read = c->get_session(id, dog_.token());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_TRUE(read->messages.empty());

  server_.push("/chat/completions", text_stream({"first"}));
  Collected got;
  auto r = c->prompt(id, "hello", {}, got.sink());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r.value(), std::nullopt);
  EXPECT_EQ(got.items, (std::vector<StreamUpdate>{stream::Chunk{"first", false}}));
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(nlohmann::json::parse(requests.back().body)["model"], "o");
  const auto listed = c->list_sessions(dog_.token()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_EQ(listed[0].title, "hello");
}

TEST_F(EmbeddedConnectionTest, ModeAndEffortGoToTheAgentAndProviderEffortReadsTheFile) {
  auto c = start_own();
  ASSERT_TRUE(c);
  const std::string id = stored_session(*c);
  ASSERT_TRUE(c->set_mode(id, dto::SessionMode::Architect, dog_.token()));
  ASSERT_TRUE(c->set_effort(id, dto::EffortLevel::High, dog_.token()));
  auto settings = c->activate_session(id, dog_.token());
  ASSERT_TRUE(settings) << settings.error().display();
  ASSERT_TRUE(settings->has_value());
  EXPECT_EQ((*settings)->mode, dto::SessionMode::Architect);
  EXPECT_EQ((*settings)->effort, dto::EffortLevel::High);
  auto refused =
      c->set_mode("00000000-0000-4000-8000-000000000000", dto::SessionMode::Code, dog_.token());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("session/set_mode failed: "));

  EXPECT_TRUE(c->switch_model(id, "mock", "m", dog_.token()));
  EXPECT_FALSE(c->switch_model(id, "nope", "m", dog_.token()));
  const std::string unloaded = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(c->switch_model(unloaded, "mock", "m", dog_.token()).error(),
            EngineError::not_found("session not found: " + unloaded));

  EXPECT_EQ(c->provider_effort("mock").value(), dto::EffortLevel::Default);
  EXPECT_EQ(c->provider_effort("Mock").error(),
            EngineError::invalid_argument("unknown provider 'Mock'"));
}

TEST(SessionBelongsToConnection, OwnAndProjectFolders) {
  qm::testing::TempDir dir{"qm-members"};
  const fs::path project = fs::canonical(dir.path()) / "proj";
  const fs::path workspace = fs::canonical(dir.path());
  fs::create_directories(project / "sub");
  struct Case {
    const char* name;
    std::optional<fs::path> cwd;
    bool own;
    bool project;
  };
  const std::vector<Case> cases = {
      {"no folder", std::nullopt, true, false},
      {"root", fs::path("/"), true, false},
      {"the project", project, false, true},
      {"the project, spelled with . and //", fs::path(project.string() + "/./"), false, true},
      {"a subfolder", project / "sub", false, false},
      {"a deleted folder matches by its text", dir.path() / "gone", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_belongs_to_connection(true, workspace, c.cwd), c.own);
    EXPECT_EQ(session_belongs_to_connection(false, project, c.cwd), c.project);
  }
  EXPECT_TRUE(session_belongs_to_connection(false, dir.path() / "gone", dir.path() / "gone"));

  // A listing's filter answers every folder as the rule does, also for the
  // folders it has seen before.
  SessionFolderFilter own(true, workspace);
  SessionFolderFilter of_project(false, project);
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      EXPECT_EQ(own.belongs(c.cwd), c.own);
      EXPECT_EQ(of_project.belongs(c.cwd), c.project);
    }
  }
}

// A permission request keeps the connection busy until the user answers;
// the answer reaches the engine, and a second answer finds nothing.
TEST_F(EmbeddedConnectionTest, PermissionWaitsForTheUserAndKeepsTheConnectionBusy) {
  Shown shown;
  auto c = start_recording(shown);
  ASSERT_TRUE(c);
  auto s = c->new_session(std::nullopt, {}, dog_.token());
  ASSERT_TRUE(s);
  server_.push("/chat/completions", write_file_call());
  server_.push("/chat/completions", text_stream({"written"}));
  Collected got;
  auto turn =
      std::async(std::launch::async, [&] { return c->prompt(s->id, "go", {}, got.sink()); });
  // A failed assertion below must not leave the turn waiting for an answer:
  // the future's destructor would wait for it for ever.
  const auto end_the_turn = qm::testing::on_scope_exit([&] {
    if (turn.valid() && turn.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      (void)c->cancel(s->id);
  });
  ASSERT_TRUE(shown.wait_for(1));
  EXPECT_FALSE(c->idle_since().has_value());
  const auto requests = shown.snapshot();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].tool_call_id, "call_1");
  EXPECT_EQ(requests[0].session_id, s->id);
  EXPECT_EQ(requests[0].input, (nlohmann::ordered_json{{"path", "a.txt"}, {"content", "x"}}));
  ASSERT_TRUE(c->respond_permission("call_1", dto::Decision::AllowOnce));
  EXPECT_EQ(c->respond_permission("call_1", dto::Decision::AllowOnce).error(),
            EngineError::other("no pending permission request call_1"));
  ASSERT_EQ(turn.wait_until(dog_.deadline()), std::future_status::ready);
  auto r = turn.get();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(qm::testing::read_file(agent_dir() / "workspace" / "a.txt"), "x");
  EXPECT_TRUE(c->idle_since().has_value());
}

// A provider that numbers the calls of each reply gives two chats' calls
// the same id: each chat's request waits for its own answer, and an answer
// reaches the request it was given for. The stored conversations keep the
// provider's id.
TEST_F(EmbeddedConnectionTest, TwoChatsWhoseCallsShareAnIdAreAskedAndAnsweredApart) {
  Shown shown;
  auto c = start_recording(shown);
  ASSERT_TRUE(c);
  auto first = c->new_session(std::nullopt, {}, dog_.token());
  auto second = c->new_session(std::nullopt, {}, dog_.token());
  ASSERT_TRUE(first && second);

  server_.push("/chat/completions", write_file_call("call_0", "first.txt"));
  server_.push("/chat/completions", write_file_call("call_0", "second.txt"));
  Collected got_first, got_second;
  std::future<EngineResult<std::optional<std::string>>> turn_first, turn_second;
  // Leave no turn waiting for an answer when an assertion returns early.
  const auto end_the_turns = qm::testing::on_scope_exit([&] {
    (void)c->cancel(first->id);
    (void)c->cancel(second->id);
  });
  turn_first = std::async(std::launch::async,
                          [&] { return c->prompt(first->id, "go", {}, got_first.sink()); });
  ASSERT_TRUE(shown.wait_for(1));
  turn_second = std::async(std::launch::async,
                           [&] { return c->prompt(second->id, "go", {}, got_second.sink()); });
  ASSERT_TRUE(shown.wait_for(2));
  const auto requests = shown.snapshot();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[0].session_id, first->id);
  ASSERT_EQ(requests[1].session_id, second->id);
  EXPECT_EQ(requests[0].tool_call_id, "call_0");
  EXPECT_NE(requests[1].tool_call_id, requests[0].tool_call_id);
  // Neither request ended the other.
  EXPECT_EQ(c->pending_permissions()->size(), 2u);

  server_.push("/chat/completions", text_stream({"first done"}));
  ASSERT_TRUE(c->respond_permission(requests[0].tool_call_id, dto::Decision::AllowOnce));
  ASSERT_EQ(turn_first.wait_until(dog_.deadline()), std::future_status::ready);
  auto r1 = turn_first.get();
  ASSERT_TRUE(r1) << r1.error().display();
  EXPECT_EQ(qm::testing::read_file(agent_dir() / "workspace" / "first.txt"), "x");
  EXPECT_EQ(c->pending_permissions()->size(), 1u);

  server_.push("/chat/completions", text_stream({"second done"}));
  ASSERT_TRUE(c->respond_permission(requests[1].tool_call_id, dto::Decision::RejectOnce));
  ASSERT_EQ(turn_second.wait_until(dog_.deadline()), std::future_status::ready);
  auto r2 = turn_second.get();
  ASSERT_TRUE(r2) << r2.error().display();
  EXPECT_FALSE(fs::exists(agent_dir() / "workspace" / "second.txt"));

  // Each chat's streamed call carries the id its request was shown under,
  // so the page can put the request at its call.
  auto streamed_ids = [](Collected& got) {
    std::vector<std::string> ids;
    std::lock_guard lk(got.mu);
    for (const auto& item : got.items) {
      if (const auto* call = std::get_if<stream::ToolCallStarted>(&item))
        ids.push_back(call->tool_call_id);
    }
    return ids;
  };
  EXPECT_EQ(streamed_ids(got_first), std::vector<std::string>{requests[0].tool_call_id});
  EXPECT_EQ(streamed_ids(got_second), std::vector<std::string>{requests[1].tool_call_id});
  for (const auto& id : {first->id, second->id}) {
    auto stored = c->get_session(id, dog_.token());
    ASSERT_TRUE(stored) << stored.error().display();
    std::vector<std::string> call_ids;
    for (const auto& m : stored->messages) {
      for (const auto& call : m.tool_calls) call_ids.push_back(call.id);
    }
    EXPECT_EQ(call_ids, std::vector<std::string>{"call_0"});
  }
}

// A provider that gives both calls of one reply the same id: each call's
// permission request, start and result come under an id of its own, so the
// page asks about each file at that file's card and each answer reaches its
// own call; the reloaded chat shows the calls under the same ids, each with
// its own result. The stored conversation keeps the provider's id.
TEST_F(EmbeddedConnectionTest, CallsOfOneReplySharingAnIdAreShownAnsweredAndReloadedApart) {
  Shown shown;
  auto c = start_recording(shown);
  ASSERT_TRUE(c);
  auto s = c->new_session(std::nullopt, {}, dog_.token());
  ASSERT_TRUE(s);
  server_.push("/chat/completions", write_file_calls("call_0", {"a.txt", "b.txt"}));
  server_.push("/chat/completions", text_stream({"one written"}));
  Collected got;
  auto turn =
      std::async(std::launch::async, [&] { return c->prompt(s->id, "go", {}, got.sink()); });
  const auto end_the_turn = qm::testing::on_scope_exit([&] {
    if (turn.valid() && turn.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      (void)c->cancel(s->id);
  });
  ASSERT_TRUE(shown.wait_for(2));
  std::map<std::string, std::string> asked;  // path, id shown
  for (const auto& r : shown.snapshot()) asked[r.input.value("path", "")] = r.tool_call_id;
  ASSERT_EQ(asked,
            (std::map<std::string, std::string>{{"a.txt", "call_0"}, {"b.txt", "call_0#2"}}));
  EXPECT_EQ(c->pending_permissions()->size(), 2u);
  ASSERT_TRUE(c->respond_permission(asked["b.txt"], dto::Decision::RejectOnce));
  ASSERT_TRUE(c->respond_permission(asked["a.txt"], dto::Decision::AllowOnce));
  ASSERT_EQ(turn.wait_until(dog_.deadline()), std::future_status::ready);
  auto r = turn.get();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(qm::testing::read_file(agent_dir() / "workspace" / "a.txt"), "x");
  EXPECT_FALSE(fs::exists(agent_dir() / "workspace" / "b.txt"));

  // What the page draws live: a card per call, each finished once, by its own result.
  std::vector<std::pair<std::string, std::string>> started;  // id, path
  std::map<std::string, std::vector<std::string>> finished;  // id, statuses
  {
    std::lock_guard lk(got.mu);
    for (const auto& item : got.items) {
      if (const auto* call = std::get_if<stream::ToolCallStarted>(&item))
        started.emplace_back(call->tool_call_id, call->input.value("path", ""));
      if (const auto* update = std::get_if<stream::ToolUpdate>(&item))
        finished[update->tool_call_id].push_back(update->status);
    }
  }
  EXPECT_EQ(started, (std::vector<std::pair<std::string, std::string>>{{"call_0", "a.txt"},
                                                                       {"call_0#2", "b.txt"}}));
  EXPECT_EQ(finished, (std::map<std::string, std::vector<std::string>>{{"call_0", {"completed"}},
                                                                       {"call_0#2", {"failed"}}}));

  // What the page draws after a reload: the same cards, each result at its
  // own call.
  auto reloaded = c->get_session(s->id, dog_.token());
  ASSERT_TRUE(reloaded) << reloaded.error().display();
  std::vector<std::pair<std::string, std::string>> calls;           // id, path
  std::vector<std::tuple<std::string, bool, std::string>> results;  // id, error, output
  for (const auto& m : reloaded->messages) {
    for (const auto& call : m.tool_calls) calls.emplace_back(call.id, call.input.value("path", ""));
    if (m.role == "tool")
      results.emplace_back(m.tool_call_id.value_or(""), m.is_error,
                           m.is_error ? m.content.value_or("") : "");
  }
  EXPECT_EQ(calls, started);
  EXPECT_EQ(results, (std::vector<std::tuple<std::string, bool, std::string>>{
                         {"call_0", false, ""}, {"call_0#2", true, "Permission denied by user."}}));

  auto stored = read_messages(c->runtime()->files.history_dir, qm::Uuid::parse(s->id).value());
  ASSERT_TRUE(stored) << stored.error().display();
  std::vector<std::string> stored_ids;
  for (const auto& m : *stored) {
    for (const auto& block : m.content) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) stored_ids.push_back(use->id);
      if (const auto* result = std::get_if<ToolResultBlock>(&block))
        stored_ids.push_back(result->tool_call_id);
    }
  }
  EXPECT_EQ(stored_ids, std::vector<std::string>(4, "call_0"));
}

TEST_F(EmbeddedConnectionTest, QueriesReadTheRunningEngine) {
  write_text(agent_dir() / "skills.md", "not a skill");
  auto c = start_own();
  ASSERT_TRUE(c);
  fs::create_directories(agent_dir() / "skills");
  write_text(agent_dir() / "skills" / "b.md", "b");
  write_text(agent_dir() / "skills" / "a.md", "a");
  write_text(agent_dir() / "skills" / "c.txt", "c");
  auto skills = c->list_skills(dog_.token());
  ASSERT_TRUE(skills) << skills.error().display();
  EXPECT_EQ(*skills, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->list_models(dog_.token()).value(), (dto::ModelsDto{"mock", {{"mock", "m", {"m"}}}}));
  auto tools = c->list_tools(dog_.token()).value();
  EXPECT_TRUE(std::any_of(tools.begin(), tools.end(),
                          [](const auto& t) { return t.name == "write_file"; }));
  EXPECT_TRUE(c->mcp_statuses(dog_.token()).value().empty());
  EXPECT_EQ(c->work_dir().value(), (agent_dir() / "workspace").string());
}

}  // namespace
}  // namespace quillmar::app
