// The `web_fetch` tool: one GET of a public http(s) URL, returned as text,
// and the pieces it is made of (URL parsing by the WHATWG URL Standard, the
// address policy, HTML to text).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/tool.hpp"
#include "support/result.hpp"

namespace quillmar {

// An IPv4 or IPv6 address. A value type.
class IpAddress {
 public:
  // `value` in host byte order: 127.0.0.1 is 0x7F000001.
  static IpAddress v4(std::uint32_t value) noexcept;
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes) noexcept;
  // Dotted-decimal IPv4 or textual IPv6 (no brackets, no zone); nullopt for
  // anything else.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const noexcept { return v4_; }
  std::uint32_t v4_value() const noexcept;                                          // is_v4() only
  const std::array<std::uint8_t, 16>& v6_bytes() const noexcept { return bytes_; }  // !is_v4()

  // The usual text form: 192.0.2.1, 2001:db8::1, ::ffff:10.0.0.1.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  bool v4_ = true;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4: the first four, network order
};

// True for every address that is not publicly routable: IPv4 this-network,
// private, shared (CGNAT), loopback, link-local, protocol-assignment,
// documentation, benchmarking, multicast and reserved blocks; IPv6
// unspecified, loopback, multicast, unique-local, link- and site-local,
// discard-only, Teredo, documentation and local-use NAT64; and IPv6
// addresses that carry an IPv4 address (mapped, compatible, NAT64, 6to4)
// judged by the IPv4 address they carry.
bool is_non_public_address(const IpAddress& address) noexcept;

// A URL parsed by the WHATWG URL Standard (no base URL).
struct WebUrl {
  std::string scheme;  // lower case, without ":"
  // The serialised host: an ASCII domain (lower case, IDNA applied), a
  // dotted-decimal IPv4 address (other notations normalised) or an IPv6
  // address in brackets. Empty when the URL has none.
  std::string host;
  // The explicit port; nullopt when absent or the scheme's default.
  std::optional<std::uint16_t> port;
  // The whole URL serialised, and the same without its fragment (what is
  // sent).
  std::string href;
  std::string href_without_fragment;
};

// Parses `input`; the error is InvalidArgument with the parser's text
// ("relative URL without a
// base", "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "invalid international
// domain name").
EngineResult<WebUrl> parse_web_url(std::string_view input);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21); nullopt for any other.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

// Removes every element `name` (opening tag found case-insensitively, even
// when the tag's name merely starts with `name`) up to its closing tag; an
// element that is never closed is removed to the end of the text.
std::string strip_element(std::string_view text, std::string_view name);

// Plain text from HTML: scripts and styles removed, tags dropped (block
// tags p, div, br, li, tr, h1-h6 become line breaks), a few entities
// decoded, lines trimmed, runs of blank lines collapsed to one, no
// whitespace at either end. `html` must be valid UTF-8.
std::string html_to_text(std::string_view html);

struct WebFetchOptions {
  // Decides whether an address may be fetched, for literal hosts and for
  // every address a name resolves to. The tool refuses every non-public
  // address; tests swap in a policy that lets loopback through.
  std::function<bool(const IpAddress&)> refuse = is_non_public_address;
  // Resolves a host name for `port` (blocking; run on a thread of its own
  // while the call watches its cancellation token). The error's text() is
  // the resolver's message. Empty: the system resolver (getaddrinfo).
  using Resolver = std::function<EngineResult<std::vector<IpAddress>>(const std::string& host,
                                                                      std::uint16_t port)>;
  Resolver resolve;
  // From sending the request until the body has been read, connecting
  // included.
  std::chrono::milliseconds time_limit{std::chrono::seconds(20)};
};

// The stateless tool. `execute` reads only the context's cancel_token and
// blocks until the fetch ends; a requested stop ends it promptly with
// ToolExecution "web_fetch cancelled". Each call builds its own HTTP client,
// pinned to the address that passed the policy.
std::shared_ptr<const Tool> make_web_fetch_tool();
std::shared_ptr<const Tool> make_web_fetch_tool(WebFetchOptions options);

}  // namespace quillmar
