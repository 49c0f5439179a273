// JSON-RPC 2.0 connections, for both roles at once: a connection answers the
// peer's requests through registered handlers and sends its own requests and
// notifications to the peer.
//
// Threads of one connection:
//  - a reader, which parses each message and routes it without ever running
//    application work: responses and notifications go onto the dispatch
//    queue in wire order, unknown methods and unreadable messages are
//    answered through the writer (a message the transport discarded for its
//    size too: -32700 with id null), and reading goes on. It is the
//    connection's own thread blocked in the transport's receive(), or the
//    transport's thread for a transport that delivers its messages itself
//    (MessageTransport::start_delivery). A notification whose handler never
//    waits may run right on the reader when the dispatcher is idle
//    (NotificationDispatch::kReaderWhenIdle);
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
struct ConnectionState;
struct ResponderState;
}  // namespace detail

// A value inside a received message; keeps the message alive, so it may be
// handed to another thread.
class ReceivedValue {
 public:
  ReceivedValue(std::shared_ptr<const ParsedMessage> msg, json::Value v)
      : msg_(std::move(msg)), v_(v) {}
  json::Value value() const noexcept { return v_; }
  Json to_json() const { return v_.to_ordered_json(); }

 private:
  std::shared_ptr<const ParsedMessage> msg_;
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

// Where a notification handler runs.
enum class NotificationDispatch {
  // On the dispatcher, in wire order with responses and inline requests.
  kDispatcher,
  // On the reader itself when the dispatcher has nothing queued or running,
  // on the dispatcher otherwise. Wire order holds either way, and the
  // handler still runs one at a time with everything dispatched, but a
  // message that finds the dispatcher idle skips a hand-over between
  // threads. Only for handlers that never wait (they hold up reading): ones
  // that route the item onward and return.
  kReaderWhenIdle,
};

using RawRequestHandler = std::function<void(const Incoming&, Responder)>;
// Told the outcome of an outgoing request.
using ReplyCallback = std::function<void(Result<ReceivedValue, JsonRpcError>)>;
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
  void on_raw_notification(std::string method, NotificationHandler handler,
                           NotificationDispatch dispatch = NotificationDispatch::kDispatcher);
  void on_close(CloseHandler handler);

  // A typed request handler, bound as by Binder<JsonRpcError>::request:
  // `handler` takes (P) or (P, std::stop_token) and returns
  // Result<R, JsonRpcError>, or takes a TypedResponder and answers later.
  template <class D, class H>
  void on_request(std::string method, D decode, H handler,
                  Dispatch dispatch = Dispatch::kConcurrent);
  // A typed notification handler, bound as by Binder::notification.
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
  // request_value decoded by `decode` (Binder::call).
  template <class D>
  auto request_as(std::string_view method, Json params, D decode, std::stop_token stop)
      -> Result<json::DecodedType<D>, JsonRpcError>;
  // Sends a request without waiting for its response. `on_reply` is told the
  // outcome exactly once, with the results and errors of request_value. It
  // runs on the dispatcher when the response arrives (after the
  // notifications that preceded it on the wire) or the connection ends, on
  // the calling thread when the request cannot be sent, and on the thread
  // that fires `stop` when that comes first (a response arriving later is
  // ignored). It must not block: it holds up whichever thread runs it, the
  // dispatcher included.
  void request_async(std::string_view method, Json params, ReplyCallback on_reply,
                     std::stop_token stop = {});

  // Queues a notification. Fails (-32603, data
  // "failed to send outgoing notification `m`") when the connection has ended.
  Result<void, JsonRpcError> notify(std::string_view method, Json params);

  // --- Lifetime ---

