// The WebSocket under a remote connection. One I/O thread per dial owns the
// socket: it dials, then keeps one read pending for as long as the socket
// lives (Beast answers pings inside that read) and writes the queued
// messages one at a time, each as one text frame. The ACP client reaches it
// through a MessageTransport whose send() posts onto that thread. The read
// loop hands each message to the client's JSON-RPC connection right there
// (start_delivery): routing a message never waits, and a streamed update
// then reaches the prompt's thread in one hand-over instead of three. What
// arrives before the connection starts waits in an unbounded channel, which
// receive() also reads for a caller that does not take delivery.
//
// Ending: when the ACP client closes its transport, what is already queued
// is written and then the TCP connection is closed (there is no closing
// handshake), so an idle server never keeps the thread or the socket alive.
// When the server closes, fails or sends Close, the read loop ends and the
// ACP client reads the end of its input after what was queued before it.
// Either way the socket and its read buffer (up to a whole message) go as
// the read loop ends, not when the last holder of the transport lets go.
//
// Time: the dial (TCP connection, TLS, upgrade) runs under one timer of the
// I/O thread, and the closing handshake that Beast performs when it ends a
// link itself (a message over its limit) under Beast's own; a link that is
// up has no time limit.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "app/connection/remote_ws.hpp"
#include "connection/remote_ws_probe.hpp"

namespace quillmar::app {

namespace detail {

namespace {
std::mutex probe_mu;
std::shared_ptr<const RemoteProbe> installed_probe;  // guarded by probe_mu
}  // namespace

void set_remote_probe(std::shared_ptr<const RemoteProbe> probe) {
  std::lock_guard lk(probe_mu);
  installed_probe = std::move(probe);
}

std::shared_ptr<const RemoteProbe> remote_probe() {
  std::lock_guard lk(probe_mu);
  return installed_probe;
}

}  // namespace detail

std::string shown_time_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TransportError = qm::jsonrpc::TransportError;
using Delivery = qm::jsonrpc::MessageTransport::Delivery;
using ParsedDelivery = qm::jsonrpc::MessageTransport::ParsedDelivery;

constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
constexpr std::uint64_t kMaxFrameBytes = 16 * 1024 * 1024;
constexpr std::string_view kReceiverGone = "send failed because receiver is gone";
constexpr std::string_view kFrameTooLarge =
    "the server sent a WebSocket frame over the 16 MiB frame limit";

// The read buffer's allocator: blocks from 1 MiB up are mapped on their own
// and unmapped when freed, the rest come from the heap. A message near its
// 64 MiB bound grows the buffer through every size below that; taken from
// the heap, those blocks would stay with the allocator arena of the link's
// thread once freed (glibc keeps free memory up to its trim threshold in
// each arena, and the program sets that at 64 MiB), so every link that
// ended after a large message would leave tens of MiB resident.
template <class T>
struct LargeBlocksMapped {
  using value_type = T;
  static constexpr std::size_t kMappedFrom = 1024 * 1024;

  LargeBlocksMapped() = default;
  template <class U>
  explicit LargeBlocksMapped(const LargeBlocksMapped<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom) {
      ::operator delete(p);
    } else {
      ::munmap(p, bytes);
    }
  }
  friend bool operator==(const LargeBlocksMapped&, const LargeBlocksMapped&) { return true; }
};
using ReadBuffer = beast::basic_flat_buffer<LargeBlocksMapped<char>>;

