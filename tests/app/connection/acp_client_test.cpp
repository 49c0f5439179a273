/*
 * Drives the client half of the agent connection against two kinds of peer and then checks its
 * conversions on their own. In the fixture tests the real engine answers over an in-memory pipe
 * with scripted provider replies; in the malformed-agent and duplicate-id tests a bare JSON-RPC
 * connection plays the agent, so it can send what the engine would not. A turn follows one path: a
 * session's subscription is stored, begin_turn claims the session, and acp_prompt blocks until the
 * turn ends while updates go to a sink and permission requests go to a hook. Because of that
 * blocking, tests that act in mid-turn run the prompt on a second thread. The table tests at the
 * end need no connection and compare a converted value with the expected one.
 */
#include "app/connection/acp_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "../../engine/acp/acp_test_support.hpp"
#include "../../engine/agent/test_tools.hpp"
#include "app/error.hpp"
#include "engine/acp/server.hpp"
#include "engine/tools/registry.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_provider.hpp"
#include "testing/runtime_fixture.hpp"
#include "testing/scope_exit.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

using acp_test::Watchdog;
using Json = AcpJson;

// Collects what a prompt streams.
struct Collected {
  // Guards items, because a test may poll them while a turn on another thread is still delivering
  // updates.
  std::mutex mu;
  std::vector<StreamUpdate> items;
  // The sink captures this, so the Collected must outlive the turn that streams into it. Tests
  // declare it before the std::async future: locals die in reverse order, and that future's
  // destructor waits for the turn first.
  StreamSink sink() {
    return std::make_shared<const std::function<void(StreamUpdate)>>([this](StreamUpdate u) {
      std::lock_guard lk(mu);
      items.push_back(std::move(u));
    });
  }
  // Returns a copy and leaves items as they are, so it can be polled during a turn and still give
  // the whole stream afterwards.
  std::vector<StreamUpdate> take() {
    std::lock_guard lk(mu);
    return items;
  }
};

// The real engine served over an in-memory pipe, our client on the other end.
class AcpClientTest : public ::testing::Test {
 protected:
  // Builds both ends in order: tool registry, runtime, the server on one pipe end, then the client
  // on the other. The server comes first so that a peer is there to answer when the client starts.
  AcpClientTest() {
    registry_->insert(test::fake_tool("zeta_tool"));
    runtime_ = qm::testing::make_test_runtime(dir_.path(), provider_, registry_);
    auto [agent_end, client_end] = qm::make_duplex_pipe();
    server_ = AcpServer::start(
        qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(agent_end))),
        runtime_);
    AcpClientContext ctx;
    ctx.connection_id = "local:p1";
    ctx.permissions = permissions_;
    // Records the request first and then runs the test's hook, so a hook that answers at once
    // still leaves the request in shown_ for later checks.
    ctx.emit_permission = [this](const PermissionRequestPayload& p) {
      {
        // The lock covers just the push. on_permission_ runs with mu_ free, so a hook may do work
        // that takes mu_ without deadlocking on this non-recursive mutex.
        std::lock_guard lk(mu_);
        shown_.push_back(p);
      }
      if (on_permission_) on_permission_(p);
    };
    auto client = start_acp_client(
        qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(client_end))),
        std::move(ctx), dog_.token());
    // EXPECT rather than ASSERT, since the fatal form returns from the function and googletest
    // does not allow that in a constructor.
    EXPECT_TRUE(client) << (client ? "" : client.error().display());
    if (client) client_ = *client;
  }
  // Closing the client end is what lets the server finish, so it comes before the wait. The wait
  // happens in the destructor body, while runtime_, provider_ and the hook's members still exist,
  // and the watchdog's token bounds it.
  ~AcpClientTest() override {
    client_.close();
    EXPECT_TRUE(server_->wait_closed(dog_.token()));
  }

  // Opens a session in the runtime's work directory and stores its subscription in sessions_. That
  // store has to happen before prompt(), whose begin_turn looks the session up there by the id
  // returned here.
  std::string open_session() {
    auto s = acp_new_session(client_, runtime_->work_dir.string(), {}, std::nullopt, dog_.token());
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    std::string id = s->session_id;
    sessions_->store(std::move(s->subscription));
    return id;
  }

  // Runs one whole turn and blocks until it ends. A refusal from begin_turn is returned unchanged
  // and nothing is sent; otherwise the guard moves into acp_prompt, which holds the turn. In the
  // result, an empty optional is an ordinary end and a text is a notice for the user.
  EngineResult<std::optional<std::string>> prompt(const std::string& id, StreamSink sink,
                                                  std::string text = "go") {
    auto guard = begin_turn(sessions_, id);
    if (!guard) return qm::Unexpected{guard.error()};
    return acp_prompt(client_, std::move(*guard), id, text, {}, std::move(sink));
  }

  // Waits (bounded) until a permission request waits for the user.
  bool wait_pending() {
    while (permissions_->empty()) {
      // Gives up once the watchdog fires, so the caller's ASSERT fails with a message instead of
      // the test hanging.
      if (dog_.token().stop_requested()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Declared first, so it is destroyed last: the tokens handed out to the client and server calls
  // come from it.
  Watchdog dog_;
  qm::testing::TempDir dir_{"qm-acp-client"};
  std::shared_ptr<qm::testing::FakeProvider> provider_ =
      std::make_shared<qm::testing::FakeProvider>();
  std::shared_ptr<ToolRegistry> registry_ = std::make_shared<ToolRegistry>();
  RuntimeHandle runtime_;
  std::shared_ptr<AcpServer> server_;
  std::shared_ptr<PendingPermissions> permissions_ = std::make_shared<PendingPermissions>();
  std::shared_ptr<ActiveSessions> sessions_ = std::make_shared<ActiveSessions>();
  // Optional per-test reaction to a shown request. Left empty, the request stays in permissions_
  // until the test resolves it, cancels the turn or closes the connection. Set it before the
  // prompt starts, because it is read without a lock.
  std::function<void(const PermissionRequestPayload&)> on_permission_;
  std::mutex mu_;
  // Requests in the order they were shown, guarded by mu_.
  std::vector<PermissionRequestPayload> shown_;
  AcpClient client_;
};

// The scripted reply streams three chunks and asks for a tool; once the tool has run, the
// provider's second reply ends the turn with "done".
TEST_F(AcpClientTest, PromptStreamsTextThinkingAndToolCallsInOrder) {
  const std::string id = open_session();
  provider_->push_reply(qm::testing::fake_reply({qm::testing::tool_use("t1", "zeta_tool", "{}")},
                                                StopReason::tool_use()),
                        {StreamChunk::thinking_chunk("hmm"), StreamChunk::text_chunk("Hel"),
                         StreamChunk::text_chunk("lo")});
  provider_->push_text("done");
  // prompt() blocks this thread, so the answer must come from inside the hook. Without it the turn
  // would wait for a decision that nobody gives.
  on_permission_ = [this](const PermissionRequestPayload& p) {
    EXPECT_TRUE(permissions_->resolve(p.tool_call_id, dto::Decision::AllowOnce));
  };
  Collected got;
  auto r = prompt(id, got.sink());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, std::nullopt);

  auto items = got.take();
  // Five is the least a correct turn gives: three chunks, the tool start and the final chunk. The
  // number of tool updates in between is left open, so the first four items are checked by index
  // and the last through back().
  ASSERT_GE(items.size(), 5u);
  EXPECT_EQ(items[0], StreamUpdate(stream::Chunk{"hmm", true}));
  EXPECT_EQ(items[1], StreamUpdate(stream::Chunk{"Hel", false}));
  EXPECT_EQ(items[2], StreamUpdate(stream::Chunk{"lo", false}));
  const auto* started = std::get_if<stream::ToolCallStarted>(&items[3]);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->tool_call_id, "t1");
  EXPECT_EQ(started->name, "zeta_tool");
  bool completed = false;
  // Scans the whole stream because the completed update may come after others for the same call;
  // one match is enough.
  for (const auto& item : items) {
    if (const auto* u = std::get_if<stream::ToolUpdate>(&item))
      completed |= u->tool_call_id == "t1" && u->status == "completed";
  }
  EXPECT_TRUE(completed);
  EXPECT_EQ(items.back(), StreamUpdate(stream::Chunk{"done", false}));

  // shown_ is filled by the hook, so it is read under mu_ here even though the turn is over.
  std::lock_guard lk(mu_);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].connection_id, "local:p1");
  EXPECT_EQ(shown_[0].session_id, id);
  EXPECT_EQ(shown_[0].tool_call_id, "t1");
  EXPECT_TRUE(permissions_->empty());
  // The session is open again for the next turn.
  EXPECT_TRUE(sessions_->is_open(id));
}

