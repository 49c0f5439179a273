#include "engine/core/llm/sse.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/llm/http.hpp"
#include "support/utf8.hpp"
#include "testing/mock_http_server.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using qm::testing::MockChunk;
using qm::testing::MockHttpServer;
using qm::testing::MockResponse;

std::vector<std::string> all_payloads(std::string_view bytes) {
  SseBuffer buffer;
  buffer.append(bytes);
  std::vector<std::string> out;
  while (auto p = next_sse_data(buffer)) out.push_back(*p);
  return out;
}

TEST(NextSseData, LineRules) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> payloads;
  };
  const Case cases[] = {
      {"with blank", "data: {}\n", {"{}"}},
      {"without blank", "data:{}\n", {"{}"}},
      {"empty payload", "data:\n", {""}},
      {"blank only", "data: \n", {""}},
      {"CR LF", "data: {\"a\":1}\r\n", {"{\"a\":1}"}},
      {"inner white space kept, outer trimmed", "data:   a  b \t\n", {"a  b"}},
      {"skipped lines",
       ": comment\nevent: x\nid: 7\nretry: 10\n\nData: no\n data: no\ndata: yes\n",
       {"yes"}},
      {"each data line its own payload", "data: a\ndata: b\n\n", {"a", "b"}},
      {"CR alone ends no line", "data: a\rdata: b\n", {"a\rdata: b"}},
      {"invalid UTF-8 replaced", "data: \xFFok\n", {"\xEF\xBF\xBDok"}},
      {"incomplete line waits", "data: a\ndata: b", {"a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(all_payloads(c.bytes), c.payloads) << c.what;
    // The unchecked payloads, cleaned, are the same ones.
    SseBuffer buffer;
    buffer.append(c.bytes);
    std::vector<std::string> cleaned;
    std::string storage;
    while (auto p = buffer.next_data_unchecked()) {
      cleaned.emplace_back(sse_clean_payload(*p, storage));
    }
    EXPECT_EQ(cleaned, c.payloads) << c.what;
  }
}

// A piece taken over behind its headroom reads as if appended, whether the
// unfinished line fits in front of it or not; the piece comes back empty.
TEST(NextSseData, TakenPiecesReadAsAppendedOnes) {
  constexpr std::size_t kHeadroom = 8;
  const struct {
    const char* what;
    std::string before;
    std::string piece;
    std::vector<std::string> payloads;
  } cases[] = {
      {"nothing waits", "", "data: a\n", {"a"}},
      {"a line finished by the piece", "data: a", "b\ndata: c\n", {"ab", "c"}},
      {"what waits fills the headroom", "dat", "a: 1234\n", {"1234"}},
      {"what waits is longer than the headroom", "data: 0123456789", "ab\n", {"0123456789ab"}},
      {"still unfinished", "data: x", "y", {}},
  };
  for (const auto& c : cases) {
    SseBuffer buffer;
    buffer.append("data: first\n" + c.before);
    ASSERT_EQ(next_sse_data(buffer), "first") << c.what;
    std::string piece = std::string(kHeadroom, '#') + c.piece;
    buffer.take_piece(piece, kHeadroom);
    EXPECT_TRUE(piece.empty()) << c.what;
    std::vector<std::string> got;
    while (auto p = next_sse_data(buffer)) got.push_back(*p);
    EXPECT_EQ(got, c.payloads) << c.what;
  }
}

TEST(NextSseData, UncheckedPayloadIsTheLineAsItStands) {
  SseBuffer buffer;
  buffer.append("data:  a \xFF \r\n: c\ndata:\xC3\n");
  EXPECT_EQ(buffer.next_data_unchecked(), " a \xFF \r");
  EXPECT_EQ(buffer.next_data_unchecked(), "\xC3");
  EXPECT_EQ(buffer.next_data_unchecked(), std::nullopt);
}

// The lines waiting are checked for UTF-8 together; a payload is said to be
// valid only when it is, whatever way the body was cut into pieces (appended
// or taken over), and every payload of a valid body is said to be valid. The
// payloads are those the plain call gives.
TEST(NextSseData, KnownValidPayloadsAreValidWhereverTheBodyIsCut) {
  const std::string good = "data: caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\n\n";
  const std::string bodies[] = {
      good + good + ": c\n" + good + "data: last",
      "data: a\xFF\n" + good + "data: \xE2\x82\n" + good + "data: \xC3\n\n" + good,
      "\xF0\x9F\n" + good + "data:\xF0\x9F\x98\x80\ndata: x\xED\xA0\x80y\n" + good,
  };
  for (const std::string& body : bodies) {
    SseBuffer reference;
    reference.append(body + "\n");
    std::vector<std::string> expected;
    while (auto p = reference.next_data_unchecked()) expected.emplace_back(*p);
    const bool body_valid = qm::is_valid_utf8(body);
    for (std::size_t piece = 1; piece <= 23; piece += 2) {
      for (bool take : {false, true}) {
        SseBuffer buffer;
        std::vector<std::string> got;
        auto drain = [&] {
          bool valid = false;
          while (auto p = buffer.next_data_unchecked(valid)) {
            got.emplace_back(*p);
            if (valid) {
              EXPECT_TRUE(qm::is_valid_utf8(*p)) << "piece " << piece;
            }
            if (body_valid) {
              EXPECT_TRUE(valid) << "piece " << piece;
            }
          }
        };
        const std::string whole = body + "\n";
        for (std::size_t at = 0; at < whole.size(); at += piece) {
          const std::string bytes = whole.substr(at, piece);
          if (take) {
            std::string held = "####" + bytes;
            buffer.take_piece(held, 4);
          } else {
            buffer.append(bytes);
          }
          drain();
        }
        EXPECT_EQ(got, expected) << "piece " << piece << (take ? " taken" : " appended");
      }
    }
  }
}

TEST(NextSseData, IncompleteLineStaysInTheBuffer) {
  SseBuffer buffer;
  buffer.append("data: first\n: note\ndata: sec");
  EXPECT_EQ(next_sse_data(buffer), "first");
  EXPECT_EQ(next_sse_data(buffer), std::nullopt);
  EXPECT_EQ(buffer.view(), "data: sec");
  buffer.append("ond\n");
  EXPECT_EQ(next_sse_data(buffer), "second");
  EXPECT_EQ(buffer.size(), 0u);
}

// Every reader test runs reading on the caller's thread and reading ahead on
// a thread of its own: the payloads and errors must not depend on it.
class SseReaderTest : public ::testing::TestWithParam<bool> {
 protected:
  MockHttpServer server;
  std::shared_ptr<qm::HttpClient> client = qm::HttpClient::create({}).value();
  std::stop_source never;

  SseReader open(std::size_t max_line_bytes = kMaxSseLineBytes) {
    auto r = post_json(*client, server.url() + "/stream", {}, nlohmann::ordered_json::object(),
                       never.get_token());
    EXPECT_TRUE(r.has_value()) << r.error().display();
    SseReader reader(std::move(r).value(), max_line_bytes);
    if (GetParam()) reader.read_ahead();
    return reader;
  }
  std::vector<std::string> drain(SseReader& reader) {
    std::vector<std::string> out;
    for (;;) {
      auto next = reader.next_data(never.get_token());
      EXPECT_TRUE(next.has_value()) << next.error().display();
      if (!next || !next->has_value()) return out;
      out.emplace_back(**next);
    }
  }
};

TEST_P(SseReaderTest, PayloadsAcrossChunkBoundariesAndFinalLineWithoutFeed) {
  // Lines split at awkward places, the last one without its line feed.
  server.push(MockResponse::event_stream(
      {"data: {\"a\"", ":1}\r\n\nda", "ta: [DONE]\n\n: keep-alive\n", "data: tail"}, 2ms));
  auto reader = open();
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"{\"a\":1}", "[DONE]", "tail"}));
}