// Follows the bytes that come off the socket, from the first byte of the
// upgrade answer on, and reads the length in each frame header. Beast bounds
// a whole message (read_message_max) but not one frame of it, so the frame
// bound is kept here, where the headers pass by: a frame that announces more
// than kMaxFrameBytes fails the read before any of its payload is taken in.
class FrameSizeGuard {
 public:
  // The next `n` bytes read, in order. False once a frame is too large.
  bool scan(const unsigned char* bytes, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      switch (state_) {
        case State::kHttpHead:
          // The upgrade answer is a head without a body: frames start right
          // after its blank line.
          tail_ = (tail_ << 8) | bytes[i++];
          if (tail_ == 0x0D0A0D0Au) state_ = State::kHeader;
          break;
        case State::kPayload: {
          const std::uint64_t take = std::min<std::uint64_t>(remaining_, n - i);
          i += static_cast<std::size_t>(take);
          remaining_ -= take;
          if (remaining_ == 0) state_ = State::kHeader;
          break;
        }
        case State::kHeader: {
          header_[have_++] = bytes[i++];
          if (have_ < 2) break;
          const unsigned short_length = header_[1] & 0x7F;
          const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
          const std::size_t mask = (header_[1] & 0x80) != 0 ? 4 : 0;
          if (have_ < 2 + extended + mask) break;
          std::uint64_t length = short_length;
          if (extended > 0) {
            length = 0;
            for (std::size_t k = 0; k < extended; ++k) length = (length << 8) | header_[2 + k];
          }
          if (length > kMaxFrameBytes) {
            too_large_ = true;
            return false;
          }
          have_ = 0;
          remaining_ = length;
          if (length > 0) state_ = State::kPayload;
          break;
        }
      }
    }
    return true;
  }

  template <class Buffers>
  bool scan(const Buffers& buffers, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers);
         n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b(*it);
      const std::size_t k = std::min(n, b.size());
      if (!scan(static_cast<const unsigned char*>(b.data()), k)) return false;
      n -= k;
    }
    return true;
  }

  // Whether a frame over the bound has been seen.
  bool too_large() const { return too_large_; }

 private:
  enum class State { kHttpHead, kHeader, kPayload };
  State state_ = State::kHttpHead;
  std::uint32_t tail_ = 0;  // the last four bytes of the upgrade answer
  unsigned char header_[14] = {};
  std::size_t have_ = 0;
  std::uint64_t remaining_ = 0;
  bool too_large_ = false;
};

