// libcurl behind support/http.hpp.
//
// Each request runs a curl multi handle on the caller's thread: send() drives
// it until the response head is complete, read_chunk() until more body bytes
// arrive. Waiting happens in curl_multi_poll, which curl_multi_wakeup (from a
// stop callback) interrupts at once, so cancellation does not depend on the
// once-a-second progress callback. The idle time-out is measured here rather
// than with CURLOPT_LOW_SPEED_*, whose one-second granularity and
// average-speed rule would not express "no data for N ms".
//
// A finished (easy, multi) pair goes back to the client's idle list; the
// multi handle keeps its connection cache, so the next request to the same
// server reuses the connection without sharing a cache across threads.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include "support/concurrency.hpp"
#include "support/http.hpp"

namespace qm {

namespace {

constexpr std::size_t kMaxIdleHandles = 8;

bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  void destroy() noexcept {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

HttpError error_from_curl(CURLcode code, const char* errbuf, bool connected,
                          std::chrono::milliseconds connect_timeout) {
  std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return {HttpErrorKind::kConnect, detail};
    case CURLE_OPERATION_TIMEDOUT:
      // curl is never given a total time-out (ours is measured in drive())
      // and the idle time-out is ours too, so a curl time-out can only be
      // the connect one.
      if (connected) return {HttpErrorKind::kIdleTimeout, detail};
      return {HttpErrorKind::kConnectTimeout, "no connection within " +
                                                  std::to_string(connect_timeout.count()) +
                                                  " ms (" + detail + ")"};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return {HttpErrorKind::kTls, detail};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {HttpErrorKind::kInvalidRequest, detail};
    case CURLE_ABORTED_BY_CALLBACK:
      return {HttpErrorKind::kCancelled, ""};
    default:
      return {HttpErrorKind::kOther, detail};
  }
}

// Every descriptor the program opens is close-on-exec, so that a child
// process never inherits (and keeps open) a connection of ours.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view HttpError::phrase(HttpErrorKind kind) noexcept {
  switch (kind) {
    case HttpErrorKind::kConnect:
      return "connection failed";
    case HttpErrorKind::kConnectTimeout:
      return "connect timed out";
    case HttpErrorKind::kIdleTimeout:
      return "read timed out";
    case HttpErrorKind::kTls:
      return "TLS error";
    case HttpErrorKind::kInvalidRequest:
      return "invalid request";
    case HttpErrorKind::kCancelled:
      return "request cancelled";
    case HttpErrorKind::kOther:
      return "request failed";
    case HttpErrorKind::kTotalTimeout:
      return "request timed out";
  }
  return "request failed";
}

std::string HttpError::display() const {
  std::string out(phrase(kind_));
  if (!detail_.empty()) {
    out += ": ";
    out += detail_;
  }
  return out;
}

bool is_valid_header_name(std::string_view name) noexcept {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_tchar(static_cast<unsigned char>(c));
  });
}

