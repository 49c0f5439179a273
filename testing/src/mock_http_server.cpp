// Thread-per-connection server with synchronous Beast reads and plain socket
// writes: delays and holds are then ordinary waits on a condition variable
// that the destructor can cut short. Sockets are shut down from the
// destructor through their descriptors (a thread-safe system call) and closed
// only by the thread that owns them, under the server's lock, so a descriptor
// is never reused while another thread still looks at it.

#include "testing/mock_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace qm::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The casts matter because std::tolower is undefined for negative values, which a plain char may
// hold.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const MockHeaders& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::string reason_phrase(unsigned status) {
  auto r = http::obsolete_reason(http::int_to_status(status));
  // Beast answers an unknown status with a placeholder in angle brackets, which must not end up in
  // the status line.
  if (r.empty() || r.front() == '<') return "Status";
  return std::string(r);
}

// Chunk sizes are written in hexadecimal without a prefix: 26 gives "1a".
std::string hex(std::size_t n) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%zx", n);
  return std::string(buf, static_cast<std::size_t>(len));
}

}  // namespace

std::string RecordedRequest::path() const {
  // Without a '?' find gives npos and substr keeps the whole target; "/a?x=1" gives "/a".
  return target.substr(0, target.find('?'));
}

// The name is matched without regard to letter case, and the first of several equal headers wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