TEST_F(AcpClientTest, CancelAnswersTheWaitingPermissionAndEndsTheTurnWithoutNotice) {
  const std::string id = open_session();
  provider_->push_tool_calls({qm::testing::tool_use("t1", "zeta_tool", "{}")});
  provider_->push_text("after");
  Collected got;
  // The turn stops at the permission request, as no on_permission_ hook is set, so it needs its
  // own thread while this one cancels it.
  auto turn = std::async(std::launch::async, [&] { return prompt(id, got.sink()); });
  // Leave no turn waiting for an answer when an assertion returns early.
  const auto end_the_turn = qm::testing::on_scope_exit([&] {
    // Declared after the future, so this runs before the future's destructor, which would block on
    // an unfinished turn. valid() is tested first because get() empties the future and waiting on
    // an empty one is undefined. A zero wait just polls the state.
    if (turn.valid() && turn.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      server_->close();
  });
  ASSERT_TRUE(wait_pending());
  ASSERT_TRUE(acp_cancel(client_, id));
  // Waits with a deadline before get(), which has no time limit of its own.
  ASSERT_EQ(turn.wait_until(dog_.deadline()), std::future_status::ready);
  auto r = turn.get();
  ASSERT_TRUE(r) << r.error().display();
  // A cancelled turn counts as a success without a notice, the same result as an ordinary end.
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_TRUE(permissions_->empty());
  // A late answer finds nothing.
  auto late = permissions_->resolve("t1", dto::Decision::AllowOnce);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "no pending permission request t1");
}

// A provider that cannot be reached fails the turn as the engine's Request
// error, which reaches the page as the place it could not reach.
TEST_F(AcpClientTest, AnUnreachableProviderKeepsItsKindAcrossTheAgent) {
  const std::string id = open_session();
  // The error carries two parts: the long transport text and, separately, the address. Both must
  // survive the trip through the agent's JSON-RPC error for the checks below to hold.
  provider_->push_error(EngineError::request_unreachable(
      "connection failed: Failed to connect to 127.0.0.1 port 18099 after 0 ms: Couldn't "
      "connect to server",
      "127.0.0.1:18099"));
  Collected got;
  auto r = prompt(id, got.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineErrorKind::Request) << r.error().display();
  ASSERT_NE(r.error().unreachable_info(), nullptr) << r.error().display();
  EXPECT_EQ(connection_error_to_app_error(r.error()),
            AppError::other("Couldn't reach the provider at 127.0.0.1:18099"));
}

// Closes the server while a tool call waits for permission. The prompt in flight must fail, its
// pending permission must go with it, and a request made afterwards must fail too.
TEST_F(AcpClientTest, ClosedConnectionFailsTheTurnAndLaterRequestsAndLeavesNoPermission) {
  const std::string id = open_session();
  provider_->push_tool_calls({qm::testing::tool_use("t1", "zeta_tool", "{}")});
  Collected got;
  auto turn = std::async(std::launch::async, [&] { return prompt(id, got.sink()); });
  const auto end_the_turn = qm::testing::on_scope_exit([&] {
    if (turn.valid() && turn.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      server_->close();
  });
  ASSERT_TRUE(wait_pending());
  server_->close();
  ASSERT_EQ(turn.wait_until(dog_.deadline()), std::future_status::ready);
  auto r = turn.get();
  ASSERT_FALSE(r);
  // The request had already gone out, so the error speaks of a response that did not come. The
  // later session/new fails at an earlier stage, when it is sent, and its text says so.
  EXPECT_NE(r.error().display().find("response to `session/prompt` never received"),
            std::string::npos)
      << r.error().display();
  EXPECT_TRUE(permissions_->empty());

  auto later = acp_new_session(client_, "/", {}, std::nullopt, dog_.token());
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().display().find("session/new failed: "), std::string::npos);
  EXPECT_NE(later.error().display().find("failed to send outgoing request `session/new`"),
            std::string::npos)
      << later.error().display();
}

