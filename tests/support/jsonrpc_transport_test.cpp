#include "support/jsonrpc_transport.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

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

// A peer that has gone (a child agent or server that died) fails the write
// with the pipe's error; the writing process lives on, with no signal left
// pending, whatever SIGPIPE's disposition.
TEST(JsonRpcFdStream, AWriteToAClosedPipeFailsWithoutASignal) {
  auto previous = ::signal(SIGPIPE, SIG_DFL);
  auto p = make_pipe();
  ::close(p.read_fd);
  auto stream = fd_stream(-1, p.write_fd);
  ASSERT_TRUE(stream);
  auto written = stream->write("{}\n", {});
  ::signal(SIGPIPE, previous);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, TransportError::Kind::kIo);
  EXPECT_EQ(written.error().detail, std::strerror(EPIPE));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// A write that fails because the peer stopped reading makes the connection
// stop its reading and close the stream, often before the read has seen
// the peer go: the read says why all the same. With a peer that still
// reads, a stopped or closed read says just that.
TEST(JsonRpcFdStream, AReadEndedAfterThePeerStoppedReadingSaysSo) {
  struct Case {
    const char* name;
    bool peer_reads;
    bool close_stream;  // else: stop the read
    TransportError::Kind said;
  };
  const Case cases[] = {
      {"closed", false, true, TransportError::Kind::kPeerStoppedReading},
      {"stopped", false, false, TransportError::Kind::kPeerStoppedReading},
      {"closed, the peer reading", true, true, TransportError::Kind::kClosed},
      {"stopped, the peer reading", true, false, TransportError::Kind::kStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_peer = make_pipe();
    auto to_peer = make_pipe();
    auto stream = fd_stream(from_peer.read_fd, to_peer.write_fd);
    if (!c.peer_reads) ::close(to_peer.read_fd);
    std::stop_source stop;
    if (c.close_stream) {
      stream->close();
    } else {
      stop.request_stop();
    }
    char buf[16];
    auto read = stream->read(buf, stop.get_token());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.said);
    if (c.peer_reads) ::close(to_peer.read_fd);
    ::close(from_peer.write_fd);
  }
}

// A peer that closes its input and lives on (a child that closed its
// standard input) can never read a request: the reading ends as soon as
// that happens, once what it wrote before has been read, and not at some
// later write, nor never when none comes.
TEST(JsonRpcFdStream, ReadingEndsWhenThePeerStopsReading) {
  std::stop_source hung;
  std::jthread watchdog([&hung](std::stop_token own) {
    if (sleep_for(std::chrono::seconds(60), own)) hung.request_stop();
  });
  auto from_peer = make_pipe();
  auto to_peer = make_pipe();
  auto t = make_line_transport(fd_stream(from_peer.read_fd, to_peer.write_fd));
  const std::string said = "{\"said\":1}\n{\"said\":2}\n";
  ASSERT_EQ(::write(from_peer.write_fd, said.data(), said.size()),
            static_cast<ssize_t>(said.size()));
  ::close(to_peer.read_fd);
  for (std::string_view want : {R"({"said":1})", R"({"said":2})"}) {
    auto m = t->receive(hung.get_token());
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(*m, want);
  }
  auto end = t->receive(hung.get_token());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, TransportError::Kind::kPeerStoppedReading);
  EXPECT_EQ(end.error().display(), "the peer closed its input");
  EXPECT_FALSE(hung.stop_requested());
  ::close(from_peer.write_fd);
}

// A line over the limit is reported once, as soon as it outgrows the limit,
// and its remaining bytes are dropped as they arrive; the lines around it
// come through whole.
TEST(JsonRpcLineTransport, DiscardsALineBeyondTheLimitAndGoesOn) {
  // Fires if a receive waits for input that was never going to come.
  std::stop_source hung;
  std::jthread watchdog([&hung](std::stop_token own) {
    if (sleep_for(std::chrono::seconds(60), own)) hung.request_stop();
  });
  auto [a, b] = make_duplex_pipe();
  auto t = make_line_transport(make_pipe_stream(std::move(a)), {.max_message_bytes = 16});
  const auto expect_message = [&](std::string_view want) {
    auto m = t->receive(hung.get_token());
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(*m, want);
  };
  const auto expect_too_long = [&] {
    auto m = t->receive(hung.get_token());
    ASSERT_FALSE(m) << *m;
    EXPECT_EQ(m.error().kind, TransportError::Kind::kTooLong);
    EXPECT_EQ(m.error().display(), "message too long: more than 16 bytes");
  };

  // Exactly the limit passes, with or without a carriage return.
  ASSERT_TRUE(b.write("0123456789abcdef\n0123456789abcdef\r\n", {}));
  expect_message("0123456789abcdef");
  expect_message("0123456789abcdef");

  // Over the limit with its line feed already there.
  ASSERT_TRUE(b.write("0123456789abcdefX\n{\"after\":1}\n", {}));
  expect_too_long();
  expect_message(R"({"after":1})");

  // Over the limit before its end has arrived: reported at once, and the rest
  // (here over several writes, longer than the limit again) is skipped.
  ASSERT_TRUE(b.write("0123456789abcdefX", {}));
  expect_too_long();
  ASSERT_TRUE(b.write(std::string(100, 'y'), {}));
  ASSERT_TRUE(b.write("yyy\n{\"next\":2}\n", {}));
  expect_message(R"({"next":2})");

  // Input that ends inside a skipped line ends like any other input.
  ASSERT_TRUE(b.write(std::string(40, 'z'), {}));
  expect_too_long();
  ASSERT_TRUE(b.write("zzz", {}));
  b.close();
  auto end = t->receive(hung.get_token());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, TransportError::Kind::kEndOfInput);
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
  agent.on_request("echo", json::decode_any,
                   [](Json p) -> Result<Json, JsonRpcError> { return p; });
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

