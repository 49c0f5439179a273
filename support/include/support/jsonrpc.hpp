// JSON-RPC 2.0 connections, for both roles at once: a connection answers the
// peer's requests through registered handlers and sends its own requests and
// notifications to the peer.
//
// Threads of one connection:
//  - a reader, which parses each message and routes it without ever running
//    application work: responses and notifications go onto the dispatch
//    queue in wire order, unknown methods and unreadable messages are
//    answered through the writer (a message the transport discarded for its
//    size too: -32700 with id null), and reading goes on;
//  - a dispatcher, which works through that queue in order: it runs
//    notification handlers and inline request handlers, completes the
//    pending request a response belongs to, and starts concurrent request
//    handlers on threads of their own. A response therefore never overtakes
//    the notifications that preceded it on the wire;
//  - a writer, which sends every outgoing message in the order it was
//    queued, so a handler's notifications precede its reply;
//  - one thread per running concurrent request handler.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/concurrency.hpp"
#include "support/json_decode.hpp"
#include "support/json_reader.hpp"
#include "support/jsonrpc_transport.hpp"
#include "support/result.hpp"

namespace qm::jsonrpc {

using Json = nlohmann::ordered_json;

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

// A JSON-RPC error object, as sent or received.
struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<Json> data;

  // The message (the numeric code when the message is empty), then, when
  // there is data, ": " and the data as JSON indented by two spaces.
  std::string display() const;
  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

// -32700 "Parse error", -32600 "Invalid Request", -32601 "Method not found",
// -32602 "Invalid params", -32603 "Internal error".
JsonRpcError parse_error(std::optional<Json> data = std::nullopt);
JsonRpcError invalid_request(std::optional<Json> data = std::nullopt);
JsonRpcError method_not_found();
JsonRpcError invalid_params(std::optional<Json> data = std::nullopt);
JsonRpcError internal_error(std::optional<Json> data = std::nullopt);
// -32602 for a params value that failed to decode: the data names the path
// of the faulty value and the reader's message, e.g.
// "params.sessionId: invalid type: integer `5`, expected a string at line 1 column 60".
JsonRpcError invalid_params(const json::Error& error);

namespace detail {
struct Message;
struct ConnectionState;
struct ResponderState;
}  // namespace detail

// A value inside a received message; keeps the message alive, so it may be
// handed to another thread.
class ReceivedValue {
 public:
  ReceivedValue(std::shared_ptr<const detail::Message> msg, json::Value v)
      : msg_(std::move(msg)), v_(v) {}
  json::Value value() const noexcept { return v_; }
  Json to_json() const { return v_.to_ordered_json(); }

 private:
  std::shared_ptr<const detail::Message> msg_;
  json::Value v_;
};

// The one reply of one incoming request. Copies share the request: the first
// reply() or reply_error() of any copy is sent, later ones are ignored (they
// return false). When the last copy goes away unanswered, -32603 "Internal
// error" is sent, so a peer never waits for a reply that a handler forgot.
// Thread-safe; never blocks.
class Responder {
 public:
  bool reply(Json result) const;
  bool reply_error(JsonRpcError error) const;
  bool replied() const noexcept;
  const Json& id() const noexcept;
  const std::string& method() const noexcept;

 private:
  friend struct detail::ConnectionState;
  explicit Responder(std::shared_ptr<detail::ResponderState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ResponderState> s_;
};

// What a request or notification handler is given.
struct Incoming {
  std::string_view method;
  // The params member, when the message has one.
  std::optional<ReceivedValue> params;
  // Fires when the connection ends or is closed: the work is abandoned.
  std::stop_token stop;
};

// Where a handler runs.
enum class Dispatch {
  // On the dispatcher, in wire order with notifications and responses. For
  // short handlers and handlers that hand their work on; such a handler must
  // not wait for a response on the same connection (that response queues
  // behind it).
  kInline,
  // On a thread of its own, started in wire order. The default for requests.
  kConcurrent,
};

using RawRequestHandler = std::function<void(const Incoming&, Responder)>;
using NotificationHandler = std::function<void(const Incoming&)>;
// Told once why the connection ended (after every message before the end
// has been dispatched and every pending request has failed).
using CloseHandler = std::function<void(const TransportError&)>;

class JsonRpcConnection {
 public:
  // Handlers are registered on the connection before start().
  explicit JsonRpcConnection(std::shared_ptr<MessageTransport> transport);
  JsonRpcConnection(const JsonRpcConnection&) = delete;
  JsonRpcConnection& operator=(const JsonRpcConnection&) = delete;
  // Closes the connection and returns without joining: threads that are
  // still inside a handler finish on their own (they own what they use).
  // Call close() and wait_finished() first when handlers capture references.
  ~JsonRpcConnection();

  // --- Registration (before start()) ---

  void on_raw_request(std::string method, RawRequestHandler handler,
                      Dispatch dispatch = Dispatch::kConcurrent);
  void on_raw_notification(std::string method, NotificationHandler handler);
  void on_close(CloseHandler handler);