// Covers two rules of a session's lifetime: a subscription gained through load starts without the
// replayed history, and one session takes one turn at a time.
TEST_F(AcpClientTest, LoadedHistoryNeverReachesASinkAndASecondPromptIsRefused) {
  const std::string id = open_session();
  provider_->push_text("first answer");
  Collected first;
  ASSERT_TRUE(prompt(id, first.sink()));

  // Reopen through load: the replay of "first answer" is discarded.
  auto loaded = acp_load_session(client_, id, runtime_->work_dir.string(), dog_.token());
  ASSERT_TRUE(loaded) << loaded.error().display();
  // Stores the subscription from the load under the same session id, so the next begin_turn works
  // on the reopened session.
  sessions_->store(std::move(loaded->subscription));
  EXPECT_TRUE(client_.router->has_entry(id));

  provider_->push_text("second");
  Collected second;
  auto r = prompt(id, second.sink());
  ASSERT_TRUE(r) << r.error().display();
  // Comparing the whole vector is the point: a replayed "first answer" would appear as an extra
  // chunk before "second".
  EXPECT_EQ(second.take(), (std::vector<StreamUpdate>{stream::Chunk{"second", false}}));

  // Holding this guard is enough to mark the session busy, with no prompt sent. It must stay alive
  // across the second begin_turn, or that call would find the session free.
  auto guard = begin_turn(sessions_, id);
  ASSERT_TRUE(guard);
  auto refused = begin_turn(sessions_, id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "this chat is still answering your last message; wait for it to finish, or stop it, "
            "before you send another");
}

// Two inline subagents of one reply ask for their first calls at once,
// both numbered call_0 by the provider: both requests wait for the user,
// neither ends the other, and each answer reaches its own run.
TEST_F(AcpClientTest, ParallelSubagentRequestsBothWaitForTheUser) {
  const std::string id = open_session();
  const std::string task = R"({"system_prompt":"help","task":"use the tool"})";
  // Six replies are queued: the agent's two delegate_task calls, one tool call per subagent, one
  // closing text per subagent, and the agent's last text. The replies for the two subagents are
  // identical in pairs, so it does not matter which run takes which.
  provider_->push_tool_calls({qm::testing::tool_use("call_0", "delegate_task", task),
                              qm::testing::tool_use("call_1", "delegate_task", task)});
  provider_->push_tool_calls({qm::testing::tool_use("call_0", "zeta_tool", "{}")});
  provider_->push_tool_calls({qm::testing::tool_use("call_0", "zeta_tool", "{}")});
  provider_->push_text("sub done");
  provider_->push_text("sub done");
  provider_->push_text("all done");
  // The agent's own calls are allowed as they are shown; the subagents' wait.
  on_permission_ = [this](const PermissionRequestPayload& p) {
    // A request without a subagent name is the agent's own delegate_task call. It has to be
    // allowed here, or the subagents would not start and the wait below would run out.
    if (!p.subagent) {
      EXPECT_TRUE(permissions_->resolve(p.tool_call_id, dto::Decision::AllowOnce));
    }
  };
  // Copies the matching requests under mu_, so the caller can poll and compare them while the turn
  // may still be adding more.
  auto subagent_requests = [this] {
    std::lock_guard lk(mu_);
    std::vector<PermissionRequestPayload> out;
    for (const auto& p : shown_)
      if (p.subagent) out.push_back(p);
    return out;
  };
  Collected got;
  auto turn = std::async(std::launch::async, [&] { return prompt(id, got.sink()); });
  const auto end_the_turn = qm::testing::on_scope_exit([&] {
    if (turn.valid() && turn.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      server_->close();
  });
  ASSERT_TRUE(
      qm::testing::eventually([&] { return subagent_requests().size() >= 2; }, Watchdog::kLimit));
  const auto asked = subagent_requests();
  ASSERT_EQ(asked.size(), 2u);
  // The provider used call_0 in both runs, so the ids must have been made distinct on the way
  // here. With equal ids, the two resolve calls below could not address the runs separately.
  EXPECT_NE(asked[0].tool_call_id, asked[1].tool_call_id);
  EXPECT_EQ(permissions_->size(), 2u);
  ASSERT_TRUE(permissions_->resolve(asked[0].tool_call_id, dto::Decision::AllowOnce));
  ASSERT_TRUE(permissions_->resolve(asked[1].tool_call_id, dto::Decision::RejectOnce));
  ASSERT_EQ(turn.wait_until(dog_.deadline()), std::future_status::ready);
  auto r = turn.get();
  ASSERT_TRUE(r) << r.error().display();

  // One run ran its tool, the other was refused: as the user answered.
  std::vector<bool> refused;
  // Reads back from the provider's recorded requests what each run was told about its tool. Only
  // the last message of a request is examined: an earlier result is repeated as history in later
  // requests and would otherwise be counted more than once.
  for (const auto& request : provider_->requests()) {
    for (const auto& block : request.messages.back().content) {
      if (const auto* result = std::get_if<ToolResultBlock>(&block);
          result && result->tool_name == "zeta_tool")
        refused.push_back(result->content == kPermissionDeniedText);
    }
  }
  // Either subagent may reach the provider first, so the order is removed by sorting; false sorts
  // before true, which gives one allowed and one refused.
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<bool>{false, true}));
}

