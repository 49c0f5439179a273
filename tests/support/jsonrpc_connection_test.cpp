/*
 * Checks how a JSON-RPC connection routes, answers, orders and ends its traffic, from three
 * positions: two connections talking over a pipe, one connection facing a raw peer whose text is
 * compared, and one connection fed by a transport that pushes messages from a thread of the test's
 * choosing. Handlers are registered first, then the connection is started, then messages are sent
 * and the replies or recorded events compared. Handlers run on threads other than the test's in
 * most setups, so a test looks at what they recorded once a reply, a signal or the close shows
 * that they got that far. Tests that start a connection also see it closed or finished before
 * their locals go.
 */
#include "support/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/duplex_pipe.hpp"
#include "testing/eventually.hpp"

namespace qm::jsonrpc {
namespace {

using namespace std::chrono_literals;

// A stop token that fires if a test hangs, so that every wait is bounded.
class Watchdog {
 public:
  Watchdog()
      : thread_([this](std::stop_token own) {
          // The sleep ends early when the jthread is destroyed and its own token is stopped, so a
          // quick test is not held up. A full 60 seconds fires the shared token instead.
          if (sleep_for(60s, own)) fired_.request_stop();
        }) {}
  std::stop_token token() const { return fired_.get_token(); }
  Deadline deadline() const { return SteadyClock::now() + 60s; }

 private:
  std::stop_source fired_;
  // Declared after fired_, which the thread uses: members are built in this order and destroyed in
  // reverse, so the thread is joined first.
  std::jthread thread_;
};

struct Greeting {
  std::string session_id;
  std::uint32_t count = 0;
};
// These are the names on the wire, which differ from the members: sessionId fills session_id.
constexpr std::string_view kGreetingFields[] = {"sessionId", "count"};
constexpr json::RecordSpec kGreetingSpec{"struct Greeting", kGreetingFields, 1};

// sessionId must be there, while a missing count becomes 0, so {"sessionId":"s1"} decodes to
// {"s1", 0}. A count that is present but does not fit u32, such as -1, is still an error and does
// not fall back to the default.
json::Decoded<Greeting> decode_greeting(json::Value v) {
  json::Record r = TRY(json::Record::open(v, kGreetingSpec));
  Greeting g;
  g.session_id = TRY(r.required("sessionId", json::decode_string));
  g.count = TRY(r.or_default("count", json::decode_u32, 0u));
  return g;
}

// Two connections talking over an in-memory duplex pipe, each through the
// newline-delimited transport.
class JsonRpcPair : public ::testing::Test {
 protected:
  // Builds both ends but starts neither, so that each test can register its handlers before the
  // first message is read.
  JsonRpcPair() {
    auto [a, b] = make_duplex_pipe();
    client_ =
        std::make_unique<JsonRpcConnection>(make_line_transport(make_pipe_stream(std::move(a))));
    agent_ =
        std::make_unique<JsonRpcConnection>(make_line_transport(make_pipe_stream(std::move(b))));
  }
  ~JsonRpcPair() override {
    // Both ends are closed before either is waited for, so neither wait depends on the peer still
    // being served.
    client_->close();
    agent_->close();
    // Handlers capture the fixture: every thread must be gone before it is.
    EXPECT_TRUE(client_->wait_finished_until(dog_.deadline(), {}));
    EXPECT_TRUE(agent_->wait_finished_until(dog_.deadline(), {}));
  }
  void start() {
    client_->start();
    agent_->start();
  }

  Watchdog dog_;
  std::unique_ptr<JsonRpcConnection> client_;
  std::unique_ptr<JsonRpcConnection> agent_;
};

// Each connection sends requests and serves them at the same time; the names client and agent only
// tell the two ends apart.
TEST_F(JsonRpcPair, RequestsTravelBothWays) {
  agent_->on_request("initialize", json::decode_any, [](Json p) -> Result<Json, JsonRpcError> {
    return Json{{"protocolVersion", p["protocolVersion"]}, {"agent", "quillmar"}};
  });
  client_->on_request("fs/read_text_file", decode_greeting,
                      [](Greeting g) -> Result<Json, JsonRpcError> {
                        return Json{{"content", "text of " + g.session_id}};
                      });
  start();

  auto init = client_->request("initialize", {{"protocolVersion", 1}}, dog_.token());
  ASSERT_TRUE(init) << init.error().display();
  EXPECT_EQ(*init, (Json{{"protocolVersion", 1}, {"agent", "quillmar"}}));

  // count is left out here, so the call also shows that an optional field may be absent from
  // params.
  auto read = agent_->request("fs/read_text_file", {{"sessionId", "s1"}}, dog_.token());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ((*read)["content"], "text of s1");

  // request_as decodes with the strict reader; a result of the wrong shape is a parse error.
  auto typed = agent_->request_as(
      "fs/read_text_file", {{"sessionId", "s2"}},
      [](json::Value v) -> json::Decoded<std::string> {
        // Both arms are spelled as Decoded<Value> because the conditional needs one type; TRY then
        // either unwraps the value or returns the error from the decoder.
        json::Value c = TRY(v.find("content").has_value()
                                ? json::Decoded<json::Value>(*v.find("content"))
                                : json::Decoded<json::Value>(Unexpected{v.error("no content")}));
        return json::decode_string(c);
      },
      dog_.token());
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, "text of s2");
  // The peer answers this request successfully with an object. decode_u64 refuses it on the
  // calling side, so the error is made locally and not sent by the peer.
  auto wrong = agent_->request_as("fs/read_text_file", {{"sessionId", "s3"}}, json::decode_u64,
                                  dog_.token());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, kParseError);
  EXPECT_EQ(wrong.error().message, "Parse error");
}

