/*
 * Runs typed handlers and typed calls over two real JSON-RPC connections, so that decoding, error
 * mapping and reply counting are seen from the far end. A test registers handlers on one side
 * through a short-lived binder, calls start(), sends from the other side and compares the decoded
 * result or the exact error. Handlers run on the connections' threads, so what they record goes
 * through a mutex, an atomic or a one-shot channel. Waits for replies carry the watchdog's token,
 * so a lost reply shows as a failed assertion and not as a hang.
 */
#include "support/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/duplex_pipe.hpp"

namespace qm::jsonrpc {
namespace {

using namespace std::chrono_literals;

// A stop token that fires if a test hangs, so that every wait is bounded.
class Watchdog {
 public:
  Watchdog()
      : thread_([this](std::stop_token own) {
          // Destroying the jthread requests a stop on its own token, which cuts the sleep short.
          // Only a sleep that ran its full 60 seconds fires the token the tests wait on.
          if (sleep_for(60s, own)) fired_.request_stop();
        }) {}
  std::stop_token token() const { return fired_.get_token(); }
  // Counted from the call and not from construction, so the fixture's destructor still has 60
  // seconds after a long test.
  Deadline deadline() const { return SteadyClock::now() + 60s; }

 private:
  std::stop_source fired_;
  // Must stay after fired_: the thread uses it from the moment it starts, and is joined before it
  // is destroyed.
  std::jthread thread_;
};

// An application's own error type, turned into protocol errors by the binder.
struct AppError {
  int code = 0;
  std::string text;
};
JsonRpcError app_error_to_jsonrpc(AppError e) {
  // The application code counts downwards from -32000, so 7 becomes -32007 and 1 becomes -32001.
  // The message is the same for every code; the text that tells errors apart travels as data.
  return JsonRpcError{-32000 - e.code, "Application error", Json(e.text)};
}

// A result with an encode function of its own.
struct Sum {
  std::int64_t total = 0;
};
// The tests do not call this by name. They see its work in the reply: a handler's Sum{5} arrives
// as {"total":5}.
Json encode(const Sum& s) {
  return Json{{"total", s.total}};
}

struct Numbers {
  std::vector<std::int64_t> values;
};
// Takes a sequence of any length, the empty one included. A handler that looks at values[0]
// therefore depends on the test sending at least one element.
json::Decoded<Numbers> decode_numbers(json::Value v) {
  return Numbers{TRY(json::decode_seq(v, json::decode_i64))};
}

// The inverse of encode: {"total":3} becomes Sum{3}. TRY returns the error of the step that
// failed, so a missing total does not turn into a zero.
json::Decoded<Sum> decode_sum(json::Value v) {
  constexpr static std::string_view kFields[] = {"total"};
  constexpr static json::RecordSpec kSpec{"struct Sum", kFields, 1, false};
  json::Record r = TRY(json::Record::open(v, kSpec));
  return Sum{TRY(r.required("total", json::decode_i64))};
}

using SumResponder = TypedResponder<Sum, AppError>;

// Two connections over an in-memory duplex pipe: `agent_` answers through a
// binder with AppError, `client_` calls through a plain binder.
class BinderPair : public ::testing::Test {
 protected:
  // Each connection takes over one end of the pipe. Neither is started here, which leaves the test
  // time to register its handlers.
  BinderPair() {
    auto [a, b] = make_duplex_pipe();
    client_ =
        std::make_unique<JsonRpcConnection>(make_line_transport(make_pipe_stream(std::move(a))));
    agent_ =
        std::make_unique<JsonRpcConnection>(make_line_transport(make_pipe_stream(std::move(b))));
  }
  // Closes both ends before waiting for either, and requires both to finish while dog_ and the
  // connections still exist.
  ~BinderPair() override {
    client_->close();
    agent_->close();
    EXPECT_TRUE(client_->wait_finished_until(dog_.deadline(), {}));
    EXPECT_TRUE(agent_->wait_finished_until(dog_.deadline(), {}));
  }
  void start() {
    client_->start();
    agent_->start();
  }
  // The binder lasts for one statement in these tests, while the handlers it registers stay with
  // the connection.
  Binder<AppError> agent() { return Binder<AppError>(*agent_, app_error_to_jsonrpc); }
  Binder<> client() { return Binder<>(*client_); }