MockResponse MockResponse::text(unsigned status, std::string body, std::string content_type) {
  MockResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

MockResponse MockResponse::json(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}

// Each event becomes a chunk of its own, with the delay waited before it, the first included. The
// strings are sent as they are, so they need their framing already, as sse_data gives it.
MockResponse MockResponse::event_stream(std::vector<std::string> events,
                                        std::chrono::milliseconds delay, End end) {
  MockResponse r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  for (auto& e : events) r.chunks.push_back({delay, std::move(e)});
  r.end = end;
  return r;
}

MockResponse& MockResponse::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::string sse_data(std::string_view payload) {
  std::string s = "data: ";
  s += payload;
  // The blank line is what ends an event for the client.
  s += "\n\n";
  return s;
}

// ---------------------------------------------------------------------------

struct MockHttpServer::Impl {
  // One accepted connection and the thread that serves it. The entry stays in the list after its
  // socket is closed, so that the destructor can still join the thread.
  struct Conn {
    explicit Conn(asio::io_context& ioc) : sock(ioc) {}
    tcp::socket sock;
    bool open = false;  // accepted and not yet closed; guarded by mu
    std::thread thread;
  };

  asio::io_context ioc;  // only for constructing sockets; nothing runs on it
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread accept_thread;

  mutable std::mutex mu;
  // Shared by delays, held responses and wait_for_requests, each with its own condition. Wake it
  // with notify_all, since notify_one could pick a waiter whose condition has not changed.
  mutable std::condition_variable cv;
  bool stopping = false;
  // Raised by each release_held(); a held response waits for it to differ from the value it saw
  // first.
  std::uint64_t hold_generation = 0;
  std::map<std::string, std::deque<MockResponse>> path_queue;
  std::deque<MockResponse> any_queue;
  std::map<std::string, MockResponse> standing;
  Handler handler;
  std::vector<RecordedRequest> recorded;
  std::size_t connections = 0;
  // A list, because the threads keep pointers to their entries while new ones are added.
  std::list<Conn> conns;

  // Port 0 lets the kernel pick a free port. The socket is listening and the port is known before
  // the thread starts, so a client can connect as soon as the constructor returns.
  Impl() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept_thread = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lk(mu);
      // Set under the lock, so that a thread cannot test the flag, miss the notification and then
      // sleep on.
      stopping = true;
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);  // wakes accept()
      for (auto& c : conns) {
        if (c.open) ::shutdown(c.sock.native_handle(), SHUT_RDWR);
      }
    }
    cv.notify_all();
    // This thread is the only one that adds connections, so it has to end before the list is
    // walked without the lock.
    accept_thread.join();
    // No new connection can appear now; join outside the lock, which the
    // connection threads need to finish.
    for (auto& c : conns) {
      // An entry whose accept failed or was cut short by the stop has no thread.
      if (c.thread.joinable()) c.thread.join();
    }
  }

  void accept_loop() {
    for (;;) {
      Conn* conn = nullptr;
      {
        std::lock_guard lk(mu);
        if (stopping) return;
        // The entry is made before accept() blocks, because the socket to accept into lives in it.
        conn = &conns.emplace_back(ioc);
      }
      boost::system::error_code ec;
      acceptor.accept(conn->sock, ec);
      std::lock_guard lk(mu);
      if (stopping) {
        // The destructor has already walked the list and skipped this socket, whose open flag was
        // not set, so it is closed here and gets no thread.
        if (!ec) conn->sock.close(ec);
        return;
      }
      if (ec) continue;  // a transient accept failure: try again
      conn->open = true;
      ++connections;
      // Started under the lock together with the open flag: the destructor sees either both or
      // neither.
      conn->thread = std::thread([this, conn] { serve(*conn); });
    }
  }

  // Waits for `d` unless the server stops first; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    // Even without a delay the caller learns whether the server is stopping.
    if (d <= std::chrono::milliseconds::zero()) {
      std::lock_guard lk(mu);
      return !stopping;
    }
    std::unique_lock lk(mu);
    // wait_for returns the condition's value, true when stopping, hence the negation.
    return !cv.wait_for(lk, d, [&] { return stopping; });
  }

  void close(Conn& c) {
    std::lock_guard lk(mu);
    if (!c.open) return;
    // Cleared under the same lock as the close, so the destructor does not shut down a descriptor
    // number that is no longer this connection's.
    c.open = false;
    boost::system::error_code ec;
    c.sock.shutdown(tcp::socket::shutdown_both, ec);
    c.sock.close(ec);
  }

  bool write_all(Conn& c, std::string_view data) {
    boost::system::error_code ec;
    asio::write(c.sock, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

  // Picks the answer in a fixed order: the queue for the path, the general queue, the standing
  // answer for the path, the handler, then a 404. Queued answers are used up and standing ones are
  // copied. After push("/a", A), push(B) and set("/a", C), requests for /a get A, B, then C each
  // time.
  MockResponse choose(const RecordedRequest& req) {
    Handler h;
    {
      std::lock_guard lk(mu);
      auto pq = path_queue.find(req.path());
      if (pq != path_queue.end() && !pq->second.empty()) {
        MockResponse r = std::move(pq->second.front());
        pq->second.pop_front();
        return r;
      }
      if (!any_queue.empty()) {
        MockResponse r = std::move(any_queue.front());
        any_queue.pop_front();
        return r;
      }
      auto st = standing.find(req.path());
      if (st != standing.end()) return st->second;
      // Copied under the lock, so set_handler may replace it while this copy runs.
      h = handler;
    }
    if (h) return h(req);  // outside the lock: handlers may call back into the server
    return MockResponse::text(404, "no scripted response");
  }

  void serve(Conn& c) {
    // Lives across requests, since a read may take in the start of the next request, which would
    // be lost with a buffer per request.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u * 1024 * 1024);
      parser.header_limit(1024 * 1024);
      boost::system::error_code ec;
      // The header is read on its own because a client that sent "Expect: 100-continue" may hold
      // back the body until it is told to go on.
      http::read_header(c.sock, buffer, parser, ec);
      if (ec) break;
      if (iequals(std::string(parser.get()[http::field::expect]), "100-continue") &&
          !write_all(c, "HTTP/1.1 100 Continue\r\n\r\n")) {
        break;
      }
      http::read(c.sock, buffer, parser, ec);
      if (ec) break;
      auto& msg = parser.get();

      RecordedRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
      req.body = std::move(msg.body());
      bool client_close = !msg.keep_alive();
      {
        std::lock_guard lk(mu);
        // Recorded before the answer is chosen, so a handler, or a client that has its answer,
        // already finds the request in the list.
        recorded.push_back(req);
      }
      cv.notify_all();

      MockResponse resp = choose(req);
      if (!respond(c, req, resp)) break;
      // A raw response gets no framing from the server, so closing the connection is what marks
      // its end.
      if (client_close || resp.raw) break;
    }
    close(c);
  }

  // Writes one response; false when the connection must end afterwards.
  bool respond(Conn& c, const RecordedRequest& req, const MockResponse& r) {
    if (!pause(r.head_delay)) return false;
    bool head_only = req.method == "HEAD";
    // A drop or hold is chunked even without chunks: the final zero chunk is then missing, and the
    // client can tell that the body was cut short. A raw response is never chunked.
    bool chunked = !r.raw && (!r.chunks.empty() || r.end != MockResponse::End::kComplete);
    std::string out =
        "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) + "\r\n";
    for (const auto& [n, v] : r.headers) out += n + ": " + v + "\r\n";
    if (!r.raw) {
      if (chunked) {
        out += "Transfer-Encoding: chunked\r\n";
      } else if (!has_header(r.headers, "content-length")) {
        out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      }
    }
    out += "\r\n";
    if (!head_only && !r.body.empty()) {
      if (chunked) {
        // The body goes out as the first chunk, ahead of the scripted ones: "hello" is sent with
        // the size 5 before it.
        out += hex(r.body.size()) + "\r\n" + r.body + "\r\n";
      } else {
        out += r.body;
      }
    }
    if (!write_all(c, out)) return false;
    if (!head_only) {
      for (const auto& ch : r.chunks) {
        if (!pause(ch.delay)) return false;
        if (ch.data.empty()) continue;  // an empty chunk would end the body
        std::string piece = chunked ? hex(ch.data.size()) + "\r\n" + ch.data + "\r\n" : ch.data;
        if (!write_all(c, piece)) return false;
      }
    }
    switch (r.end) {
      case MockResponse::End::kComplete:
        // The zero chunk ends the body and leaves the connection usable for another request. HEAD
        // has no body and so gets none.
        if (chunked && !head_only && !write_all(c, "0\r\n\r\n")) return false;
        return true;
      case MockResponse::End::kDrop:
        return false;
      case MockResponse::End::kHold: {
        std::unique_lock lk(mu);
        // Comparing with the value seen here means a release frees only the responses already
        // held; one held later waits for the next release.
        std::uint64_t gen = hold_generation;
        cv.wait(lk, [&] { return stopping || hold_generation != gen; });
        return false;
      }
    }
    return false;
  }
};