// Opening a session whose turn still runs in the agent is refused as busy
// in the engine's own words, not as the JSON of an internal error.
TEST_F(AcpClientTest, LoadOfASessionWhoseTurnRunsIsRefusedAsBusy) {
  const std::string id = open_session();
  // The held reply streams "working" and then keeps the turn open until it is cancelled, so the
  // load below meets a running turn.
  provider_->push_hold({StreamChunk::text_chunk("working")});
  Collected got;
  auto turn = std::async(std::launch::async, [&] { return prompt(id, got.sink()); });
  // Runs before the future's destructor, which would otherwise wait for the held turn if an
  // assertion returned early. After a normal run this is a second cancel, and its result is
  // ignored.
  const auto end_the_turn = qm::testing::on_scope_exit([&] { (void)acp_cancel(client_, id); });
  // The first chunk proves that the turn is running in the agent. Loading earlier could reach the
  // agent before the prompt did and succeed.
  ASSERT_TRUE(qm::testing::eventually([&] { return !got.take().empty(); }));

  auto loaded = acp_load_session(client_, id, runtime_->work_dir.string(), dog_.token());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), EngineError::session_busy(id).display());

  ASSERT_TRUE(acp_cancel(client_, id));
  ASSERT_EQ(turn.wait_until(dog_.deadline()), std::future_status::ready);
  EXPECT_TRUE(turn.get());
}

TEST_F(AcpClientTest, FailedLoadLeavesNoRouterEntry) {
  // This engine holds no session with this id. The router entry is looked up afterwards because a
  // load that leaves one behind would keep routing updates for a session nobody opened.
  auto loaded = acp_load_session(client_, "00000000-0000-4000-8000-000000000000",
                                 runtime_->work_dir.string(), dog_.token());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().display().starts_with("session/load failed: "));
  EXPECT_FALSE(client_.router->has_entry("00000000-0000-4000-8000-000000000000"));
}

// An agent that sends what the engine never does: updates and permission
// requests that do not hold together. Updates without a string session id
// are dropped; a permission request without its session or tool-call id is
// answered -32602 and never shown (it could not be told apart from another,
// nor answered by its id).
TEST(AcpClientMalformedAgent, UpdatesAreDroppedAndPermissionRequestsRefusedBeforeTheHandlers) {
  Watchdog dog;
  auto [agent_end, client_end] = qm::make_duplex_pipe();
  auto agent = std::make_shared<qm::jsonrpc::JsonRpcConnection>(
      qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(agent_end))));
  // Makes a handler that gives the same reply on each call. The result is captured by value, so
  // the temporary passed in may go away before a request arrives.
  auto reply_with = [](Json result) {
    return [result](const qm::jsonrpc::Incoming&, qm::jsonrpc::Responder r) { r.reply(result); };
  };
  // Handlers are registered before start(), so the client's first requests find them in place.
  agent->on_raw_request("initialize", reply_with(Json{{"protocolVersion", 1}}));
  agent->on_raw_request("session/new", reply_with(Json{{"sessionId", "s1"}}));

  // The text "lost" marks a leak: if one of the malformed updates got through, it would show up in
  // the collected stream.
  const Json chunk{{"sessionUpdate", "agent_message_chunk"},
                   {"content", {{"type", "text"}, {"text", "lost"}}}};
  // Four ways to have no text session id: the field is absent, it is a number, the params are an
  // array, or they are a bare string. The chunk itself is well formed, so the id is the only
  // reason to drop it.
  const std::vector<Json> bad_updates = {
      Json{{"update", chunk}},
      Json{{"sessionId", 7}, {"update", chunk}},
      Json::array({"s1", chunk}),
      Json("s1"),
  };
  struct BadPermission {
    const char* name;
    Json params;
  };
  // Each row lacks a text session id or a text tool-call id in named form. The array row contains
  // both values, but by position, which does not count.
  const std::vector<BadPermission> bad_permissions = {
      {"no params", Json()},
      {"no tool call", Json{{"sessionId", "s1"}}},
      {"no tool-call id", Json{{"sessionId", "s1"}, {"toolCall", {{"title", "Write"}}}}},
      {"numeric tool-call id", Json{{"sessionId", "s1"}, {"toolCall", {{"toolCallId", 3}}}}},
      {"no session", Json{{"toolCall", {{"toolCallId", "c1"}}}}},
      {"array form", Json::array({"s1", {{"toolCallId", "c1"}}})},
  };
  std::mutex mu;
  std::vector<std::string> answers;  // per bad permission request
  // The handler is stored in the agent itself. Capturing the shared_ptr would make the connection
  // own itself and keep it from being freed, so the handler takes a plain pointer.
  qm::jsonrpc::JsonRpcConnection* raw_agent = agent.get();
  agent->on_raw_request(
      "session/prompt", [&, raw_agent](const qm::jsonrpc::Incoming&, qm::jsonrpc::Responder r) {
        // The malformed updates go out before the good one on the same connection. When "kept"
        // arrives, they have already been passed over, so their absence from the sink is not a
        // matter of timing.
        for (const auto& u : bad_updates) (void)raw_agent->notify("session/update", u);
        (void)raw_agent->notify("session/update",
                                Json{{"sessionId", "s1"},
                                     {"update",
                                      {{"sessionUpdate", "agent_message_chunk"},
                                       {"content", {{"type", "text"}, {"text", "kept"}}}}}});
        for (const auto& p : bad_permissions) {
          auto answer = raw_agent->request("session/request_permission", p.params, dog.token());
          // Taken only after the answer has come. The client's permission hook locks the same
          // mutex, so holding it during the request could leave both sides waiting. Requests go
          // one after another, which keeps answers in table order.
          std::lock_guard lk(mu);
          answers.push_back(std::string(p.name) + ": " +
                            (answer ? "answered " + answer->dump()
                                    : "error " + std::to_string(answer.error().code)));
        }
        // The turn ends after the last permission answer is recorded, so once acp_prompt returns
        // the list is complete.
        r.reply(Json{{"stopReason", "end_turn"}});
      });
  agent->start();

  auto permissions = std::make_shared<PendingPermissions>();
  std::vector<PermissionRequestPayload> shown;
  AcpClientContext ctx;
  ctx.connection_id = "remote:x";
  ctx.permissions = permissions;
  // Anything shown is allowed at once, so a request that gets through is
  // answered rather than left waiting.
  ctx.emit_permission = [&](const PermissionRequestPayload& p) {
    {
      std::lock_guard lk(mu);
      shown.push_back(p);
    }
    (void)permissions->resolve(p.tool_call_id, dto::Decision::AllowOnce);
  };
  auto client = start_acp_client(
      qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(client_end))),
      std::move(ctx), dog.token());
  ASSERT_TRUE(client) << client.error().display();
  auto session = acp_new_session(*client, "/", {}, std::nullopt, dog.token());
  ASSERT_TRUE(session) << session.error().display();
  auto sessions = std::make_shared<ActiveSessions>();
  sessions->store(std::move(session->subscription));
  auto guard = begin_turn(sessions, "s1");
  ASSERT_TRUE(guard);
  Collected got;
  auto r = acp_prompt(*client, std::move(*guard), "s1", "go", {}, got.sink());
  ASSERT_TRUE(r) << r.error().display();

  EXPECT_EQ(got.take(), (std::vector<StreamUpdate>{stream::Chunk{"kept", false}}));
  std::vector<std::string> want;
  // For example, the first row gives "no params: error -32602", the JSON-RPC code for invalid
  // params. A request that slipped through would read "answered ..." instead, because the hook
  // allows whatever is shown.
  for (const auto& p : bad_permissions) want.push_back(std::string(p.name) + ": error -32602");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(answers, want);
    EXPECT_TRUE(shown.empty());
  }
  EXPECT_TRUE(permissions->empty());
  client->close();
  agent->close();
  // The agent's handler refers to locals of this test by reference, and agent is declared before
  // several of them, so it would outlive them. Waiting for it to finish keeps a handler from
  // touching destroyed objects.
  EXPECT_TRUE(agent->wait_finished_until(dog.deadline(), {}));
}