// The bytes of one read are appended where the last one left off, whatever
// the split: in a field name, in "\r\n", in a multi-byte character.
TEST_P(SseReaderTest, EverySplitOfTheBodyGivesTheSamePayloads) {
  const std::string body = ": c\r\ndata: {\"a\":\"é\"}\r\n\ndata:x\nevent: e\ndata: [DONE]\n\n";
  const std::vector<std::string> expected = {"{\"a\":\"é\"}", "x", "[DONE]"};
  for (std::size_t at = 1; at < body.size(); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    server.push(MockResponse::event_stream({body.substr(0, at), body.substr(at)}, 1ms));
    auto reader = open();
    EXPECT_EQ(drain(reader), expected);
  }
}

TEST_P(SseReaderTest, LineLimitIsExact) {
  constexpr std::size_t kLimit = 4096;
  std::string line = "data: " + std::string(kLimit - 6, 'x');
  MockResponse at_limit = MockResponse::event_stream({line, "\n"}, 20ms);
  server.push(at_limit);
  auto ok = open(kLimit);
  auto payloads = drain(ok);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].size(), kLimit - 6);

  // One byte more fails without waiting for the (never coming) line feed.
  server.push(MockResponse::event_stream({line + "x"}, 0ms, MockResponse::End::kHold));
  auto over = open(kLimit);
  auto r = over.next_data(never.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(EngineErrorKind::Parse));
  EXPECT_EQ(r.error().display(), "Parse error: stream line longer than 4096 bytes");
  server.release_held();
}