TEST_F(JsonRpcPair, NotificationsReachTheApplicationBeforeTheResponseThatFollowsThem) {
  constexpr int kUpdates = 200;
  std::mutex mu;
  std::vector<std::int64_t> seen;
  client_->on_notification("session/update", json::decode_i64, [&](std::int64_t n) {
    std::lock_guard lk(mu);
    seen.push_back(n);
  });
  // The agent's notifications and its reply leave through one writer, in
  // the order the handler produced them.
  JsonRpcConnection* agent = agent_.get();
  agent_->on_request("session/load", json::decode_any, [agent](Json) -> Result<Json, JsonRpcError> {
    for (int i = 0; i < kUpdates; ++i) {
      // A failed notify turns into a failed request, so the test stops at the reply instead of
      // reporting a puzzling short list.
      if (!agent->notify("session/update", Json(i))) return Unexpected{internal_error()};
    }
    return Json::object();
  });
  start();

  // Repeated because a wrong order would depend on timing and might not show in one round.
  for (int round = 0; round < 5; ++round) {
    {
      std::lock_guard lk(mu);
      // Nothing from the round before can still arrive here: its reply was seen after all of its
      // 200 updates.
      seen.clear();
    }
    auto r = client_->request("session/load", Json::object(), dog_.token());
    ASSERT_TRUE(r) << r.error().display();
    std::lock_guard lk(mu);
    // Checked right after request() returned, with no wait for stragglers. If the reply could wake
    // the caller before the last update was handled, the size would at times be below 200.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kUpdates)) << "round " << round;
    for (int i = 0; i < kUpdates; ++i) ASSERT_EQ(seen[i], i);
  }
}

TEST_F(JsonRpcPair, ConcurrentRequestsAreMatchedToTheirResponsesById) {
  agent_->on_request("double", json::decode_i64, [](std::int64_t n) -> Result<Json, JsonRpcError> {
    if (n % 7 == 0) std::this_thread::yield();  // let replies overtake each other
    return Json(n * 2);
  });
  start();
  // Makes 8 * 50 = 400 requests, with up to eight pending at once on the one connection.
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Keeps the numbers distinct across threads, since i stays below 1000: thread 3 at step 7
        // sends 3007 and must get 6014. A reply handed to the wrong caller therefore has the wrong
        // value.
        std::int64_t n = t * 1000 + i;
        auto r = client_->request("double", Json(n), dog_.token());
        // A failed request and a wrong value both count. The workers only count, and the test
        // thread judges the sum after the joins.
        if (!r || *r != Json(n * 2)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Each case breaks the parameters in another place, and the data must name that place: a field of
// params, or params itself when the whole value is wrong or a field is missing.
TEST_F(JsonRpcPair, InvalidParamsNameTheFailingPath) {
  bool called = false;
  agent_->on_request("session/new", decode_greeting, [&](Greeting) -> Result<Json, JsonRpcError> {
    called = true;
    return Json::object();
  });
  start();
  struct Case {
    Json params;
    // Ends at the line number, leaving out the column that follows it in the message.
    std::string data_prefix;
  };
  const Case cases[] = {
      {{{"sessionId", 5}},
       "params.sessionId: invalid type: integer `5`, expected a string at line 1"},
      {{{"sessionId", "s"}, {"count", -1}},
       "params.count: invalid value: integer `-1`, expected u32 at line 1"},
      {Json::object(), "params: missing field `sessionId` at line 1"},
      {Json("text"), "params: invalid type: string \"text\", expected struct Greeting at line 1"},
      // Absent params: no position, since there is nothing in the message to point at.
      {Json(nullptr), "params: invalid type: null, expected struct Greeting"},
  };
  for (const auto& c : cases) {
    auto r = client_->request("session/new", c.params, dog_.token());
    ASSERT_FALSE(r) << c.params.dump();
    EXPECT_EQ(r.error().code, kInvalidParams);
    EXPECT_EQ(r.error().message, "Invalid params");
    // Guards the get<std::string>() calls below, which need data to be there and to be a string.
    ASSERT_TRUE(r.error().data && r.error().data->is_string());
    EXPECT_EQ(r.error().data->get<std::string>().rfind(c.data_prefix, 0), 0u)
        << r.error().data->get<std::string>();
    // For absent params the prefix is the whole text, so equality also shows that no position was
    // appended.
    if (c.params.is_null()) {
      EXPECT_EQ(r.error().data->get<std::string>(), c.data_prefix);
    }
  }
  EXPECT_FALSE(called);
}

TEST_F(JsonRpcPair, UnknownMethodsAnswerMethodNotFoundAndUnknownNotificationsAreDropped) {
  agent_->on_request("ping", json::decode_any,
                     [](Json) -> Result<Json, JsonRpcError> { return Json("pong"); });
  start();
  // The same unknown name is sent twice, first without an id and then with one; only the second
  // may be answered. The ping afterwards shows that neither upset the connection.
  ASSERT_TRUE(client_->notify("session/resume", Json::object()));
  auto r = client_->request("session/resume", Json::object(), dog_.token());
  ASSERT_FALSE(r);
  // The nullopt matters: an unknown method is reported without data, and display() then adds
  // nothing after the message.
  EXPECT_EQ(r.error(), (JsonRpcError{kMethodNotFound, "Method not found", std::nullopt}));
  EXPECT_EQ(r.error().display(), "Method not found");
  auto ok = client_->request("ping", nullptr, dog_.token());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "pong");
}

TEST_F(JsonRpcPair, EveryRequestGetsExactlyOneReply) {
  // The responder is a by-value parameter, so it is destroyed unanswered when the handler returns,
  // and that is what produces the reply the caller gets.
  agent_->on_raw_request("forgets", [](const Incoming&, Responder) {});
  agent_->on_raw_request(
      "throws", [](const Incoming&, Responder) -> void { throw std::runtime_error("boom"); });
  // The client may see "first" before the handler tries its second reply,
  // so the test waits for the handler's own report of that try. Only the
  // first call reports, and the handler owns what it reports into: the last
  // "twice" below may still be in its handler when the test has ended.
  auto second_reply_accepted = std::make_shared<std::promise<bool>>();
  // Guards the promise, which may be set only once: "twice" is called two times in this test, and
  // a second set_value would throw.
  auto reported = std::make_shared<std::atomic<bool>>(false);
  agent_->on_raw_request("twice", [second_reply_accepted, reported](const Incoming&, Responder r) {
    // The first answer wins; the error after it must be refused and must not replace "first" at
    // the caller.
    r.reply(Json("first"));
    const bool accepted = r.reply_error(internal_error());
    // exchange returns the old value, so only the call that finds false reports.
    if (!reported->exchange(true)) second_reply_accepted->set_value(accepted);
  });
  // A reply handed to another thread still counts once.
  agent_->on_raw_request(
      "later",
      [](const Incoming& in, Responder r) {
        // Params are copied into a Json before the thread starts, because in is a reference that
        // may not outlive the handler. The copy of the responder keeps the request open after the
        // inline handler has returned.
        std::thread([r, p = in.params->to_json()] { r.reply(p); }).detach();
      },
      Dispatch::kInline);
  agent_->on_request("fails", json::decode_any, [](Json) -> Result<Json, JsonRpcError> {
    return Unexpected{JsonRpcError{-32002, "Resource not found", Json("Session not found: x")}};
  });
  start();

  auto forgets = client_->request("forgets", nullptr, dog_.token());
  ASSERT_FALSE(forgets);
  EXPECT_EQ(forgets.error().code, kInternalError);
  EXPECT_EQ(forgets.error().data, Json("request handler for `forgets` ended without answering"));

  auto throws = client_->request("throws", nullptr, dog_.token());
  ASSERT_FALSE(throws);
  EXPECT_EQ(throws.error().code, kInternalError);
  // Only looks for the exception's text somewhere in the data, unlike the exact comparison made
  // for "forgets".
  EXPECT_NE(throws.error().data->get<std::string>().find("boom"), std::string::npos);

  auto twice = client_->request("twice", nullptr, dog_.token());
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, "first");
  auto second = second_reply_accepted->get_future();
  // The promise is set after the reply went out, so having "first" in hand does not mean it is
  // ready yet.
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(second.get());

  auto later = client_->request("later", Json{{"x", 1}}, dog_.token());
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, (Json{{"x", 1}}));

  auto fails = client_->request("fails", nullptr, dog_.token());
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error(),
            (JsonRpcError{-32002, "Resource not found", Json("Session not found: x")}));
  EXPECT_EQ(fails.error().display(), "Resource not found: \"Session not found: x\"");

  // A stray reply after all that would show up as a response nobody waits for
  // and be ignored; the connection still works.
  ASSERT_TRUE(client_->request("twice", nullptr, dog_.token()));
}