// The socket (plain or TLS) beneath the WebSocket layer, with the frame
// bound applied to what it reads. Writes pass through unchanged.
template <class Next>
class FrameLimited {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit FrameLimited(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  // Whether a read failed for a frame over the bound.
  bool frame_too_large() const { return guard_.too_large(); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto done, const MutableBuffers& into) {
          auto executor = asio::get_associated_executor(done, next_.get_executor());
          next_.async_read_some(
              into, asio::bind_executor(executor, [this, into, done = std::move(done)](
                                                      beast::error_code ec, std::size_t n) mutable {
                if (!ec && !guard_.scan(into, n)) ec = websocket::error::message_too_big;
                std::move(done)(ec, n);
              }));
        },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  Next next_;
  FrameSizeGuard guard_;
};

// The WebSocket layer ends a connection through these (found by argument
// lookup); the layer beneath does the work.
template <class Next>
void teardown(beast::role_type role, FrameLimited<Next>& stream, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameLimited<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// What the dial hands back to the waiting caller.
struct DialOutcome {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::string error;  // empty on success
};

// The socket's I/O thread and what it owns. Shared by the thread, its
// pending handlers and the transport.
class WsLink : public std::enable_shared_from_this<WsLink> {
 public:
  struct Target {
    std::string host;       // for resolving, without brackets
    std::string port;       // decimal
    std::string host_name;  // for the Host header: host[:port]
    std::string target;     // path and query
    std::optional<std::string> authorization;
    bool tls = false;
    std::string sni;  // empty for an address literal
  };

  virtual ~WsLink() = default;

  // Any thread: queue a message for the writer. False once the writer has
  // ended (a write failed, the socket is gone).
  bool post_send(std::string message) {
    if (writer_ended_.load()) return false;
    return post([self = shared_from_this(), m = std::move(message)]() mutable {
      self->enqueue(std::move(m));
    });
  }
  // Any thread: write what is queued, then close the TCP connection.
  void post_finish() {
    post([self = shared_from_this()] { self->finish_after_queue(); });
  }
  // Any thread: give up a dial that has not completed.
  void post_abort() {
    post([self = shared_from_this()] { self->close_tcp(); });
  }

  qm::ChannelReceiver<std::string> take_incoming() { return std::move(incoming_rx_); }

  // Any thread, once: from now on the read loop hands each message to
  // `deliver` on the I/O thread, after what `early` (the channel it filled
  // so far) holds. `closed` tells whether the transport has been closed.
  // `deliver_parsed`, when given, takes the messages the read loop has read
  // (MessageTransport::start_parsed_delivery).
  void start_delivery(qm::ChannelReceiver<std::string> early, Delivery deliver,
                      ParsedDelivery deliver_parsed,
                      std::shared_ptr<const std::atomic<bool>> closed) {
    auto begin = [self = shared_from_this(), early = std::move(early), deliver = std::move(deliver),
                  deliver_parsed = std::move(deliver_parsed),
                  closed = std::move(closed)]() mutable {
      self->begin_delivery(early, deliver, deliver_parsed, *closed);
    };
    // Once the I/O thread has ended, the read loop has ended too and its
    // channel is closed: what it holds and the end are delivered here.
    if (!post(std::move(begin))) begin();
  }

  // Starts the I/O thread, which first dials; `outcome` learns how it went,
  // within the link's time limit.
  void start(std::shared_ptr<DialOutcome> outcome) {
    outcome_ = std::move(outcome);
    auto self = shared_from_this();
    // Handlers always own the link, so the thread owns it only through them
    // and ends with the last of them.
    asio::post(io_, [self] {
      self->dial_timer_.expires_after(self->time_limit_);
      self->dial_timer_.async_wait([self](beast::error_code ec) {
        // Cancelled: the dial ended first.
        if (ec || !self->outcome_) return;
        self->dial_failed("timed out after " + shown_time_limit(self->time_limit_) +
                          " waiting for " + std::string(self->step_));
      });
      self->dial();
    });
    std::thread([self] {
      self->io_.run();
      self->close_tcp();
      self->writer_ended_ = true;
      {
        std::lock_guard lk(self->post_mu_);
        self->io_done_ = true;
      }
      // Handlers posted while run() was returning own the link: run them, or
      // the link would own itself through its own queue.
      self->io_.restart();
      self->io_.poll();
    }).detach();
  }

 protected:
  WsLink(Target target, std::chrono::milliseconds time_limit)
      : target_(std::move(target)), time_limit_(time_limit) {
    if (auto probe = detail::remote_probe(); probe && (probe->on_ws_message || probe->on_stage))
      probe_ = std::move(probe);
    auto [tx, rx] = qm::make_channel<std::string>();
    incoming_tx_ = std::move(tx);
    incoming_rx_ = std::move(rx);
  }

  template <class F>
  bool post(F&& f) {
    std::lock_guard lk(post_mu_);
    if (io_done_) return false;
    asio::post(io_, std::forward<F>(f));
    return true;
  }

  virtual void dial() = 0;
  virtual void start_read() = 0;
  virtual void start_write(const std::string& frame) = 0;
  virtual void close_tcp() = 0;

  // Also called by the handlers of a dial that failed or timed out already;
  // only the first call reports.
  void dial_failed(const std::string& reason) {
    dial_timer_.cancel();
    close_tcp();
    writer_ended_ = true;
    incoming_tx_.close();
    report(reason.empty() ? "connection failed" : reason);
  }
  void dial_succeeded() {
    dial_timer_.cancel();
    report("");
    start_read();
    pump();
  }
  void report(std::string error) {
    if (!outcome_) return;
    {
      std::lock_guard lk(outcome_->mu);
      outcome_->done = true;
      outcome_->error = std::move(error);
    }
    outcome_->cv.notify_all();
    outcome_.reset();
  }

  // The read loop's step for one whole message. The envelope is read once:
  // the connection takes the message inside it as a value of that reading.
  bool on_message(bool text, std::string payload) {
    if (!text) return true;  // binary: dropped
    auto msg = std::make_shared<qm::jsonrpc::ParsedMessage>();
    msg->text = std::move(payload);
    auto doc = qm::json::read(msg->text);
    if (!doc) return true;
    msg->doc.emplace(std::move(doc).value());
    auto envelope = read_ws_envelope(msg->doc->root());
    if (!envelope || envelope->channel != WsChannel::Agent) return true;
    msg->message = envelope->data;
    if (probe_ && probe_->on_stage) {
      // The message's own text: an object's, from its opening brace.
      const qm::json::Value data = envelope->data;
      const std::string_view whole = msg->text;
      std::string_view message;
      if (data.is_object())
        message = whole.substr(data.offset() - 1, data.end_offset() - data.offset() + 1);
      probe_->on_stage(detail::RemoteProbe::Stage::kUnwrapped, detail::ProbeClock::now(), message);
    }
    if (deliver_parsed_) {
      deliver_parsed_(std::move(msg));
      return true;
    }
    // Before delivery starts, and once the ACP client is gone (the reader
    // then ends with this frame): the message as text.
    std::string data = ws_data_text(envelope->data);
    if (deliver_) {
      deliver_(std::move(data));
      return true;
    }
    return incoming_tx_.send(std::move(data));
  }
  void reader_ended() {
    end_delivery(TransportError::Kind::kEndOfInput);
    incoming_tx_.close();
  }

  // The I/O thread's side of start_delivery (or the caller's, once the I/O
  // thread has ended).
  void begin_delivery(qm::ChannelReceiver<std::string>& early, Delivery& deliver,
                      ParsedDelivery& deliver_parsed, bool closed) {
    if (closed) {
      deliver(qm::Unexpected{TransportError{TransportError::Kind::kClosed, {}}});
      return;
    }
    for (;;) {
      auto message = early.try_receive();
      if (message) {
        deliver(std::move(message).value());
      } else if (message.error() == qm::RecvError::kClosed) {
        deliver(qm::Unexpected{TransportError{TransportError::Kind::kEndOfInput, {}}});
        return;
      } else {
        break;  // the read loop goes on, and delivers from now on
      }
    }
    deliver_ = std::move(deliver);
    deliver_parsed_ = std::move(deliver_parsed);
  }
  // Hands the connection its final error, once.
  void end_delivery(TransportError::Kind kind) {
    if (!deliver_) return;
    // Taken out before it is called: nothing is delivered after the end.
    deliver_parsed_ = nullptr;
    Delivery deliver = std::exchange(deliver_, nullptr);
    deliver(qm::Unexpected{TransportError{kind, {}}});
  }

  void enqueue(std::string message) {
    if (writer_ended_) return;
    auto frame = encode_ws_frame(message);
    if (!frame) return;  // not JSON: dropped, the writer goes on
    queue_.push_back(std::move(*frame));
    pump();
  }
  void pump() {
    if (writing_ || !connected_) return;
    if (queue_.empty()) {
      if (finishing_) close_tcp();
      return;
    }
    writing_ = true;
    start_write(queue_.front());
  }
  void write_done(bool ok) {
    writing_ = false;
    queue_.pop_front();
    if (!ok) {
      writer_ended_ = true;
      queue_.clear();
      if (finishing_) close_tcp();
      return;
    }
    pump();
  }
  void finish_after_queue() {
    // The transport was closed: its connection ends now, without waiting for
    // the server; what the socket reads from here on is dropped.
    end_delivery(TransportError::Kind::kClosed);
    finishing_ = true;
    if (!connected_) {
      close_tcp();
      return;
    }
    if (!writing_) pump();
  }

  asio::io_context io_{1};
  Target target_;
  const std::chrono::milliseconds time_limit_;
  asio::steady_timer dial_timer_{io_};
  // What the dial waits for now, as its time-out names it.
  std::string_view step_ = "the TCP connection";
  std::shared_ptr<const detail::RemoteProbe> probe_;  // with on_ws_message, or null
  std::shared_ptr<DialOutcome> outcome_;
  qm::ChannelSender<std::string> incoming_tx_;
  qm::ChannelReceiver<std::string> incoming_rx_;
  std::atomic<bool> writer_ended_{false};
  std::mutex post_mu_;
  bool io_done_ = false;  // guarded by post_mu_
  // The rest belongs to the I/O thread.
  std::deque<std::string> queue_;
  Delivery deliver_;               // from the start of delivery until the end is delivered
  ParsedDelivery deliver_parsed_;  // the same, when the connection takes read messages
  bool writing_ = false;
  bool finishing_ = false;
  bool connected_ = false;
};

template <class Stream>
class WsLinkImpl final : public WsLink {
 public:
  static std::shared_ptr<WsLinkImpl> create(Target target, const RemoteDialOptions& options,
                                            std::string& error) {
    auto link = std::shared_ptr<WsLinkImpl>(new WsLinkImpl(std::move(target), options.time_limit));
    if constexpr (kTls) {
      beast::error_code ec;
      link->ssl_.set_default_verify_paths(ec);
      if (!ec && options.extra_ca_file) link->ssl_.load_verify_file(*options.extra_ca_file, ec);
      if (ec) {
        error = ec.message();
        return nullptr;
      }
      link->ssl_.set_verify_mode(asio::ssl::verify_peer);
    } else {
      (void)options;
    }
    link->ws_.emplace(make_stream(link->io_, link->ssl_));
    return link;
  }

 private:
  static constexpr bool kTls =
      !std::is_same_v<Stream, websocket::stream<FrameLimited<beast::tcp_stream>>>;

  WsLinkImpl(Target target, std::chrono::milliseconds time_limit)
      : WsLink(std::move(target), time_limit),
        ssl_(asio::ssl::context::tls_client),
        resolver_(io_) {}

  static Stream make_stream(asio::io_context& io, asio::ssl::context& ssl) {
    if constexpr (kTls) {
      return Stream(io, ssl);
    } else {
      (void)ssl;
      return Stream(io);
    }
  }

  auto& tcp_layer() { return beast::get_lowest_layer(*ws_); }
  auto& tls_layer() { return ws_->next_layer().next_layer(); }

  void dial() override {
    resolver_.async_resolve(
        target_.host, target_.port,
        [self = self_ptr()](beast::error_code ec, tcp::resolver::results_type results) {
          if (ec) return self->dial_failed(ec.message());
          self->tcp_layer().async_connect(
              results, [self](beast::error_code connect_ec, const tcp::endpoint&) {
                if (connect_ec) return self->dial_failed(connect_ec.message());
                self->secure();
              });
        });
  }

  void secure() {
    if constexpr (kTls) {
      step_ = "the TLS handshake";
      SSL* ssl = tls_layer().native_handle();
      if (!target_.sni.empty() && !SSL_set_tlsext_host_name(ssl, target_.sni.c_str()))
        return dial_failed("cannot set the TLS server name");
      // The certificate must name the host we dialled: a DNS name, or the
      // address itself for an address literal.
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      int set = target_.sni.empty() ? X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str())
                                    : X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), 0);
      if (set != 1) return dial_failed("cannot set the expected TLS peer name");
      tls_layer().async_handshake(asio::ssl::stream_base::client,
                                  [self = self_ptr()](beast::error_code ec) {
                                    if (ec) return self->dial_failed(self->tls_reason(ec));
                                    self->upgrade();
                                  });
    } else {
      upgrade();
    }
  }

  std::string tls_reason(const beast::error_code& ec) {
    if constexpr (kTls) {
      long verify = SSL_get_verify_result(tls_layer().native_handle());
      if (verify != X509_V_OK)
        return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    }
    return ec.message();
  }

  void upgrade() {
    step_ = "the WebSocket upgrade";
    ws_->auto_fragment(false);
    ws_->read_message_max(kMaxMessageBytes);
    // Only what the upgrade needs, and the token: no further header.
    ws_->set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      if (target_.authorization) req.set(http::field::authorization, *target_.authorization);
    }));
    ws_->async_handshake(
        response_, target_.host_name, target_.target, [self = self_ptr()](beast::error_code ec) {
          if (ec) {
            // The frame may have come in one read with the answer's head,
            // which then never reached the parser: what the response holds
            // is not what the server sent.
            if (self->ws_->next_layer().frame_too_large())
              return self->dial_failed(std::string(kFrameTooLarge));
            if (self->response_.result_int() != 0 && self->response_.result_int() != 101) {
              return self->dial_failed(
                  "HTTP error: " + std::to_string(self->response_.result_int()) + " " +
                  std::string(self->response_.reason()));
            }
            return self->dial_failed(ec.message());
          }
          self->response_ = {};
          // From here on the limit bounds only a closing handshake: Beast
          // waits for the server's Close after sending its own (a message
          // over the limit), and closes the socket once the limit passes.
          websocket::stream_base::timeout bounds{};
          bounds.handshake_timeout = self->time_limit_;
          bounds.idle_timeout = websocket::stream_base::none();
          bounds.keep_alive_pings = false;
          self->ws_->set_option(bounds);
          self->connected_ = true;
          self->dial_succeeded();
        });
  }

  void start_read() override {
    ws_->async_read(buffer_, [self = self_ptr()](beast::error_code ec, std::size_t) {
      // Taken first, so the time says when the message left the socket.
      const auto read_at =
          self->probe_ ? detail::ProbeClock::now() : detail::ProbeClock::time_point();
      // Close, the end of the stream, a network or TLS failure, bad UTF-8,
      // an oversized message: the reader ends, and the link with it. The
      // buffer may hold most of a message at its limit.
      if (ec) {
        self->buffer_ = ReadBuffer();
        self->writer_ended_ = true;
        self->close_tcp();
        return self->reader_ended();
      }
      bool text = self->ws_->got_text();
      std::string payload = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->probe_ && self->probe_->on_ws_message && text)
        self->probe_->on_ws_message(read_at, payload);
      if (!self->on_message(text, std::move(payload))) return self->reader_ended();
      self->start_read();
    });
  }

  void start_write(const std::string& frame) override {
    ws_->text(true);
    ws_->async_write(asio::buffer(frame), [self = self_ptr()](beast::error_code ec, std::size_t) {
      self->write_done(!ec);
    });
  }

  void close_tcp() override {
    resolver_.cancel();
    if (!ws_) return;
    beast::error_code ignored;
    auto& socket = tcp_layer().socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    connected_ = false;
  }

  std::shared_ptr<WsLinkImpl> self_ptr() {
    return std::static_pointer_cast<WsLinkImpl>(shared_from_this());
  }

  asio::ssl::context ssl_;
  tcp::resolver resolver_;
  std::optional<Stream> ws_;
  websocket::response_type response_;
  ReadBuffer buffer_;
};

