// A scriptable HTTP/1.1 server on 127.0.0.1 for tests of every HTTP client
// in the program (model providers, embeddings, MCP over HTTP, remote REST).
//
// It listens on an ephemeral port of the loopback interface only, serves each
// connection on its own thread (keep-alive supported), records every request,
// and answers from scripts:
//   1. a response queued for the request's path (push(path, ...)), in order;
//   2. a response queued for any path (push(...)), in order;
//   3. a standing response for the path (set(path, ...));
//   4. the handler callback (set_handler);
//   5. otherwise 404 with the body "no scripted response".
// Paths are matched against the request target without its query string.
//
// Thread-safe: scripts may be changed while requests are served. The
// destructor closes every connection, held streams included, and joins all of
// the server's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::testing {

using MockHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;   // as sent, query included
  MockHeaders headers;  // in order, names as sent
  std::string body;

  std::string path() const;  // target without "?query"
  // First value of a header, the name matched case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

struct MockChunk {
  std::chrono::milliseconds delay{0};  // waited before the chunk is written
  std::string data;
};

struct MockResponse {
  enum class End {
    kComplete,  // finish the response normally
    kDrop,      // close the connection abruptly after the last chunk
    kHold,      // keep the connection open, sending nothing more, until
                // release_held() or the server is destroyed
  };

  unsigned status = 200;
  MockHeaders headers;
  // Written right after the head. When neither `chunks` nor a non-complete
  // `end` is used, the response carries a Content-Length for it.
  std::string body;
  // Written one by one, each after its delay, with chunked transfer encoding.
  std::vector<MockChunk> chunks;
  End end = End::kComplete;
  std::chrono::milliseconds head_delay{0};  // waited before the head is written
  // When set, the server writes the head exactly as given by `status`,
  // `headers`, then the body and chunks as raw bytes with no framing of its
  // own (set this with a Content-Length or Transfer-Encoding of your own, or
  // to send a malformed response).
  bool raw = false;

  static MockResponse text(unsigned status, std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
  static MockResponse json(unsigned status, std::string body);
  // An event stream: each event written as one chunk after `delay`.
  static MockResponse event_stream(std::vector<std::string> events,
                                   std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                                   End end = End::kComplete);

  MockResponse& with_header(std::string name, std::string value);
};

// "data: " + payload + "\n\n", one server-sent event.
std::string sse_data(std::string_view payload);

class MockHttpServer {
 public:
  using Handler = std::function<MockResponse(const RecordedRequest&)>;

  MockHttpServer();
  ~MockHttpServer();
  MockHttpServer(const MockHttpServer&) = delete;
  MockHttpServer& operator=(const MockHttpServer&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string url() const;
  std::uint16_t port() const;

  void push(MockResponse response);
  void push(std::string path, MockResponse response);
  void set(std::string path, MockResponse response);
  void set_handler(Handler handler);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Blocks until at least `n` requests have arrived; false after `limit`.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Connections accepted so far (to observe connection reuse).
  std::size_t connection_count() const;

  // Ends every held response by closing its connection.
  void release_held();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback listener whose backlog is full, so a new connection attempt is
// neither accepted nor refused: its SYN goes unanswered. Used to produce a
// connect time-out without leaving the loopback interface.
class StalledListener {
 public:
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  bool ok() const { return port_ != 0; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

// A loopback port with nothing listening (a connection is refused).
std::uint16_t closed_loopback_port();

}  // namespace qm::testing
