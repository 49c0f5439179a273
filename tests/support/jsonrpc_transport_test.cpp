#include "support/jsonrpc_transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/jsonrpc.hpp"

namespace qm::jsonrpc {
namespace {

struct FdPair {
  int read_fd = -1;
  int write_fd = -1;
};
FdPair make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

std::shared_ptr<ByteStream> fd_stream(int r, int w) {
  auto s = make_fd_stream(r, w, FdOwnership::kOwned);
  EXPECT_TRUE(s);
  return s ? *s : nullptr;
}

TEST(JsonRpcLineTransport, SplitsLinesOverARealPipe) {
  auto p = make_pipe();
  auto t = make_line_transport(fd_stream(p.read_fd, -1));
  // Written in awkward pieces: blank lines, CRLF, a line split across
  // writes, and an unterminated last line.
  for (std::string_view piece : {"\n  \n{\"a\":1}\r", "\n{\"b\":", "2}\n\n{\"c\"", ":3}"})
    ASSERT_EQ(::write(p.write_fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  ::close(p.write_fd);
  for (std::string_view want : {R"({"a":1})", R"({"b":2})", R"({"c":3})"}) {
    auto m = t->receive({});
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, want);
  }
  auto end = t->receive({});
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, TransportError::Kind::kEndOfInput);
}

TEST(JsonRpcLineTransport, RefusesALineBeyondTheLimit) {
  auto [a, b] = make_duplex_pipe();
  auto t = make_line_transport(make_pipe_stream(std::move(a)), {.max_message_bytes = 16});
  ASSERT_TRUE(b.write("0123456789abcdef\n", {}));  // exactly the limit passes
  ASSERT_TRUE(b.write("0123456789abcdefX", {}));
  auto ok = t->receive({});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 16u);
  auto too_long = t->receive({});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, TransportError::Kind::kTooLong);
  EXPECT_EQ(too_long.error().display(), "message too long: more than 16 bytes");
}

TEST(JsonRpcLineTransport, StopAndCloseEndABlockedReceive) {
  auto p = make_pipe();
  auto t = make_line_transport(fd_stream(p.read_fd, -1));
  std::stop_source stop;
  stop.request_stop();
  auto stopped = t->receive(stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, TransportError::Kind::kStopped);

  Result<std::string, TransportError> r = std::string();
  std::thread reader([&] { r = t->receive({}); });
  t->close();
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportError::Kind::kClosed);
  ::close(p.write_fd);
}

// Two connections over two real pipes, as an agent process on stdin/stdout
// would be driven.
TEST(JsonRpcLineTransport, ConnectionsTalkOverRealPipes) {
  auto to_agent = make_pipe();
  auto to_client = make_pipe();
  JsonRpcConnection client(make_line_transport(fd_stream(to_client.read_fd, to_agent.write_fd)));
  JsonRpcConnection agent(make_line_transport(fd_stream(to_agent.read_fd, to_client.write_fd)));
  agent.on_request("echo", json::decode_any, [](Json p) -> Result<Json, JsonRpcError> { return p; });
  client.start();
  agent.start();
  std::stop_source never;
  Json big = Json(std::string(3 * 1024 * 1024, 'z'));
  for (const Json& p : {Json{{"k", "v"}}, big}) {
    auto r = client.request("echo", p, never.get_token());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(*r == p);
  }
  client.close();
  agent.close();
  auto deadline = SteadyClock::now() + std::chrono::seconds(60);
  EXPECT_TRUE(client.wait_finished_until(deadline, {}));
  EXPECT_TRUE(agent.wait_finished_until(deadline, {}));
}

TEST(JsonRpcChannelTransport, CarriesWholeMessagesAndEndsWhenThePeerCloses) {
  auto [a, b] = make_channel_transport_pair();
  ASSERT_TRUE(a->send("line one\nline two", {}));  // no framing: newlines are fine
  auto m = b->receive({});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, "line one\nline two");
  a->close();
  auto end = b->receive({});
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, TransportError::Kind::kEndOfInput);
  EXPECT_EQ(a->receive({}).error().kind, TransportError::Kind::kClosed);
}

}  // namespace
}  // namespace qm::jsonrpc