// An agent that asks twice under one tool-call id at once: the second
// request does not end the first; it is shown under an id of its own, and
// each request gets the answer given for it. That id is numbered as the
// engine numbers calls it shows apart: an id that already carries a number
// is numbered on, never given a second suffix.
class AcpClientDuplicateIds : public ::testing::TestWithParam<std::pair<const char*, const char*>> {
};

// The first parameter is the id the agent uses for both requests, the second the id under which
// one of them must be shown.
TEST_P(AcpClientDuplicateIds, PermissionRequestsUnderOneIdAreShownAndAnsweredApart) {
  // Not a structured binding: the agent's handler captures it.
  const std::string asked_id = GetParam().first;
  const std::string renamed_id = GetParam().second;
  Watchdog dog;
  auto [agent_end, client_end] = qm::make_duplex_pipe();
  auto agent = std::make_shared<qm::jsonrpc::JsonRpcConnection>(
      qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(agent_end))));
  auto reply_with = [](Json result) {
    return [result](const qm::jsonrpc::Incoming&, qm::jsonrpc::Responder r) { r.reply(result); };
  };
  agent->on_raw_request("initialize", reply_with(Json{{"protocolVersion", 1}}));
  agent->on_raw_request("session/new", reply_with(Json{{"sessionId", "s1"}}));
  std::vector<std::string> answers(2);
  qm::jsonrpc::JsonRpcConnection* raw_agent = agent.get();
  agent->on_raw_request(
      "session/prompt", [&, raw_agent](const qm::jsonrpc::Incoming&, qm::jsonrpc::Responder r) {
        const Json params{{"sessionId", "s1"},
                          {"toolCall", {{"toolCallId", asked_id}, {"title", "Read"}}}};
        // Asks once and reduces the reply to a word: the chosen optionId, "none" when the outcome
        // has no option, or "error" when the request itself failed.
        auto ask = [&, raw_agent] {
          auto answer = raw_agent->request("session/request_permission", params, dog.token());
          return answer ? (*answer)["outcome"].value("optionId", "none") : std::string("error");
        };
        // Two threads are needed so that both requests wait together. Asked in sequence, the first
        // would be settled before the second arrived and the ids would not collide.
        auto first = std::async(std::launch::async, ask);
        auto second = std::async(std::launch::async, ask);
        // Written before the reply that ends the turn. The test reads answers only after
        // turn.get(), so no lock is needed.
        answers = {first.get(), second.get()};
        r.reply(Json{{"stopReason", "end_turn"}});
      });
  agent->start();

  auto permissions = std::make_shared<PendingPermissions>();
  std::mutex mu;
  std::vector<PermissionRequestPayload> shown;
  AcpClientContext ctx;
  ctx.connection_id = "remote:x";
  ctx.permissions = permissions;
  // Only records the request. Answering here could settle the first before the second came, and
  // the test needs both pending at once.
  ctx.emit_permission = [&](const PermissionRequestPayload& p) {
    std::lock_guard lk(mu);
    shown.push_back(p);
  };
  auto client = start_acp_client(
      qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(client_end))),
      std::move(ctx), dog.token());
  ASSERT_TRUE(client) << client.error().display();
  auto session = acp_new_session(*client, "/", {}, std::nullopt, dog.token());
  ASSERT_TRUE(session) << session.error().display();
  auto sessions = std::make_shared<ActiveSessions>();
  sessions->store(std::move(session->subscription));
  auto guard = begin_turn(sessions, "s1");
  ASSERT_TRUE(guard);
  Collected got;
  auto turn = std::async(std::launch::async, [&] {
    return acp_prompt(*client, std::move(*guard), "s1", "go", {}, got.sink());
  });
  // Ends both sides before the turn is waited for, also when an assertion
  // returns early with the requests still waiting.
  const auto end_the_agent = qm::testing::on_scope_exit([&] {
    client->close();
    agent->close();
    EXPECT_TRUE(agent->wait_finished_until(dog.deadline(), {}));
  });

  auto snapshot = [&] {
    std::lock_guard lk(mu);
    return shown;
  };
  ASSERT_TRUE(qm::testing::eventually([&] { return snapshot().size() >= 2; }, Watchdog::kLimit));
  const auto asked = snapshot();
  ASSERT_EQ(asked.size(), 2u);
  // The two requests race, so the ids are sorted before comparing. The expected pair is already in
  // that order: "subagent:rev:call_0" is a prefix of its "#2" form, and "call_0#2" comes before
  // "call_0#3".
  std::vector<std::string> ids{asked[0].tool_call_id, asked[1].tool_call_id};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{asked_id, renamed_id}));
  // The subagent's name is taken from the id, so the added number must not disturb it: both
  // "subagent:rev:call_0" and "subagent:rev:call_0#2" give "rev", while "call_0#2" gives none.
  const bool of_subagent = asked_id.starts_with("subagent:");
  for (const auto& p : asked)
    EXPECT_EQ(p.subagent, of_subagent ? std::optional<std::string>("rev") : std::nullopt);
  EXPECT_EQ(permissions->size(), 2u);
  // Answered in the other order than asked, each with its own decision.
  ASSERT_TRUE(permissions->resolve(asked[1].tool_call_id, dto::Decision::AllowAlways));
  ASSERT_TRUE(permissions->resolve(asked[0].tool_call_id, dto::Decision::AllowOnce));
  ASSERT_EQ(turn.wait_until(dog.deadline()), std::future_status::ready);
  auto r = turn.get();
  ASSERT_TRUE(r) << r.error().display();
  // Which thread got which answer is not fixed, so the answers are sorted too. Two different
  // decisions must come back, one per request.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"allow_always", "allow_once"}));
}

