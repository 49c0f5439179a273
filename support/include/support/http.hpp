// The one HTTP client of the program: a thin layer over libcurl.
//
// Requests are blocking calls on the caller's thread; a std::stop_token
// interrupts a request at once (connecting, waiting for the head or reading
// the body). The response head is available before the body, and the body is
// pulled chunk by chunk, so streamed replies are never buffered whole.
//
// Policy, fixed for every client: TLS peer and host verification always on,
// proxies from the usual environment variables (http_proxy, https_proxy,
// no_proxy), no redirects followed unless the client is built to follow them,
// only http and https URLs. There is a connect time-out and an idle time-out
// (the longest wait for the next piece of the response), and a total one
// only when a client is built with it, so a long stream that keeps
// delivering is never cut off by default.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace qm {

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};
using HttpHeaders = std::vector<HttpHeader>;

enum class HttpErrorKind {
  kConnect,         // the connection could not be established (refused, unresolvable, ...)
  kConnectTimeout,  // establishing the connection (TCP and TLS) took too long
  kIdleTimeout,     // connected, but no data arrived within the idle time-out
  kTls,             // TLS handshake or certificate verification failed
  kInvalidRequest,  // refused before sending: bad URL, scheme, method or header
  kCancelled,       // the caller's stop token was triggered
  kOther,           // anything else: connection lost, malformed response, ...
  kTotalTimeout,    // the client's total time limit ran out (see HttpClientOptions)
};

// An owned value describing why a request failed.
class HttpError {
 public:
  HttpError(HttpErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  HttpErrorKind kind() const noexcept { return kind_; }
  bool is_timeout() const noexcept {
    return kind_ == HttpErrorKind::kConnectTimeout || kind_ == HttpErrorKind::kIdleTimeout ||
           kind_ == HttpErrorKind::kTotalTimeout;
  }
  bool is_connect() const noexcept { return kind_ == HttpErrorKind::kConnect; }
  const std::string& detail() const noexcept { return detail_; }

  // A one-line description: phrase(kind()), then ": " and the detail when
  // there is one.
  std::string display() const;
  // The fixed phrase that starts the display text of each kind ("connection
  // failed", "connect timed out", "read timed out", "TLS error", "invalid
  // request", "request cancelled", "request failed", "request timed out").
  static std::string_view phrase(HttpErrorKind kind) noexcept;

  friend bool operator==(const HttpError&, const HttpError&) = default;

 private:
  HttpErrorKind kind_;
  std::string detail_;
};

struct HttpRequest {
  std::string method = "GET";  // any token: GET, POST, PUT, DELETE, ...
  std::string url;
  HttpHeaders headers;  // sent in order; a repeated name is sent repeatedly
  std::string body;     // sent when not empty, or always for POST, PUT and PATCH
};

// A response whose head has arrived. Move-only; used by one thread at a time
// (it may move between threads). Destroying it abandons the rest of the body
// and closes the connection.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const noexcept;
  // Every header line of the final response, in order, names as received.
  const HttpHeaders& headers() const noexcept;
  // The first value of a header, the name matched case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string_view> header_values(std::string_view name) const;

  // Blocks until the next piece of the body is available and returns it, or
  // nullopt at the end of the body. Errors: kIdleTimeout when nothing arrives
  // within the idle time-out (measured from this call), kCancelled when `stop`
  // is triggered, kOther when the connection breaks. After an error or the
  // end, every later call returns the same result.
  Result<std::optional<std::string>, HttpError> read_chunk(std::stop_token stop);
  // As read_chunk, but appends the piece to `out` (true) instead of handing
  // out a string of its own, so a reader that gathers the body in one
  // buffer pays for neither an allocation nor a second copy per piece;
  // false at the end of the body, `out` unchanged. Same errors.
  Result<bool, HttpError> read_into(std::string& out, std::stop_token stop);
  // Reads the rest of the body, without a size limit.
  Result<std::string, HttpError> read_all(std::stop_token stop);

 private:
  friend class HttpClient;
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connections for `host` and `port` go to `address` (numeric IPv4 or IPv6,
// without brackets) instead of resolving the name; the URL, the Host header
// and TLS name checks keep the name.
struct HttpHostOverride {
  std::string host;
  std::uint16_t port = 0;
  std::string address;
  friend bool operator==(const HttpHostOverride&, const HttpHostOverride&) = default;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // 0: a 3xx answer is returned as it is. Otherwise the number of redirects
  // followed (to http and https only).
  int max_redirects = 0;
  // Extra trust anchors (a PEM file) on top of the system's; verification
  // itself cannot be turned off.
  std::optional<std::string> ca_file;
  std::string user_agent = "quillmar";
  // When set, the longest a request may take from send() until the end of
  // its body has been read, connecting included; running out fails the
  // pending send() or read_chunk() with kTotalTimeout. Unset: no total limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Name resolution overrides, used by every request of the client.
  std::vector<HttpHostOverride> host_overrides;
};

// Immutable after construction and safe to use from many threads at once;
// share it with std::shared_ptr. Idle connections are kept for reuse by later
// requests to the same server.
class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>, HttpError> create(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const noexcept;

  // Sends the request and blocks until the head of the final response has
  // arrived (or the request failed). Header names and values are checked
  // first: a name that is not an HTTP token, or a value holding CR, LF, NUL
  // or another control character but tab, fails with kInvalidRequest and
  // nothing is sent.
  // The request's body is kept for the transfer; pass it as an rvalue to
  // spare a copy of a large body.
  Result<HttpResponse, HttpError> send(HttpRequest request, std::stop_token stop) const;

  Result<HttpResponse, HttpError> get(std::string url, HttpHeaders headers,
                                      std::stop_token stop) const;
  Result<HttpResponse, HttpError> post(std::string url, HttpHeaders headers, std::string body,
                                       std::stop_token stop) const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Checks used by send(), exposed for callers that build headers from input.
bool is_valid_header_name(std::string_view name) noexcept;
bool is_valid_header_value(std::string_view value) noexcept;

}  // namespace qm