  // Closes the transport: the reader ends, pending requests fail, handlers'
  // stop tokens fire, close handlers run, and replies still owed are given
  // up. Idempotent; never blocks.
  //
  // When the connection ends at the peer's end of input instead, the peer
  // may still read: the output stays open until every request read before
  // the end has had its reply queued (the handlers' stop tokens have fired
  // by then), and ends after those replies are written. close() cuts that
  // wait short.
  void close();
  // True once the connection has ended, or once nothing can be sent on it
  // any more (a write failed; the end follows).
  bool is_closed() const;
  // Why the connection ended (what the requests pending then were told),
  // once it has; nullopt before. A send refused because the connection had
  // ended does not say why: this does.
  std::optional<TransportError> end_reason() const;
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

// --- Typed binding ----------------------------------------------------------------

// A value as it goes on the wire: encode(value) when such a function is
// found for its type (by argument-dependent lookup), otherwise the value
// converted to Json.
template <class T>
Json encode_value(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (requires {
                         { encode(value) } -> std::convertible_to<Json>;
                       }) {
    return Json(encode(value));
  } else {
    return Json(value);
  }
}

// The same for a value given up by the caller: a Json is moved, and an
// encode that takes its record by value gets it moved, so large payloads
// (images in a prompt) are not copied on their way out.
template <class T>
requires(!std::is_lvalue_reference_v<T>) Json encode_value(T&& value) {
  if constexpr (std::is_same_v<std::remove_cv_t<T>, Json>) {
    return std::move(value);
  } else if constexpr (requires {
                         { encode(std::move(value)) } -> std::convertible_to<Json>;
                       }) {
    return Json(encode(std::move(value)));
  } else {
    return Json(std::move(value));
  }
}

// The one reply of one typed request: a Responder that encodes its result
// with encode_value and turns the binder's error type E into the error sent.
// Everything Responder promises holds: copies share the request, the first
// reply of any copy is sent and later ones are ignored (they return false),
// and when the last copy goes away unanswered the peer gets -32603
// "Internal error". Thread-safe; never blocks; may be kept and answered from
// any thread after the handler has returned.
template <class R, class E = JsonRpcError>
class TypedResponder {
 public:
  using Value = R;
  using Error = E;
  using ErrorMap = JsonRpcError (*)(E);

  // `map_error` must not be null when E is not JsonRpcError.
  TypedResponder(Responder raw, ErrorMap map_error) : raw_(std::move(raw)), map_error_(map_error) {}
  explicit TypedResponder(Responder raw) requires std::same_as<E, JsonRpcError>
      : raw_(std::move(raw)), map_error_(nullptr) {}

  bool reply(const R& result) const { return raw_.reply(encode_value(result)); }
  bool reply_error(E error) const {
    if constexpr (std::same_as<E, JsonRpcError>) {
      return raw_.reply_error(std::move(error));
    } else {
      return raw_.reply_error(map_error_(std::move(error)));
    }
  }
  // A protocol error that has no counterpart in E, sent as it is.
  bool reply_error(JsonRpcError error) const requires(!std::same_as<E, JsonRpcError>) {
    return raw_.reply_error(std::move(error));
  }
  // The value or the error of `result`.
  bool complete(Result<R, E> result) const {
    if (result) return reply(*result);
    return reply_error(std::move(result).error());
  }
  bool replied() const noexcept { return raw_.replied(); }
  const Responder& raw() const noexcept { return raw_; }