bool is_valid_header_value(std::string_view value) noexcept {
  // Visible ASCII, space, tab and any byte >= 0x80 (obs-text); in particular
  // no CR, LF or NUL, which would let a value smuggle in more header lines.
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// ---------------------------------------------------------------------------

struct HttpClient::Impl {
  HttpClientOptions options;
  Mutex mu;
  std::vector<Handles> idle QM_GUARDED_BY(mu);
  // CURLOPT_RESOLVE entries from options.host_overrides; lives as long as
  // any handle that may use it.
  curl_slist* resolve = nullptr;

  ~Impl() {
    for (auto& h : idle) h.destroy();
    curl_slist_free_all(resolve);
  }

  Handles acquire() {
    {
      MutexLock lk(mu);
      if (!idle.empty()) {
        Handles h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Handles h;
    h.easy = curl_easy_init();
    h.multi = curl_multi_init();
    if (!h.easy || !h.multi) h.destroy();
    return h;
  }

  void give_back(Handles h) {
    curl_easy_reset(h.easy);  // drops pointers into the finished response
    MutexLock lk(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    h.destroy();
  }
};

struct HttpResponse::Impl {
  std::shared_ptr<HttpClient::Impl> client;
  Handles h;
  bool attached = false;  // easy is in multi
  curl_slist* header_list = nullptr;
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Response state, written by the curl callbacks on the driving thread.
  std::uint16_t status = 0;
  HttpHeaders headers;
  bool head_done = false;
  std::string pending;
  // Where body bytes go while read_into waits for them; `pending` otherwise.
  std::string* sink = nullptr;
  bool connected = false;
  Deadline last_activity{};
  std::optional<Deadline> total_deadline;
  curl_off_t uploaded = 0;

  bool done = false;  // the transfer ended (successfully when !error)
  std::optional<HttpError> error;
  bool reusable = false;

  ~Impl() {
    if (attached) curl_multi_remove_handle(h.multi, h.easy);
    if (h.easy) {
      if (reusable) {
        client->give_back(h);
      } else {
        h.destroy();
      }
    }
    curl_slist_free_all(header_list);
  }

  void touch() { last_activity = SteadyClock::now(); }

  // The steps of HttpClient::send, in their order.
  void set_request_headers(const HttpHeaders& request_headers);
  CURLcode set_transfer_options(const HttpClient::Impl& owner, const std::string& url);
  CURLcode set_method_and_body(HttpRequest& req);
  Result<void, HttpError> await_head(std::stop_token stop);

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::size_t len = size * n;
    self->touch();
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) or redirect head is replaced.
      self->headers.clear();
      self->status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        unsigned code = 0;
        auto r = std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code);
        if (r.ec == std::errc()) self->status = static_cast<std::uint16_t>(code);
      }
    } else if (line.empty()) {
      if (self->status >= 200 && !self->expects_redirect()) self->head_done = true;
    } else if ((line.front() == ' ' || line.front() == '\t') && !self->headers.empty()) {
      auto& v = self->headers.back().value;  // obsolete line folding
      v += ' ';
      v += trim_ows(line);
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        self->headers.push_back(
            {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
      }
    }
    return len;
  }

  // With redirects enabled, a redirect head is followed by curl and is not
  // the head the caller waits for.
  bool expects_redirect() const {
    if (client->options.max_redirects <= 0) return false;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
      return false;
    return std::any_of(headers.begin(), headers.end(),
                       [](const HttpHeader& hd) { return iequals(hd.name, "location"); });
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->touch();
    self->head_done = true;
    (self->sink ? *self->sink : self->pending).append(data, size * n);
    return size * n;
  }

  static int on_prereq(void* user, char*, char*, int, int) {
    auto* self = static_cast<Impl*>(user);
    self->connected = true;
    self->touch();
    return CURL_PREREQFUNC_OK;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<Impl*>(user);
    if (ulnow != self->uploaded) {  // a slow upload is activity too
      self->uploaded = ulnow;
      self->touch();
    }
    return 0;
  }

  void fail(HttpError e) {
    if (!error) error = std::move(e);
    done = true;
    reusable = false;
  }

  // Runs the transfer until `want()` holds, it ends or fails, or `stop` fires.
  template <class Want>
  void drive(std::stop_token stop, Want want) {
    const auto call_start = SteadyClock::now();
    const auto idle = client->options.idle_timeout;
    CURLM* multi = h.multi;
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      if (want() || done) return;
      if (stop.stop_requested()) return fail({HttpErrorKind::kCancelled, ""});
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return fail({HttpErrorKind::kOther, curl_multi_strerror(mc)});
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURLcode rc = msg->data.result;
        if (rc == CURLE_OK) {
          done = true;
          reusable = true;
        } else {
          fail(error_from_curl(rc, errbuf, connected, client->options.connect_timeout));
        }
      }
      if (want() || done) return;
      auto now = SteadyClock::now();
      auto wait = std::chrono::milliseconds(1000);
      if (total_deadline) {
        if (now >= *total_deadline) {
          return fail({HttpErrorKind::kTotalTimeout,
                       "no complete response within " +
                           std::to_string(client->options.total_timeout->count()) + " ms"});
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*total_deadline - now));
      }
      if (connected) {
        auto idle_deadline = std::max(call_start, last_activity) + idle;
        if (now >= idle_deadline) {
          return fail({HttpErrorKind::kIdleTimeout,
                       "no data received for " + std::to_string(idle.count()) + " ms"});
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(idle_deadline - now));
      }
      // curl shortens the wait to its own timers (connect time-out, resolver).
      mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      if (mc != CURLM_OK) return fail({HttpErrorKind::kOther, curl_multi_strerror(mc)});
    }
  }
};

