/*
 * Exercises the HTTP client end to end against an in-process mock server. A test scripts the
 * server's answer first, sends a request through the client, then checks the response and, where
 * it matters, what the server recorded. A request yields either a response or an error with a
 * kind, and the body is then pulled from that response in pieces or whole, so a failure can
 * surface at either stage. Calls take a stop token; most tests pass one that is not stopped, while
 * the cancellation tests stop theirs from a second thread. Time-outs are shortened per client so
 * that waits expire quickly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/concurrency.hpp"
#include "support/http.hpp"
#include "testing/mock_http_server.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using qm::testing::MockChunk;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;

// The defaults give a client that follows no redirects and waits 5 s for a connection or for data.
// The check on the result is an EXPECT because gtest's ASSERT macros return void and cannot be
// used in a function that returns a value.
std::shared_ptr<HttpClient> make_client(std::chrono::milliseconds connect = 5s,
                                        std::chrono::milliseconds idle = 5s, int redirects = 0) {
  HttpClientOptions o;
  o.connect_timeout = connect;
  o.idle_timeout = idle;
  o.max_redirects = redirects;
  auto c = HttpClient::create(o);
  EXPECT_TRUE(c.has_value());
  return c.value();
}

// gtest builds a new fixture for each test, so the server's request and connection counts start
// from zero. Members are destroyed in reverse order, so the fixture drops its client before the
// server goes away.
class HttpClientTest : public ::testing::Test {
 protected:
  MockHttpServer server;
  std::shared_ptr<HttpClient> client = make_client();
  // No test requests a stop on this source; its tokens satisfy the client's signature without
  // cancelling anything.
  std::stop_source never;
};

TEST_F(HttpClientTest, StatusesHeadersAndBodiesComeBackAsSent) {
  struct Case {
    unsigned status;
    std::string body;
  };
  // 404 and 500 must arrive as ordinary responses with readable bodies: an HTTP error status is
  // not a client error. The 201 case covers an empty body.
  for (const Case& c : {Case{200, "ok"}, Case{201, ""}, Case{404, "missing"},
                        Case{500, "{\"error\":1}"}, Case{299, "edge"}}) {
    SCOPED_TRACE(c.status);
    auto resp = MockResponse::text(c.status, c.body);
    // The two spellings differ in case on purpose: lookups must treat them as one header, with
    // header() giving the first value and header_values() both in arrival order.
    resp.with_header("X-Multi", "one").with_header("x-multi", "two");
    server.push("/s", resp);
    auto r = client->get(server.url() + "/s?q=1", {}, never.get_token());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->status(), c.status);
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-MULTI"), "one");
    EXPECT_EQ(r->header_values("x-multi"), (std::vector<std::string_view>{"one", "two"}));
    EXPECT_FALSE(r->header("absent").has_value());
    EXPECT_EQ(r->read_all(never.get_token()).value(), c.body);
    // Reading past the end gives a successful result holding no chunk, not an error, even after
    // read_all has consumed the body.
    EXPECT_FALSE(r->read_chunk(never.get_token()).value().has_value()) << "end stays the end";
  }
}

TEST_F(HttpClientTest, RequestIsSentWithHeadersInOrderAndExactBody) {
  server.push(MockResponse::json(200, "{}"));
  std::string body(2 * 1024 * 1024, 'x');  // large enough that curl would ask for 100-continue
  body.front() = '{';
  auto r = client->post(server.url() + "/v1/chat/completions",
                        {{"Content-Type", "application/json"},
                         {"Authorization", "Bearer k"},
                         {"X-Dup", "1"},
                         {"X-Dup", "2"},
                         {"X-Empty", ""},
                         {"X-Utf8", "caf\xc3\xa9\tend"}},
                        body, never.get_token());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/v1/chat/completions");
  EXPECT_EQ(q.body, body);
  EXPECT_EQ(q.header("content-type"), "application/json");
  EXPECT_EQ(q.header("authorization"), "Bearer k");
  EXPECT_EQ(q.header("x-empty"), "");
  EXPECT_EQ(q.header("x-utf8"), "caf\xc3\xa9\tend");
  EXPECT_FALSE(q.header("expect").has_value());
  std::vector<std::string> dups;
  // Walks the raw list because a lookup by name would not show both values or their order. The
  // comparison is case-sensitive, so it also checks that the name was sent as spelled.
  for (const auto& [n, v] : q.headers) {
    if (n == "X-Dup") dups.push_back(v);
  }
  EXPECT_EQ(dups, (std::vector<std::string>{"1", "2"}));

  // Without a Content-Type of the caller's, none is invented for the body.
  server.push(MockResponse::text(200, ""));
  // libcurl labels a POST body as form data by default, so the client has to suppress that header
  // when the caller gives none.
  ASSERT_TRUE(client->post(server.url() + "/p", {}, "raw", never.get_token()).has_value());
  EXPECT_FALSE(server.requests().back().header("content-type").has_value());
}

TEST_F(HttpClientTest, InvalidHeadersAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    HttpHeader header;
  };
  const Case cases[] = {
      {"CR LF in value", {"X-A", "v\r\nX-Injected: 1"}},
      {"LF in value", {"X-A", "v\nw"}},
      {"CR in value", {"X-A", "v\rw"}},
      {"NUL in value", {"X-A", std::string("v\0w", 3)}},
      {"DEL in value", {"X-A", "v\x7f"}},
      {"space in name", {"X A", "v"}},
      {"colon in name", {"X:A", "v"}},
      {"empty name", {"", "v"}},
      {"CR LF in name", {"X-A\r\nX-B", "v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = client->post(server.url() + "/x", {c.header}, "{}", never.get_token());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), HttpErrorKind::kInvalidRequest);
  }
  auto bad_method = client->send({"GE T", server.url(), {}, {}}, never.get_token());
  EXPECT_EQ(bad_method.error().kind(), HttpErrorKind::kInvalidRequest);
  // Zero connections, not just zero requests, shows that validation happens before the client even
  // dials the server.
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, BadUrlsAreInvalidRequests) {
  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "not a url", ""}) {
    SCOPED_TRACE(url);
    auto r = client->get(url, {}, never.get_token());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), HttpErrorKind::kInvalidRequest) << r.error().display();
  }
}

TEST_F(HttpClientTest, RedirectsAreReturnedNotFollowed) {
  auto redirect = MockResponse::text(302, "moved").with_header("Location", "/elsewhere");
  // Registered with set rather than push because two clients request this path in turn, and both
  // need the same answer.
  server.set("/start", redirect);
  server.set("/elsewhere", MockResponse::text(200, "arrived"));
  auto r = client->get(server.url() + "/start", {}, never.get_token());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status(), 302);
  EXPECT_EQ(r->header("location"), "/elsewhere");
  EXPECT_EQ(r->read_all(never.get_token()).value(), "moved");
  EXPECT_EQ(server.request_count(), 1u);

  // A client built to follow them does.
  auto following = make_client(5s, 5s, 3);
  auto f = following->get(server.url() + "/start", {}, never.get_token());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->status(), 200);
  EXPECT_EQ(f->read_all(never.get_token()).value(), "arrived");
}

TEST_F(HttpClientTest, BodyIsStreamedBeforeTheResponseEnds) {
  // The server sends three events, then holds the response open: a client
  // that buffered the whole body would never return them.
  server.push(MockResponse::event_stream({"data: a\n\n", "data: b\n\n", "data: c\n\n"}, 5ms,
                                         MockResponse::End::kHold));
  auto r = client->post(server.url() + "/stream", {}, "{}", never.get_token());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->header("content-type"), "text/event-stream");
  std::string got;
  // Each event is 9 bytes, so three make 27. The loop counts bytes rather than chunks because a
  // read need not line up with one event, and it must stop there: another read would wait on the
  // held response.
  while (got.size() < 27) {
    auto chunk = r->read_chunk(never.get_token());
    ASSERT_TRUE(chunk.has_value()) << chunk.error().display();
    ASSERT_TRUE(chunk->has_value());
    got += **chunk;
  }
  EXPECT_EQ(got, "data: a\n\ndata: b\n\ndata: c\n\n");
  server.release_held();
}

TEST_F(HttpClientTest, ConnectionDroppedMidStreamIsAnErrorAfterTheDataSent) {
  server.push(
      MockResponse::event_stream({"data: 1\n\n", "data: 2\n\n"}, 0ms, MockResponse::End::kDrop));
  auto r = client->get(server.url() + "/", {}, never.get_token());
  ASSERT_TRUE(r.has_value());
  std::string got;
  for (;;) {
    auto chunk = r->read_chunk(never.get_token());
    // The result has two layers: the outer one is empty on an error, the inner one at a normal end
    // of body. A dropped connection must show in the outer layer, and only after both events have
    // been handed over.
    if (!chunk) {
      EXPECT_EQ(chunk.error().kind(), HttpErrorKind::kOther) << chunk.error().display();
      EXPECT_FALSE(chunk.error().is_timeout());
      break;
    }
    ASSERT_TRUE(chunk->has_value()) << "a truncated body must not read as complete";
    got += **chunk;
  }
  EXPECT_EQ(got, "data: 1\n\ndata: 2\n\n");
  EXPECT_FALSE(r->read_chunk(never.get_token()).has_value()) << "the error stays";
}

// read_all gathers a body whole and in order, sized from its length or
// pieced together without one, after whatever an earlier read_chunk took;
// a body cut short is an error, never a shorter body.
TEST_F(HttpClientTest, ReadAllGathersTheRestOfTheBodyWithOrWithoutALength) {
  // Bytes that differ along the body, so a lost or reordered piece shows.
  auto pattern = [](std::size_t n, char seed) {
    std::string out(n, ' ');
    // The letter advances every 7 bytes and wraps after 182. With seed 3, bytes 0 to 6 are 'd' and
    // byte 7 is 'e'.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i / 7 + seed) % 26);
    return out;
  };
  std::vector<std::string> pieces;
  // Each piece has its own length and starting letter: piece 0 is 50,000 bytes from 'a', piece 1
  // is 50,001 from 'b'. The 40 together come to 2,000,780 bytes.
  for (char i = 0; i < 40; ++i) pieces.push_back(pattern(50'000 + i, i));
  std::string joined;
  for (const auto& p : pieces) joined += p;
  struct Case {
    const char* name;
    MockResponse response;
    std::string body;
    bool read_first_piece = false;
    bool truncated = false;
  };
  const std::string sized = pattern(3 * 1024 * 1024 + 5, 3);
  Case cases[] = {
      {"with a length", MockResponse::text(200, sized), sized},
      {"with a length, after read_chunk", MockResponse::text(200, sized), sized, true},
      {"chunked", MockResponse::event_stream(pieces), joined},
      {"chunked, after read_chunk", MockResponse::event_stream(pieces), joined, true},
      {"chunked, dropped", MockResponse::event_stream(pieces, 0ms, MockResponse::End::kDrop),
       joined, false, true},
      {"empty with a length", MockResponse::text(200, ""), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.push("/b", c.response);
    auto r = client->get(server.url() + "/b", {}, never.get_token());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    std::string got;
    // Whatever this read takes is missing from read_all's result, so the two are joined before
    // comparing.
    if (c.read_first_piece) got = r->read_chunk(never.get_token()).value().value();
    auto rest = r->read_all(never.get_token());
    // The bytes received before the drop are not compared here; read_all reports just the error.
    if (c.truncated) {
      ASSERT_FALSE(rest.has_value());
      EXPECT_EQ(rest.error().kind(), HttpErrorKind::kOther);
      continue;
    }
    ASSERT_TRUE(rest.has_value()) << rest.error().display();
    got += *rest;
    EXPECT_EQ(got.size(), c.body.size());
    // A plain boolean check, since EXPECT_EQ would print both multi-megabyte strings on a
    // mismatch.
    EXPECT_TRUE(got == c.body);
  }
}

// read_into appends to what the caller already holds; at the end or after
// an error it leaves that untouched, and the outcome stays.
TEST_F(HttpClientTest, ReadIntoAppendsEachPieceThenTheEndOrTheError) {
  for (auto end : {MockResponse::End::kComplete, MockResponse::End::kDrop}) {
    const bool dropped = end == MockResponse::End::kDrop;
    SCOPED_TRACE(dropped ? "dropped" : "complete");
    server.push(MockResponse::event_stream({"data: 1\n\n", "data: 2\n\n"}, 2ms, end));
    auto r = client->get(server.url() + "/", {}, never.get_token());
    ASSERT_TRUE(r.has_value());
    std::string got = "kept:";
    for (;;) {
      // The copy is taken before each read so that the final one, whether end or error, can be
      // shown to leave the buffer alone.
      const std::string before = got;
      auto more = r->read_into(got, never.get_token());
      // An error and a false value both finish the loop; which of the two is expected depends on
      // how the server ended the stream.
      if (!more || !*more) {
        EXPECT_EQ(got, before) << "nothing is appended at the end or on an error";
        ASSERT_EQ(more.has_value(), !dropped) << (more ? "" : more.error().display());
        auto again = r->read_into(got, never.get_token());
        EXPECT_EQ(again.has_value(), more.has_value()) << "the outcome stays";
        break;
      }
      // A true result must bring at least one byte, otherwise a caller looping on it could spin
      // without progress.
      EXPECT_GT(got.size(), before.size());
    }
    EXPECT_EQ(got, "kept:data: 1\n\ndata: 2\n\n");
  }
}

TEST(HttpClientErrors, RefusedConnectionIsAConnectFailure) {
  auto client = make_client();
  std::stop_source never;
  auto url = "http://127.0.0.1:" + std::to_string(qm::testing::closed_loopback_port()) + "/";
  auto r = client->get(url, {}, never.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), HttpErrorKind::kConnect) << r.error().display();
  EXPECT_TRUE(r.error().is_connect());
  EXPECT_FALSE(r.error().is_timeout());
}

TEST(HttpClientErrors, UnansweredConnectTimesOut) {
  // A listener that merely never accepts is not enough, as the kernel completes handshakes while
  // its queue has room. The queue has to be full for a connect to hang, and the test is skipped
  // where that cannot be arranged.
  qm::testing::StalledListener stalled;
  if (!stalled.ok()) GTEST_SKIP() << "could not fill a loopback accept queue here";
  auto client = make_client(200ms, 5s);
  std::stop_source never;
  auto start = SteadyClock::now();
  auto r = client->get(stalled.url() + "/", {}, never.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), HttpErrorKind::kConnectTimeout) << r.error().display();
  EXPECT_TRUE(r.error().is_timeout());
  // A loose bound for slow machines; the error kind is what shows that the 200 ms connect limit
  // fired and not the 5 s idle one.
  EXPECT_LT(SteadyClock::now() - start, 10s);
}

TEST_F(HttpClientTest, IdleTimeOutCoversTheHeadAndEachPauseOfTheBody) {
  auto quick = make_client(5s, 200ms);

  MockResponse slow_head = MockResponse::text(200, "late");
  // Far beyond the 200 ms idle limit, so the request can only end early by timing out before any
  // header arrives.
  slow_head.head_delay = 30s;
  server.push("/slow-head", slow_head);
  auto head = quick->get(server.url() + "/slow-head", {}, never.get_token());
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind(), HttpErrorKind::kIdleTimeout) << head.error().display();

  server.push("/stalls",
              MockResponse::event_stream({"data: x\n\n"}, 0ms, MockResponse::End::kHold));
  auto r = quick->get(server.url() + "/stalls", {}, never.get_token());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->read_chunk(never.get_token()).value(), "data: x\n\n");
  auto stalled = r->read_chunk(never.get_token());
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind(), HttpErrorKind::kIdleTimeout);
  EXPECT_TRUE(stalled.error().is_timeout());
  server.release_held();
}

TEST_F(HttpClientTest, StreamThatKeepsDeliveringOutlivesTheIdleTimeOut) {
  auto short_idle = make_client(5s, 400ms);
  std::vector<std::string> events(12, "data: tick\n\n");
  // The whole stream lasts longer than the 400 ms limit, yet each 60 ms gap is well inside it. A
  // limit on total time would fail here; one that restarts with new data does not.
  server.push(MockResponse::event_stream(events, 60ms));  // ~720 ms in total
  auto r = short_idle->get(server.url() + "/", {}, never.get_token());
  ASSERT_TRUE(r.has_value());
  auto body = r->read_all(never.get_token());
  ASSERT_TRUE(body.has_value()) << body.error().display();
  EXPECT_EQ(body->size(), 12u * 12u);
}

TEST_F(HttpClientTest, StopInterruptsAHeldStreamAtOnce) {
  server.push(MockResponse::event_stream({"data: first\n\n"}, 0ms, MockResponse::End::kHold));
  auto r = client->get(server.url() + "/", {}, never.get_token());
  ASSERT_TRUE(r.has_value());
  std::stop_source stop;
  // Taking the only event first leaves the next read with nothing to return, so it has to block
  // until the stop.
  ASSERT_EQ(r->read_chunk(stop.get_token()).value(), "data: first\n\n");

  // Written by the cancelling thread and read by the test thread, hence atomic. It is stored
  // before the stop is requested, so a read woken by that stop finds it set.
  std::atomic<SteadyClock::time_point> stopped_at{};
  std::jthread canceller([&] {
    // Gives the test thread time to be blocked inside read_chunk before the stop arrives.
    std::this_thread::sleep_for(50ms);
    stopped_at = SteadyClock::now();
    stop.request_stop();
  });
  auto chunk = r->read_chunk(stop.get_token());
  auto returned_at = SteadyClock::now();
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().kind(), HttpErrorKind::kCancelled);
  // The idle time-out is 5 s and the progress callback ticks once a second:
  // returning well under either shows the wake-up path works.
  EXPECT_LT(returned_at - stopped_at.load(), 1s);
}

TEST_F(HttpClientTest, StopInterruptsTheWaitForTheHead) {
  MockResponse slow = MockResponse::text(200, "late");
  slow.head_delay = 30s;
  server.push(slow);
  std::stop_source stop;
  std::jthread canceller([&] {
    // Waiting until the server has seen the request makes the stop land during the wait for the
    // head, not while connecting.
    ASSERT_TRUE(server.wait_for_requests(1));
    stop.request_stop();
  });
  auto start = SteadyClock::now();
  auto r = client->get(server.url() + "/", {}, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), HttpErrorKind::kCancelled);
  // Below the 30 s head delay. The 5 s idle limit would also return in time, but with a different
  // error kind.
  EXPECT_LT(SteadyClock::now() - start, 10s);

  // An already stopped token sends nothing.
  auto before = server.request_count();
  // A stop source cannot be reset, so its token is still stopped for this second request.
  EXPECT_EQ(client->get(server.url() + "/", {}, stop.get_token()).error().kind(),
            HttpErrorKind::kCancelled);
  EXPECT_EQ(server.request_count(), before);
}

TEST_F(HttpClientTest, FinishedRequestsReuseTheConnection) {
  server.set("/r", MockResponse::text(200, "again"));
  for (int i = 0; i < 3; ++i) {
    auto r = client->get(server.url() + "/r", {}, never.get_token());
    ASSERT_TRUE(r.has_value());
    // Reading the body to its end is what frees the connection for the next request.
    EXPECT_EQ(r->read_all(never.get_token()).value(), "again");
  }
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  server.set_handler([](const qm::testing::RecordedRequest& req) {
    return MockResponse::text(200, "echo:" + req.body);
  });
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // The thread number is captured by value because the loop variable changes while earlier
      // threads are still running.
      threads.emplace_back([&, t] {
        std::stop_source never_t;
        for (int i = 0; i < 5; ++i) {
          std::string body = std::to_string(t) + "-" + std::to_string(i);
          auto r = client->post(server.url() + "/echo", {}, body, never_t.get_token());
          // Each body is unique, such as "3-4" for thread 3's last request, so an answer delivered
          // to the wrong thread would not match. A failed read becomes an empty string and is not
          // counted.
          if (r && r->read_all(never_t.get_token()).value_or("") == "echo:" + body) ++ok;
        }
      });
    }
  }
  // The jthreads joined when the inner scope closed, so the count is final: 8 threads times 5
  // requests.
  EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace qm