 private:
  Responder raw_;
  ErrorMap map_error_;
};

namespace detail {

// The Json of a decoder's input when params are absent: decoded as null.
json::Value null_value();
// The -32602 for params that failed to decode; `present` tells whether the
// message had params at all (absent ones have no path or position of their
// own in the message, so the error names "params" without a position).
JsonRpcError params_error(json::Error error, bool present);

template <class D>
auto decode_params(D& decode, const Incoming& in) -> Result<json::DecodedType<D>, JsonRpcError> {
  auto params = decode(in.params ? in.params->value() : null_value());
  if (!params) return Unexpected{params_error(std::move(params).error(), in.params.has_value())};
  return std::move(params).value();
}

template <class H, class P>
auto call_handler(H& handler, P&& params, std::stop_token stop) {
  if constexpr (std::is_invocable_v<H&, P&&, std::stop_token>) {
    return handler(std::forward<P>(params), stop);
  } else {
    return handler(std::forward<P>(params));
  }
}

// The TypedResponder a late-reply handler takes as its second parameter.
template <class F>
struct responder_param {};
template <class C, class Ret, class P, class Rsp, class... Rest>
struct responder_param<Ret (C::*)(P, Rsp, Rest...) const> {
  using type = std::remove_cvref_t<Rsp>;
};
template <class C, class Ret, class P, class Rsp, class... Rest>
struct responder_param<Ret (C::*)(P, Rsp, Rest...)> {
  using type = std::remove_cvref_t<Rsp>;
};
template <class Ret, class P, class Rsp, class... Rest>
struct responder_param<Ret (*)(P, Rsp, Rest...)> {
  using type = std::remove_cvref_t<Rsp>;
};
template <class H>
struct handler_responder : responder_param<decltype(&H::operator())> {};
template <class Ret, class... A>
struct handler_responder<Ret (*)(A...)> : responder_param<Ret (*)(A...)> {};

template <class T>
inline constexpr bool kIsTypedResponder = false;
template <class R, class E>
inline constexpr bool kIsTypedResponder<TypedResponder<R, E>> = true;

}  // namespace detail

// Binds typed handlers and typed outgoing calls to one connection, for
// either role. Requests are bound as (Params, TypedResponder<Result, E>) so
// that a handler can answer later from another thread, or as (Params) ->
// Result<Result, E> for an answer on the spot; either may also take a
// std::stop_token, which fires when the connection ends. Params are read by
// `decode` (a json decoder, Decoded<P>(Value)); a failure answers -32602
// with the decoder's message before the handler runs. Errors of type E are
// turned into JSON-RPC errors here, once, by the binder's error map. A
// handler that throws is answered with -32603 whose data is the exception's
// text (unless it had already answered).
//
// A Binder borrows its connection and is cheap to copy; it must not outlive
// the connection. Registration is before the connection's start(), from
// one thread; outgoing calls are thread-safe.
template <class E = JsonRpcError>
class Binder {
 public:
  using ErrorMap = JsonRpcError (*)(E);

  explicit Binder(JsonRpcConnection& connection) requires std::same_as<E, JsonRpcError>
      : connection_(&connection), map_error_(nullptr) {}
  Binder(JsonRpcConnection& connection, ErrorMap map_error)
      : connection_(&connection), map_error_(map_error) {}

  // --- Incoming ---

  template <class D, class H>
  void request(std::string method, D decode, H handler, Dispatch dispatch = Dispatch::kConcurrent) {
    using P = json::DecodedType<D>;
    connection_->on_raw_request(
        std::move(method),
        [decode = std::move(decode), handler = std::move(handler), map = map_error_](
            const Incoming& in, Responder responder) mutable {
          auto params = detail::decode_params(decode, in);
          if (!params) {
            responder.reply_error(std::move(params).error());
            return;
          }
          try {
            if constexpr (std::is_invocable_v<H&, P&&> ||
                          std::is_invocable_v<H&, P&&, std::stop_token>) {
              auto result = detail::call_handler(handler, std::move(params).value(), in.stop);
              using Res = decltype(result);
              using R = typename Res::value_type;
              using HE = typename Res::error_type;
              static_assert(std::same_as<HE, E> || std::same_as<HE, JsonRpcError>,
                            "a handler's error type is the binder's or JsonRpcError");
              TypedResponder<R, E> typed(responder, map);
              if (result) {
                typed.reply(*result);
              } else {
                typed.reply_error(std::move(result).error());
              }
            } else {
              using Typed = typename detail::handler_responder<H>::type;
              static_assert(detail::kIsTypedResponder<Typed>,
                            "a handler takes (P), (P, std::stop_token) or "
                            "(P, TypedResponder<R, E>[, std::stop_token])");
              static_assert(std::same_as<typename Typed::Error, E>,
                            "the responder's error type is the binder's");
              Typed typed(responder, map);
              if constexpr (std::is_invocable_v<H&, P&&, Typed, std::stop_token>) {
                handler(std::move(params).value(), std::move(typed), in.stop);
              } else {
                handler(std::move(params).value(), std::move(typed));
              }
            }
          } catch (...) {
            responder.reply_error(internal_error(Json(describe_current_exception())));
          }
        },
        dispatch);
  }

