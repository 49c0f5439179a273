/*
 * Checks the HTTP layer shared by model requests, from the parsing helpers up to whole exchanges
 * with a local mock server. The first tests cover pure functions for Retry-After values,
 * mail-style dates, context overflow and body decoding. The fixture tests then send requests
 * through `post_json`, which returns a 2xx response with its body unread and turns other outcomes
 * into an EngineError built with those helpers. Responses are queued on the server before the
 * request that uses them. The last test sorts errors into those worth trying again and the rest.
 */
#include "engine/core/llm/http.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/mock_http_server.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;

// Builds a fixed instant to pass as "now", so that waits computed from dates do not depend on the
// real clock.
qm::Timestamp at(std::int64_t secs, std::uint32_t nanos = 0) {
  return {secs, nanos};
}

// 2015-10-21T07:28:00Z
constexpr std::int64_t kOct21 = 1445412480;

// A value is either a whole number of seconds or a date, which is turned into the wait from `now`.
// Surrounding white space is ignored, and a single "+" before the digits is accepted. A date in
// the past means no wait, 0s, whereas an unusable value gives nullopt.
TEST(ParseRetryAfter, SecondsAndDates) {
  struct Case {
    std::string value;
    std::optional<std::chrono::nanoseconds> expected;
  };
  const auto now = at(kOct21);
  // The largest 64-bit number of seconds parses but exceeds what a nanosecond duration can hold,
  // so it becomes the maximum; one more no longer parses at all. In the date with +0200, 09:28:10
  // is 07:28:10 UTC, 10 s after `now`. A weekday that does not match the date makes the value
  // unusable.
  const Case cases[] = {
      {"120", 120s},
      {"  7 \t", 7s},
      {"\xE2\x80\x83"
       "5\xC2\xA0",
       5s},  // Unicode white space around
      {"+3", 3s},
      {"0", 0s},
      {"18446744073709551615", std::chrono::nanoseconds::max()},  // saturates
      {"18446744073709551616", std::nullopt},                     // beyond 64 bits
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"+", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:10 GMT", 10s},
      {"21 Oct 2015 07:28:10 +0000", 10s},
      {"Wed, 21 Oct 2015 09:28:10 +0200", 10s},
      {"Wed, 21 Oct 2015 07:27:00 GMT", 0s},            // in the past
      {"Thu, 21 Oct 2015 07:28:10 GMT", std::nullopt},  // wrong day name
      {"Wed, 21 Oct 2015 07:28:10", std::nullopt},      // no zone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_retry_after(c.value, now), c.expected) << "'" << c.value << "'";
  }
  // To the nanosecond: a date 10 s ahead of an instant with a fraction.
  EXPECT_EQ(parse_retry_after("Wed, 21 Oct 2015 07:28:10 GMT", at(kOct21, 250'000'000)), 9750ms);
}

// Names are matched without regard to case, and the weekday and the seconds may be left out. The
// zone is subtracted to reach UTC: 07:28 at -0500 is five hours later, and 02:28 EST is 07:28 UTC.
// Dates that do not exist, hour 24, unknown months and trailing text are rejected rather than
// adjusted.
TEST(ParseRfc2822, FormsAndValidation) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> secs;
  };
  const Case cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", kOct21},
      {"wed, 21 oct 2015 07:28:00 gmt", kOct21},
      {"21 Oct 2015 07:28 UT", kOct21},
      {"Wed , 21 Oct 2015 07:28:00 -0500", kOct21 + 5 * 3600},
      {"Wed, 21 Oct 2015 02:28:00 EST", kOct21},
      {"Wed, 21 Oct 15 07:28:00 Z", kOct21},  // obsolete two-digit year
      {"Wed, 21 Oct 2015 07:28:00 +0000 trailing", std::nullopt},
      {"Wed, 31 Sep 2015 07:28:00 GMT", std::nullopt},
      {"Sun, 29 Feb 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:00 GMT", std::nullopt},
      {"2015-10-21T07:28:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc2822(c.text);
    // Reduces the result to its seconds, so a failed parse and a wrong instant go through the same
    // comparison.
    EXPECT_EQ(t ? std::optional<std::int64_t>(t->secs) : std::nullopt, c.secs) << c.text;
  }
}

