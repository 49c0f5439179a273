#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "support/json_writer.hpp"
#include "support/jsonrpc.hpp"

namespace qm::jsonrpc {

// --- Errors -------------------------------------------------------------------------

std::string JsonRpcError::display() const {
  std::string out = message.empty() ? std::to_string(code) : message;
  if (data) {
    out += ": ";
    out += json::dump(*data, 2);
  }
  return out;
}

JsonRpcError parse_error(std::optional<Json> data) {
  return {kParseError, "Parse error", std::move(data)};
}
JsonRpcError invalid_request(std::optional<Json> data) {
  return {kInvalidRequest, "Invalid Request", std::move(data)};
}
JsonRpcError method_not_found() {
  return {kMethodNotFound, "Method not found", std::nullopt};
}
JsonRpcError invalid_params(std::optional<Json> data) {
  return {kInvalidParams, "Invalid params", std::move(data)};
}
JsonRpcError internal_error(std::optional<Json> data) {
  return {kInternalError, "Internal error", std::move(data)};
}
JsonRpcError invalid_params(const json::Error& error) {
  std::string text = error.to_string();
  if (!error.path.empty()) text = error.path + ": " + text;
  return invalid_params(Json(std::move(text)));
}

namespace detail {

json::Value null_value() {
  static const json::Document doc = std::move(json::read("null")).value();
  return doc.root();
}

JsonRpcError params_error(json::Error error, bool present) {
  if (!present) {
    error.path = "params";
    error.line = error.column = error.offset = 0;
  }
  return invalid_params(error);
}

}  // namespace detail

namespace {

std::string encode_request(std::int64_t id, std::string_view method, const Json& params) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("jsonrpc").string("2.0").key("id").i64(id).key("method").string(method);
  if (!params.is_null()) w.key("params").value(params);
  w.end_object();
  return out;
}

std::string encode_notification(std::string_view method, const Json& params) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("jsonrpc").string("2.0").key("method").string(method);
  if (!params.is_null()) w.key("params").value(params);
  w.end_object();
  return out;
}

std::string encode_result(const Json& id, const Json& result) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("jsonrpc").string("2.0").key("id").value(id).key("result").value(result);
  w.end_object();
  return out;
}

std::string encode_error(const Json& id, const JsonRpcError& e) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("jsonrpc").string("2.0").key("id").value(id).key("error").begin_object();
  w.key("code").i64(e.code).key("message").string(e.message);
  if (e.data) w.key("data").value(*e.data);
  w.end_object().end_object();
  return out;
}

std::string backquoted(std::string_view method) {
  return fmt::format("`{}`", method);
}

// A handler that throws where nobody can be answered (a notification, the
// end of the connection) must not end the dispatcher, but the fault must
// leave a trace for whoever runs the program. One write, so lines of
// concurrent connections do not interleave.
void report_swallowed(std::string_view what) {
  std::string line = fmt::format("jsonrpc: {} failed: {}\n", what, describe_current_exception());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

using Reply = Result<ReceivedValue, JsonRpcError>;

// The error member of a response, read leniently enough to pass on what a
// peer sent, strictly enough not to invent a code.
Result<JsonRpcError, std::string> decode_error_object(json::Value v) {
  if (!v.is_object()) return Unexpected{std::string("error member is not an object")};
  JsonRpcError e;
  auto code = v.find("code");
  if (!code) return Unexpected{std::string("error object has no code")};
  auto c = json::decode_i32(*code);
  if (!c) return Unexpected{c.error().to_string()};
  e.code = *c;
  if (auto m = v.find("message")) {
    auto s = json::decode_string(*m);
    if (!s) return Unexpected{s.error().to_string()};
    e.message = std::move(*s);
  }
  if (auto d = v.find("data")) e.data = d->to_ordered_json();
  return e;
}

}  // namespace

namespace detail {

struct ConnectionState;
// Tells the connection that one reply it owed has been queued.
void reply_queued(ConnectionState& connection);

struct ResponderState {
  Json id;
  std::string method;
  ChannelSender<std::string> out;
  // Weak: a responder may outlive its connection.
  std::weak_ptr<ConnectionState> connection;
  std::atomic<bool> done{false};