  // (P) or (P, std::stop_token). Params that fail to decode drop the
  // notification (there is nobody to tell). With kReaderWhenIdle, decoding
  // runs on the reader too.
  template <class D, class H>
  void notification(std::string method, D decode, H handler,
                    NotificationDispatch dispatch = NotificationDispatch::kDispatcher) {
    connection_->on_raw_notification(
        std::move(method),
        [decode = std::move(decode), handler = std::move(handler)](const Incoming& in) mutable {
          auto params = detail::decode_params(decode, in);
          if (!params) return;
          detail::call_handler(handler, std::move(params).value(), in.stop);
        },
        dispatch);
  }

  // --- Outgoing ---

  // Params given as an rvalue are moved, not copied, onto the wire (see
  // encode_value).
  //
  // Sends a request with encode_value(params) and waits for its result,
  // decoded by `decode`; a result that does not decode gives -32700 "Parse
  // error" with the reader's message as data. Other errors as of
  // JsonRpcConnection::request_value.
  template <class P, class D>
  auto call(std::string_view method, P&& params, D decode, std::stop_token stop) const
      -> Result<json::DecodedType<D>, JsonRpcError> {
    ReceivedValue v =
        TRY(connection_->request_value(method, encode_value(std::forward<P>(params)), stop));
    return decode_result(decode, v);
  }

  // Sends a request and returns: `on_reply` (callable with
  // Result<T, JsonRpcError>) is told the decoded outcome once, on the thread
  // and under the rules of JsonRpcConnection::request_async.
  template <class P, class D, class F>
  void call_async(std::string_view method, P&& params, D decode, F on_reply,
                  std::stop_token stop = {}) const {
    connection_->request_async(
        method, encode_value(std::forward<P>(params)),
        [decode = std::move(decode),
         on_reply = std::move(on_reply)](Result<ReceivedValue, JsonRpcError> reply) mutable {
          if (!reply) {
            on_reply(Result<json::DecodedType<D>, JsonRpcError>(Unexpected{reply.error()}));
            return;
          }
          on_reply(decode_result(decode, *reply));
        },
        stop);
  }

  // call_async whose outcome is waited for through the returned receiver.
  template <class P, class D>
  auto call_future(std::string_view method, P&& params, D decode, std::stop_token stop = {}) const
      -> OneShotReceiver<Result<json::DecodedType<D>, JsonRpcError>> {
    using Out = Result<json::DecodedType<D>, JsonRpcError>;
    auto [tx, rx] = make_oneshot<Out>();
    // std::function wants a copyable target.
    auto sender = std::make_shared<OneShotSender<Out>>(std::move(tx));
    call_async(
        method, std::forward<P>(params), std::move(decode),
        [sender](Out out) { sender->send(std::move(out)); }, stop);
    return std::move(rx);
  }

  template <class P>
  Result<void, JsonRpcError> notify(std::string_view method, P&& params) const {
    return connection_->notify(method, encode_value(std::forward<P>(params)));
  }

  JsonRpcConnection& connection() const noexcept { return *connection_; }

 private:
  template <class D>
  static auto decode_result(D& decode, const ReceivedValue& v)
      -> Result<json::DecodedType<D>, JsonRpcError> {
    auto decoded = decode(v.value());
    if (!decoded) return Unexpected{parse_error(Json(decoded.error().to_string()))};
    return std::move(decoded).value();
  }

  JsonRpcConnection* connection_;
  ErrorMap map_error_;
};

template <class D, class H>
void JsonRpcConnection::on_request(std::string method, D decode, H handler, Dispatch dispatch) {
  Binder<>(*this).request(std::move(method), std::move(decode), std::move(handler), dispatch);
}

template <class D, class H>
void JsonRpcConnection::on_notification(std::string method, D decode, H handler) {
  Binder<>(*this).notification(std::move(method), std::move(decode), std::move(handler));
}

template <class D>
auto JsonRpcConnection::request_as(std::string_view method, Json params, D decode,
                                   std::stop_token stop)
    -> Result<json::DecodedType<D>, JsonRpcError> {
  return Binder<>(*this).call(method, std::move(params), std::move(decode), stop);
}

}  // namespace qm::jsonrpc