TEST_F(JsonRpcPair, ClosingFailsPendingRequestsAndLaterOnes) {
  auto [entered_tx, entered_rx] = make_oneshot<bool>();
  auto entered = std::make_shared<OneShotSender<bool>>(std::move(entered_tx));
  std::atomic<bool> handler_stopped{false};
  // The lambda refers to handler_stopped on the test's stack, so the test waits for the agent to
  // finish before it ends.
  agent_->on_raw_request("hang", [&, entered](const Incoming& in, Responder) {
    // Tells the test that the request has arrived, so closing the agent hits a request that is
    // truly pending and not one still on its way.
    entered->send(true);
    // Holds its reply until the connection ends.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate is false each time, so notifications cannot end this wait; only the stop token
    // can.
    cv.wait(lk, in.stop, [] { return false; });
    handler_stopped = in.stop.stop_requested();
  });
  std::optional<TransportError> client_close;
  // client_close is a plain optional written on another thread, so it is read only after
  // wait_closed() has returned.
  client_->on_close([&](const TransportError& e) { client_close = e; });
  start();

  // The starting value is a success, so the failure checked below must have come from the request.
  // It is read after the join.
  Result<Json, JsonRpcError> pending = Json();
  std::thread requester([&] { pending = client_->request("hang", nullptr, dog_.token()); });
  ASSERT_TRUE(entered_rx.wait(dog_.token()));
  agent_->close();
  requester.join();

  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().code, kInternalError);
  EXPECT_EQ(pending.error().message, "Internal error");
  // The agent closed, so the client reports an end of its input: the same cause that its close
  // handler sees as kEndOfInput.
  EXPECT_EQ(pending.error().data,
            Json("response to `hang` never received: the peer closed the connection"));

  ASSERT_TRUE(client_->wait_closed(dog_.token()));
  EXPECT_TRUE(client_->is_closed());
  ASSERT_TRUE(client_close);
  EXPECT_EQ(client_close->kind, TransportError::Kind::kEndOfInput);

  // A request made after the end is refused at sending, which gives a different text from the one
  // that was waiting for its response.
  auto after = client_->request("hang", nullptr, dog_.token());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().data, Json("failed to send outgoing request `hang`"));
  EXPECT_EQ(after.error().display(), "Internal error: \"failed to send outgoing request `hang`\"");
  EXPECT_FALSE(client_->notify("session/cancel", Json::object()));

  // Finishing takes in the handler still running in "hang". Reading the flag before this would
  // race with the store at the handler's end.
  ASSERT_TRUE(agent_->wait_finished_until(dog_.deadline(), {}));
  EXPECT_TRUE(handler_stopped.load());
}

TEST_F(JsonRpcPair, AStopTokenCancelsAPendingRequest) {
  auto [entered_tx, entered_rx] = make_oneshot<bool>();
  auto entered = std::make_shared<OneShotSender<bool>>(std::move(entered_tx));
  // Keeps the responder alive past the handler. Letting it go unanswered would send an error reply
  // and end the request before it could be cancelled.
  auto held = std::make_shared<std::optional<Responder>>();
  agent_->on_raw_request(
      "slow",
      [entered, held](const Incoming&, Responder r) {
        *held = r;  // answered only after the caller gave up
        entered->send(true);
      },
      Dispatch::kInline);
  agent_->on_request("ping", json::decode_any,
                     [](Json) -> Result<Json, JsonRpcError> { return Json("pong"); });
  start();

  // A source of its own, so that cancelling this request leaves the watchdog's token untouched for
  // the other waits.
  std::stop_source cancel;
  Result<Json, JsonRpcError> r = Json();
  std::thread requester([&] { r = client_->request("slow", nullptr, cancel.get_token()); });
  // Waiting for the handler first makes this the cancelling of a sent request and not of one that
  // never left.
  ASSERT_TRUE(entered_rx.wait(dog_.token()));
  cancel.request_stop();
  requester.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().data, Json("request `slow` was cancelled"));

  (*held)->reply(Json("too late"));  // ignored by the client
  // Drops the last kept copy once the reply is made. The ping that follows must get its own answer
  // although a reply to a forgotten id came before it.
  held->reset();
  auto ping = client_->request("ping", nullptr, dog_.token());
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, "pong");
}