// ---------------------------------------------------------------------------

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const noexcept {
  return impl_->status;
}
const HttpHeaders& HttpResponse::headers() const noexcept {
  return impl_->headers;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : impl_->headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : impl_->headers) {
    if (iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

Result<std::optional<std::string>, HttpError> HttpResponse::read_chunk(std::stop_token stop) {
  Impl& s = *impl_;
  if (s.pending.empty() && !s.done) s.drive(stop, [&] { return !s.pending.empty(); });
  if (!s.pending.empty()) {
    std::string out;
    out.swap(s.pending);
    return std::optional<std::string>(std::move(out));
  }
  if (s.error) return Unexpected{*s.error};
  return std::optional<std::string>();
}

Result<bool, HttpError> HttpResponse::read_into(std::string& out, std::stop_token stop) {
  Impl& s = *impl_;
  if (!s.pending.empty()) {
    // Bytes that came with the head, or before a read_chunk stopped.
    out.append(s.pending);
    s.pending.clear();
    return true;
  }
  if (!s.done) {
    const std::size_t before = out.size();
    s.sink = &out;
    s.drive(stop, [&] { return out.size() != before; });
    s.sink = nullptr;
    if (out.size() != before) return true;
  }
  if (s.error) return Unexpected{*s.error};
  return false;
}

Result<std::string, HttpError> HttpResponse::read_all(std::stop_token stop) {
  // With an announced length the buffer is sized once and filled in place:
  // grown piece by piece, a large body is copied about twice over and lands
  // in fresh memory for every size the buffer passes through, which costs
  // more than reading it. The length is a hint only (a content coding
  // changes it, a peer may lie), so the reservation is bounded and the body
  // may still grow past it.
  constexpr std::uint64_t kMaxReserve = 64 * 1024 * 1024;
  std::string out;
  if (auto length = header("content-length")) {
    std::uint64_t n = 0;
    const char* end = length->data() + length->size();
    auto [p, ec] = std::from_chars(length->data(), end, n);
    if (ec == std::errc() && p == end)
      out.reserve(static_cast<std::size_t>(std::min(n, kMaxReserve)));
  }
  while (TRY(read_into(out, stop))) {
  }
  return out;
}

// ---------------------------------------------------------------------------

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const noexcept {
  return impl_->options;
}

Result<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientOptions options) {
  global_init();
  if (options.connect_timeout <= std::chrono::milliseconds::zero() ||
      options.idle_timeout <= std::chrono::milliseconds::zero()) {
    return Unexpected{HttpError(HttpErrorKind::kInvalidRequest, "time-outs must be positive")};
  }
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL)) {
    return Unexpected{HttpError(HttpErrorKind::kTls, "libcurl was built without TLS support")};
  }
  if (options.total_timeout && *options.total_timeout <= std::chrono::milliseconds::zero()) {
    return Unexpected{HttpError(HttpErrorKind::kInvalidRequest, "time-outs must be positive")};
  }
  auto impl = std::make_shared<Impl>();
  for (const auto& o : options.host_overrides) {
    // The entry is "host:port:address" in curl's syntax, so the name must
    // not bring separators or line breaks of its own.
    bool name_ok = !o.host.empty() && o.host.find_first_of(":[] \t\r\n", 0) == std::string::npos &&
                   o.host.find('\0') == std::string::npos;
    unsigned char probe[16];
    bool v4 = ::inet_pton(AF_INET, o.address.c_str(), probe) == 1;
    bool v6 = !v4 && ::inet_pton(AF_INET6, o.address.c_str(), probe) == 1;
    if (!name_ok || (!v4 && !v6) || o.port == 0) {
      return Unexpected{
          HttpError(HttpErrorKind::kInvalidRequest, "invalid host override for '" + o.host + "'")};
    }
    std::string entry =
        o.host + ":" + std::to_string(o.port) + ":" + (v6 ? "[" + o.address + "]" : o.address);
    curl_slist* next = curl_slist_append(impl->resolve, entry.c_str());
    if (!next) return Unexpected{HttpError(HttpErrorKind::kOther, "out of memory")};
    impl->resolve = next;
  }
  impl->options = std::move(options);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpResponse, HttpError> HttpClient::get(std::string url, HttpHeaders headers,
                                                std::stop_token stop) const {
  return send(HttpRequest{"GET", std::move(url), std::move(headers), {}}, stop);
}

Result<HttpResponse, HttpError> HttpClient::post(std::string url, HttpHeaders headers,
                                                 std::string body, std::stop_token stop) const {
  return send(HttpRequest{"POST", std::move(url), std::move(headers), std::move(body)}, stop);
}