using PlainLink = WsLinkImpl<websocket::stream<FrameLimited<beast::tcp_stream>>>;
using TlsLink = WsLinkImpl<websocket::stream<FrameLimited<beast::ssl_stream<beast::tcp_stream>>>>;

// The ACP client's side of the socket.
class WsTransport final : public qm::jsonrpc::MessageTransport {
 public:
  WsTransport(std::shared_ptr<WsLink> link, qm::ChannelReceiver<std::string> incoming)
      : link_(std::move(link)), incoming_(std::move(incoming)) {}
  ~WsTransport() override { close(); }

  qm::Result<std::string, TransportError> receive(std::stop_token stop) override {
    if (closed_->load()) return qm::Unexpected{TransportError{TransportError::Kind::kClosed, {}}};
    auto item = incoming_.receive(stop);
    if (item) return std::move(item).value();
    if (item.error() == qm::RecvError::kStopped)
      return qm::Unexpected{TransportError{TransportError::Kind::kStopped, {}}};
    return qm::Unexpected{TransportError{TransportError::Kind::kEndOfInput, {}}};
  }

  bool start_delivery(Delivery deliver) override {
    return start_parsed_delivery(std::move(deliver), nullptr);
  }
  bool start_parsed_delivery(Delivery deliver, ParsedDelivery deliver_parsed) override {
    link_->start_delivery(std::move(incoming_), std::move(deliver), std::move(deliver_parsed),
                          closed_);
    return true;
  }