// Both sides write megabytes while the other does the same. A connection that stopped reading
// until its own write was through could leave both blocked on a pipe of limited capacity.
TEST_F(JsonRpcPair, MultiMegabyteMessagesCrossBothWaysAtOnce) {
  auto echo = [](Json p) -> Result<Json, JsonRpcError> { return p; };
  agent_->on_request("echo", json::decode_any, echo);
  client_->on_request("echo", json::decode_any, echo);
  start();
  // The odd sizes, 5242897 and 4194307 bytes, keep the text from ending on a round block boundary.
  std::string big_a(5 * 1024 * 1024 + 17, 'a');
  std::string big_b(4 * 1024 * 1024 + 3, 'b');
  big_b[1000] = '\n';  // escaped on the wire; must not split the line
  Result<Json, JsonRpcError> from_agent = Json();
  std::thread t([&] { from_agent = agent_->request("echo", Json(big_b), dog_.token()); });
  auto from_client = client_->request("echo", Json(big_a), dog_.token());
  t.join();
  ASSERT_TRUE(from_client) << from_client.error().display();
  ASSERT_TRUE(from_agent) << from_agent.error().display();
  // Compared inside EXPECT_TRUE so that a mismatch does not print strings of several megabytes.
  EXPECT_TRUE(*from_client == Json(big_a));
  EXPECT_TRUE(*from_agent == Json(big_b));
}

// --- The wire, seen from a raw peer ------------------------------------------------

class JsonRpcWire : public ::testing::Test {
 protected:
  // Only one end is a JsonRpcConnection. The other is the bare transport, so the tests write
  // messages by hand and see each outgoing message as text.
  JsonRpcWire() {
    auto [ours, theirs] = make_channel_transport_pair();
    peer_ = theirs;
    conn_ = std::make_unique<JsonRpcConnection>(ours);
  }
  ~JsonRpcWire() override {
    conn_->close();
    EXPECT_TRUE(conn_->wait_finished_until(dog_.deadline(), {}));
  }
  // Takes the next message the connection sent. On failure it records the error and returns null,
  // so the caller's comparison fails as well instead of reading an empty result.
  Json next() {
    auto m = peer_->receive(dog_.token());
    EXPECT_TRUE(m);
    return m ? Json::parse(*m) : Json();
  }

  Watchdog dog_;
  std::shared_ptr<MessageTransport> peer_;
  std::unique_ptr<JsonRpcConnection> conn_;
};

TEST_F(JsonRpcWire, MalformedMessagesAreAnsweredWithTheirErrors) {
  conn_->on_request("ping", json::decode_any,
                    [](Json) -> Result<Json, JsonRpcError> { return Json("pong"); });
  conn_->start();
  struct Case {
    std::string sent;
    // The id is echoed when it could be read, as with 3, "a" and "x". It is null for text that
    // does not parse, for an array of requests, and for an id that is itself an object.
    Json id;
    std::int32_t code;
    std::string message;
  };
  // The first two rows fail as JSON: one is cut off, the other has an x after the closing brace.
  // The next six are sound JSON but not valid requests, such as {"id":5} with no method. The last
  // is a valid request for a method nobody registered.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":)", nullptr, kParseError, "Parse error"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"} x)", nullptr, kParseError, "Parse error"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", nullptr, kInvalidRequest,
       "Invalid Request"},
      {R"({"id":3,"method":"ping"})", 3, kInvalidRequest, "Invalid Request"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})", "a", kInvalidRequest, "Invalid Request"},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", 4, kInvalidRequest, "Invalid Request"},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", nullptr, kInvalidRequest, "Invalid Request"},
      {R"({"jsonrpc":"2.0","id":5})", 5, kInvalidRequest, "Invalid Request"},
      {R"({"jsonrpc":"2.0","id":"x","method":"nope"})", "x", kMethodNotFound, "Method not found"},
  };
  // One message is sent and one reply read per round, so a second reply to any case would surface
  // as a mismatch in the next.
  for (const auto& c : cases) {
    ASSERT_TRUE(peer_->send(c.sent, {}));
    Json reply = next();
    EXPECT_EQ(reply["jsonrpc"], "2.0") << c.sent;
    EXPECT_EQ(reply["id"], c.id) << c.sent;
    EXPECT_EQ(reply["error"]["code"], c.code) << c.sent;
    EXPECT_EQ(reply["error"]["message"], c.message) << c.sent;
    EXPECT_FALSE(reply.contains("result")) << c.sent;
  }
  // Responses nobody waits for and unknown notifications get no answer; the
  // next request is answered normally, with its own id echoed.
  ASSERT_TRUE(peer_->send(R"({"jsonrpc":"2.0","id":99,"result":1})", {}));
  ASSERT_TRUE(peer_->send(R"({"jsonrpc":"2.0","method":"nope"})", {}));
  ASSERT_TRUE(peer_->send(R"({"jsonrpc":"2.0","id":"req-7","method":"ping"})", {}));
  EXPECT_EQ(next(), (Json{{"jsonrpc", "2.0"}, {"id", "req-7"}, {"result", "pong"}}));
}