  Watchdog dog_;
  std::unique_ptr<JsonRpcConnection> client_;
  std::unique_ptr<JsonRpcConnection> agent_;
};

// Responders kept by a handler and answered later, from another thread.
struct Parked {
  std::mutex mu;
  std::vector<std::pair<Numbers, SumResponder>> waiting;
  OneShotSender<bool> arrived;
  // Has to be set before the first park(), which compares the queue's size with it.
  std::size_t expected = 0;

  void park(Numbers n, SumResponder r) {
    std::lock_guard lk(mu);
    waiting.emplace_back(std::move(n), std::move(r));
    // Equality makes the signal fire once while the queue grows: with five expected, the fifth
    // park() sends and the first four do not.
    if (waiting.size() == expected) arrived.send(true);
  }
};

// Five requests are parked by the handler and then answered, each in a different way, by a thread
// the connection knows nothing about. The replies are checked by position, so replies, the list of
// ways and expected[] must keep the same order.
TEST_F(BinderPair, HandlersAnswerLaterFromAnotherThreadExactlyOnce) {
  auto [tx, rx] = make_oneshot<bool>();
  auto parked = std::make_shared<Parked>();
  parked->arrived = std::move(tx);
  parked->expected = 5;
  agent().request(
      "sum", decode_numbers,
      [parked](Numbers n, SumResponder r) { parked->park(std::move(n), std::move(r)); },
      Dispatch::kInline);
  start();

  // Each request's first element says how the parked responder is answered.
  enum How : std::int64_t { kValue, kAppError, kProtocolError, kDropped, kTwice };
  std::vector<OneShotReceiver<Result<Json, JsonRpcError>>> replies;
  for (std::int64_t how : {kValue, kAppError, kProtocolError, kDropped, kTwice}) {
    replies.push_back(
        client().call_future("sum", Json::array({how, 2, 3}), json::decode_any, dog_.token()));
  }
  // Every handler has returned before any answer is given.
  ASSERT_TRUE(rx.wait(dog_.token()));
  // Starts as true so that the last check passes only if the second reply was really tried and
  // refused.
  std::atomic<bool> second_accepted{true};
  std::thread answerer([&] {
    std::lock_guard lk(parked->mu);
    for (auto& [numbers, responder] : parked->waiting) {
      std::int64_t total = 0;
      for (auto v : numbers.values) total += v;
      // The way to answer is read from the request itself, so the order in which the requests were
      // parked does not matter. The same element counts in the total: kValue is 0 and gives 0+2+3
      // = 5, kTwice is 4 and gives 4+2+3 = 9.
      switch (numbers.values[0]) {
        case kValue:
          EXPECT_TRUE(responder.reply(Sum{total}));
          break;
        case kAppError:
          EXPECT_TRUE(responder.reply_error(AppError{7, "too big"}));
          break;
        case kProtocolError:
          EXPECT_TRUE(responder.reply_error(invalid_params(Json("not summable"))));
          break;
        case kDropped:
          break;
        case kTwice:
          EXPECT_TRUE(responder.reply(Sum{total}));
          // A total of 0 differs from the first reply's 9, so the caller would notice if this one
          // went out instead.
          second_accepted = responder.reply(Sum{0});
          EXPECT_TRUE(responder.replied());
          break;
      }
    }
    // Needed for the fourth reply: parked is still held here and by the handler, so without the
    // clear the unanswered responder would live on and its caller would wait.
    parked->waiting.clear();  // the dropped responder answers on its own
  });
  answerer.join();

  // One of the two is set in each row, and result decides which branch of the loop below checks
  // the reply.
  struct Expected {
    std::optional<Json> result;
    std::optional<JsonRpcError> error;
  };
  const Expected expected[] = {
      {Json{{"total", 5}}, std::nullopt},
      {std::nullopt, JsonRpcError{-32007, "Application error", Json("too big")}},
      {std::nullopt, invalid_params(Json("not summable"))},
      {std::nullopt, internal_error(Json("request handler for `sum` ended without answering"))},
      {Json{{"total", 9}}, std::nullopt},
  };
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = replies[i].wait(dog_.token());
    ASSERT_TRUE(got);
    if (expected[i].result) {
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, *expected[i].result);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error(), *expected[i].error);
    }
  }
  EXPECT_FALSE(second_accepted.load());
}

