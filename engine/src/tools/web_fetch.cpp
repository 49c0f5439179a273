// The `web_fetch` tool.
//
// The address that passes the policy is the address the request goes to: a
// literal host is judged as the URL parser normalised it, and a name is
// resolved here, every address it yields is judged, and the HTTP client is
// pinned to the first one, so that it neither resolves the name again (a
// second answer could point elsewhere) nor falls back to another address.

#include "engine/tools/web_fetch.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/http.hpp"
#include "support/http_status.hpp"
#include "support/json_decode.hpp"
#include "support/utf8.hpp"

namespace quillmar {

namespace {

constexpr std::size_t kMaxBody = 262144;

constexpr std::string_view kDescription =
    "Fetch a web page or other text-like resource (HTML, plain text, JSON, XML) from a public "
    "http(s) URL and return its content as plain text. HTML is stripped of markup. Requests time "
    "out after 20 seconds, redirects are not followed automatically (the redirect target is "
    "reported instead), and content is truncated at 256 KiB. Only publicly-routable addresses "
    "can be fetched.";

struct WebFetchArgs {
  std::string url;
};

constexpr std::string_view kWebFetchArgFields[] = {"url"};
constexpr qm::json::RecordSpec kWebFetchArgsSpec{"struct WebFetchArgs", kWebFetchArgFields, 1};

qm::json::Decoded<WebFetchArgs> decode_web_fetch_args(qm::json::Value v) {
  auto r = TRY(qm::json::Record::open(v, kWebFetchArgsSpec));
  WebFetchArgs a;
  a.url = TRY(r.required("url", qm::json::decode_string));
  return a;
}

EngineError failure(std::string text) {
  return EngineError::tool_execution(std::move(text));
}
EngineError cancelled() {
  return failure("web_fetch cancelled");
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// A header value as text: only visible ASCII and tabs qualify.
std::optional<std::string_view> header_text(const qm::HttpResponse& response,
                                            std::string_view name) {
  auto value = response.header(name);
  if (!value) return std::nullopt;
  for (char ch : *value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

EngineResult<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return qm::Unexpected{EngineError::io_errno(errno)};
    return qm::Unexpected{EngineError::other(::gai_strerror(rc))};
  }
  std::vector<IpAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.push_back(IpAddress::v4(ntohl(sin->sin_addr.s_addr)));
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<std::uint8_t, 16> bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
      out.push_back(IpAddress::v6(bytes));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

// A URL that passed the scheme and host checks, with the port to use.
struct FetchTarget {
  WebUrl url;
  std::uint16_t port = 0;
};

struct FetchedBody {
  std::string bytes;
  bool truncated = false;
};

class WebFetchTool final : public Tool {
 public:
  explicit WebFetchTool(WebFetchOptions options) : options_(std::move(options)) {
    if (!options_.refuse) options_.refuse = is_non_public_address;
    if (!options_.resolve) options_.resolve = system_resolve;
  }

  ToolDefinition definition() const override {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    params["type"] = "object";
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    props["url"] = {{"type", "string"}, {"description", "The http:// or https:// URL to fetch"}};
    params["properties"] = std::move(props);
    params["required"] = nlohmann::ordered_json::array({"url"});
    return new_tool_definition("web_fetch", std::string(kDescription), std::move(params));
  }

  ToolTraits traits() const override { return {true, false, ToolKind::Fetch}; }

  EngineResult<std::string> execute(std::string_view arguments,
                                    const ToolContext& ctx) const override {
    WebFetchArgs args = TRY(parse_tool_args(arguments, decode_web_fetch_args));
    return fetch(args.url, ctx.cancel_token);
  }

 private:
  EngineResult<std::vector<IpAddress>> resolve(const std::string& host, std::uint16_t port,
                                               std::stop_token stop) const;
  qm::HttpClientOptions client_options() const;
  EngineResult<void> admit_host(const FetchTarget& target, qm::HttpClientOptions& client_options,
                                std::stop_token stop) const;
  // The steps in order: check the URL, admit its host, send, check the
  // content type, read the body, turn it into text.
  EngineResult<std::string> fetch(const std::string& text, std::stop_token stop) const;

  WebFetchOptions options_;
};

// The system resolver cannot be interrupted, so it runs on a thread of its
// own and the call waits for it or for the stop request, whichever comes
// first; an abandoned lookup finishes on its own and its answer is dropped.
EngineResult<std::vector<IpAddress>> WebFetchTool::resolve(const std::string& host,
                                                           std::uint16_t port,
                                                           std::stop_token stop) const {
  using Answer = EngineResult<std::vector<IpAddress>>;
  struct Pending {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Answer> answer;
  };
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, resolver = options_.resolve, host, port] {
      Answer answer = qm::Unexpected{EngineError::other("resolver failed")};
      try {
        answer = resolver(host, port);
      } catch (const std::exception& e) {
        answer = qm::Unexpected{EngineError::other(e.what())};
      }
      {
        std::lock_guard lk(pending->mu);
        pending->answer.emplace(std::move(answer));
      }
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return qm::Unexpected{failure("Failed to resolve host '" + host + "': " + e.what())};
  }
  std::unique_lock lk(pending->mu);
  if (!pending->cv.wait(lk, stop, [&] { return pending->answer.has_value(); })) {
    return qm::Unexpected{cancelled()};
  }
  Answer answer = std::move(*pending->answer);
  if (!answer) {
    return qm::Unexpected{
        failure("Failed to resolve host '" + host + "': " + answer.error().text())};
  }
  return std::move(answer).value();
}

// The URL the tool was given, with the port the request will use.
EngineResult<FetchTarget> fetch_target(const std::string& text) {
  auto parsed = parse_web_url(text);
  if (!parsed)
    return qm::Unexpected{failure("Invalid URL '" + text + "': " + parsed.error().text())};
  WebUrl& url = *parsed;
  if (url.scheme != "http" && url.scheme != "https") {
    return qm::Unexpected{
        failure("Unsupported URL scheme '" + url.scheme + "': only http and https are allowed")};
  }
  if (url.host.empty()) return qm::Unexpected{failure("URL '" + text + "' has no host")};
  std::optional<std::uint16_t> port = url.port ? url.port : default_port(url.scheme);
  if (!port) return qm::Unexpected{failure("URL '" + text + "' has no resolvable port")};
  return FetchTarget{std::move(url), *port};
}

qm::HttpClientOptions WebFetchTool::client_options() const {
  qm::HttpClientOptions client_options;
  client_options.connect_timeout = options_.time_limit;
  client_options.idle_timeout = options_.time_limit;
  client_options.total_timeout = options_.time_limit;
  client_options.max_redirects = 0;
  return client_options;
}

// Judges the address the request will go to and, for a name, pins the
// client to the first address it resolved to.
EngineResult<void> WebFetchTool::admit_host(const FetchTarget& target,
                                            qm::HttpClientOptions& client_options,
                                            std::stop_token stop) const {
  const std::string& host = target.url.host;
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (auto literal = IpAddress::parse(bare)) {
    if (options_.refuse(*literal)) {
      return qm::Unexpected{
          failure("Refusing to fetch " + host + ": address is not publicly routable")};
    }
    return {};
  }
  std::vector<IpAddress> addresses = TRY(resolve(host, target.port, stop));
  if (addresses.empty()) {
    return qm::Unexpected{failure("Host '" + host + "' did not resolve to any address")};
  }
  for (const auto& address : addresses) {
    if (options_.refuse(address)) {
      return qm::Unexpected{failure("Refusing to fetch " + host +
                                    ": resolves to non-public address " + address.to_string())};
    }
  }
  std::string name = ascii_lower(host);
  client_options.host_overrides.push_back({name, target.port, addresses.front().to_string()});
  // Whether a name with a final dot is looked up with or without it, it
  // must find the pinned address.
  if (name.size() > 1 && name.back() == '.') {
    name.pop_back();
    client_options.host_overrides.push_back({name, target.port, addresses.front().to_string()});
  }
  return {};
}

// Sends the GET and keeps only a success: a redirect is reported with its
// target instead of followed, any other status is a failure.
EngineResult<qm::HttpResponse> send_request(const std::string& text, const WebUrl& url,
                                            qm::HttpClientOptions client_options,
                                            std::stop_token stop) {
  auto client = qm::HttpClient::create(std::move(client_options));
  if (!client) {
    return qm::Unexpected{failure("Failed to build HTTP client: " + client.error().display())};
  }
  auto response = (*client)->get(url.href_without_fragment, {}, stop);
  if (!response) {
    if (response.error().kind() == qm::HttpErrorKind::kCancelled) {
      return qm::Unexpected{cancelled()};
    }
    return qm::Unexpected{failure("Request to " + text + " failed: " + response.error().display())};
  }

  const std::uint16_t status = response->status();
  if (status >= 300 && status <= 399) {
    auto location = header_text(*response, "location");
    return qm::Unexpected{failure(text + " redirected (" + qm::http_status_text(status) + ") to " +
                                  std::string(location ? *location : "(missing Location header)") +
                                  "; fetch that URL directly if you want to follow it")};
  }
  if (status < 200 || status > 299) {
    return qm::Unexpected{failure(text + " returned HTTP " + qm::http_status_text(status))};
  }
  return std::move(response).value();
}

// Whether the body is HTML (true) or other text (false); anything that is
// not text-like is refused. A missing content type counts as text.
EngineResult<bool> html_content(const std::string& text, const qm::HttpResponse& response) {
  const std::string content_type =
      ascii_lower(header_text(response, "content-type").value_or(std::string_view()));
  const bool html = content_type.find("text/html") != std::string::npos ||
                    content_type.find("application/xhtml") != std::string::npos;
  const bool text_like = html || content_type.starts_with("text/") ||
                         content_type.find("json") != std::string::npos ||
                         content_type.find("xml") != std::string::npos || content_type.empty();
  if (!text_like) {
    return qm::Unexpected{failure(text + " has unsupported content type '" + content_type +
                                  "'; web_fetch only supports text-like content")};
  }
  return html;
}

// At most kMaxBody bytes of the body; the rest is never read.
EngineResult<FetchedBody> read_body(qm::HttpResponse& response, std::stop_token stop) {
  FetchedBody out;
  for (;;) {
    auto chunk = response.read_chunk(stop);
    if (!chunk) {
      if (chunk.error().kind() == qm::HttpErrorKind::kCancelled) {
        return qm::Unexpected{cancelled()};
      }
      return qm::Unexpected{failure("Failed reading response body: " + chunk.error().display())};
    }
    if (!*chunk) break;
    const std::string& piece = **chunk;
    out.bytes.append(piece, 0, std::min(piece.size(), kMaxBody - out.bytes.size()));
    if (out.bytes.size() >= kMaxBody) {
      out.truncated = true;
      break;
    }
  }
  return out;
}

EngineResult<std::string> WebFetchTool::fetch(const std::string& text, std::stop_token stop) const {
  if (stop.stop_requested()) return qm::Unexpected{cancelled()};
  const FetchTarget target = TRY(fetch_target(text));
  qm::HttpClientOptions options = client_options();
  TRY(admit_host(target, options, stop));
  if (stop.stop_requested()) return qm::Unexpected{cancelled()};

  qm::HttpResponse response = TRY(send_request(text, target.url, std::move(options), stop));
  const bool html = TRY(html_content(text, response));
  const FetchedBody body = TRY(read_body(response, stop));
  if (stop.stop_requested()) return qm::Unexpected{cancelled()};

  std::string result = qm::repair_utf8(body.bytes);
  if (html) result = html_to_text(result);
  if (body.truncated) result += "\n[content truncated at " + std::to_string(kMaxBody) + " bytes]\n";
  return result;
}

}  // namespace

std::shared_ptr<const Tool> make_web_fetch_tool() {
  return make_web_fetch_tool(WebFetchOptions{});
}

std::shared_ptr<const Tool> make_web_fetch_tool(WebFetchOptions options) {
  return std::make_shared<const WebFetchTool>(std::move(options));
}

}  // namespace quillmar
