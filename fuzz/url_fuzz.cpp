// Fuzzes the URL parser of the fetch tool.
//
// A parsed URL serialises to a URL that parses to itself (serialisation is
// idempotent), in printable ASCII, with a host of the form its scheme asks
// for; the HTTP client reads the same host and port from what it is handed,
// so that the host judged is the host connected to. The IPv4 and IPv6 host
// parsers agree with the C library's inet_aton and inet_pton on the
// notations both know.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/tools/web_fetch.hpp"

namespace {

using quillmar::default_port;
using quillmar::IpAddress;
using quillmar::parse_web_url;
using quillmar::WebUrl;

// Aborting is how a failed check becomes a crash the fuzzer records. Callers rely on it not
// returning when `ok` is false: several dereference an optional or a result right after requiring
// that it holds a value.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "url_fuzz: %s\n", what);
    std::abort();
  }
}

// A closed list compared by exact text: a parser error that is reworded or added must be changed
// here too, or check_url aborts on the first input that triggers it.
bool known_error(std::string_view e) {
  return e == "relative URL without a base" || e == "empty host" || e == "invalid port number" ||
         e == "invalid IPv4 address" || e == "invalid IPv6 address" ||
         e == "invalid domain character" || e == "invalid international domain name";
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// strchr also matches the terminating NUL, but a zero byte is already caught by the `c <= 0x20`
// test. Since '%' is in the set, a percent escape left undecoded in a domain fails as well.
bool forbidden_in_domain(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || std::strchr("#%/:<>?@[\\]^|", c) != nullptr;
}

std::string curl_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK) return "<none>";
  std::string out(text);
  curl_free(text);
  return out;
}

// The HTTP client must find the host and port we judged in what it is given.
void check_with_curl(const WebUrl& url) {
  CURLU* u = curl_url();
  require(u != nullptr, "curl_url");
  // A URL that curl refuses is not compared: it yields no host that could differ.
  if (curl_url_set(u, CURLUPART_URL, url.href_without_fragment.c_str(), 0) == CURLUE_OK) {
    const std::string host = curl_part(u, CURLUPART_HOST);
    if (host != url.host)
      std::fprintf(stderr, "%s: curl host %s\n", url.href.c_str(), host.c_str());
    require(host == url.host, "the HTTP client reads another host");
    const std::string port = curl_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    require(port == std::to_string(url.port.value_or(*default_port(url.scheme))),
            "the HTTP client reads another port");
  }
  curl_url_cleanup(u);
}

void check_url(std::string_view input) {
  auto parsed = parse_web_url(input);
  if (!parsed) {
    require(known_error(parsed.error().text()), "unknown error text");
    return;
  }
  const WebUrl& url = *parsed;
  const std::string& href = url.href;
  require(href.starts_with(url.scheme + ":"), "href does not start with the scheme");
  require(href.starts_with(url.href_without_fragment), "href_without_fragment is no prefix");
  require(href.size() == url.href_without_fragment.size() ||
              href[url.href_without_fragment.size()] == '#',
          "href goes on past its fragment-less form without a fragment");
  for (char c : href) {
    require(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F,
            "href holds a byte outside printable ASCII");
  }
  require(!url.port || url.port != default_port(url.scheme), "default port kept");

  const bool special = is_special(url.scheme);
  if (special && url.scheme != "file") require(!url.host.empty(), "special URL without a host");
  if (url.host.starts_with('[')) {
    // This must precede the substr below: a host of just "[" would make size() - 2 wrap around.
    // "[::1]" has 5 characters, so substr(1, 3) gives "::1".
    require(url.host.ends_with(']'), "unclosed IPv6 host");
    auto a = IpAddress::parse(std::string_view(url.host).substr(1, url.host.size() - 2));
    require(a && !a->is_v4(), "IPv6 host is no IPv6 address");
  } else if (special) {
    for (char c : url.host) {
      require(!forbidden_in_domain(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'Z'),
              "domain with a forbidden or upper-case character");
    }
  }

  auto again = parse_web_url(href);
  if (!again)
    std::fprintf(stderr, "%s -> %s: %s\n", std::string(input).c_str(), href.c_str(),
                 again.error().text().c_str());
  require(again.has_value(), "serialisation does not parse");
  if (again->href != href) std::fprintf(stderr, "%s -> %s\n", href.c_str(), again->href.c_str());
  require(again->href == href, "serialisation is not idempotent");
  require(again->scheme == url.scheme && again->host == url.host && again->port == url.port &&
              again->href_without_fragment == url.href_without_fragment,
          "serialisation parses to other parts");
  auto bare = parse_web_url(url.href_without_fragment);
  require(bare && bare->href == url.href_without_fragment, "fragment-less form differs");

  if (url.scheme == "http" || url.scheme == "https") check_with_curl(url);
}

