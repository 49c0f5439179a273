#include "mcp/http_transport.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/core/llm/sse.hpp"
#include "support/concurrency.hpp"
#include "support/url.hpp"

namespace quillmar::mcp_detail {

namespace {

using qm::jsonrpc::TransportError;

// The most bytes of one JSON reply body, the same bound as a line of the
// stdio transport.
constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;
// How much of an error reply's body is quoted.
constexpr std::size_t kMaxErrorBodyBytes = 2048;
// The most redirects followed for one message.
constexpr int kMaxRedirects = 10;

// What the transport needs to know about an outgoing message.
struct Outgoing {
  std::string body;
  // The id of a request (as JSON); absent for notifications and responses.
  std::optional<nlohmann::json> id;
};

struct Shared {
  std::shared_ptr<qm::HttpClient> http;
  std::string url;
  qm::HttpHeaders custom_headers;
  qm::ChannelSender<std::string> incoming;
  std::stop_source stop;

  std::mutex mu;
  std::optional<std::string> session_id;
  // The origin that handed out session_id (the endpoint's, or one a
  // redirect led to); unknown for an endpoint address our parser cannot
  // read, from which no redirect is ever followed.
  std::optional<qm::Url> session_origin;
  // Set once the server has answered `initialize`; sent with every later
  // message.
  std::optional<std::string> protocol_version;
  std::optional<nlohmann::json> initialize_id;
  std::optional<TransportError> end;

  void finish(TransportError reason) {
    {
      std::lock_guard lock(mu);
      if (end) return;
      end = std::move(reason);
    }
    stop.request_stop();
    incoming.close();
  }

  void deliver(std::string message) {
    note_protocol_version(message);
    incoming.send(std::move(message));
  }

