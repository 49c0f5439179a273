// URL parsing by the WHATWG URL Standard (the parts the fetch tool relies
// on), IP addresses and the public-address policy.
//
// The host is the security-relevant part: it is percent-decoded, mapped by
// IDNA, checked for forbidden characters and read as an IPv4 address in any
// of the notations browsers accept (decimal, hexadecimal, octal, fewer than
// four parts) before anyone judges it, and the URL handed to the HTTP client
// is this parser's serialisation, so the client connects to the host that
// was judged.

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/tools/web_fetch.hpp"
#include "support/utf8.hpp"

namespace quillmar {

namespace {

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kIdnaError = "invalid international domain name";

using ParseResult = qm::Result<WebUrl, std::string>;
qm::Unexpected<std::string> failure(std::string_view text) {
  return qm::Unexpected{std::string(text)};
}

bool is_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_special(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Percent-encode sets, byte-wise (every byte >= 0x80 is always encoded,
// which is the UTF-8 percent-encoding of the code point it belongs to).
enum class EncodeSet { kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kC0 };

bool in_set(unsigned char c, EncodeSet set) noexcept {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::kC0) return false;
  auto any = [c](const char* chars) { return std::strchr(chars, c) != nullptr; };
  if (set == EncodeSet::kFragment) return any(" \"<>`");
  if (any(" \"#<>")) return true;  // the query set
  if (set == EncodeSet::kQuery) return false;
  if (set == EncodeSet::kSpecialQuery) return c == '\'';
  if (any("?^`{}")) return true;  // the path set
  if (set == EncodeSet::kPath) return false;
  return any("/:;=@[\\]|");  // the userinfo set
}

void encode_into(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : in) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// --- IPv4 -----------------------------------------------------------------

// One part of an IPv4 address in decimal, 0x-hexadecimal or 0-octal;
// nullopt when it is not a number. Values beyond 2^32 saturate (they are
// out of range either way).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix != 16 && c >= '0' && c <= (radix == 8 ? '7' : '9')) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min<std::uint64_t>(value * radix + d, std::uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  }
  return false;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t n = numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// --- IPv6 -----------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (c(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && is_hex(c(p))) {
      value = value * 16 + hex_value(c(p));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int part = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(c(p))) return std::nullopt;
        while (is_digit(c(p))) {
          int number = c(p) - '0';
          if (part == -1) {
            part = number;
          } else if (part == 0) {
            return std::nullopt;
          } else {
            part = part * 10 + number;
          }
          if (part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (c(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", a[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out;
}

// --- Hosts ----------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c) noexcept {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
bool is_forbidden_domain_code_point(unsigned char c) noexcept {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

qm::Result<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string lowered = ascii_lower(domain);
    bool punycode = false;
    for (auto label : split_dots(lowered)) punycode |= label.starts_with("xn--");
    if (!punycode) {
      if (lowered.empty()) return failure(kIdnaError);
      return lowered;
    }
  }
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()),
                          reinterpret_cast<uint8_t**>(&out), IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK || !out) {
    idn2_free(out);
    return failure(kIdnaError);
  }
  std::string result(out);
  idn2_free(out);
  if (result.empty()) return failure(kIdnaError);
  return ascii_lower(result);
}

qm::Result<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return failure(kInvalidIpv6);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return failure(kInvalidIpv6);
    return "[" + serialize_ipv6(*v6) + "]";
  }
  if (!special) {
    // An opaque host: checked, C0 controls and non-ASCII percent-encoded.
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return failure(kInvalidDomainCharacter);
      }
    }
    std::string out;
    encode_into(out, input, EncodeSet::kC0);
    return out;
  }
  std::string domain = qm::repair_utf8(percent_decode(input));
  std::string ascii = TRY(domain_to_ascii(domain));
  for (char c : ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return failure(kInvalidDomainCharacter);
    }
  }
  if (ends_in_a_number(ascii)) {
    auto v4 = parse_ipv4(ascii);
    if (!v4) return failure(kInvalidIpv4);
    return serialize_ipv4(*v4);
  }
  return ascii;
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