// Reduces arbitrary bytes to text that looks like an address, so that many more inputs reach the
// host parsers. The NUL test is needed because strchr would find the terminator of `allowed`.
std::string keep_only(std::string_view in, const char* allowed, std::size_t limit) {
  std::string out;
  for (char c : in) {
    if (c != '\0' && std::strchr(allowed, c) && out.size() < limit) out += c;
  }
  return out;
}

// Numbers in the notations inet_aton shares with URL hosts. Excluded are the
// two it refuses where the URL Standard does not: a final dot and a bare
// "0x" part (zero).
void check_ipv4(std::string_view input) {
  const std::string host = keep_only(input, "0123456789abcdefxABCDEFX.", 40);
  if (host.empty() || host.back() == '.') return;
  // Visits each part between dots. After the last one `dot` is host.size(), so `start` becomes
  // size() + 1 and the loop ends; "1.0x.2" stops at its second part.
  for (std::size_t start = 0; start <= host.size();) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    const std::string_view part = std::string_view(host).substr(start, dot - start);
    if (part == "0x" || part == "0X") return;
    start = dot + 1;
  }
  in_addr expected{};
  const bool libc = ::inet_aton(host.c_str(), &expected) == 1;
  auto url = parse_web_url("http://" + host + "/");
  // Parsing alone does not mean an IPv4 address was read, as a name such as "abc" is a valid
  // domain; the resulting host must itself parse as an address.
  const bool dotted = url && IpAddress::parse(url->host).has_value();
  if (libc != dotted) std::fprintf(stderr, "%s: inet_aton %d\n", host.c_str(), libc);
  require(libc == dotted, "IPv4 host read unlike inet_aton");
  if (libc) require(url->host == ::inet_ntoa(expected), "IPv4 host value unlike inet_aton");
}

void check_ipv6(std::string_view input) {
  // Brackets, '/' and '%' are filtered out, so the text can neither close the bracketed host early
  // nor carry a zone.
  const std::string text = keep_only(input, "0123456789abcdefABCDEF:.", 64);
  if (text.empty()) return;
  std::array<std::uint8_t, 16> expected{};
  const bool libc = ::inet_pton(AF_INET6, text.c_str(), expected.data()) == 1;
  auto url = parse_web_url("http://[" + text + "]/");
  if (libc != url.has_value()) std::fprintf(stderr, "%s: inet_pton %d\n", text.c_str(), libc);
  require(libc == url.has_value(), "IPv6 host read unlike inet_pton");
  if (!libc) {
    require(url.error().text() == "invalid IPv6 address", "IPv6 error text");
    return;
  }
  auto a = IpAddress::parse(std::string_view(url->host).substr(1, url->host.size() - 2));
  // Comparing the 16 bytes makes the spelling irrelevant: "0:0:0:0:0:0:0:1" and "::1" are equal
  // here.
  require(a && a->v6_bytes() == expected, "IPv6 host value unlike inet_pton");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Only this check sees the raw bytes; the next two filter the same input down to their own
  // alphabets, and an early return in one does not skip the other.
  check_url(input);
  check_ipv4(input);
  check_ipv6(input);
  return 0;
}