TEST_F(JsonRpcWire, OutgoingRequestsUseIncreasingIdsAndPassErrorsThrough) {
  conn_->start();
  Result<Json, JsonRpcError> first = Json(), second = Json();
  // request() blocks until its response comes, so it runs on a second thread while this one plays
  // the peer. The second request starts only after the first has been answered.
  std::thread t([&] {
    first = conn_->request("session/new", Json{{"cwd", "/w"}}, dog_.token());
    second = conn_->request("session/load", nullptr, dog_.token());
  });
  Json a = next();
  EXPECT_EQ(
      a,
      (Json{
          {"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/new"}, {"params", {{"cwd", "/w"}}}}));
  ASSERT_TRUE(peer_->send(R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"s"}})", {}));
  Json b = next();
  // The ids go 1, then 2, and null params leave the member out altogether instead of sending
  // "params":null.
  EXPECT_EQ(b, (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/load"}}));
  ASSERT_TRUE(peer_->send(
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32002,"message":"","data":{"kind":"x","n":[1]}}})",
      {}));
  // first and second are plain variables written by the thread, so they are read after the join.
  t.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Json{{"sessionId", "s"}}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, -32002);
  // The message is empty, so display() begins with the code and then prints the data indented.
  EXPECT_EQ(second.error().display(), "-32002: {\n  \"kind\": \"x\",\n  \"n\": [\n    1\n  ]\n}");

  ASSERT_TRUE(conn_->notify("session/cancel", Json{{"sessionId", "s"}}));
  EXPECT_EQ(
      next(),
      (Json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", "s"}}}}));
}

// A message the line transport discards for its size is answered as one that
// cannot be parsed (its id is never read), and the connection serves the next.
TEST(JsonRpcConnection, AMessageTooLongIsAnsweredAndTheNextServed) {
  Watchdog dog;
  auto [ours, theirs] = make_duplex_pipe();
  // Only the connection's own transport has the 64-byte limit. The peer's transport is made
  // without one, so it can send the oversized line.
  JsonRpcConnection conn(
      make_line_transport(make_pipe_stream(std::move(ours)), {.max_message_bytes = 64}));
  conn.on_request("echo", json::decode_any, [](Json p) -> Result<Json, JsonRpcError> { return p; });
  conn.start();
  auto peer = make_line_transport(make_pipe_stream(std::move(theirs)));
  // The padding alone is 100 characters, so the line exceeds 64 bytes whatever the rest adds.
  const std::string oversized =
      R"({"jsonrpc":"2.0","id":1,"method":"echo","params":")" + std::string(100, 'x') + "\"}";
  ASSERT_TRUE(peer->send(oversized, dog.token()));
  ASSERT_TRUE(peer->send(R"({"jsonrpc":"2.0","id":2,"method":"echo","params":[2]})", dog.token()));
  // The texts are compared byte for byte and in this order, so the members' order counts too, and
  // the refusal must come before the answer to id 2.
  for (std::string_view want :
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error",)"
        R"("data":"message too long: more than 64 bytes"}})",
        R"({"jsonrpc":"2.0","id":2,"result":[2]})"}) {
    auto m = peer->receive(dog.token());
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(*m, want);
  }
  EXPECT_FALSE(conn.is_closed());
  conn.close();
  EXPECT_TRUE(conn.wait_finished_until(dog.deadline(), {}));
}