namespace {

// Header names and values that would change what is sent (a CR or LF
// starting a header of their own) are refused before anything is sent.
std::optional<HttpError> invalid_request(const HttpRequest& req) {
  if (!is_valid_header_name(req.method)) {
    return HttpError(HttpErrorKind::kInvalidRequest, "invalid method");
  }
  for (const auto& hd : req.headers) {
    if (!is_valid_header_name(hd.name)) {
      return HttpError(HttpErrorKind::kInvalidRequest, "invalid header name");
    }
    if (!is_valid_header_value(hd.value)) {
      return HttpError(HttpErrorKind::kInvalidRequest,
                       "invalid value for header '" + hd.name + "'");
    }
  }
  return std::nullopt;
}

}  // namespace

void HttpResponse::Impl::set_request_headers(const HttpHeaders& request_headers) {
  bool has_content_type = false, has_expect = false;
  for (const auto& hd : request_headers) {
    has_content_type |= iequals(hd.name, "content-type");
    has_expect |= iequals(hd.name, "expect");
    // "Name:" would remove a header in curl's syntax; "Name;" sends it empty.
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // curl would otherwise add a form Content-Type to bodies and an
  // "Expect: 100-continue" round trip to large ones.
  if (!has_content_type) header_list = curl_slist_append(header_list, "Content-Type:");
  if (!has_expect) header_list = curl_slist_append(header_list, "Expect:");
}

// Everything but the method: where to, how to connect and what to trust,
// and the callbacks that fill this response. The first failing option's
// code; the later ones are not set.
CURLcode HttpResponse::Impl::set_transfer_options(const HttpClient::Impl& owner,
                                                  const std::string& url) {
  CURL* c = h.easy;
  const HttpClientOptions& opt = owner.options;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, o, v);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (opt.ca_file) set(CURLOPT_CAINFO, opt.ca_file->c_str());
  if (owner.resolve) set(CURLOPT_RESOLVE, owner.resolve);
  if (opt.max_redirects > 0) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(opt.max_redirects));
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
  if (!opt.user_agent.empty()) set(CURLOPT_USERAGENT, opt.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, header_list);
  set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Impl::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_PREREQFUNCTION, &Impl::on_prereq);
  set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  set(CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
  set(CURLOPT_NOPROGRESS, 0L);
  return rc;
}

// HEAD has no body; a body, or a method that expects one, is posted (under
// its own method name); anything else is a GET under its own name. The
// body is kept here for the transfer.
CURLcode HttpResponse::Impl::set_method_and_body(HttpRequest& req) {
  CURL* c = h.easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, o, v);
  };
  const std::string& m = req.method;
  if (m == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    request_body = std::move(req.body);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body.size()));
    set(CURLOPT_POSTFIELDS, request_body.c_str());
    if (m != "POST") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (m != "GET") set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  return rc;
}

// Starts the transfer and drives it until the head of the final response
// is complete, or the transfer failed first.
Result<void, HttpError> HttpResponse::Impl::await_head(std::stop_token stop) {
  if (CURLMcode mc = curl_multi_add_handle(h.multi, h.easy); mc != CURLM_OK) {
    return Unexpected{HttpError(HttpErrorKind::kOther, curl_multi_strerror(mc))};
  }
  attached = true;

  drive(stop, [&] { return head_done; });
  if (error && !head_done) return Unexpected{*error};
  if (!head_done) {
    // The transfer ended without a final head (e.g. a HEAD request whose
    // head had no terminating blank line reported, or only interim heads).
    if (status < 200) return Unexpected{HttpError(HttpErrorKind::kOther, "no response received")};
    head_done = true;
  }
  return {};
}

Result<HttpResponse, HttpError> HttpClient::send(HttpRequest req, std::stop_token stop) const {
  if (auto invalid = invalid_request(req)) return Unexpected{std::move(*invalid)};
  if (stop.stop_requested()) return Unexpected{HttpError(HttpErrorKind::kCancelled, "")};

  auto s = std::make_unique<HttpResponse::Impl>();
  s->client = impl_;
  if (impl_->options.total_timeout) {
    s->total_deadline = SteadyClock::now() + *impl_->options.total_timeout;
  }
  s->h = impl_->acquire();
  if (!s->h.easy) {
    return Unexpected{HttpError(HttpErrorKind::kOther, "could not create a curl handle")};
  }
  s->set_request_headers(req.headers);
  CURLcode rc = s->set_transfer_options(*impl_, req.url);
  if (rc == CURLE_OK) rc = s->set_method_and_body(req);
  if (rc != CURLE_OK) {
    return Unexpected{error_from_curl(rc, s->errbuf, false, impl_->options.connect_timeout)};
  }
  TRY(s->await_head(stop));
  return HttpResponse(std::move(s));
}

}  // namespace qm