  bool send(std::string text) {
    if (done.exchange(true)) return false;
    out.send(std::move(text));  // lost only when the output has ended
    if (auto c = connection.lock()) reply_queued(*c);
    return true;
  }
  ~ResponderState() {
    if (!done.load())
      send(encode_error(
          id, internal_error(Json(fmt::format("request handler for {} ended without answering",
                                              backquoted(method))))));
  }
};

struct Pending {
  std::string method;
  // Called once, by whoever takes the entry out of the pending map.
  std::function<void(Reply)> deliver;
  // The stop callback of an asynchronous request, alive while it is pending.
  std::shared_ptr<void> on_stop;
};

struct RequestEntry {
  RawRequestHandler handler;
  Dispatch dispatch;
};

struct NotificationEntry {
  NotificationHandler handler;
  NotificationDispatch dispatch;
};

using Task = std::function<void()>;

// Where a connection stands. It only moves forward, one step at a time.
enum class Phase {
  // Handlers may be registered; outgoing messages queue until the writer runs.
  kNew,
  // start() (or close() before it) has run: the handler tables are fixed and
  // read without a lock. Requests may be sent.
  kRunning,
  // The end has been seen: no request may be registered or notification
  // queued; pending requests are being failed and close handlers run.
  kEnding,
  // Close handlers have run; wait_closed() returns.
  kFinished,
};

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  explicit ConnectionState(std::shared_ptr<MessageTransport> t) : transport(std::move(t)) {
    std::tie(out_tx, out_rx) = make_channel<std::string>();
    std::tie(dispatch_tx, dispatch_rx) = make_channel<Task>();
  }

  std::shared_ptr<MessageTransport> transport;
  // Written in Phase::kNew only, then read without a lock.
  std::map<std::string, RequestEntry, std::less<>> requests;
  std::map<std::string, NotificationEntry, std::less<>> notifications;
  std::vector<CloseHandler> close_handlers;

  ChannelSender<std::string> out_tx;
  ChannelReceiver<std::string> out_rx;  // moved to the writer
  ChannelSender<Task> dispatch_tx;
  ChannelReceiver<Task> dispatch_rx;  // moved to the dispatcher
  // Tasks the reader has queued for the dispatcher, and those the
  // dispatcher has finished. The reader is the only one that queues tasks,
  // so when the two are equal the dispatcher is idle and stays so until the
  // reader queues the next: the reader may run a handler itself meanwhile.
  std::uint64_t dispatched = 0;  // the reader's
  std::atomic<std::uint64_t> dispatch_done{0};
  std::stop_source io_stop;    // ends reading and writing
  std::stop_source work_stop;  // handed to handlers; fires when the connection ends

  mutable Mutex mu;
  std::condition_variable_any cv;
  std::unordered_map<std::int64_t, Pending> pending QM_GUARDED_BY(mu);
  std::int64_t next_id QM_GUARDED_BY(mu) = 1;
  Phase phase QM_GUARDED_BY(mu) = Phase::kNew;
  // Requests read whose reply has not been queued yet.
  std::int64_t replies_owed QM_GUARDED_BY(mu) = 0;
  // Set when the end was the peer's end of input: a peer that only closed
  // its side may still read, so the output stays open until the replies
  // owed to it are queued (or close() gives up on them).
  bool output_waits_for_replies QM_GUARDED_BY(mu) = false;
  // Why the connection ended, from Phase::kEnding on.
  std::optional<TransportError> end_reason QM_GUARDED_BY(mu);
  int threads QM_GUARDED_BY(mu) = 0;

