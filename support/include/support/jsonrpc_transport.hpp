// Message transports for JSON-RPC: something that hands over whole message
// texts in both directions. Newline-delimited JSON over a byte stream (file
// descriptors, in-memory pipes) and a plain message channel (one message per
// item, for carriers such as WebSocket that frame messages themselves).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "support/concurrency.hpp"
#include "support/duplex_pipe.hpp"
#include "support/json_reader.hpp"
#include "support/result.hpp"

namespace qm::jsonrpc {

struct TransportError {
  enum class Kind {
    kEndOfInput,          // the peer closed its side; nothing more will arrive
    kPeerStoppedReading,  // the peer closed its input; nothing sent will reach it
    kClosed,              // this side was closed locally
    kStopped,             // the caller's stop token fired
    kIo,                  // the operating system reported an error
    kTooLong,             // a message exceeded the transport's limit and was discarded;
                          // unlike the others, receiving may go on
  };
  Kind kind = Kind::kEndOfInput;
  std::string detail;  // the OS error text, the limit, ...

  // "the peer closed the connection", "the peer closed its input", "the
  // connection was closed", "stopped", "I/O error: <detail>", "message too
  // long: <detail>".
  std::string display() const;
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

// A received message already read as JSON: the text it came in (which may
// hold more than the message, such as an envelope around it), the document
// read from that text, and the value of that document that is the message.
// Built in place and never moved, since the document borrows the text.
struct ParsedMessage {
  std::string text;
  std::optional<json::Document> doc;
  std::optional<json::Value> message;  // a value of *doc
};

// A full-duplex pipe of whole messages.
//
// Contract: receive() is called by one thread at a time (the connection's
// reader), send() by one thread at a time (the connection's writer); the two
// may run concurrently. close() may be called from any thread, any number of
// times; it wakes both and makes later calls fail with kClosed.
class MessageTransport {
 public:
  virtual ~MessageTransport() = default;
  // Blocks until one whole message arrives, the input ends (kEndOfInput),
  // the transport fails or `stop` fires. kTooLong reports one message that
  // was discarded for its size; the next call goes on with the message after
  // it. Every other error is final (kStopped aside, which only ends the call).
  virtual Result<std::string, TransportError> receive(std::stop_token stop) = 0;
  // Blocks until `message` is handed to the carrier (a full pipe makes it
  // wait for the peer to read). `message` must not contain a line feed for
  // line transports; compact JSON never does.
  virtual Result<void, TransportError> send(std::string_view message, std::stop_token stop) = 0;
  // send() for a message the caller no longer needs: a transport that frames
  // or queues the text takes its buffer instead of copying it, which matters
  // for messages of many megabytes (a prompt with images).
  virtual Result<void, TransportError> send_owned(std::string message, std::stop_token stop) {
    return send(message, stop);
  }
  virtual void close() = 0;

  // What receive() would return, handed over by the transport.
  using Delivery = std::function<void(Result<std::string, TransportError>)>;
  // Delivery from the transport's own thread. A transport whose messages
  // arrive on a thread of its own (a socket's I/O thread) may hand each one
  // to `deliver` there instead of queueing it for a reader blocked in
  // receive(): the message skips a hand-over between threads. Returns false
  // when the transport offers receive() only (the default); `deliver` is then
  // dropped unused. Once it has returned true, receive() is not called and
  // `deliver` is called with what receive() would have returned, in order,
  // one call after the other (each after the previous one has returned,
  // possibly on different threads), up to one final error (any kind but
  // kTooLong). It is then released and never called again. After close() the
  // final error (kClosed, unless the input ended first) follows promptly,
  // without waiting for the peer. A call of `deliver` holds up the
  // transport's thread, so it must not wait on other work.
  virtual bool start_delivery(Delivery deliver) {
    (void)deliver;
    return false;
  }
  // start_delivery for a transport that reads each message as JSON itself
  // (to take it out of an envelope): it may hand a message over through
  // `deliver_parsed` instead of `deliver`, so that the connection does not
  // read it a second time. Calls of the two are one sequence, under the
  // rules above; the final error comes through `deliver`, and both are then
  // released (each holds the connection). By default the same as
  // start_delivery(deliver).
  using ParsedDelivery = std::function<void(std::shared_ptr<const ParsedMessage>)>;
  virtual bool start_parsed_delivery(Delivery deliver, ParsedDelivery deliver_parsed) {
    (void)deliver_parsed;
    return start_delivery(std::move(deliver));
  }
};

// A bidirectional byte stream under a line transport. Same threading
// contract as MessageTransport.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Blocks until some bytes arrive; 0 means end of input.
  virtual Result<std::size_t, TransportError> read(std::span<char> buf, std::stop_token stop) = 0;
  // Blocks until every byte is written.
  virtual Result<void, TransportError> write(std::string_view bytes, std::stop_token stop) = 0;
  // Wakes blocked calls; later calls fail with kClosed. What the peer sees
  // depends on the stream: an in-memory pipe end reads end of file at once, a
  // descriptor pair when the stream (owning its descriptors) is destroyed.
  virtual void close() = 0;
};

enum class FdOwnership { kBorrowed, kOwned };

// Reads `read_fd`, writes `write_fd` (they may be the same descriptor, e.g. a
// socket). Waits use poll() together with an eventfd, so stop tokens and
// close() interrupt them; the descriptors' flags are left alone (stdin and
// stdout are shared with the rest of the process). Owned descriptors are
// closed when the stream is destroyed, never while a call may be using them.
// A write to a peer that has gone fails with kIo (EPIPE) and raises no
// SIGPIPE, whatever the process does with that signal. With two descriptors,
// a read fails with kPeerStoppedReading once `write_fd` reports that its
// reader has gone (a pipe whose read end is closed) and nothing is left to
// read: a peer that stopped reading is gone for a protocol of requests and
// answers, and is seen to be when it happens, not at the next write.
Result<std::shared_ptr<ByteStream>, TransportError> make_fd_stream(int read_fd, int write_fd,
                                                                   FdOwnership ownership);
// An in-memory pipe end as a byte stream; close() closes the end.
std::shared_ptr<ByteStream> make_pipe_stream(PipeEnd end);

struct LineTransportOptions {
  // A message longer than this (without its line ending) is discarded rather
  // than letting a peer grow our buffer without bound: receive() reports it
  // with kTooLong as soon as it outgrows the limit, then drops its remaining
  // bytes as they arrive, up to its line feed, and goes on with the next line.
  std::size_t max_message_bytes = 64 * 1024 * 1024;
};

// Newline-delimited JSON: each message is one line. A trailing carriage
// return is dropped and blank lines are skipped; an unterminated last line is
// still delivered at end of input.
std::shared_ptr<MessageTransport> make_line_transport(std::shared_ptr<ByteStream> stream,
                                                      LineTransportOptions options = {});

// One message per channel item. receive() reads kEndOfInput once `incoming`
// is closed and drained; close() closes `outgoing` so the peer sees the end.
std::shared_ptr<MessageTransport> make_channel_transport(ChannelReceiver<std::string> incoming,
                                                         ChannelSender<std::string> outgoing);
// Two channel transports wired to each other (unbounded in both directions).
std::pair<std::shared_ptr<MessageTransport>, std::shared_ptr<MessageTransport>>
make_channel_transport_pair();

}  // namespace qm::jsonrpc