// Large messages leave the receiver in their own buffer and are framed by
// the sender in theirs; the bytes on either side of such a message (in the
// same read, or a carriage return before its line feed) must stay where they
// belong.
TEST(JsonRpcLineTransport, LargeMessagesKeepTheirNeighboursAndEnds) {
  const std::string big(300 * 1024, 'b');
  const std::string huge(2 * 1024 * 1024 + 7, 'h');
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"a large line, then a small one in the same write",
       {big + "\n{\"n\":1}\n"},
       {big, R"({"n":1})"}},
      {"small, large and small in one write", {"{}\n" + big + "\n[]\n"}, {"{}", big, "[]"}},
      {"a large line ended by CRLF", {huge + "\r\n{\"n\":2}\n"}, {huge, R"({"n":2})"}},
      {"two large lines back to back", {big + "\n" + huge + "\n"}, {big, huge}},
      {"a large line whose line feed comes in a later write",
       {big, "\n{\"n\":3}", "\n"},
       {big, R"({"n":3})"}},
      {"a large line that ends the input unterminated", {"{}\n" + huge}, {"{}", huge}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = make_duplex_pipe();
    auto t = make_line_transport(make_pipe_stream(std::move(a)));
    // The pipe holds less than these messages: the writer runs beside the
    // reader, and a receive that would wait for ever is stopped.
    std::stop_source hung;
    std::jthread writer([&b, &c, &hung](std::stop_token own) {
      for (const auto& w : c.writes) {
        if (!b.write(w, own)) return;
      }
      b.close_write();
      if (sleep_for(std::chrono::seconds(60), own)) hung.request_stop();
    });
    for (const auto& want : c.messages) {
      auto m = t->receive(hung.get_token());
      ASSERT_TRUE(m) << m.error().display();
      EXPECT_EQ(m->size(), want.size());
      EXPECT_TRUE(*m == want);
    }
    auto end = t->receive(hung.get_token());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, TransportError::Kind::kEndOfInput);
  }
}

// A message handed over whole arrives as the same single line, between the
// messages sent around it, over both kinds of transport.
TEST(JsonRpcTransport, SendOwnedCarriesTheMessageWhole) {
  const std::string big = "\"" + std::string(1024 * 1024, 'q') + "\"";
  const std::vector<std::string> sent = {"{}", big, R"({"after":true})", big + " "};
  auto check = [&](MessageTransport& out, MessageTransport& in) {
    std::stop_source hung;
    std::jthread sender([&](std::stop_token own) {
      for (std::size_t i = 0; i < sent.size(); ++i) {
        // Alternately borrowed and handed over.
        auto r = i % 2 ? out.send_owned(sent[i], own) : out.send(sent[i], own);
        if (!r) return;
      }
      if (sleep_for(std::chrono::seconds(60), own)) hung.request_stop();
    });
    for (const auto& want : sent) {
      auto m = in.receive(hung.get_token());
      ASSERT_TRUE(m) << m.error().display();
      EXPECT_EQ(m->size(), want.size());
      EXPECT_TRUE(*m == want);
    }
  };
  {
    SCOPED_TRACE("line transport");
    auto [a, b] = make_duplex_pipe();
    auto out = make_line_transport(make_pipe_stream(std::move(a)));
    auto in = make_line_transport(make_pipe_stream(std::move(b)));
    check(*out, *in);
  }
  {
    SCOPED_TRACE("channel transport");
    auto [out, in] = make_channel_transport_pair();
    check(*out, *in);
  }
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