MockHttpServer::MockHttpServer() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete. It blocks until the threads have ended, so a handler that
// is still running delays it.
MockHttpServer::~MockHttpServer() = default;

std::string MockHttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}
std::uint16_t MockHttpServer::port() const {
  return impl_->port;
}

void MockHttpServer::push(MockResponse response) {
  std::lock_guard lk(impl_->mu);
  impl_->any_queue.push_back(std::move(response));
}

// Answers for one path queue up and are each used once, whereas set() replaces the standing
// answer.
void MockHttpServer::push(std::string path, MockResponse response) {
  std::lock_guard lk(impl_->mu);
  impl_->path_queue[std::move(path)].push_back(std::move(response));
}

void MockHttpServer::set(std::string path, MockResponse response) {
  std::lock_guard lk(impl_->mu);
  impl_->standing[std::move(path)] = std::move(response);
}

void MockHttpServer::set_handler(Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->handler = std::move(handler);
}

// Returns a copy, so the caller can walk it while more requests arrive.
std::vector<RecordedRequest> MockHttpServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->recorded;
}

std::size_t MockHttpServer::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->recorded.size();
}

// Counts all requests since the server started, not those after this call: with 2 recorded,
// waiting for 2 returns at once.
bool MockHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->recorded.size() >= n; });
}

std::size_t MockHttpServer::connection_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

void MockHttpServer::release_held() {
  {
    std::lock_guard lk(impl_->mu);
    ++impl_->hold_generation;
  }
  impl_->cv.notify_all();
}

// ---------------------------------------------------------------------------

namespace {

// Fills in the address even when no socket could be made, so callers look at the descriptor. Port
// 0 leaves the choice to the kernel at bind.
int loopback_socket(std::uint16_t port, sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd;
}

}  // namespace

// Sets up a port where connecting hangs instead of being refused. port_ is assigned only after an
// attempt was seen to hang; the other ways out leave it untouched.
StalledListener::StalledListener() {
  sockaddr_in addr;
  listen_fd_ = loopback_socket(0, addr);
  if (listen_fd_ < 0) return;
  socklen_t len = sizeof addr;
  // The smallest backlog keeps the number of connections needed to fill the queue low.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 0) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  std::uint16_t port = ntohs(addr.sin_port);
  // Fill the accept queue (never accepted) until a connection attempt no
  // longer completes: from then on the kernel drops new SYNs.
  for (int i = 0; i < 16; ++i) {
    sockaddr_in to;
    int fd = loopback_socket(port, to);
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // Kept open until the destructor, because these connections are what occupies the queue.
    fillers_.push_back(fd);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (rc == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    // A result of 0 means the connection was not settled within 200 ms. Otherwise it was, and the
    // next attempt follows, up to 16 in all.
    if (::poll(&p, 1, 200) == 0) {
      port_ = port;  // this attempt hangs: the queue is full
      return;
    }
  }
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string StalledListener::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// The result is 0 if no port could be bound. The port is not reserved after the return, so another
// process may take it.
std::uint16_t closed_loopback_port() {
  sockaddr_in addr;
  int fd = loopback_socket(0, addr);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);  // bound but never listening: connections are refused
  return port;
}

}  // namespace qm::testing