// The message comes first, or the code when the message is empty, so -32000 with no text shows as
// "-32000". Data follows after a colon as indented JSON, and an empty array stays "[]".
TEST(JsonRpcErrorDisplay, MessageOrCodeThenPrettyData) {
  struct Case {
    JsonRpcError e;
    std::string display;
  };
  const Case cases[] = {
      {{-32603, "Internal error", std::nullopt}, "Internal error"},
      {{-32000, "", std::nullopt}, "-32000"},
      {{-32602, "Invalid params", Json("Invalid argument: x")},
       "Invalid params: \"Invalid argument: x\""},
      {{1, "m", Json{{"a", 1}}}, "m: {\n  \"a\": 1\n}"},
      {{1, "m", Json::array()}, "m: []"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.display);
}

TEST(JsonRpcConnection, ClosingBeforeStartFailsRequestsAtOnce) {
  auto [ours, theirs] = make_channel_transport_pair();
  JsonRpcConnection conn(ours);
  conn.close();
  // The stop token is empty, so nothing could cancel this wait: the request has to fail without
  // any thread of the connection running.
  auto r = conn.request("initialize", nullptr, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().data, Json("failed to send outgoing request `initialize`"));
}

// Whichever way a connection ends, and however often close() or start() are
// called afterwards, its close handlers run once and nothing new goes out.
TEST(JsonRpcConnection, ItEndsOnceWhetherClosedBeforeOrAfterStart) {
  for (bool start_first : {false, true}) {
    SCOPED_TRACE(start_first ? "closed after start" : "closed before start");
    auto [ours, theirs] = make_channel_transport_pair();
    JsonRpcConnection conn(ours);
    std::atomic<int> closes{0};
    // The kind must be kClosed in both runs, as the end comes from this side and not from the
    // peer.
    conn.on_close([&](const TransportError& e) {
      EXPECT_EQ(e.kind, TransportError::Kind::kClosed);
      ++closes;
    });
    if (start_first) conn.start();
    EXPECT_FALSE(conn.is_closed());
    conn.close();
    ASSERT_TRUE(conn.wait_finished_until(SteadyClock::now() + 60s, {}));
    // Starting after the end must neither revive the connection nor run the close handler again;
    // closes is checked to be 1 after both repeated calls.
    conn.start();
    conn.close();
    EXPECT_TRUE(conn.is_closed());
    EXPECT_TRUE(conn.wait_closed_until(SteadyClock::now() + 60s, {}));
    EXPECT_EQ(closes.load(), 1);
    EXPECT_FALSE(conn.notify("session/cancel", nullptr));
    // Uses an empty token as well, so a request accepted by mistake would hang here instead of
    // failing.
    EXPECT_FALSE(conn.request("initialize", nullptr, {}));
  }
}

// A transport that hands its messages over itself, on whichever thread the
// test calls deliver() from, as a socket's I/O thread would; what the
// connection sends is queued for the test to read.
class DeliveringTransport final : public MessageTransport {
 public:
  // tie assigns both halves of the channel to members that already exist, which structured
  // bindings cannot do.
  DeliveringTransport() { std::tie(sent_tx_, sent_rx_) = make_channel<std::string>(); }

  Result<std::string, TransportError> receive(std::stop_token) override {
    // Taking over delivery means that nobody may pull. A connection that still started a reader
    // would be caught here.
    ADD_FAILURE() << "receive() called on a transport that delivers its messages itself";
    return Unexpected{TransportError{TransportError::Kind::kClosed, {}}};
  }
  Result<void, TransportError> send(std::string_view message, std::stop_token) override {
    // Fails the write without queueing it, so a message sent after stop_hearing() does not turn up
    // in sent().
    if (deaf_.load()) return Unexpected{TransportError{TransportError::Kind::kIo, "Broken pipe"}};
    sent_tx_.send(std::string(message));
    return {};
  }
  bool start_delivery(Delivery deliver) override {
    std::lock_guard lk(mu_);
    deliver_ = std::move(deliver);
    return true;
  }
  // Keeps both callbacks, since messages may come as text or already read, while the end of input
  // goes through the plain one. Returning true tells the caller that this transport does the
  // delivering.
  bool start_parsed_delivery(Delivery deliver, ParsedDelivery deliver_parsed) override {
    std::lock_guard lk(mu_);
    deliver_parsed_ = std::move(deliver_parsed);
    deliver_ = std::move(deliver);
    return true;
  }
  // Ends delivery the same way as a peer's end, through deliver(). After an earlier final error
  // the callback is gone and this does nothing.
  void close() override { deliver(Unexpected{TransportError{TransportError::Kind::kClosed, {}}}); }

  // What the connection reads next; a final error releases both deliveries.
  void deliver(Result<std::string, TransportError> r) {
    Delivery deliver;
    {
      std::lock_guard lk(mu_);
      // An oversized message is an error about one message only; every other error is the end.
      const bool final = !r && r.error().kind != TransportError::Kind::kTooLong;
      // On the end the callback is moved out and null left behind, so the end is handed over once
      // and later calls find nothing to run. Otherwise it is copied and stays for the next
      // message.
      deliver = final ? std::exchange(deliver_, nullptr) : deliver_;
      if (final) deliver_parsed_ = nullptr;
    }
    // Called after the lock is released: the connection may call close() from inside the callback,
    // which comes back here and would lock mu_ a second time.
    if (deliver) deliver(std::move(r));
  }
  // The message inside an envelope {"data": message}, handed over as read.
  void deliver_enveloped(std::string envelope) {
    auto msg = std::make_shared<ParsedMessage>();
    msg->text = std::move(envelope);
    // The text is moved into msg before it is read, and text, reading and the message found in it
    // then travel in one shared object. What is handed over thus stays valid for as long as
    // someone holds it.
    msg->doc.emplace(std::move(json::read(msg->text)).value());
    msg->message = msg->doc->root().find("data");
    ParsedDelivery deliver;
    {
      std::lock_guard lk(mu_);
      // Copied under the lock and called outside it, as in deliver(); the final error clears the
      // member under the same lock.
      deliver = deliver_parsed_;
    }
    ASSERT_TRUE(deliver) << "the connection takes no read messages";
    deliver(std::move(msg));
  }
  ChannelReceiver<std::string>& sent() { return sent_rx_; }
  // The peer closes its input: every later write fails.
  void stop_hearing() { deaf_.store(true); }

 private:
  // Atomic because the test sets it while the connection may be writing on another thread.
  std::atomic<bool> deaf_{false};
  std::mutex mu_;
  ParsedDelivery deliver_parsed_;
  Delivery deliver_;
  ChannelSender<std::string> sent_tx_;
  ChannelReceiver<std::string> sent_rx_;
};

// With a transport that delivers, the connection starts no reader: each
// message is routed on the transport's thread, a notification bound to run
// on the reader runs right there while the dispatcher is idle, requests are
// answered, and the end the transport delivers fails what is pending.
TEST(JsonRpcConnection, ATransportThatDeliversIsReadOnItsOwnThread) {
  Watchdog dog;
  auto transport = std::make_shared<DeliveringTransport>();
  JsonRpcConnection conn(transport);
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::thread::id>> updates;
  // The handler records the thread it runs on, which is the only way to tell the reader's thread
  // from the dispatcher's afterwards.
  Binder<>(conn).notification(
      "session/update", json::decode_i64,
      [&](std::int64_t n) {
        std::lock_guard lk(mu);
        updates.emplace_back(n, std::this_thread::get_id());
      },
      NotificationDispatch::kReaderWhenIdle);
  conn.on_request("echo", json::decode_any, [](Json p) -> Result<Json, JsonRpcError> { return p; });
  // Shared with the close handler, so the promise lives as long as either the test or the
  // connection holds it.
  auto ended = std::make_shared<std::promise<TransportError>>();
  conn.on_close([ended](const TransportError& e) { ended->set_value(e); });
  conn.start();

  auto [reply_tx, reply_rx] = make_oneshot<Result<ReceivedValue, JsonRpcError>>();
  auto reply_sender = std::make_shared<decltype(reply_tx)>(std::move(reply_tx));
  conn.request_async(
      "session/prompt", nullptr,
      [reply_sender](Result<ReceivedValue, JsonRpcError> r) { reply_sender->send(std::move(r)); });
  // Reading the request off the wire first proves that it was sent and is pending before the end
  // of input is delivered.
  auto prompt = transport->sent().receive_until(dog.deadline(), dog.token());
  ASSERT_TRUE(prompt);
  EXPECT_EQ(*prompt, R"({"jsonrpc":"2.0","id":1,"method":"session/prompt"})");

  std::thread::id io_thread;
  // A thread of its own stands in for the transport's I/O thread, so its id differs from that of
  // the test thread.
  std::thread io([&] {
    io_thread = std::this_thread::get_id();
    transport->deliver(std::string(R"({"jsonrpc":"2.0","method":"session/update","params":7})"));
    transport->deliver(std::string(R"({"jsonrpc":"2.0","id":"e","method":"echo","params":[1]})"));
  });
  io.join();
  {
    std::lock_guard lk(mu);
    // There is no waiting after the join: the update must already have been handled inside
    // deliver(), which holds only if it ran on the delivering thread.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].first, 7);
    EXPECT_EQ(updates[0].second, io_thread);
  }
  auto echoed = transport->sent().receive_until(dog.deadline(), dog.token());
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, R"({"jsonrpc":"2.0","id":"e","result":[1]})");

  // Nothing closes the connection here. The delivered end alone must fail the pending request, run
  // the close handler with the same kind and let the connection finish.
  transport->deliver(Unexpected{TransportError{TransportError::Kind::kEndOfInput, {}}});
  auto failed = reply_rx.wait_until(dog.deadline(), dog.token());
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().data,
            Json("response to `session/prompt` never received: the peer closed the connection"));
  auto reason = ended->get_future();
  ASSERT_EQ(reason.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(reason.get().kind, TransportError::Kind::kEndOfInput);
  EXPECT_TRUE(conn.wait_finished_until(dog.deadline(), {}));
}