namespace {

ParseResult parse_url_text(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so does every tab
  // and line break inside.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  const std::size_t n = input.size();

  if (n == 0 || !is_alpha(input[0])) return failure(kRelativeWithoutBase);
  std::size_t p = 1;
  while (p < n && (std::isalnum(static_cast<unsigned char>(input[p])) || input[p] == '+' ||
                   input[p] == '-' || input[p] == '.'))
    ++p;
  if (p >= n || input[p] != ':') return failure(kRelativeWithoutBase);

  WebUrl url;
  url.scheme = ascii_lower(std::string_view(input).substr(0, p));
  ++p;
  const bool special = is_special(url.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  bool has_authority = false;
  if (url.scheme == "file") {
    if (p + 1 < n && is_slash(input[p]) && is_slash(input[p + 1])) {
      p += 2;
      std::size_t e = p;
      while (e < n && !is_slash(input[e]) && input[e] != '?' && input[e] != '#') ++e;
      std::string_view host = std::string_view(input).substr(p, e - p);
      if (!is_windows_drive_letter(host)) {
        if (!host.empty()) {
          url.host = TRY(parse_host(host, true));
          if (url.host == "localhost") url.host.clear();
        }
        p = e;
      }
    }
  } else if (special) {
    while (p < n && is_slash(input[p])) ++p;
    has_authority = true;
  } else if (p + 1 < n && input[p] == '/' && input[p + 1] == '/') {
    p += 2;
    has_authority = true;
  }

  std::string userinfo;
  if (has_authority) {
    std::size_t e = p;
    while (e < n && !is_slash(input[e]) && input[e] != '?' && input[e] != '#') ++e;
    std::string_view authority = std::string_view(input).substr(p, e - p);
    auto at = authority.rfind('@');
    std::string_view hostport = authority;
    if (at != std::string_view::npos) {
      std::string_view credentials = authority.substr(0, at);
      hostport = authority.substr(at + 1);
      if (hostport.empty()) return failure(kEmptyHost);
      auto colon = credentials.find(':');
      std::string username, password;
      encode_into(username, credentials.substr(0, colon), EncodeSet::kUserinfo);
      if (colon != std::string_view::npos) {
        encode_into(password, credentials.substr(colon + 1), EncodeSet::kUserinfo);
      }
      if (!username.empty() || !password.empty()) {
        userinfo = username;
        if (!password.empty()) userinfo += ":" + password;
        userinfo += "@";
      }
    }
    // The port starts at the first ":" outside brackets.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < hostport.size(); ++i) {
      if (hostport[i] == '[') in_brackets = true;
      if (hostport[i] == ']') in_brackets = false;
      if (hostport[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    std::string_view host = hostport.substr(0, colon);
    if (host.empty() && (special || colon != std::string_view::npos)) return failure(kEmptyHost);
    if (!host.empty()) url.host = TRY(parse_host(host, special));
    if (colon != std::string_view::npos) {
      std::string_view port = hostport.substr(colon + 1);
      if (!std::all_of(port.begin(), port.end(), is_digit)) return failure(kInvalidPort);
      if (!port.empty()) {
        std::uint32_t value = 0;
        for (char c : port) {
          value = value * 10 + (c - '0');
          if (value > 65535) return failure(kInvalidPort);
        }
        if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) {
          url.port = static_cast<std::uint16_t>(value);
        }
      }
    }
    p = e;
  }

  // Path, query and fragment never fail.
  std::string path;
  std::string query;
  std::string fragment;
  bool has_query = false, has_fragment = false;
  if (special) {
    std::vector<std::string> segments;
    if (p < n && is_slash(input[p])) ++p;
    std::string buffer;
    for (;; ++p) {
      char c = p < n ? input[p] : '\0';
      bool end = p >= n || c == '?' || c == '#';
      if (end || is_slash(c)) {
        if (is_double_dot(buffer)) {
          if (!segments.empty()) segments.pop_back();
          if (!is_slash(c)) segments.emplace_back();
        } else if (is_single_dot(buffer)) {
          if (!is_slash(c)) segments.emplace_back();
        } else {
          segments.push_back(buffer);
        }
        buffer.clear();
        if (end) break;
        continue;
      }
      encode_into(buffer, std::string_view(&input[p], 1), EncodeSet::kPath);
    }
    for (const auto& s : segments) path += "/" + s;
  } else {
    std::size_t e = p;
    while (e < n && input[e] != '?' && input[e] != '#') ++e;
    encode_into(path, std::string_view(input).substr(p, e - p), EncodeSet::kC0);
    // Written as is, a space that ends the path would be stripped when the URL
    // is read again without its query or fragment.
    if (e < n && path.ends_with(' ')) {
      path.pop_back();
      path += "%20";
    }
    p = e;
  }
  if (p < n && input[p] == '?') {
    has_query = true;
    std::size_t e = input.find('#', p + 1);
    if (e == std::string::npos) e = n;
    encode_into(query, std::string_view(input).substr(p + 1, e - p - 1),
                special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    p = e;
  }
  if (p < n && input[p] == '#') {
    has_fragment = true;
    encode_into(fragment, std::string_view(input).substr(p + 1), EncodeSet::kFragment);
  }

  std::string out = url.scheme + ":";
  if (has_authority || url.scheme == "file") {
    out += "//" + userinfo + url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  out += path;
  if (has_query) out += "?" + query;
  url.href_without_fragment = out;
  if (has_fragment) out += "#" + fragment;
  url.href = std::move(out);
  return url;
}

}  // namespace

EngineResult<WebUrl> parse_web_url(std::string_view input) {
  auto url = parse_url_text(input);
  if (!url) return qm::Unexpected{EngineError::invalid_argument(std::move(url).error())};
  return std::move(url).value();
}

// --- Addresses ------------------------------------------------------------

IpAddress IpAddress::v4(std::uint32_t value) noexcept {
  IpAddress a;
  a.v4_ = true;
  a.bytes_[0] = static_cast<std::uint8_t>(value >> 24);
  a.bytes_[1] = static_cast<std::uint8_t>(value >> 16);
  a.bytes_[2] = static_cast<std::uint8_t>(value >> 8);
  a.bytes_[3] = static_cast<std::uint8_t>(value);
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) noexcept {
  IpAddress a;
  a.v4_ = false;
  a.bytes_ = bytes;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, s.c_str(), bytes.data()) == 1) {
    return v4((std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
              (std::uint32_t{bytes[2]} << 8) | bytes[3]);
  }
  if (::inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) return v6(bytes);
  return std::nullopt;
}

std::uint32_t IpAddress::v4_value() const noexcept {
  return (std::uint32_t{bytes_[0]} << 24) | (std::uint32_t{bytes_[1]} << 16) |
         (std::uint32_t{bytes_[2]} << 8) | bytes_[3];
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

namespace {

bool is_non_public_v4(std::uint32_t v) noexcept {
  const unsigned a = v >> 24, b = (v >> 16) & 255, c = (v >> 8) & 255;
  return a == 0                                // this network
         || a == 10                            // private
         || (a == 100 && (b & 0xC0) == 64)     // shared address space
         || a == 127                           // loopback
         || (a == 169 && b == 254)             // link-local
         || (a == 172 && (b & 0xF0) == 16)     // private
         || (a == 192 && b == 0 && c == 0)     // protocol assignments
         || (a == 192 && b == 0 && c == 2)     // documentation
         || (a == 192 && b == 168)             // private
         || (a == 198 && (b & 0xFE) == 18)     // benchmarking
         || (a == 198 && b == 51 && c == 100)  // documentation
         || (a == 203 && b == 0 && c == 113)   // documentation
         || a >= 224;                          // multicast, reserved, broadcast
}

std::uint32_t v4_at(const std::array<std::uint8_t, 16>& s, int i) noexcept {
  return (std::uint32_t{s[i]} << 24) | (std::uint32_t{s[i + 1]} << 16) |
         (std::uint32_t{s[i + 2]} << 8) | s[i + 3];
}

bool zero(const std::array<std::uint8_t, 16>& s, int from, int to) noexcept {
  for (int i = from; i < to; ++i) {
    if (s[i] != 0) return false;
  }
  return true;
}

}  // namespace

bool is_non_public_address(const IpAddress& address) noexcept {
  if (address.is_v4()) return is_non_public_v4(address.v4_value());
  const auto& s = address.v6_bytes();
  // :: and ::1.
  if (zero(s, 0, 15) && (s[15] == 0 || s[15] == 1)) return true;
  // Addresses that carry an IPv4 address are judged by it.
  if (zero(s, 0, 10) && s[10] == 0xFF && s[11] == 0xFF) return is_non_public_v4(v4_at(s, 12));
  if (zero(s, 0, 12)) return is_non_public_v4(v4_at(s, 12));
  if (s[0] == 0x00 && s[1] == 0x64 && s[2] == 0xFF && s[3] == 0x9B && zero(s, 4, 12))
    return is_non_public_v4(v4_at(s, 12));
  if (s[0] == 0x20 && s[1] == 0x02) return is_non_public_v4(v4_at(s, 2));
  if (s[0] == 0xFF) return true;                           // multicast
  if ((s[0] & 0xFE) == 0xFC) return true;                  // unique local
  if (s[0] == 0xFE && (s[1] & 0x80) == 0x80) return true;  // link- and site-local
  if (s[0] == 0x00 && s[1] == 0x64 && s[2] == 0xFF && s[3] == 0x9B && s[4] == 0x00 && s[5] == 0x01)
    return true;                                                                  // local-use NAT64
  if (s[0] == 0x01 && zero(s, 1, 8)) return true;                                 // discard-only
  if (s[0] == 0x20 && s[1] == 0x01 && s[2] == 0x00 && s[3] == 0x00) return true;  // Teredo
  if (s[0] == 0x20 && s[1] == 0x01 && s[2] == 0x0D && s[3] == 0xB8) return true;  // documentation
  return false;
}

}  // namespace quillmar