  void spawn(Task f) {
    {
      MutexLock lk(mu);
      ++threads;
    }
    auto done = [self = shared_from_this()] {
      {
        MutexLock lk(self->mu);
        --self->threads;
      }
      self->cv.notify_all();
    };
    try {
      std::thread([f = std::move(f), done]() mutable {
        f();
        f = nullptr;  // the task's captures go before the thread counts as done
        done();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: run it here rather than lose a reply.
      f();
      done();
    }
  }

  void write(std::string text) { out_tx.send(std::move(text)); }

  // --- Reader ---

  void read_loop() {
    while (take(transport->receive(io_stop.get_token()))) {
    }
  }

  // The reader's step for one result of the transport, on whichever thread
  // reads; false once reading is over.
  bool take(Result<std::string, TransportError> r) {
    if (r) {
      route_text(std::move(r).value());
      return true;
    }
    if (r.error().kind == TransportError::Kind::kTooLong) {
      // The message was dropped unread, so its id is unknown: the peer
      // learns of it as of any message that cannot be parsed.
      write(encode_error(nullptr, parse_error(Json(r.error().display()))));
      return true;
    }
    TransportError reason = r.error();
    if (reason.kind == TransportError::Kind::kStopped) reason.kind = TransportError::Kind::kClosed;
    // Pending requests fail only after the responses read before the end
    // have been delivered: the end travels through the dispatch queue too.
    dispatch([self = shared_from_this(), reason] { self->finish(reason); });
    dispatch_tx.close();
    return false;
  }

  // Reader only: queues a task for the dispatcher.
  void dispatch(Task task) {
    if (dispatch_tx.send(std::move(task))) ++dispatched;
  }
  bool dispatcher_idle() const {
    return dispatch_done.load(std::memory_order_acquire) == dispatched;
  }

  void route_text(std::string text) {
    auto msg = std::make_shared<ParsedMessage>();
    msg->text = std::move(text);
    auto doc = json::read(msg->text);
    if (!doc) {
      write(encode_error(nullptr, parse_error(Json(doc.error().to_string()))));
      return;
    }
    msg->doc.emplace(std::move(doc).value());
    msg->message = msg->doc->root();
    route(std::move(msg));
  }

  // A message read already, by the transport or by route_text.
  void route(std::shared_ptr<const ParsedMessage> msg) {
    if (!msg->doc || !msg->message) return;
    json::Value root = *msg->message;
    if (!root.is_object()) {
      write(encode_error(nullptr,
                         invalid_request(Json(root.is_array() ? "batches are not supported"
                                                              : "a message must be an object"))));
      return;
    }
    auto id = root.find("id");
    bool id_ok = !id || id->is_null() || id->is_string() || id->is_number();
    Json reply_id = id && id_ok ? id->to_ordered_json() : Json(nullptr);
    auto version = root.find("jsonrpc");
    if (!version || !version->is_string() || version->as_string() != "2.0") {
      write(encode_error(reply_id, invalid_request(Json("jsonrpc must be \"2.0\""))));
      return;
    }
    if (!id_ok) {
      write(encode_error(nullptr, invalid_request(Json("id must be a string or a number"))));
      return;
    }
    auto method = root.find("method");
    if (method) {
      if (!method->is_string()) {
        if (id) write(encode_error(reply_id, invalid_request(Json("method must be a string"))));
        return;
      }
      Incoming in{method->as_string(), std::nullopt, work_stop.get_token()};
      if (auto p = root.find("params")) in.params.emplace(msg, *p);
      if (id) {
        route_request(msg, std::move(in), std::move(reply_id));
      } else {
        route_notification(msg, std::move(in));
      }
      return;
    }
    auto result = root.find("result");
    auto error = root.find("error");
    if (id && (result || error)) {
      if (!id->is_number() || id->type() == json::Type::Float) return;  // never one of ours
      std::int64_t key = id->type() == json::Type::Unsigned
                             ? static_cast<std::int64_t>(id->as_unsigned())
                             : id->as_signed();
      Reply reply = error ? Reply(Unexpected{[&] {
        auto e = decode_error_object(*error);
        return e ? std::move(e).value() : parse_error(Json(std::move(e).error()));
      }()})
                          : Reply(ReceivedValue(msg, *result));
      dispatch([self = shared_from_this(), key, reply = std::move(reply)]() mutable {
        self->complete(key, std::move(reply));
      });
      return;
    }
    write(encode_error(reply_id, invalid_request()));
  }

  void route_request(const std::shared_ptr<const ParsedMessage>& msg, Incoming in, Json id) {
    auto it = requests.find(in.method);
    if (it == requests.end()) {
      write(encode_error(id, method_not_found()));
      return;
    }
    auto rs = std::make_shared<ResponderState>();
    rs->id = std::move(id);
    rs->method = std::string(in.method);
    rs->out = out_tx;
    rs->connection = weak_from_this();
    {
      MutexLock lk(mu);
      ++replies_owed;
    }
    Responder responder(std::move(rs));
    const RequestEntry* entry = &it->second;
    auto run = [entry, msg, in = std::move(in), responder = std::move(responder)]() mutable {
      try {
        entry->handler(in, responder);
      } catch (...) {
        responder.reply_error(
            internal_error(Json(fmt::format("request handler for {} failed: {}",
                                            backquoted(in.method), describe_current_exception()))));
      }
    };
    if (entry->dispatch == Dispatch::kInline) {
      dispatch(std::move(run));
    } else {
      dispatch([self = shared_from_this(), run = std::move(run)]() mutable {
        self->spawn(std::move(run));
      });
    }
  }

  void route_notification(const std::shared_ptr<const ParsedMessage>& msg, Incoming in) {
    auto it = notifications.find(in.method);
    if (it == notifications.end()) return;  // unknown notifications are dropped, unanswered
    const NotificationHandler* handler = &it->second.handler;
    auto run = [handler, msg, in = std::move(in)] {
      try {
        (*handler)(in);
      } catch (...) {
        report_swallowed(fmt::format("notification handler for {}", backquoted(in.method)));
      }
    };
    if (it->second.dispatch == NotificationDispatch::kReaderWhenIdle && dispatcher_idle()) {
      run();
    } else {
      dispatch(std::move(run));
    }
  }

  // Aborts unless handlers may still be registered: once the reader runs,
  // it reads the handler tables without a lock.
  void require_new() {
    MutexLock lk(mu);
    if (phase != Phase::kNew) std::abort();
  }

  // Leaves Phase::kNew; false when it had been left already.
  bool leave_new() {
    MutexLock lk(mu);
    if (phase != Phase::kNew) return false;
    phase = Phase::kRunning;
    return true;
  }

  // --- Dispatcher ---

  void dispatch_loop(ChannelReceiver<Task> rx) {
    for (;;) {
      auto task = rx.receive(std::stop_token{});
      if (!task) break;
      (*task)();
      // Counted done once its captures are gone too, so that nothing of it
      // (a responder's destructor, say) runs alongside what the reader then
      // runs itself.
      *task = nullptr;
      dispatch_done.fetch_add(1, std::memory_order_release);
    }
  }

  // Registers an outgoing request; nullopt once the connection has ended.
  std::optional<std::int64_t> add_pending(std::string_view method,
                                          std::function<void(Reply)> deliver,
                                          std::shared_ptr<void> on_stop = nullptr) {
    MutexLock lk(mu);
    if (phase >= Phase::kEnding) return std::nullopt;
    const std::int64_t id = next_id++;
    pending.emplace(id, Pending{std::string(method), std::move(deliver), std::move(on_stop)});
    return id;
  }

  // The entry of a request still waiting for its response. Whoever takes it
  // delivers its one outcome; it is destroyed by the caller outside the
  // lock, since destroying a stop callback waits for it to finish.
  std::optional<Pending> take_pending(std::int64_t id) {
    MutexLock lk(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;  // answered, cancelled, or never ours
    std::optional<Pending> p(std::move(it->second));
    pending.erase(it);
    return p;
  }

  void complete(std::int64_t id, Reply reply) {
    if (auto p = take_pending(id)) p->deliver(std::move(reply));
  }

  void finish(const TransportError& reason) {
    std::unordered_map<std::int64_t, Pending> failed;
    {
      MutexLock lk(mu);
      if (phase >= Phase::kEnding) return;
      phase = Phase::kEnding;
      output_waits_for_replies = reason.kind == TransportError::Kind::kEndOfInput;
      end_reason = reason;
      failed.swap(pending);
    }
    for (auto& [id, p] : failed) {
      p.deliver(Unexpected{internal_error(Json(fmt::format(
          "response to {} never received: {}", backquoted(p.method), reason.display())))});
    }
    work_stop.request_stop();
    for (auto& h : close_handlers) {
      try {
        h(reason);
      } catch (...) {
        report_swallowed("close handler");
      }
    }
    // Queued replies still go out; the writer ends after them, and after
    // the replies still owed when the peer may read them. The handlers'
    // stop tokens have fired, so those come soon.
    bool end_output;
    {
      MutexLock lk(mu);
      end_output = !output_waits_for_replies || replies_owed == 0;
    }
    if (end_output) out_tx.close();
    {
      MutexLock lk(mu);
      phase = Phase::kFinished;
    }
    cv.notify_all();
  }

  void reply_queued() {
    bool last;
    {
      MutexLock lk(mu);
      --replies_owed;
      last = replies_owed == 0 && output_waits_for_replies;
    }
    if (last) out_tx.close();
  }

  // --- Writer ---

  void write_loop(ChannelReceiver<std::string> rx) {
    for (;;) {
      auto m = rx.receive(std::stop_token{});
      if (!m) break;
      if (!transport->send_owned(std::move(*m), io_stop.get_token())) {
        // The peer is gone or we were closed: stop reading too, so pending
        // requests fail now instead of waiting for answers that cannot come.
        io_stop.request_stop();
        break;
      }
    }
    // Dropping rx makes every later send fail at once.
    { auto dropped = std::move(rx); }
    transport->close();
  }
};

void reply_queued(ConnectionState& connection) {
  connection.reply_queued();
}

}  // namespace detail

// --- Responder --------------------------------------------------------------------------

bool Responder::reply(Json result) const {
  return s_->send(encode_result(s_->id, result));
}
bool Responder::reply_error(JsonRpcError error) const {
  return s_->send(encode_error(s_->id, error));
}
bool Responder::replied() const noexcept {
  return s_->done.load();
}
const Json& Responder::id() const noexcept {
  return s_->id;
}
const std::string& Responder::method() const noexcept {
  return s_->method;
}

// --- Connection -------------------------------------------------------------------------

JsonRpcConnection::JsonRpcConnection(std::shared_ptr<MessageTransport> transport)
    : s_(std::make_shared<detail::ConnectionState>(std::move(transport))) {}

JsonRpcConnection::~JsonRpcConnection() {
  close();
}

void JsonRpcConnection::register_request(std::string method, RawRequestHandler handler,
                                         Dispatch dispatch) {
  s_->require_new();
  s_->requests[std::move(method)] = detail::RequestEntry{std::move(handler), dispatch};
}

void JsonRpcConnection::on_raw_request(std::string method, RawRequestHandler handler,
                                       Dispatch dispatch) {
  register_request(std::move(method), std::move(handler), dispatch);
}

void JsonRpcConnection::on_raw_notification(std::string method, NotificationHandler handler,
                                            NotificationDispatch dispatch) {
  s_->require_new();
  s_->notifications[std::move(method)] = detail::NotificationEntry{std::move(handler), dispatch};
}

void JsonRpcConnection::on_close(CloseHandler handler) {
  s_->require_new();
  s_->close_handlers.push_back(std::move(handler));
}

void JsonRpcConnection::start() {
  if (!s_->leave_new()) return;
  auto s = s_;
  // std::function wants copyable targets; the receivers travel in shared_ptrs.
  auto out_rx = std::make_shared<ChannelReceiver<std::string>>(std::move(s->out_rx));
  auto dispatch_rx = std::make_shared<ChannelReceiver<detail::Task>>(std::move(s->dispatch_rx));
  s->spawn([s, out_rx] { s->write_loop(std::move(*out_rx)); });
  s->spawn([s, dispatch_rx] { s->dispatch_loop(std::move(*dispatch_rx)); });
  // The transport's thread reads for us when it can; the thread of our own
  // otherwise. Either one is the only reader.
  if (!s->transport->start_parsed_delivery(
          [s](Result<std::string, TransportError> r) { s->take(std::move(r)); },
          [s](std::shared_ptr<const ParsedMessage> msg) { s->route(std::move(msg)); }))
    s->spawn([s] { s->read_loop(); });
}

namespace {

JsonRpcError not_sent(std::string_view method) {
  return internal_error(
      Json(fmt::format("failed to send outgoing request {}", backquoted(method))));
}

JsonRpcError cancelled(std::string_view method) {
  return internal_error(Json(fmt::format("request {} was cancelled", backquoted(method))));
}

}  // namespace

Result<ReceivedValue, JsonRpcError> JsonRpcConnection::request_value(std::string_view method,
                                                                     Json params,
                                                                     std::stop_token stop) {
  auto [tx, rx] = make_oneshot<Reply>();
  // std::function wants a copyable target.
  auto sender = std::make_shared<OneShotSender<Reply>>(std::move(tx));
  auto id = s_->add_pending(method, [sender](Reply r) { sender->send(std::move(r)); });
  if (!id) return Unexpected{not_sent(method)};
  if (!s_->out_tx.send(encode_request(*id, method, params))) {
    s_->take_pending(*id);
    return Unexpected{not_sent(method)};
  }
  auto r = rx.wait(stop);
  if (r) return std::move(r).value();
  if (r.error() == RecvError::kStopped) {
    s_->take_pending(*id);
    return Unexpected{cancelled(method)};
  }
  return Unexpected{internal_error(Json(fmt::format(
      "response to {} never received: the connection was closed", backquoted(method))))};
}

void JsonRpcConnection::request_async(std::string_view method, Json params, ReplyCallback on_reply,
                                      std::stop_token stop) {
  using Hook = std::optional<std::stop_callback<std::function<void()>>>;
  auto hook = stop.stop_possible() ? std::make_shared<Hook>() : nullptr;
  // Shared with the pending entry, so that a failure to send can still
  // reach the callback once the entry has been registered.
  auto deliver = std::make_shared<ReplyCallback>(std::move(on_reply));
  auto id = s_->add_pending(
      method, [deliver](Reply r) { (*deliver)(std::move(r)); }, hook);
  if (!id) {
    (*deliver)(Unexpected{not_sent(method)});
    return;
  }
  if (!s_->out_tx.send(encode_request(*id, method, params))) {
    if (auto p = s_->take_pending(*id)) p->deliver(Unexpected{not_sent(method)});
    return;
  }
  if (!hook) return;
  // Registered after the request: a stop that has already fired runs the
  // callback right here and finds the entry to cancel. Weak, because the
  // pending entry (inside the state) holds the hook.
  std::weak_ptr<detail::ConnectionState> weak = s_;
  hook->emplace(stop, [weak, id = *id, method = std::string(method)] {
    auto s = weak.lock();
    if (!s) return;
    if (auto p = s->take_pending(id)) p->deliver(Unexpected{cancelled(method)});
  });
}

Result<Json, JsonRpcError> JsonRpcConnection::request(std::string_view method, Json params,
                                                      std::stop_token stop) {
  ReceivedValue v = TRY(request_value(method, std::move(params), stop));
  return v.to_json();
}

Result<void, JsonRpcError> JsonRpcConnection::notify(std::string_view method, Json params) {
  bool ended;
  {
    MutexLock lk(s_->mu);
    ended = s_->phase >= detail::Phase::kEnding;
  }
  if (ended || !s_->out_tx.send(encode_notification(method, params)))
    return Unexpected{internal_error(
        Json(fmt::format("failed to send outgoing notification {}", backquoted(method))))};
  return {};
}

void JsonRpcConnection::close() {
  s_->io_stop.request_stop();
  s_->transport->close();
  // Replies still owed after the peer's end of input are given up.
  s_->out_tx.close();
  // Without threads nobody else would fail what is pending.
  if (s_->leave_new()) s_->finish(TransportError{TransportError::Kind::kClosed, {}});
}

bool JsonRpcConnection::is_closed() const {
  {
    MutexLock lk(s_->mu);
    if (s_->phase >= detail::Phase::kEnding) return true;
  }
  // A write that failed (the peer stopped reading) ends the writer at once,
  // while the end of reading it brings about can still wait behind the
  // dispatcher's work. Nothing can be sent from then on: a caller whose
  // request was refused must learn that the peer is gone, not that it said no.
  return s_->out_tx.is_closed();
}

std::optional<TransportError> JsonRpcConnection::end_reason() const {
  MutexLock lk(s_->mu);
  return s_->end_reason;
}

bool JsonRpcConnection::wait_closed(std::stop_token stop) {
  MutexLock lk(s_->mu);
  return s_->cv.wait(lk, stop,
                     [&]() QM_REQUIRES(s_->mu) { return s_->phase == detail::Phase::kFinished; });
}

bool JsonRpcConnection::wait_closed_until(Deadline deadline, std::stop_token stop) {
  MutexLock lk(s_->mu);
  return s_->cv.wait_until(lk, stop, deadline, [&]() QM_REQUIRES(s_->mu) {
    return s_->phase == detail::Phase::kFinished;
  });
}

bool JsonRpcConnection::wait_finished_until(Deadline deadline, std::stop_token stop) {
  MutexLock lk(s_->mu);
  return s_->cv.wait_until(lk, stop, deadline, [&]() QM_REQUIRES(s_->mu) {
    return s_->phase == detail::Phase::kFinished && s_->threads == 0;
  });
}

}  // namespace qm::jsonrpc