// Covers both handler shapes, the one that gets a responder and the one that returns its result.
// Both count into calls, which must still be 0 at the end.
TEST_F(BinderPair, ParamsThatDoNotDecodeAreRefusedBeforeTheHandlerRuns) {
  std::atomic<int> calls{0};
  agent().request("late", decode_numbers, [&](Numbers, SumResponder r) {
    ++calls;
    r.reply(Sum{});
  });
  agent().request("now", decode_numbers, [&](Numbers) -> Result<Sum, AppError> {
    ++calls;
    return Sum{};
  });
  start();
  for (const char* method : {"late", "now"}) {
    SCOPED_TRACE(method);
    auto r = client_->request(method, Json{{"a", 1}}, dog_.token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, kInvalidParams);
    // rfind with position 0 matches only at the start, so this is a prefix test. The column is
    // left open because it depends on the exact text sent.
    EXPECT_EQ(r.error().data->get<std::string>().rfind(
                  "params: invalid type: map, expected a sequence at line 1 column ", 0),
              0u);
    // With null the error carries no line or column, so the whole text can be compared.
    auto absent = client_->request(method, nullptr, dog_.token());
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().data, Json("params: invalid type: null, expected a sequence"));
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(BinderPair, ImmediateResultsAndTheirErrorsAreMappedOnce) {
  agent().request("sum", decode_numbers, [](Numbers n) -> Result<Sum, AppError> {
    std::int64_t total = 0;
    for (auto v : n.values) total += v;
    // Goes through app_error_to_jsonrpc once: code 1 arrives as -32001 with "negative" as data.
    if (total < 0) return Unexpected{AppError{1, "negative"}};
    return Sum{total};
  });
  // A handler may answer in protocol terms where the application's error
  // has no counterpart.
  agent().request("strict", decode_numbers,
                  [](Numbers, std::stop_token) -> Result<Sum, JsonRpcError> {
                    // Already a protocol error, so it must arrive unchanged and not wrapped as
                    // "Application error".
                    return Unexpected{invalid_params(Json("no"))};
                  });
  agent().request("throws", decode_numbers,
                  [](Numbers) -> Result<Sum, AppError> { throw std::runtime_error("boom"); });
  start();

  EXPECT_EQ(client().call("sum", std::vector<int>{1, 2}, decode_sum, dog_.token())->total, 3);
  auto negative = client().call("sum", std::vector<int>{-4}, decode_sum, dog_.token());
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error(), (JsonRpcError{-32001, "Application error", Json("negative")}));
  auto strict = client().call("strict", std::vector<int>{}, decode_sum, dog_.token());
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), invalid_params(Json("no")));
  auto throws = client().call("throws", std::vector<int>{}, decode_sum, dog_.token());
  ASSERT_FALSE(throws);
  EXPECT_EQ(throws.error(), internal_error(Json("boom")));
  // A result of the wrong shape is the caller's parse error.
  auto wrong = client().call("sum", std::vector<int>{1}, json::decode_string, dog_.token());
  ASSERT_FALSE(wrong);
  // The handler succeeded and sent {"total":1}; the failure arises on the calling side, when
  // decode_string meets a map.
  EXPECT_EQ(wrong.error().code, kParseError);
  EXPECT_EQ(wrong.error().data->get<std::string>().rfind("invalid type: map, expected a string", 0),
            0u);
}

TEST_F(BinderPair, AsynchronousCallsAreToldOnceAfterTheNotificationsBeforeTheirReply) {
  // The agent notifies before it answers; the client's callback must see
  // every notification first, since both travel through its dispatcher.
  agent().request("count", decode_numbers, [this](Numbers n) -> Result<Sum, AppError> {
    for (auto v : n.values) (void)agent_->notify("tick", Json(v));
    // The total is the number of values, not their sum, so 4, 5, 6 gives 3, which is also the
    // number of ticks to expect.
    return Sum{static_cast<std::int64_t>(n.values.size())};
  });
  std::mutex mu;
  std::vector<std::int64_t> ticks;
  client().notification("tick", json::decode_i64, [&](std::int64_t v) {
    std::lock_guard lk(mu);
    ticks.push_back(v);
  });
  start();

  auto [tx, rx] = make_oneshot<std::pair<std::size_t, Result<Sum, JsonRpcError>>>();
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  std::atomic<int> told{0};
  client().call_async("count", std::vector<int>{4, 5, 6}, decode_sum,
                      [&, sender](Result<Sum, JsonRpcError> r) {
                        ++told;
                        // Counted inside the callback. Counting after the wait would also pass if
                        // a tick had come in behind the reply.
                        std::size_t seen;
                        {
                          std::lock_guard lk(mu);
                          seen = ticks.size();
                        }
                        sender->send({seen, std::move(r)});
                      });
  auto got = rx.wait(dog_.token());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 3u);
  ASSERT_TRUE(got->second);
  EXPECT_EQ(got->second->total, 3);
  EXPECT_EQ(told.load(), 1);
}