  // A typed request handler: `decode` (a json decoder, Decoded<P>(Value))
  // reads the params; a failure answers invalid_params(error) and the
  // handler is not called. `handler` takes (P) or (P, std::stop_token) and
  // returns Result<R, JsonRpcError> with R convertible to Json. A handler
  // that throws is answered with -32603.
  template <class D, class H>
  void on_request(std::string method, D decode, H handler,
                  Dispatch dispatch = Dispatch::kConcurrent);
  // A typed notification handler: (P) or (P, std::stop_token). Params that
  // fail to decode drop the notification (there is nobody to tell).
  template <class D, class H>
  void on_notification(std::string method, D decode, H handler);

  // Starts the threads. Once only.
  void start();

  // --- Outgoing ---

  // Sends a request and waits for its response. Ids are increasing integers
  // from 1. Fails with -32603 "Internal error" whose data is
  // "failed to send outgoing request `m`" when the connection has ended,
  // "response to `m` never received: <reason>" when it ends while waiting,
  // and "request `m` was cancelled" when `stop` fires first (a response
  // arriving later is ignored). An error response is returned as received.
  Result<Json, JsonRpcError> request(std::string_view method, Json params, std::stop_token stop);
  // The result as a value of the received message, for strict decoding.
  Result<ReceivedValue, JsonRpcError> request_value(std::string_view method, Json params,
                                                    std::stop_token stop);
  // request_value decoded by `decode`; a result that does not decode gives
  // -32700 "Parse error" with the reader's message as data.
  template <class D>
  auto request_as(std::string_view method, Json params, D decode, std::stop_token stop)
      -> Result<json::DecodedType<D>, JsonRpcError>;

  // Queues a notification. Fails (-32603, data
  // "failed to send outgoing notification `m`") when the connection has ended.
  Result<void, JsonRpcError> notify(std::string_view method, Json params);

  // --- Lifetime ---

  // Closes the transport: the reader ends, pending requests fail, handlers'
  // stop tokens fire, close handlers run. Idempotent; never blocks.
  void close();
  bool is_closed() const;
  // Blocks until the connection has ended (close handlers have run).
  bool wait_closed(std::stop_token stop);
  bool wait_closed_until(Deadline deadline, std::stop_token stop);
  // Blocks until every thread of the connection, handler threads included,
  // has finished. Meaningful after close() or the end of the transport.
  bool wait_finished_until(Deadline deadline, std::stop_token stop);

 private:
  void register_request(std::string method, RawRequestHandler handler, Dispatch dispatch);
  std::shared_ptr<detail::ConnectionState> s_;
};

// --- Templates ------------------------------------------------------------------

namespace detail {

std::string describe_exception();
// The Json of a decoder's input when params are absent: decoded as null.
json::Value null_value();
// The -32602 for params that failed to decode; `present` tells whether the
// message had params at all (absent ones have no path or position of their
// own in the message, so the error names "params" without a position).
JsonRpcError params_error(json::Error error, bool present);

template <class H, class P>
auto call_handler(H& handler, P&& params, std::stop_token stop) {
  if constexpr (std::is_invocable_v<H&, P&&, std::stop_token>) {
    return handler(std::forward<P>(params), stop);
  } else {
    return handler(std::forward<P>(params));
  }
}

}  // namespace detail

template <class D, class H>
void JsonRpcConnection::on_request(std::string method, D decode, H handler, Dispatch dispatch) {
  register_request(
      std::move(method),
      [decode = std::move(decode), handler = std::move(handler)](const Incoming& in,
                                                                 Responder responder) mutable {
        auto params = decode(in.params ? in.params->value() : detail::null_value());
        if (!params) {
          responder.reply_error(
              detail::params_error(std::move(params).error(), in.params.has_value()));
          return;
        }
        try {
          auto result = detail::call_handler(handler, std::move(params).value(), in.stop);
          if (result) {
            responder.reply(Json(std::move(result).value()));
          } else {
            responder.reply_error(std::move(result).error());
          }
        } catch (...) {
          responder.reply_error(internal_error(detail::describe_exception()));
        }
      },
      dispatch);
}

template <class D, class H>
void JsonRpcConnection::on_notification(std::string method, D decode, H handler) {
  on_raw_notification(std::move(method), [decode = std::move(decode), handler = std::move(handler)](
                                             const Incoming& in) mutable {
    auto params = decode(in.params ? in.params->value() : detail::null_value());
    if (!params) return;
    detail::call_handler(handler, std::move(params).value(), in.stop);
  });
}

template <class D>
auto JsonRpcConnection::request_as(std::string_view method, Json params, D decode,
                                   std::stop_token stop)
    -> Result<json::DecodedType<D>, JsonRpcError> {
  ReceivedValue v = TRY(request_value(method, std::move(params), stop));
  auto decoded = decode(v.value());
  if (!decoded) return Unexpected{parse_error(Json(decoded.error().to_string()))};
  return std::move(decoded).value();
}

}  // namespace qm::jsonrpc