// A message the transport has read already is routed as that reading (the
// envelope around it is not a message), in one sequence with the messages
// it delivers as text; what a handler keeps of it outlives the delivery.
TEST(JsonRpcConnection, AMessageDeliveredAsReadIsRoutedWithoutReadingItAgain) {
  Watchdog dog;
  auto transport = std::make_shared<DeliveringTransport>();
  JsonRpcConnection conn(transport);
  std::mutex mu;
  std::vector<std::string> updates;
  // Holds params from the first update, to be read long after the delivery that brought them has
  // returned.
  std::optional<ReceivedValue> kept;
  conn.on_raw_notification(
      "session/update",
      [&](const Incoming& in) {
        std::lock_guard lk(mu);
        // The fallback "none" makes an update without params show up in the comparison instead of
        // failing inside the handler.
        updates.push_back(in.params ? in.params->to_json().dump() : "none");
        if (!kept) kept = in.params;
      },
      NotificationDispatch::kReaderWhenIdle);
  conn.on_request("echo", json::decode_any, [](Json p) -> Result<Json, JsonRpcError> { return p; });
  conn.start();

  // Members next to data, such as channel here, must have no effect on the routing.
  transport->deliver_enveloped(
      R"({"channel":"agent","data":{"jsonrpc":"2.0","method":"session/update","params":{"n":1}}})");
  transport->deliver(std::string(R"({"jsonrpc":"2.0","method":"session/update","params":2})"));
  transport->deliver_enveloped(
      R"({"data":{"jsonrpc":"2.0","id":7,"method":"echo","params":["a\u00e9"]},"x":[]})");
  // The array inside the envelope is taken as a batch and refused with a null id, just as if it
  // had come as text.
  transport->deliver_enveloped(R"({"data":[1,2]})");
  // The refusal goes out from the reader, the answer from the handler's own
  // thread: in either order.
  std::vector<std::string> replies;
  for (int i = 0; i < 2; ++i) {
    auto reply = transport->sent().receive_until(dog.deadline(), dog.token());
    ASSERT_TRUE(reply);
    replies.push_back(*reply);
  }
  // Sorting gives a fixed order to compare with: the texts first differ after "id":, where 7 sorts
  // before null.
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies,
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":7,"result":["a)"
                "\xC3\xA9"
                R"("]})",
                R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request",)"
                R"("data":"batches are not supported"}})"}));
  {
    std::lock_guard lk(mu);
    // The first update came already read and the second as text, and they must be recorded in the
    // order they were delivered.
    EXPECT_EQ(updates, (std::vector<std::string>{R"({"n":1})", "2"}));
    ASSERT_TRUE(kept);
    // Goes back to the first message's params after three more deliveries, so the kept value must
    // own or share what it points into.
    EXPECT_EQ(kept->value().find("n")->as_unsigned(), 1u);
  }
  transport->deliver(Unexpected{TransportError{TransportError::Kind::kEndOfInput, {}}});
  EXPECT_TRUE(conn.wait_closed_until(dog.deadline(), {}));
}

// A notification that may run on the reader never overtakes what the
// dispatcher still has to do, nor holds the reader up: while an inline
// request handler runs, the notification is queued behind it and runs on
// the dispatcher after it; reading goes on meanwhile.
TEST(JsonRpcConnection, ANotificationQueuesBehindTheWorkOfABusyDispatcher) {
  Watchdog dog;
  auto transport = std::make_shared<DeliveringTransport>();
  JsonRpcConnection conn(transport);
  std::mutex mu;
  std::vector<std::string> events;
  // Has no lock of its own. The handler sets it before record() takes mu, so a thread that sees
  // the update in events under mu also sees this.
  std::thread::id update_thread;
  auto record = [&](std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  };
  std::promise<void> release;
  // A shared future can be copied into the handler and waited on there, while the promise stays
  // with the test.
  auto released = release.get_future().share();
  conn.on_request(
      "hold", json::decode_any,
      [&, released](Json) -> Result<Json, JsonRpcError> {
        record("hold started");
        // The wait is bounded so that a failing test cannot leave the dispatcher blocked for good.
        if (released.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "never released";
        record("hold ended");
        return Json(true);
      },
      Dispatch::kInline);
  Binder<>(conn).notification(
      "session/update", json::decode_i64,
      [&](std::int64_t n) {
        update_thread = std::this_thread::get_id();
        record("update " + std::to_string(n));
      },
      NotificationDispatch::kReaderWhenIdle);
  conn.start();

  transport->deliver(std::string(R"({"jsonrpc":"2.0","id":1,"method":"hold"})"));
  // The update must not be delivered before the dispatcher is busy; on an idle one it would run at
  // once on this thread and test nothing.
  ASSERT_TRUE(qm::testing::eventually(
      [&] {
        std::lock_guard lk(mu);
        return !events.empty();
      },
      60s));
  // Returns at once although the dispatcher is held: the update only queues.
  transport->deliver(std::string(R"({"jsonrpc":"2.0","method":"session/update","params":1})"));
  {
    std::lock_guard lk(mu);
    // Still a single event: the delivery has returned and the update has neither run on this
    // thread nor overtaken the handler.
    EXPECT_EQ(events, std::vector<std::string>{"hold started"});
  }
  release.set_value();
  ASSERT_TRUE(qm::testing::eventually(
      [&] {
        std::lock_guard lk(mu);
        return events.size() == 3;
      },
      60s));
  EXPECT_EQ(events, (std::vector<std::string>{"hold started", "hold ended", "update 1"}));
  // deliver() was called from this thread, so running on the reader would have given this same id.
  EXPECT_NE(update_thread, std::this_thread::get_id());
  auto held = transport->sent().receive_until(dog.deadline(), dog.token());
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, R"({"jsonrpc":"2.0","id":1,"result":true})");
  conn.close();
  EXPECT_TRUE(conn.wait_finished_until(dog.deadline(), {}));
}