// Three calls to a method that does not answer end in three ways: stopped before the call, stopped
// while waiting, and cut off by the peer. A fourth is made once the connection is known to be
// closed.
TEST_F(BinderPair, AsynchronousCallsFailOnceWhenStoppedOrWhenTheConnectionEnds) {
  // Never answers: the responders are kept past the end of the connection,
  // so that no reply about a forgotten request can race the end.
  auto kept = std::make_shared<std::pair<std::mutex, std::vector<SumResponder>>>();
  agent().request("hang", decode_numbers, [kept](Numbers, SumResponder r) {
    std::lock_guard lk(kept->first);
    kept->second.push_back(std::move(r));
  });
  start();

  std::stop_source early;
  early.request_stop();
  auto stopped_before =
      client().call_future("hang", std::vector<int>{}, decode_sum, early.get_token());
  std::stop_source later;
  auto stopped_while_waiting =
      client().call_future("hang", std::vector<int>{}, decode_sum, later.get_token());
  // Has no stop token, so only the end of the connection can finish it; it must stay pending while
  // the other two are cancelled.
  auto ended = client().call_future("hang", std::vector<int>{}, decode_sum);

  auto first = stopped_before.wait(dog_.token());
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error(), internal_error(Json("request `hang` was cancelled")));

  later.request_stop();
  auto second = stopped_while_waiting.wait(dog_.token());
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), internal_error(Json("request `hang` was cancelled")));

  agent_->close();
  auto third = ended.wait(dog_.token());
  ASSERT_TRUE(third);
  ASSERT_FALSE(*third);
  // How the end reads ("the peer closed the connection", "the connection was
  // closed") is the transport's affair; that the call fails once is ours.
  EXPECT_EQ(third->error().code, kInternalError);
  EXPECT_TRUE(
      third->error().data->get<std::string>().starts_with("response to `hang` never received: "))
      << third->error().display();

  // Without this wait the next call might still be accepted and then fail with the "never
  // received" text instead.
  ASSERT_TRUE(client_->wait_closed(dog_.token()));
  std::atomic<int> told{0};
  std::optional<Result<Sum, JsonRpcError>> after;
  client().call_async("hang", std::vector<int>{}, decode_sum, [&](Result<Sum, JsonRpcError> r) {
    ++told;
    after.emplace(std::move(r));
  });
  // Told on the calling thread, at once.
  EXPECT_EQ(told.load(), 1);
  ASSERT_TRUE(after);
  ASSERT_FALSE(*after);
  EXPECT_EQ(after->error(), internal_error(Json("failed to send outgoing request `hang`")));
}

TEST_F(BinderPair, AThrowingNotificationHandlerIsReportedAndDispatchGoesOn) {
  agent().notification("boom", json::decode_any, [](Json) { throw std::runtime_error("kaboom"); });
  agent().request("ping", json::decode_any, [](Json) -> Result<Json, AppError> { return "pong"; });
  start();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(client().notify("boom", Json::object()));
  // Dispatched after the notification, so its reply means the handler has run.
  auto pong = client().call("ping", Json(), json::decode_string, dog_.token());
  // Taken before the assertion on pong, so that capturing stderr ends even when the ping failed.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, "pong");
  // Compares everything written to stderr since the capture began, so a second report of the same
  // failure would show.
  EXPECT_EQ(logged, "jsonrpc: notification handler for `boom` failed: kaboom\n");
}

}  // namespace
}  // namespace qm::jsonrpc