// An id without a number gets "#2" as the second of its kind. One that already ends in "#2" moves
// on to "#3" rather than becoming "call_0#2#2".
INSTANTIATE_TEST_SUITE_P(Ids, AcpClientDuplicateIds,
                         ::testing::Values(std::pair("subagent:rev:call_0",
                                                     "subagent:rev:call_0#2"),
                                           std::pair("call_0#2", "call_0#3")));

// An agent whose `session/new` reply carries no text id: the reply does not
// decode, so nothing is registered (not even under "").
TEST(AcpClientMalformedAgent, NewSessionReplyWithoutATextIdIsAParseError) {
  Watchdog dog;
  auto [agent_end, client_end] = qm::make_duplex_pipe();
  auto agent = std::make_shared<qm::jsonrpc::JsonRpcConnection>(
      qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(agent_end))));
  std::mutex mu;
  // The reply for the next session/new, set by the loop below and read by the handler. mu guards
  // it because the two run on different threads.
  Json next_reply;
  agent->on_raw_request("initialize", [](const qm::jsonrpc::Incoming&, qm::jsonrpc::Responder r) {
    r.reply(Json{{"protocolVersion", 1}});
  });
  agent->on_raw_request("session/new", [&](const qm::jsonrpc::Incoming&, qm::jsonrpc::Responder r) {
    std::lock_guard lk(mu);
    r.reply(next_reply);
  });
  agent->start();
  AcpClientContext ctx;
  ctx.connection_id = "remote:x";
  ctx.permissions = std::make_shared<PendingPermissions>();
  auto client = start_acp_client(
      qm::jsonrpc::make_line_transport(qm::jsonrpc::make_pipe_stream(std::move(client_end))),
      std::move(ctx), dog.token());
  ASSERT_TRUE(client) << client.error().display();

  // The first row is a valid object with other content, so the missing id alone must make it fail.
  // The rest have an id that is a number or null, or are not an object.
  const std::vector<std::pair<const char*, Json>> replies = {
      {"no id", Json{{"modes", {{"currentModeId", "code"}}}}},
      {"numeric id", Json{{"sessionId", 42}}},
      {"null id", Json{{"sessionId", nullptr}}},
      {"not an object", Json::array({"s1"})},
  };
  for (const auto& [name, reply] : replies) {
    {
      // Released before acp_new_session is called: the handler takes mu to send the reply, so
      // holding it across the call would leave both waiting.
      std::lock_guard lk(mu);
      next_reply = reply;
    }
    auto session = acp_new_session(*client, "/", {}, std::nullopt, dog.token());
    ASSERT_FALSE(session) << name;
    EXPECT_EQ(session.error().kind(), EngineErrorKind::Other) << name;
    // The prefix names the request and the cause, which sets an undecodable reply apart from an
    // error the agent returned or a failed send.
    EXPECT_TRUE(session.error().display().starts_with("session/new failed: Parse error"))
        << name << ": " << session.error().display();
    EXPECT_FALSE(client->router->has_entry("")) << name;
  }
  client->close();
  agent->close();
  EXPECT_TRUE(agent->wait_finished_until(dog.deadline(), {}));
}

// --- Pure conversions ---------------------------------------------------------------

// A comparable form of a prompt's result.
std::string describe(const EngineResult<std::optional<std::string>>& r) {
  if (!r) {
    const auto* http = r.error().http_info();
    const auto* lock = r.error().lock_info();
    std::string extra;
    if (http)
      extra = " status " + std::to_string(http->status) + " body " + http->body + " retry " +
              (http->retry_after ? std::to_string(http->retry_after->count()) : "none");
    if (lock) extra = " " + lock->session_id + " " + std::to_string(lock->pid) + " " + lock->host;
    if (const auto* unreachable = r.error().unreachable_info())
      extra = " address " + unreachable->address;
    return "error " + std::to_string(static_cast<int>(r.error().kind())) + " " +
           r.error().display() + extra;
  }
  return "notice " + r->value_or("none");
}