// Status 413 is an overflow whatever the body says. Status 400 needs one of the known phrases, in
// upper or lower case, since it also covers unrelated mistakes such as a bad key. Other statuses
// do not count even with a matching phrase: 500 and 422 stay ordinary HTTP errors.
TEST(IsContextOverflow, StatusAndPhrases) {
  struct Case {
    std::uint16_t status;
    std::string body;
    bool overflow;
  };
  const Case cases[] = {
      {413, "", true},
      {413, "anything", true},
      {400, "{\"error\":{\"code\":\"context_length_exceeded\"}}", true},
      {400, "This model's Maximum Context Length is 8192 tokens", true},
      {400, "Please REDUCE THE LENGTH OF THE MESSAGES.", true},
      {400, "prompt is too long: 210000 tokens > 200000 maximum", true},
      {400, "input exceeds the maximum number of tokens", true},
      {400, "request exceeds the available context size", true},
      {400, "Input EXCEEDS THE CONTEXT WINDOW", true},
      {400, "invalid api key", false},
      {500, "maximum context length", false},
      {422, "maximum context length", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_context_overflow(c.status, c.body), c.overflow) << c.status << " " << c.body;
  }
}

// The result is UTF-8 in each case. A byte order mark is removed, and an unknown charset, an
// unparsable media type or a missing header falls back to UTF-8. The lone byte E9 is not valid
// there and becomes the replacement character U+FFFD.
TEST(DecodeBodyText, CharsetFromContentType) {
  EXPECT_EQ(decode_body_text("\xEF\xBB\xBF{\"e\":1}", "application/json"), "{\"e\":1}");
  // The label iso-8859-1 is read as windows-1252, as the web encoding standard has it, so byte 80
  // becomes the euro sign instead of a control character.
  EXPECT_EQ(decode_body_text("caf\xE9 \x80", "text/plain; charset=iso-8859-1"),
            "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=no-such-thing"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(decode_body_text("caf\xE9", "not a media type; charset=latin1"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(decode_body_text("caf\xE9", std::nullopt), "caf\xEF\xBF\xBD");
}

// Gives each test its own server and client. GoogleTest builds a new fixture object per test, so
// queued responses and recorded requests do not carry over.
class PostJsonTest : public ::testing::Test {
 protected:
  MockHttpServer server;
  std::shared_ptr<qm::HttpClient> client = qm::HttpClient::create({}).value();
  // Supplies the stop tokens that the calls require; no test here requests a stop, so no failure
  // below comes from cancellation.
  std::stop_source never;

  // The members are deliberately not in alphabetical order, which lets a test see that they are
  // sent as inserted.
  EngineResult<qm::HttpResponse> post(const qm::HttpHeaders& headers = {}) {
    nlohmann::ordered_json body = {{"model", "m"}, {"stream", true}, {"a", 1}};
    return post_json(*client, server.url() + "/v1/chat/completions", headers, body,
                     never.get_token());
  }
};

// The body has no spaces and keeps its member order. "Content-Type" is added ahead of the caller's
// headers, and the repeated "X-Extra" stays two separate headers in the order given.
TEST_F(PostJsonTest, SendsCompactJsonWithHeadersInOrder) {
  server.push(MockResponse::json(200, "{}"));
  auto r = post({{"Authorization", "Bearer k"}, {"X-Extra", "1"}, {"X-Extra", "2"}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, R"({"model":"m","stream":true,"a":1})");
  std::vector<std::string> sent;
  for (const auto& [n, v] : req.headers) {
    // Keeps just the headers under test; others that the client adds itself would make the
    // comparison depend on its details.
    if (n == "Content-Type" || n == "Authorization" || n == "X-Extra") sent.push_back(n + "=" + v);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"Content-Type=application/json",
                                            "Authorization=Bearer k", "X-Extra=1", "X-Extra=2"}));
}

// Tests both edges of the range: 299 succeeds and 300 fails, so a redirect status is reported as
// an error. On success the body is left for the caller to read, while on failure it has already
// been read into the error.
TEST_F(PostJsonTest, SuccessOnlyFor2xx) {
  for (unsigned status : {200u, 201u, 299u}) {
    server.push(MockResponse::text(status, "body"));
    auto r = post();
    ASSERT_TRUE(r.has_value()) << status;
    EXPECT_EQ(r->status(), status);
    EXPECT_EQ(r->read_all(never.get_token()).value(), "body") << "body left unread for the caller";
  }
  for (unsigned status : {300u, 404u, 500u}) {
    server.push(MockResponse::text(status, "nope"));
    auto r = post();
    ASSERT_FALSE(r.has_value()) << status;
    ASSERT_TRUE(r.error().is(EngineErrorKind::Http)) << r.error().display();
    EXPECT_EQ(r.error().http_info()->status, status);
    EXPECT_EQ(r.error().http_info()->body, "nope");
  }
  // A 1xx head is interim for HTTP, never a final answer: what follows it
  // here is no response at all, and the request fails.
  MockResponse informational = MockResponse::text(199, "x");
  server.push(informational);
  EXPECT_FALSE(post().has_value());
}

// The overflow check comes before the general HTTP error, and the error text is the response body
// unchanged, empty for the 413. A Retry-After header does not turn an overflow into an HTTP error.
TEST_F(PostJsonTest, ErrorStatusesBecomeHttpOrContextErrors) {
  server.push(MockResponse::json(413, ""));
  auto too_large = post();
  ASSERT_TRUE(too_large.error().is(EngineErrorKind::ContextWindowExceeded));
  EXPECT_EQ(too_large.error().text(), "");

  std::string body = R"({"error":"This model's Maximum Context Length is 8k"})";
  server.push(MockResponse::json(400, body).with_header("Retry-After", "3"));
  auto overflow = post();
  ASSERT_TRUE(overflow.error().is(EngineErrorKind::ContextWindowExceeded));
  EXPECT_EQ(overflow.error().text(), body);
  EXPECT_EQ(overflow.error().display(), "Context window exceeded: " + body);

  // The same body that meant an overflow with 400 is a plain HTTP error with these statuses.
  for (unsigned status : {422u, 500u}) {
    server.push(MockResponse::json(status, body));
    auto e = post();
    ASSERT_TRUE(e.error().is(EngineErrorKind::Http)) << status;
  }
}

// Of two usable headers the first counts, so the wait is 120 s and not 5 s.
TEST_F(PostJsonTest, RetryAfterFromFirstUsableHeader) {
  server.push(MockResponse::json(429, "{}")
                  .with_header("Retry-After", "120")
                  .with_header("Retry-After", "5"));
  auto e = post();
  ASSERT_TRUE(e.error().is(EngineErrorKind::Http));
  EXPECT_EQ(e.error().http_info()->retry_after, std::chrono::nanoseconds(120s));

  // `parse_retry_after` itself would ignore a trailing no-break space, but a header value with
  // non-ASCII bytes is not used, so no wait is set.
  server.push(MockResponse::json(503, "{}").with_header("Retry-After", "1\xC2\xA0"));
  auto non_ascii = post();
  ASSERT_TRUE(non_ascii.error().is(EngineErrorKind::Http));
  EXPECT_FALSE(non_ascii.error().http_info()->retry_after.has_value());

  server.push(MockResponse::json(503, "{}"));
  EXPECT_FALSE(post().error().http_info()->retry_after.has_value());
}

// Error bodies go through the same decoding as `decode_body_text`: the byte order mark disappears,
// and bytes 93 and 94 become curly quotes.
TEST_F(PostJsonTest, ErrorBodyIsDecodedByItsCharset) {
  server.push(MockResponse::text(500, "\xEF\xBB\xBF{\"error\":\"x\"}", "application/json"));
  EXPECT_EQ(post().error().http_info()->body, "{\"error\":\"x\"}");
  server.push(MockResponse::text(500, "\x93quoted\x94", "text/plain; charset=iso-8859-1"));
  EXPECT_EQ(post().error().http_info()->body, "\xE2\x80\x9Cquoted\xE2\x80\x9D");
}

// The server announces 100 bytes, sends 9 and drops the connection. The status and headers had
// arrived by then, so they are kept, and a fixed text replaces the partial body. Reporting a
// request error instead would lose the 4 s wait.
TEST_F(PostJsonTest, BrokenErrorBodyKeepsStatusAndRetryAfter) {
  MockResponse broken;
  broken.status = 503;
  broken.raw = true;
  broken.headers = {{"Content-Length", "100"}, {"Retry-After", "4"}};
  broken.body = "{\"partial";
  broken.end = MockResponse::End::kDrop;
  server.push(broken);
  auto e = post();
  ASSERT_TRUE(e.error().is(EngineErrorKind::Http)) << e.error().display();
  EXPECT_EQ(e.error().http_info()->status, 503);
  EXPECT_EQ(e.error().http_info()->body, "<failed to read error body>");
  EXPECT_EQ(e.error().http_info()->retry_after, std::chrono::nanoseconds(4s));
}

// A server that answers a failure with a body it never ends is read only
// as far as the bound, and the error still comes.
TEST_F(PostJsonTest, AnErrorBodyIsReadOnlyUpToItsBound) {
  // Sends 8 chunks of 1024 bytes, 8192 in total, and then holds the connection open. The letters
  // differ by chunk, so the test can see which part of the body was kept.
  MockResponse endless = MockResponse::event_stream({}, 0ms, MockResponse::End::kHold);
  endless.status = 500;
  for (char c : std::string("abcdefgh")) {
    endless.chunks.push_back(qm::testing::MockChunk{0ms, std::string(1024, c)});
  }
  server.push(endless);
  qm::HttpClientOptions options;
  options.idle_timeout = 10s;
  auto bounded_client = qm::HttpClient::create(options).value();
  // Uses the client directly because the test needs the unread response, to hand it over with a
  // bound of 3000 bytes.
  auto response =
      bounded_client->post(server.url() + "/v1/chat/completions", {}, "{}", never.get_token());
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(response->status(), 500);
  EngineError e = http_error_from_response(std::move(response).value(), never.get_token(), 3000);
  ASSERT_TRUE(e.is(EngineErrorKind::Http));
  const std::string& body = e.http_info()->body;
  ASSERT_EQ(body.size(), 3000u) << body.substr(0, 40);
  // The bound cuts inside the third chunk: 1024 + 1024 + 952 = 3000. The bytes read up to the
  // bound are kept, not replaced by the text for a failed read.
  EXPECT_EQ(body, std::string(1024, 'a') + std::string(1024, 'b') + std::string(952, 'c'));
}

// Separates requests that cannot succeed from those that may work later. A header value with a
// line break or a URL without a scheme is refused as a permanent fault, the header before anything
// reaches the server. A refused connection is transient.
TEST_F(PostJsonTest, ClientFailuresAreRequestErrors) {
  auto bad_header = post({{"X-Injected", "a\r\nEvil: 1"}});
  ASSERT_TRUE(bad_header.error().is(EngineErrorKind::Request));
  EXPECT_FALSE(is_transient_request_error(bad_header.error()));
  EXPECT_EQ(server.request_count(), 0u);

  auto bad_url =
      post_json(*client, "no scheme here", {}, nlohmann::ordered_json::object(), never.get_token());
  ASSERT_TRUE(bad_url.error().is(EngineErrorKind::Request));
  EXPECT_FALSE(is_transient_request_error(bad_url.error()));

  const auto closed_port = qm::testing::closed_loopback_port();
  auto refused_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
  auto refused =
      post_json(*client, refused_url, {}, nlohmann::ordered_json::object(), never.get_token());
  ASSERT_TRUE(refused.error().is(EngineErrorKind::Request));
  EXPECT_TRUE(is_transient_request_error(refused.error())) << refused.error().display();
  EXPECT_TRUE(refused.error().display().starts_with("Request error: connection failed"));
  // It never got through: where it tried is kept for the user.
  ASSERT_NE(refused.error().unreachable_info(), nullptr);
  EXPECT_EQ(refused.error().unreachable_info()->address,
            "127.0.0.1:" + std::to_string(closed_port));
  EXPECT_EQ(bad_url.error().unreachable_info(), nullptr);
  EXPECT_EQ(bad_header.error().unreachable_info(), nullptr);
}

// Failing to connect and waiting too long may pass, so they are transient. TLS faults, invalid
// requests, cancellation and the general kind are not.
TEST(TransientRequestErrors, OnlyConnectAndTimeOutKinds) {
  using K = qm::HttpErrorKind;
  struct Case {
    K kind;
    bool transient;
  };
  for (const Case& c :
       {Case{K::kConnect, true}, Case{K::kConnectTimeout, true}, Case{K::kIdleTimeout, true},
        Case{K::kTls, false}, Case{K::kInvalidRequest, false}, Case{K::kCancelled, false},
        Case{K::kOther, false}}) {
    EXPECT_EQ(is_transient_request_error(request_error(qm::HttpError(c.kind, "detail"))),
              c.transient)
        << static_cast<int>(c.kind);
  }
  // Neither the kind nor the wording is enough alone: the first error is a request error whose
  // text lacks the colon after "failed", and the second has the right text but another kind.
  EXPECT_FALSE(is_transient_request_error(EngineError::request("connection failedx")));
  EXPECT_FALSE(is_transient_request_error(EngineError::other("connection failed: x")));
}

}  // namespace
}  // namespace quillmar