// A peer that closed its input: once a write has failed nothing more can be
// sent, and the connection reads as closed at once, although the end of
// reading waits behind the dispatcher's work. A caller whose request was
// refused asks this to tell a peer that went from one that said no.
TEST(JsonRpcConnection, ItReadsAsClosedOnceAWriteHasFailed) {
  Watchdog dog;
  auto transport = std::make_shared<DeliveringTransport>();
  JsonRpcConnection conn(transport);
  // Set once, by the one "hold" request this test sends; a second call of the handler would throw
  // here.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  conn.on_request(
      "hold", json::decode_any,
      [&, released](Json) -> Result<Json, JsonRpcError> {
        entered.set_value();
        if (released.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "never released";
        return Json(true);
      },
      Dispatch::kInline);
  conn.start();
  transport->deliver(std::string(R"({"jsonrpc":"2.0","id":1,"method":"hold"})"));
  // From here on the dispatcher is held by the handler, so the end of reading cannot be processed
  // until release is set.
  ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);

  transport->stop_hearing();
  // Losing the peer's ear is not noticed by itself; it takes a write that fails.
  EXPECT_FALSE(conn.is_closed());
  // The first notification is queued and its write fails; from then on
  // nothing is taken.
  ASSERT_TRUE(qm::testing::eventually(
      [&] { return !conn.notify("notifications/progress", Json::object()); }, 60s));
  // Refused at once and not left waiting, since no response could come to a request that cannot be
  // sent.
  auto refused = conn.request("initialize", nullptr, dog.token());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().data, Json("failed to send outgoing request `initialize`"));
  // The handler is still holding the dispatcher at this point, so the answer comes from the failed
  // write and not from the end having been processed.
  EXPECT_TRUE(conn.is_closed());

  release.set_value();
  // The close as an event, unlike is_closed(), comes only after the dispatcher has been let go.
  ASSERT_TRUE(conn.wait_closed_until(dog.deadline(), dog.token()));
  EXPECT_TRUE(conn.is_closed());
  EXPECT_TRUE(conn.wait_finished_until(dog.deadline(), {}));
}

// A peer that closes its side may still read: the replies owed for what it
// sent before are written, however late their handlers answer, and only
// then does the output end. close() gives up on them.
TEST(JsonRpcConnection, RepliesOwedAtTheEndOfInputGoOutBeforeTheOutputEnds) {
  // The two runs differ in one step: close() is called, or not, while the reply to "hold" is still
  // owed.
  for (const bool give_up : {false, true}) {
    SCOPED_TRACE(give_up ? "closed while owed" : "answered late");
    Watchdog dog;
    // Two separate channels let the input end while the output stays open, which is how a peer
    // that closed only its sending side looks.
    auto [to_us, incoming] = make_channel<std::string>();
    auto [outgoing, from_us] = make_channel<std::string>();
    JsonRpcConnection conn(make_channel_transport(std::move(incoming), std::move(outgoing)));
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    conn.on_request("hold", json::decode_any,
                    [&, released](Json, std::stop_token stop) -> Result<Json, JsonRpcError> {
                      entered.set_value();
                      if (released.wait_for(60s) != std::future_status::ready)
                        ADD_FAILURE() << "never released";
                      // The reply itself tells when it was made: the stop has been requested by
                      // the time the handler is released, so "after the end" is expected.
                      return Json(stop.stop_requested() ? "after the end" : "before the end");
                    });
    conn.on_request(
        "ping", json::decode_any, [](Json) -> Result<Json, JsonRpcError> { return Json("pong"); },
        Dispatch::kInline);
    conn.start();
    ASSERT_TRUE(to_us.send(R"({"jsonrpc":"2.0","id":1,"method":"hold"})"));
    ASSERT_TRUE(to_us.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
    // Ensures that "hold" has begun before the input ends, so its reply counts as owed and its
    // handler is waiting on release.
    ASSERT_EQ(entered.get_future().wait_for(60s), std::future_status::ready);
    to_us.close();
    ASSERT_TRUE(conn.wait_closed_until(dog.deadline(), dog.token()));

    // The ping is answered while "hold" still waits, so a slow handler does not hold back the
    // reply to a later request.
    auto ping = from_us.receive(dog.token());
    ASSERT_TRUE(ping);
    EXPECT_EQ(Json::parse(*ping), (Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", "pong"}}));
    // Has to come before the release, or the handler might answer before the connection gives up
    // on it.
    if (give_up) conn.close();
    release.set_value();
    if (!give_up) {
      auto held = from_us.receive(dog.token());
      ASSERT_TRUE(held);
      EXPECT_EQ(Json::parse(*held),
                (Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", "after the end"}}));
    }
    // In the give-up run this is the first read after the ping's reply, so a late answer to id 1
    // would show up here instead of the end. In the other run it shows that the output ends after
    // the owed reply and carries nothing more.
    auto end = from_us.receive(dog.token());
    ASSERT_FALSE(end) << *end;
    EXPECT_EQ(end.error(), RecvError::kClosed);
    EXPECT_TRUE(conn.wait_finished_until(dog.deadline(), {}));
  }
}

}  // namespace
}  // namespace qm::jsonrpc