TEST(ConvertPromptOutcome, StopReasonsAndRestoredErrors) {
  using qm::jsonrpc::JsonRpcError;
  struct Case {
    const char* name;
    qm::Result<Json, JsonRpcError> outcome;
    EngineResult<std::optional<std::string>> expected;
  };
  // Wraps a datum as the agent's internal error, code -32603. The conversion has to restore the
  // engine's error from the datum, since code and message are the same in each row built this way.
  auto err = [](std::optional<Json> data) {
    return qm::Unexpected{JsonRpcError{-32603, "Internal error", std::move(data)}};
  };
  // A known kind is restored only when its needed fields are present and fit. Otherwise the error
  // stays Other and shows the datum as JSON indented by two spaces, as for status 70000, a lock
  // without host or a busy session without id. An object body is turned into compact text:
  // {"error":"slow"}. The last row has its own code, -32002, and becomes not_found with advice to
  // reopen the chat.
  const std::vector<Case> cases = {
      {"end_turn", Json{{"stopReason", "end_turn"}}, std::optional<std::string>()},
      {"cancelled", Json{{"stopReason", "cancelled"}}, std::optional<std::string>()},
      {"max_tokens", Json{{"stopReason", "max_tokens"}},
       std::optional<std::string>(
           "the response was cut off at the output token limit (max_tokens)")},
      {"max_turn_requests", Json{{"stopReason", "max_turn_requests"}},
       std::optional<std::string>(
           "stopped at the iteration limit (max_iterations) before finishing")},
      {"refusal", Json{{"stopReason", "refusal"}},
       std::optional<std::string>("the model declined to respond")},
      {"http with object body",
       err(Json{{"kind", "http_error"},
                {"status", 429},
                {"body", {{"error", "slow"}}},
                {"retry_after_secs", 30}}),
       qm::Unexpected{EngineError::http(429, R"({"error":"slow"})", std::chrono::seconds(30))}},
      {"http with text body, no retry",
       err(Json{{"kind", "http_error"}, {"status", 500}, {"body", "oops"}}),
       qm::Unexpected{EngineError::http(500, "oops")}},
      {"http status out of range", err(Json{{"kind", "http_error"}, {"status", 70000}}),
       qm::Unexpected{EngineError::other(
           "Internal error: {\n  \"kind\": \"http_error\",\n  \"status\": 70000\n}")}},
      {"session locked",
       err(Json{{"kind", "session_locked"}, {"session_id", "s"}, {"pid", 42}, {"host", "h"}}),
       qm::Unexpected{EngineError::session_locked("s", 42, "h")}},
      {"session locked without host",
       err(Json{{"kind", "session_locked"}, {"session_id", "s"}, {"pid", 42}}),
       qm::Unexpected{EngineError::other("Internal error: {\n  \"kind\": \"session_locked\",\n"
                                         "  \"session_id\": \"s\",\n  \"pid\": 42\n}")}},
      {"session busy", err(Json{{"kind", "session_busy"}, {"session_id", "s"}}),
       qm::Unexpected{EngineError::session_busy("s")}},
      {"session busy without its id stays Other", err(Json{{"kind", "session_busy"}}),
       qm::Unexpected{EngineError::other("Internal error: {\n  \"kind\": \"session_busy\"\n}")}},
      {"unreachable provider",
       err(Json{{"kind", "request_error"},
                {"text", "connection failed: refused"},
                {"address", "127.0.0.1:18099"}}),
       qm::Unexpected{
           EngineError::request_unreachable("connection failed: refused", "127.0.0.1:18099")}},
      {"request error without an address",
       err(Json{{"kind", "request_error"}, {"text", "connection failed"}}),
       qm::Unexpected{EngineError::other("Internal error: {\n  \"kind\": \"request_error\",\n"
                                         "  \"text\": \"connection failed\"\n}")}},
      {"text datum, said without its JSON quotes", err(Json("boom")),
       qm::Unexpected{EngineError::other("Internal error: boom")}},
      {"a session the agent does not have",
       qm::Unexpected{JsonRpcError{-32002, "Resource not found", Json("session not found: s")}},
       qm::Unexpected{EngineError::not_found(
           "the agent no longer has this chat open; open it again to send your message")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides go through describe, so a mismatch prints two readable lines, kind and details
    // included.
    EXPECT_EQ(describe(convert_prompt_outcome(c.outcome)), describe(c.expected));
  }
}

TEST(ConvertSessionUpdate, KindsTheSinkSees) {
  // Wraps one update in the params of a session/update notification, so that the rows show just
  // the part that varies.
  auto update = [](Json u) { return Json{{"sessionId", "s"}, {"update", std::move(u)}}; };
  struct Case {
    const char* name;
    Json params;
    std::optional<StreamUpdate> expected;
  };
  // An expected nullopt means the sink gets nothing, as for images, thought chunks and plans. A
  // text chunk counts as thinking only if its _meta kind is the text "thinking"; a kind of 1
  // leaves it ordinary text. Missing parts get defaults: status "unknown", and null for input or
  // output.
  const std::vector<Case> cases = {
      {"text",
       update({{"sessionUpdate", "agent_message_chunk"},
               {"content", {{"type", "text"}, {"text", "a"}}}}),
       stream::Chunk{"a", false}},
      {"thinking by meta",
       update({{"sessionUpdate", "agent_message_chunk"},
               {"content", {{"type", "text"}, {"text", "t"}, {"_meta", {{"kind", "thinking"}}}}}}),
       stream::Chunk{"t", true}},
      {"other meta kind",
       update({{"sessionUpdate", "agent_message_chunk"},
               {"content", {{"type", "text"}, {"text", "t"}, {"_meta", {{"kind", 1}}}}}}),
       stream::Chunk{"t", false}},
      {"image chunk",
       update({{"sessionUpdate", "agent_message_chunk"},
               {"content", {{"type", "image"}, {"data", "x"}, {"mimeType", "image/png"}}}}),
       std::nullopt},
      {"thought chunk",
       update({{"sessionUpdate", "agent_thought_chunk"},
               {"content", {{"type", "text"}, {"text", "t"}}}}),
       std::nullopt},
      {"tool call without input",
       update({{"sessionUpdate", "tool_call"}, {"toolCallId", "c"}, {"title", "Read"}}),
       stream::ToolCallStarted{"c", "Read", Json()}},
      {"update without status or output",
       update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c"}}),
       stream::ToolUpdate{"c", "unknown", Json()}},
      {"update completed",
       update({{"sessionUpdate", "tool_call_update"},
               {"toolCallId", "c"},
               {"status", "completed"},
               {"rawOutput", {{"ok", true}}}}),
       stream::ToolUpdate{"c", "completed", Json{{"ok", true}}}},
      {"plan", update({{"sessionUpdate", "plan"}, {"entries", Json::array()}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert_session_update(c.params), c.expected);
  }
}

TEST(SessionConfigValues, ModeEffortAndProvider) {
  // Offers the model value "m" twice, from providers a and b, so the value alone does not settle
  // the provider. A current value of "z" matches neither entry.
  auto model_option = [](Json current) {
    return Json{{"id", "model"},
                {"currentValue", std::move(current)},
                {"options", Json::array({{{"value", "m"}, {"_meta", {{"provider", "a"}}}},
                                         {{"value", "m"}, {"_meta", {{"provider", "b"}}}}})}};
  };
  // Takes the option by value and returns the changed copy, so a row can build it in place.
  auto with_meta = [](Json option, Json meta) {
    option["_meta"] = std::move(meta);
    return option;
  };
  using dto::EffortLevel;
  using dto::SessionMode;
  struct Case {
    const char* name;
    Json modes;
    Json options;
    dto::SessionSettingsDto expected;
  };
  // Unusable values fall back instead of failing: mode "plan" gives Code, and effort 3 gives
  // Default. Of two effort options the first wins, so high beats low. A text provider on the
  // option itself decides, b here; without one, or with the number 1, the first entry matching the
  // current value does, which is a.
  const std::vector<Case> cases = {
      {"nothing", Json(), Json(), {SessionMode::Code, EffortLevel::Default, std::nullopt}},
      {"architect",
       Json{{"currentModeId", "architect"}},
       Json(),
       {SessionMode::Architect, EffortLevel::Default, std::nullopt}},
      {"other mode id",
       Json{{"currentModeId", "plan"}},
       Json(),
       {SessionMode::Code, EffortLevel::Default, std::nullopt}},
      {"first effort option decides",
       Json(),
       Json::array({{{"id", "effort"}, {"currentValue", "high"}},
                    {{"id", "effort"}, {"currentValue", "low"}}}),
       {SessionMode::Code, EffortLevel::High, std::nullopt}},
      {"effort of another type",
       Json(),
       Json::array({{{"id", "effort"}, {"currentValue", 3}}}),
       {SessionMode::Code, EffortLevel::Default, std::nullopt}},
      {"first matching model entry, when the option names no provider",
       Json(),
       Json::array({model_option("m")}),
       {SessionMode::Code, EffortLevel::Default, std::string("a")}},
      {"the provider the option itself names",
       Json(),
       Json::array({with_meta(model_option("m"), Json{{"provider", "b"}})}),
       {SessionMode::Code, EffortLevel::Default, std::string("b")}},
      {"an option _meta without a text provider",
       Json(),
       Json::array({with_meta(model_option("m"), Json{{"provider", 1}})}),
       {SessionMode::Code, EffortLevel::Default, std::string("a")}},
      {"no matching model entry",
       Json(),
       Json::array({model_option("z")}),
       {SessionMode::Code, EffortLevel::Default, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_config_values(c.modes, c.options), c.expected);
  }
}

TEST(PermissionRequestPayload, ToolAndSubagentNames) {
  struct Case {
    const char* name;
    Json tool_call;
    std::string tool_name;
    std::optional<std::string> subagent;
  };
  // The subagent name is what stands between the first two colons after "subagent", so
  // "subagent:rev:c1" gives "rev" and "subagent:rev" gives none. Only with a name is the "
  // (subagent 'rev')" ending cut from the title. A missing title becomes "tool", but an empty one
  // stays empty.
  const std::vector<Case> cases = {
      {"plain", {{"toolCallId", "c1"}, {"title", "Read"}}, "Read", std::nullopt},
      {"no title", {{"toolCallId", "c1"}}, "tool", std::nullopt},
      {"empty title", {{"toolCallId", "c1"}, {"title", ""}}, "", std::nullopt},
      {"subagent suffix cut",
       {{"toolCallId", "subagent:rev:c1"}, {"title", "Read (subagent 'rev')"}},
       "Read",
       "rev"},
      {"subagent without suffix",
       {{"toolCallId", "subagent:rev:c1"}, {"title", "Read"}},
       "Read",
       "rev"},
      {"prefix without second colon",
       {{"toolCallId", "subagent:rev"}, {"title", "Read (subagent 'rev')"}},
       "Read (subagent 'rev')",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p =
        permission_request_payload("local:p", Json{{"sessionId", "s"}, {"toolCall", c.tool_call}});
    EXPECT_EQ(p.tool_name, c.tool_name);
    EXPECT_EQ(p.subagent, c.subagent);
    // None of the rows gives the call an input, so the payload must hold a null value rather than
    // an empty object.
    EXPECT_EQ(p.input, Json());
  }
}

// A second request under a waiting id is refused and leaves the first
// waiting for the user; a cancel settles only its own session.
TEST(PendingPermissions, DuplicateIdIsRefusedAndCancelSettlesOnlyItsSession) {
  PendingPermissions pending;
  // add returns a pair: a number identifying this entry, and the receiving end on which its answer
  // will arrive.
  auto first = pending.add("t", "a", 1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(pending.add("t", "a", 1));
  // Still waiting: nobody answered it.
  EXPECT_EQ(first->second.try_take().error(), qm::RecvError::kEmpty);
  auto second = pending.add("t#2", "a", 1);
  ASSERT_TRUE(second);
  // Cleanup needs the entry's own number as well as its id. With a different number the entry "t"
  // stays, so a finished request cannot remove a later one that reuses its id.
  pending.remove_own("t", first->first + 100);  // another entry's cleanup leaves it
  EXPECT_EQ(pending.size(), 2u);
  auto other = pending.add("u", "b", 1);
  ASSERT_TRUE(other);
  pending.cancel_session("a");
  // Both requests of session a are settled with an empty optional, which tells a cancel apart from
  // a decision of the user. The request "u" of session b is the one left over.
  for (auto* cancelled : {&first->second, &second->second}) {
    auto answer = cancelled->try_take();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::nullopt);
  }
  EXPECT_EQ(pending.size(), 1u);
  ASSERT_TRUE(pending.resolve("u", dto::Decision::RejectAlways));
  EXPECT_EQ(other->second.try_take().value(), dto::Decision::RejectAlways);
  // The first resolve took the entry out, so a second answer to the same id finds nothing to
  // settle.
  EXPECT_FALSE(pending.resolve("u", dto::Decision::RejectAlways));
  // Once settled, the id is free again.
  EXPECT_TRUE(pending.add("t", "a", 1));
}

}  // namespace
}  // namespace quillmar::app
