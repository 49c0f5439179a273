#include "engine/core/llm/sse.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/llm/http.hpp"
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

class SseReaderTest : public ::testing::Test {
 protected:
  MockHttpServer server;
  std::shared_ptr<qm::HttpClient> client = qm::HttpClient::create({}).value();
  std::stop_source never;

  SseReader open(std::size_t max_line_bytes = kMaxSseLineBytes) {
    auto r = post_json(*client, server.url() + "/stream", {}, nlohmann::ordered_json::object(),
                       never.get_token());
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return SseReader(std::move(r).value(), max_line_bytes);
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

TEST_F(SseReaderTest, PayloadsAcrossChunkBoundariesAndFinalLineWithoutFeed) {
  // Lines split at awkward places, the last one without its line feed.
  server.push(MockResponse::event_stream(
      {"data: {\"a\"", ":1}\r\n\nda", "ta: [DONE]\n\n: keep-alive\n", "data: tail"}, 2ms));
  auto reader = open();
  EXPECT_EQ(drain(reader), (std::vector<std::string>{"{\"a\":1}", "[DONE]", "tail"}));
}

// The bytes of one read are appended where the last one left off, whatever
// the split: in a field name, in "\r\n", in a multi-byte character.
TEST_F(SseReaderTest, EverySplitOfTheBodyGivesTheSamePayloads) {
  const std::string body = ": c\r\ndata: {\"a\":\"é\"}\r\n\ndata:x\nevent: e\ndata: [DONE]\n\n";
  const std::vector<std::string> expected = {"{\"a\":\"é\"}", "x", "[DONE]"};
  for (std::size_t at = 1; at < body.size(); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    server.push(MockResponse::event_stream({body.substr(0, at), body.substr(at)}, 1ms));
    auto reader = open();
    EXPECT_EQ(drain(reader), expected);
  }
}

TEST_F(SseReaderTest, LineLimitIsExact) {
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
TEST_F(SseReaderTest, DefaultLimitAdmitsMultiMebibyteEvents) {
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
TEST_F(SseReaderTest, ManyShortLinesInOneChunk) {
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

TEST_F(SseReaderTest, BrokenStreamIsARequestError) {
  server.push(MockResponse::event_stream({"data: 1\n"}, 0ms, MockResponse::End::kDrop));
  auto reader = open();
  EXPECT_EQ(reader.next_data(never.get_token()).value(), "1");
  auto r = reader.next_data(never.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(EngineErrorKind::Request)) << r.error().display();
}

TEST_F(SseReaderTest, CancelInFlightReturnsPromptly) {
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

}  // namespace
}  // namespace quillmar