  // A request that will get no answer from the server is answered here, so
  // that whoever waits for it learns why instead of waiting for ever.
  void fail_request(const Outgoing& out, const std::string& why) {
    if (!out.id || stop.stop_requested()) return;
    nlohmann::json error = {
        {"jsonrpc", "2.0"}, {"id", *out.id}, {"error", {{"code", -32603}, {"message", why}}}};
    incoming.send(error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

 private:
  void note_protocol_version(const std::string& message) {
    {
      std::lock_guard lock(mu);
      if (protocol_version || !initialize_id) return;
    }
    auto j = nlohmann::json::parse(message, nullptr, false);
    if (!j.is_object()) return;
    auto id = j.find("id");
    auto result = j.find("result");
    if (id == j.end() || result == j.end() || !result->is_object()) return;
    std::lock_guard lock(mu);
    if (*id != *initialize_id) return;
    auto version = result->find("protocolVersion");
    protocol_version = version != result->end() && version->is_string()
                           ? version->get<std::string>()
                           : std::string("2025-11-25");
  }
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Up to `cap` bytes of the body; nullopt when reading fails.
std::optional<std::string> read_capped(qm::HttpResponse& response, std::size_t cap, bool& too_long,
                                       std::stop_token stop) {
  std::string body;
  too_long = false;
  while (true) {
    auto chunk = response.read_chunk(stop);
    if (!chunk) return std::nullopt;
    if (!*chunk) return body;
    if (body.size() + (*chunk)->size() > cap) {
      body.append(**chunk, 0, cap - body.size());
      too_long = true;
      return body;
    }
    body += **chunk;
  }
}

void read_event_stream(Shared& s, const Outgoing& out, qm::HttpResponse response) {
  SseReader reader(std::move(response));
  auto stop = s.stop.get_token();
  bool answered = false;
  while (true) {
    auto data = reader.next_data(stop);
    if (!data) {
      if (!answered)
        s.fail_request(out, "reading the event stream failed: " + data.error().display());
      return;
    }
    if (!*data) break;
    if ((*data)->empty()) continue;
    std::string message(**data);
    if (out.id && !answered) {
      auto j = nlohmann::json::parse(message, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == *out.id &&
          (j.contains("result") || j.contains("error"))) {
        answered = true;
      }
    }
    s.deliver(std::move(message));
  }
  if (!answered) s.fail_request(out, "the event stream ended without a response");
}

void deliver_json_body(Shared& s, const Outgoing& out, qm::HttpResponse response) {
  bool too_long = false;
  auto body = read_capped(response, kMaxReplyBytes, too_long, s.stop.get_token());
  if (!body) {
    s.fail_request(out, "reading the reply failed");
    return;
  }
  if (too_long) {
    s.fail_request(out, "the reply is longer than " + std::to_string(kMaxReplyBytes) + " bytes");
    return;
  }
  auto first = body->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    s.fail_request(out, "the server sent an empty reply");
    return;
  }
  if ((*body)[first] == '[') {
    // A batch: each element is one message.
    auto batch = nlohmann::json::parse(*body, nullptr, false);
    if (batch.is_array()) {
      for (auto& item : batch) {
        s.deliver(item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      }
      return;
    }
  }
  s.deliver(std::move(*body));
}

// A redirect that keeps the method and the body: the message is sent again
// to the new address.
bool keeps_method(int status) {
  return status == 307 || status == 308;
}

// Whether `a` and `b` are one origin: scheme, host and port.
bool same_origin(const qm::Url& a, const qm::Url& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() &&
         a.effective_port() == b.effective_port();
}
// The same for addresses that may be unknown: an unknown one can only be the
// endpoint's own, since no redirect is followed from it.
bool same_origin(const std::optional<qm::Url>& a, const std::optional<qm::Url>& b) {
  if (!a || !b) return !a && !b;
  return same_origin(*a, *b);
}

}  // namespace

qm::Result<qm::Url, std::string> redirect_target(std::string_view from, std::string_view location) {
  auto base = qm::parse_url(from);
  if (!base) return qm::Unexpected{"cannot follow a redirect: " + base.error()};
  auto next = qm::parse_url(location, &*base);
  if (!next) {
    return qm::Unexpected{"invalid redirect location '" + std::string(location) +
                          "': " + next.error()};
  }
  if (next->scheme() != "http" && next->scheme() != "https") {
    return qm::Unexpected{"redirect to an unsupported scheme '" + next->scheme() + "'"};
  }
  // What was meant to travel encrypted (the body, and whatever the next
  // request carries) never goes out in the clear because a server said so.
  if (base->scheme() == "https" && next->scheme() == "http") {
    return qm::Unexpected{"refused a redirect from https to http ('" + next->href_redacted() +
                          "')"};
  }
  return std::move(next).value();
}

namespace {

void post(Shared& s, const Outgoing& out) {
  std::string url = s.url;
  // The configured headers (credentials, often) go only to the configured
  // endpoint's origin, never to one a redirect names.
  std::optional<qm::Url> endpoint;
  if (auto parsed = qm::parse_url(s.url)) endpoint = std::move(parsed).value();
  std::optional<qm::Url> current = endpoint;
  bool send_custom_headers = true;
  bool had_session = false;
  std::optional<qm::HttpResponse> response;
  for (int redirects = 0;; ++redirects) {
    qm::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.reserve(s.custom_headers.size() + 4);
    request.headers.push_back({"accept", "application/json, text/event-stream"});
    request.headers.push_back({"content-type", "application/json"});
    if (send_custom_headers) {
      for (const auto& h : s.custom_headers) request.headers.push_back(h);
    }
    had_session = false;
    {
      std::lock_guard lock(s.mu);
      // A session id is the issuing server's secret: it goes back to that
      // origin only. The protocol version is ours as much as the server's
      // (the version the body is written in), so it goes everywhere.
      if (s.session_id && same_origin(current, s.session_origin)) {
        request.headers.push_back({"mcp-session-id", *s.session_id});
        had_session = true;
      }
      if (s.protocol_version)
        request.headers.push_back({"mcp-protocol-version", *s.protocol_version});
    }
    request.body = out.body;

    auto sent = s.http->send(std::move(request), s.stop.get_token());
    if (!sent) {
      s.fail_request(out, sent.error().display());
      return;
    }
    auto location = sent->header("location");
    if (!keeps_method(sent->status()) || !location) {
      response.emplace(std::move(sent).value());
      break;
    }
    if (redirects == kMaxRedirects) {
      s.fail_request(out, "too many redirects (more than " + std::to_string(kMaxRedirects) + ")");
      return;
    }
    auto next = redirect_target(url, *location);
    if (!next) {
      s.fail_request(out, next.error());
      return;
    }
    send_custom_headers = endpoint && same_origin(*endpoint, *next);
    url = next->href_without_fragment();
    current = std::move(next).value();
  }
  if (auto sid = response->header("mcp-session-id")) {
    std::lock_guard lock(s.mu);
    s.session_id = std::string(*sid);
    s.session_origin = current;
  }
  const auto status = response->status();
  if (status == 404 && had_session) {
    // The server no longer knows the session: nothing sent over it can
    // succeed any more, so end the transport and let the next use connect
    // afresh.
    s.finish({TransportError::Kind::kEndOfInput, "the server ended the session (HTTP 404)"});
    return;
  }
  if (status < 200 || status > 299) {
    bool too_long = false;
    auto body = read_capped(*response, kMaxErrorBodyBytes, too_long, s.stop.get_token());
    std::string why = "HTTP status " + std::to_string(status);
    if (body && !body->empty()) why += ": " + *body;
    s.fail_request(out, why);
    return;
  }
  if (status == 202 || status == 204) {
    s.fail_request(out, "the server accepted the request without answering it");
    return;
  }
  auto content_type = lower(response->header("content-type").value_or(""));
  if (content_type.starts_with("text/event-stream")) {
    read_event_stream(s, out, std::move(*response));
  } else {
    deliver_json_body(s, out, std::move(*response));
  }
}

class HttpTransport final : public qm::jsonrpc::MessageTransport {
 public:
  HttpTransport(std::shared_ptr<Shared> shared, qm::ChannelReceiver<std::string> incoming)
      : s_(std::move(shared)), incoming_(std::move(incoming)) {}

  ~HttpTransport() override {
    s_->finish({TransportError::Kind::kClosed, {}});
    std::lock_guard lock(workers_mu_);
    workers_.clear();  // each stops promptly: its requests watch s_->stop
  }

  qm::Result<std::string, TransportError> receive(std::stop_token stop) override {
    auto message = incoming_.receive(stop);
    if (message) return std::move(message).value();
    if (message.error() == qm::RecvError::kStopped) {
      return qm::Unexpected{TransportError{TransportError::Kind::kStopped, {}}};
    }
    std::lock_guard lock(s_->mu);
    return qm::Unexpected{s_->end.value_or(TransportError{TransportError::Kind::kClosed, {}})};
  }

  qm::Result<void, TransportError> send(std::string_view message, std::stop_token) override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->end) return qm::Unexpected{*s_->end};
    }
    auto out = std::make_shared<Outgoing>();
    out->body = std::string(message);
    auto j = nlohmann::json::parse(message, nullptr, false);
    if (j.is_object() && j.contains("method") && j.contains("id")) {
      out->id = j["id"];
      if (j["method"] == "initialize") {
        std::lock_guard lock(s_->mu);
        s_->initialize_id = j["id"];
      }
    }
    if (!out->id) {
      // Notifications and responses are only acknowledged: sending them in
      // line keeps them in order with what follows (`initialized` before the
      // first request).
      post(*s_, *out);
      return {};
    }
    std::lock_guard lock(workers_mu_);
    workers_.remove_if([](const Worker& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::jthread([s = s_, out, done] {
                                post(*s, *out);
                                done->store(true);
                              }),
                              done});
    return {};
  }

  void close() override { s_->finish({TransportError::Kind::kClosed, {}}); }

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::shared_ptr<Shared> s_;
  qm::ChannelReceiver<std::string> incoming_;
  std::mutex workers_mu_;
  std::list<Worker> workers_;
};

}  // namespace

std::shared_ptr<qm::jsonrpc::MessageTransport> make_mcp_http_transport(
    std::shared_ptr<qm::HttpClient> client, std::string url, qm::HttpHeaders custom_headers) {
  auto [tx, rx] = qm::make_channel<std::string>();
  auto shared = std::make_shared<Shared>();
  shared->http = std::move(client);
  shared->url = std::move(url);
  shared->custom_headers = std::move(custom_headers);
  shared->incoming = std::move(tx);
  return std::make_shared<HttpTransport>(std::move(shared), std::move(rx));
}

}  // namespace quillmar::mcp_detail