  qm::Result<void, TransportError> send(std::string_view message, std::stop_token) override {
    if (closed_->load()) return qm::Unexpected{TransportError{TransportError::Kind::kClosed, {}}};
    if (!link_->post_send(std::string(message)))
      return qm::Unexpected{TransportError{TransportError::Kind::kIo, std::string(kReceiverGone)}};
    return {};
  }

  void close() override {
    if (closed_->exchange(true)) return;
    link_->post_finish();
  }

 private:
  std::shared_ptr<WsLink> link_;
  qm::ChannelReceiver<std::string> incoming_;
  // Shared with the start of delivery, which may run on the I/O thread after
  // close() was called.
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

EngineError other(std::string text) {
  return EngineError::other(std::move(text));
}

}  // namespace

EngineResult<RemoteAcpLink> start_remote_acp(
    PermissionEmitter emit_permission, const std::string& connection_id, const qm::Url& socket_url,
    std::shared_ptr<PendingPermissions> pending, const std::optional<std::string>& token,
    const RemoteDialOptions& options, std::stop_token stop) {
  WsLink::Target target;
  if (token) {
    std::string value = "Bearer " + *token;
    // The reason names the fault, never the token.
    if (!qm::is_valid_header_value(value))
      return qm::Unexpected{
          other("invalid auth token: the token holds a character that a header cannot carry "
                "(a control character other than tab, or DEL)")};
    target.authorization = std::move(value);
  }
  const std::string shown = socket_url.href_redacted();
  const bool tls = socket_url.scheme() == "wss";
  if ((socket_url.scheme() != "ws" && !tls) || socket_url.host().empty())
    return qm::Unexpected{other("invalid remote URL: " + shown + " is not a ws:// or wss:// URL")};
  target.tls = tls;
  target.host = socket_url.host();
  bool literal = false;
  if (target.host.starts_with('[')) {
    target.host = target.host.substr(1, target.host.size() - 2);
    literal = true;
  } else {
    literal = target.host.find_first_not_of("0123456789.") == std::string::npos;
  }
  target.sni = literal ? "" : target.host;
  target.port = std::to_string(socket_url.effective_port().value_or(tls ? 443 : 80));
  target.host_name = socket_url.host_and_port();
  target.target = socket_url.request_target();

  std::string build_error;
  std::shared_ptr<WsLink> link;
  if (tls) {
    link = TlsLink::create(std::move(target), options, build_error);
  } else {
    link = PlainLink::create(std::move(target), options, build_error);
  }
  if (!link) return qm::Unexpected{other("failed to connect to " + shown + ": " + build_error)};

  // One limit for the whole dial: what the socket's steps leave of it is
  // what `initialize` may take.
  const qm::Deadline deadline = qm::SteadyClock::now() + options.time_limit;
  auto outcome = std::make_shared<DialOutcome>();
  link->start(outcome);
  {
    std::unique_lock lk(outcome->mu);
    if (!outcome->cv.wait(lk, stop, [&] { return outcome->done; })) {
      lk.unlock();
      link->post_abort();
      return qm::Unexpected{other("the operation was cancelled")};
    }
    if (!outcome->error.empty())
      return qm::Unexpected{other("failed to connect to " + shown + ": " + outcome->error)};
  }

  auto transport = std::make_shared<WsTransport>(link, link->take_incoming());
  RemoteAcpLink out;
  // A dial that fails ends its client too, which is no lost link. A link
  // that ends between the answer to `initialize` and the dial's return is
  // told of by the dial itself; `told` keeps it to once either way.
  struct LostNotice {
    std::atomic<bool> up{false};
    std::atomic<bool> told{false};
  };
  auto notice = std::make_shared<LostNotice>();
  AcpClientContext context{
      connection_id, std::move(pending), std::move(emit_permission),
      [notice, ended = out.ended, on_lost = options.on_lost] {
        if (on_lost && notice->up.load() && !ended->load() && !notice->told.exchange(true))
          on_lost();
      }};
  auto client = start_acp_client(std::move(transport), std::move(context), stop,
                                 AnswerDeadline{deadline, shown_time_limit(options.time_limit)});
  if (!client) return qm::Unexpected{std::move(client).error()};
  out.client = std::move(*client);
  notice->up.store(true);
  if (options.on_lost && out.lost() && !notice->told.exchange(true)) options.on_lost();
  return out;
}

}  // namespace quillmar::app