// One event may carry a whole tool call's arguments: lines of several
// mebibytes pass under the default limit, which is the engine's largest
// message size.
TEST_P(SseReaderTest, DefaultLimitAdmitsMultiMebibyteEvents) {
  const std::string big(3 * 1024 * 1024, 'y');
  std::vector<std::string> pieces;
  const std::string event = "data: " + big + "\n\ndata: after\n\n";
  for (std::size_t at = 0; at < event.size(); at += 65536)
    pieces.push_back(event.substr(at, 65536));
  server.push(MockResponse::event_stream(std::move(pieces)));
  auto reader = open();
  auto payloads = drain(reader);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], big);
  EXPECT_EQ(payloads[1], "after");
}

// The limit bounds one line, not a chunk: more complete lines than the
// limit in one read pass.
TEST_P(SseReaderTest, ManyShortLinesInOneChunk) {
  std::string chunk;
  std::size_t n = 0;
  while (chunk.size() < 3 * 1024 * 1024) {
    chunk += "data: " + std::to_string(n++) + "\n";
  }
  server.push(MockResponse::event_stream({chunk}));
  auto reader = open(1024 * 1024);
  auto payloads = drain(reader);
  ASSERT_EQ(payloads.size(), n);
  EXPECT_EQ(payloads.back(), std::to_string(n - 1));
}

TEST_P(SseReaderTest, BrokenStreamIsARequestError) {
  server.push(MockResponse::event_stream({"data: 1\n"}, 0ms, MockResponse::End::kDrop));
  auto reader = open();
  EXPECT_EQ(reader.next_data(never.get_token()).value(), "1");
  auto r = reader.next_data(never.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(EngineErrorKind::Request)) << r.error().display();
}

TEST_P(SseReaderTest, CancelInFlightReturnsPromptly) {
  server.push(MockResponse::event_stream({"data: hello\n\n"}, 0ms, MockResponse::End::kHold));
  auto reader = open();
  std::stop_source stop;
  ASSERT_EQ(reader.next_data(stop.get_token()).value(), "hello");

  std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
  std::jthread canceller([&] {
    std::this_thread::sleep_for(30ms);
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  auto r = reader.next_data(stop.get_token());
  auto latency = std::chrono::steady_clock::now() - stopped_at.load();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(EngineErrorKind::Request));
  EXPECT_FALSE(is_transient_request_error(r.error())) << "a cancelled request is never retried";
  // The goal is 100 ms (bench_sse_reader reports the real figure); the bound
  // here only catches a cancellation that waits for a timer.
  EXPECT_LT(latency, 1s);
}

// Dropped while its reading thread waits on a server that never ends the
// body, the reader cancels that read rather than waiting for it.
TEST_P(SseReaderTest, DroppedMidStreamEndsItsReading) {
  server.push(MockResponse::event_stream({"data: one\n\n"}, 0ms, MockResponse::End::kHold));
  auto reader = std::make_unique<SseReader>(open());
  ASSERT_EQ(reader->next_data(never.get_token()).value(), "one");
  auto dropped = std::async(std::launch::async, [&reader] { reader.reset(); });
  EXPECT_EQ(dropped.wait_for(10s), std::future_status::ready);
  server.release_held();
}

// Many more pieces than are read ahead, the stream stopped in the middle:
// the payloads before arrive in order, then "request cancelled".
TEST_P(SseReaderTest, StopAfterManyPiecesIsACancellation) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 64; ++i) pieces.push_back("data: " + std::to_string(i) + "\n\n");
  server.push(MockResponse::event_stream(pieces, 0ms, MockResponse::End::kHold));
  auto reader = open();
  std::stop_source stop;
  for (int i = 0; i < 64; ++i) {
    auto next = reader.next_data(stop.get_token());
    ASSERT_TRUE(next.has_value()) << next.error().display();
    ASSERT_EQ(next->value(), std::to_string(i));
  }
  stop.request_stop();
  auto r = reader.next_data(stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Request error: request cancelled");
  server.release_held();
}

INSTANTIATE_TEST_SUITE_P(Reading, SseReaderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "Ahead" : "Inline";
                         });

}  // namespace
}  // namespace quillmar
