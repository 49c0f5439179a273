// URL parsing by the WHATWG URL Standard: absolute URLs, references relative
// to a base, and the scheme and pathname setters.

#include "support/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <vector>

#include "support/utf8.hpp"

namespace qm {

namespace {

constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kIdnaError = "invalid international domain name";

// Copies the text into a string of its own, since the error side of the results here is a
// `std::string` while the messages are views.
Unexpected<std::string> failure(std::string_view text) {
  return Unexpected{std::string(text)};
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
// Precondition: `c` has passed `is_hex`. Or-ing 0x20 folds `A`-`F` onto `a`-`f`, so both "B" and
// "b" give 11; other characters would give a meaningless number.
int hex_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
// Maps ASCII letters by hand and so does not depend on the locale; bytes from 0x80 up pass through
// unchanged.
char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Expects a lower-case scheme, as the comparison is exact. The answer steers the parser: special
// URLs take a backslash as a slash, have their host read as a domain or IPv4 address, and have dot
// segments resolved by `parse_special_path`.
bool is_special(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Percent-encode sets, byte-wise (every byte >= 0x80 is always encoded,
// which is the UTF-8 percent-encoding of the code point it belongs to).
enum class EncodeSet { kFragment, kQuery, kSpecialQuery, kPath, kUserinfo, kC0 };

// True when `c` must be escaped. Apart from the fragment and C0 sets, which return early, each set
// extends the one tested before it, so the order of the checks matters: a path escapes the query
// characters plus its own, and userinfo escapes those of the path as well. "%" is in none of the
// sets, so an escape already in the input stays as it is: "%20" does not become "%2520".
constexpr bool in_set(unsigned char c, EncodeSet set) noexcept {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::kC0) return false;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != chars.npos; };
  if (set == EncodeSet::kFragment) return any(" \"<>`");
  if (any(" \"#<>")) return true;  // the query set
  if (set == EncodeSet::kQuery) return false;
  if (set == EncodeSet::kSpecialQuery) return c == '\'';
  if (any("?^`{}")) return true;  // the path set
  if (set == EncodeSet::kPath) return false;
  return any("/:;=@[\\]|");  // the userinfo set
}

// The bytes each encode set leaves as they are, by EncodeSet.
template <EncodeSet S>
constexpr ByteSet kept_by = ByteSet::matching([](unsigned char c) { return !in_set(c, S); });
// Indexed by the numeric value of `EncodeSet` in `encode_into`, so the entries must stay in the
// order of the enumerators. A new set needs its entry at the same place in both.
constexpr ByteSet kKept[] = {kept_by<EncodeSet::kFragment>,     kept_by<EncodeSet::kQuery>,
                             kept_by<EncodeSet::kSpecialQuery>, kept_by<EncodeSet::kPath>,
                             kept_by<EncodeSet::kUserinfo>,     kept_by<EncodeSet::kC0>};

void encode_into(std::string& out, std::string_view in, EncodeSet set) {
  percent_encode_into(out, in, kKept[static_cast<std::size_t>(set)]);
}

// --- IPv4 -----------------------------------------------------------------

// One part of an IPv4 address in decimal, 0x-hexadecimal or 0-octal;
// nullopt when it is not a number. Values beyond 2^32 saturate (they are
// out of range either way).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part, as in "1..2", is not a number. "0x" is different: its prefix is removed below,
  // no digits remain, and it counts as 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The hexadecimal prefix has to be tested before the octal one, because both start with "0". The
  // size check keeps a lone "0" decimal.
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
    // The cap keeps long digit strings from overflowing. At most 2^40 * 16 + 15 is computed before
    // it is applied again, which fits in 64 bits, and 2^40 is still above every limit `parse_ipv4`
    // checks.
    value = std::min<std::uint64_t>(value * radix + d, std::uint64_t{1} << 40);
  }
  return value;
}

// The parts are views into `s`, so its buffer must outlive them. Empty parts are kept and there is
// at least one part even for empty input, which is why callers may use `back()` without a check:
// "a..b" gives "a", "" and "b".
std::vector<std::string_view> split_dots_by(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find(sep, start);
    parts.push_back(
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  return split_dots_by(s, '.');
}

// Decides whether a host must be an IPv4 address. Only the last part counts, after one trailing
// dot is dropped, so "foo.0x1" is claimed here and then rejected by `parse_ipv4` instead of
// passing as a domain name.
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
  // There is at least one number here, so `back()` is valid. The limit is 2^32 for one part and
  // 2^8 for four.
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
  // Pieces not written in the text stay zero, and the swaps at the end rely on that. `piece` is
  // the index of the next piece to fill, and `compress` is the index just after the "::", or -1
  // while none was seen.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reads past the end give a NUL, so the lookahead below needs no bounds check of its own; a NUL
  // is neither a digit, a dot nor a colon.
  auto c = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" itself takes up one piece, so it stands for at least one zero: seven written pieces
    // and a "::" fit, eight do not.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (c(p) == ':') {
      // A second "::" would leave it open how many zeros each one stands for.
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
      // The digits just read as hexadecimal were the first decimal number of an embedded IPv4
      // address, so they are read again from their start. The address fills two pieces, hence
      // `piece` may be 6 at most.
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
      // A single ":" has to be followed by another piece, so "1:2:" is refused. For "1::" the
      // second colon is still there, and the next round of the loop takes it as the compression.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces written after the "::" to the end, last one first, leaving zeros in the
    // gap. For "1::2", `compress` is 2 and `piece` is 3, so there is one swap: the 2 goes from
    // index 2 to index 7.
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
    // The strict comparison keeps the first of two runs of equal length: in 1:0:0:2:0:0:3:4 the
    // run at index 1 is the one compressed.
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
      // After an earlier piece one colon was already written, so a second one completes the "::";
      // only a run at the very start has to write both.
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

// Turns a decoded domain into lower-case ASCII. Plain ASCII names skip libidn2, except when a
// label starts with "xn--", as such labels are already encoded and have to go through the
// library's checks too. An empty result is an error on both ways.
Result<std::string, std::string> domain_to_ascii(const std::string& domain) {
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
  // The buffer belongs to libidn2, so it is copied before being released with `idn2_free`.
  std::string result(out);
  idn2_free(out);
  if (result.empty()) return failure(kIdnaError);
  return ascii_lower(result);
}

// Returns the host in the form `Url` stores and writes out, with brackets for IPv6. `special`
// selects between a domain, which may turn out to be an IPv4 address, and an opaque host, which is
// kept nearly as written.
Result<std::string, std::string> parse_host(std::string_view input, bool special) {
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
  // Escapes are decoded before the checks, so that an escaped delimiter counts as the delimiter:
  // "a%2Fb" becomes "a/b" and is rejected below. Decoding can yield bytes that are not valid
  // UTF-8, hence the repair before the IDNA step.
  std::string domain = repair_utf8(percent_decode(input));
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
// The escaped spellings count as dots as well; otherwise "%2e%2e" would stay in the path as an
// ordinary segment.
bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Splits a special URL's serialised path into its segments.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  // Only the leading slash goes, so "/a/b/" gives "a", "b" and "", and `join_segments` restores
  // the same text. The path "/" gives a single empty segment.
  if (path.front() == '/') path.remove_prefix(1);
  for (auto s : split_dots_by(path, '/')) out.emplace_back(s);
  return out;
}

// Parses a special URL's path from `input` starting at `p`, onto `segments`
// (a relative reference starts from its base's), up to "?" or "#" or the end;
// returns the position where it stopped.
std::size_t parse_special_path(std::string_view input, std::size_t p,
                               std::vector<std::string>& segments, bool skip_slash) {
  const std::size_t n = input.size();
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (skip_slash && p < n && is_slash(input[p])) ++p;
  std::string buffer;
  for (;; ++p) {
    char c = p < n ? input[p] : '\0';
    bool end = p >= n || c == '?' || c == '#';
    if (end || is_slash(c)) {
      // ".." removes the segment before it and does nothing at the root. When a dot segment ends
      // the path, an empty segment is added to keep the closing slash: "/a/b/.." becomes "/a/",
      // while "/a/../b" becomes "/b".
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (!is_slash(c)) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!is_slash(c)) segments.emplace_back();
      } else {
        // Empty segments are kept, so "/a//b" keeps both slashes, and an empty path yields one
        // empty segment, which `join_segments` writes as "/".
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
      continue;
    }
    // Encoding one byte at a time is enough, because the sets work on bytes and every byte of a
    // multi-byte character is escaped.
    encode_into(buffer, input.substr(p, 1), EncodeSet::kPath);
  }
  return p;
}

std::string join_segments(const std::vector<std::string>& segments) {
  std::string path;
  for (const auto& s : segments) path += "/" + s;
  return path;
}

std::string remove_tabs_and_newlines(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so does every tab
  // and line break inside.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  return input;
}

// The length of a scheme at the start of `input` (without ":"), or 0.
std::size_t scheme_length(std::string_view input) {
  if (input.empty() || !is_alpha(input[0])) return 0;
  std::size_t p = 1;
  while (p < input.size() && (std::isalnum(static_cast<unsigned char>(input[p])) ||
                              input[p] == '+' || input[p] == '-' || input[p] == '.'))
    ++p;
  if (p >= input.size() || input[p] != ':') return 0;
  return p;
}

}  // namespace

// The scheme must be in lower case. "file" has no default port although it is special, so callers
// have to handle an empty result.
std::optional<std::uint16_t> default_url_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const noexcept {
  return qm::is_special(scheme_);
}

// `port_` is empty when the URL names the default port, so code that needs a number to connect to
// should ask here.
std::optional<std::uint16_t> Url::effective_port() const noexcept {
  return port_ ? port_ : default_url_port(scheme_);
}

std::string Url::host_and_port() const {
  std::string out = host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

// The path and query as sent in an HTTP request line; the fragment is left out and an empty path
// becomes "/".
std::string Url::request_target() const {
  std::string out = path_.empty() ? "/" : path_;
  if (query_) out += "?" + *query_;
  return out;
}

std::string Url::href_without_fragment() const {
  std::string out = scheme_ + ":";
  if (has_authority_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_and_port();
  }
  out += path_;
  if (query_) out += "?" + *query_;
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment_) out += "#" + *fragment_;
  return out;
}

// Replaces only the password, in a copy; the user name, query and fragment appear unchanged.
std::string Url::href_redacted() const {
  if (password_.empty()) return href();
  Url copy = *this;
  copy.password_ = "***";
  return copy.href();
}

bool Url::set_scheme(std::string_view scheme) {
  if (scheme.ends_with(':')) scheme.remove_suffix(1);
  std::string with_colon = std::string(scheme) + ":";
  if (scheme_length(with_colon) != scheme.size()) return false;
  std::string lowered = ascii_lower(scheme);
  // A change between special and other schemes is refused, because host and path were parsed and
  // encoded by the rules of the old kind.
  if (qm::is_special(lowered) != is_special()) return false;
  // A file URL carries neither credentials nor a port, and a file URL with an empty host cannot
  // become, say, an http one, which needs a host.
  if (lowered == "file" && (!username_.empty() || !password_.empty() || port_)) return false;
  if (scheme_ == "file" && host_.empty()) return false;
  scheme_ = std::move(lowered);
  // Keeps the rule that `port_` never holds the scheme's default: with port 443 on an http URL,
  // switching to "https" clears it. This must run after `scheme_` has changed.
  if (port_ && default_url_port(scheme_) == port_) port_.reset();
  return true;
}

void Url::set_pathname(std::string_view pathname) {
  // An opaque path, as in "mailto:a@b", has no segments to replace, so the call leaves the URL as
  // it was.
  if (opaque_path_) return;
  std::string input = remove_tabs_and_newlines(pathname);
  if (is_special()) {
    std::vector<std::string> segments;
    // The setter's input is all path: "?" and "#" are encoded, not read.
    std::string escaped;
    for (char c : input) {
      if (c == '?') {
        escaped += "%3F";
      } else if (c == '#') {
        escaped += "%23";
      } else {
        escaped += c;
      }
    }
    // The "%3F" and "%23" written above survive this call, since "%" is not in the path set.
    // Without them the parser would stop at the first "?" or "#" and drop the rest.
    parse_special_path(escaped, 0, segments, true);
    path_ = join_segments(segments);
    return;
  }
  std::string out;
  if (!input.empty() && input.front() != '/') out += '/';
  encode_into(out, input, EncodeSet::kPath);
  path_ = std::move(out);
}

// `p` moves through the cleaned input from part to part: scheme, authority, path, query, fragment.
// A relative reference first takes what it does not override from `base`; `path_done` then tells
// that authority and path are settled and only query and fragment are left to read. `base` may be
// null, in which case a reference without a scheme fails.
Result<Url, std::string> parse_url(std::string_view raw, const Url* base) {
  const std::string input = remove_tabs_and_newlines(raw);
  const std::string_view in(input);
  const std::size_t n = input.size();

  Url url;
  std::size_t p = 0;
  const std::size_t scheme_len = scheme_length(in);
  bool relative = scheme_len == 0;
  if (!relative) {
    url.scheme_ = ascii_lower(in.substr(0, scheme_len));
    p = scheme_len + 1;
    // "http:path" against an http base is relative to it.
    if (base && base->scheme_ == url.scheme_ && is_special(url.scheme_) &&
        !(p < n && (in[p] == '/' || in[p] == '\\'))) {
      relative = true;
    }
  }
  if (relative) {
    if (!base) return failure(kRelativeWithoutBase);
    if (base->opaque_path_) {
      // With an opaque base, only a fragment can be resolved: "#x" against "mailto:a@b" copies the
      // base and replaces its fragment.
      if (p >= n || in[p] != '#') return failure(kRelativeWithoutBase);
      Url out = *base;
      out.fragment_.emplace();
      encode_into(*out.fragment_, in.substr(p + 1), EncodeSet::kFragment);
      return out;
    }
    url.scheme_ = base->scheme_;
  }
  const bool special = is_special(url.scheme_);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  std::vector<std::string> segments;
  bool path_done = false;
  if (relative) {
    const bool two_slashes = p + 1 < n && is_slash(in[p]) && is_slash(in[p + 1]);
    if (two_slashes) {
      // Scheme-relative: a whole authority follows; parsed below.
    } else {
      url.username_ = base->username_;
      url.password_ = base->password_;
      url.host_ = base->host_;
      url.port_ = base->port_;
      url.has_authority_ = base->has_authority_;
      if (p < n && is_slash(in[p])) {
        // An absolute path.
      } else if (p >= n || in[p] == '?' || in[p] == '#') {
        url.path_ = base->path_;
        path_done = true;
        // The query of the base is kept only when the reference is empty or starts with a
        // fragment; "?x" replaces it in the code after the path.
        if (p >= n || in[p] == '#') url.query_ = base->query_;
      } else {
        segments = path_segments(base->path_);
        // The last segment of the base is replaced by the reference: "c" against "/a/b" gives
        // "/a/c".
        if (!segments.empty()) segments.pop_back();
      }
      if (!path_done) {
        if (special) {
          bool absolute = p < n && is_slash(in[p]);
          p = parse_special_path(in, p, segments, absolute);
          url.path_ = join_segments(segments);
        } else {
          std::size_t e = p;
          while (e < n && in[e] != '?' && in[e] != '#') ++e;
          std::string path;
          if (!(p < n && in[p] == '/')) {
            std::vector<std::string> kept = segments;
            for (const auto& s : kept) path += "/" + s;
            path += "/";
          }
          encode_into(path, in.substr(p, e - p), EncodeSet::kC0);
          url.path_ = std::move(path);
          p = e;
        }
        path_done = true;
      }
    }
  }

  bool has_authority = url.has_authority_;
  if (!path_done) {
    if (url.scheme_ == "file") {
      has_authority = true;
      if (p + 1 < n && is_slash(in[p]) && is_slash(in[p + 1])) {
        p += 2;
        std::size_t e = p;
        while (e < n && !is_slash(in[e]) && in[e] != '?' && in[e] != '#') ++e;
        std::string_view host = in.substr(p, e - p);
        if (!is_windows_drive_letter(host)) {
          if (!host.empty()) {
            url.host_ = TRY(parse_host(host, true));
            // "localhost" and no host mean the same for file URLs, and the empty form is the one
            // stored.
            if (url.host_ == "localhost") url.host_.clear();
          }
          p = e;
        }
      }
    } else if (special) {
      while (p < n && is_slash(in[p])) ++p;
      has_authority = true;
    } else if (p + 1 < n && in[p] == '/' && in[p + 1] == '/') {
      p += 2;
      has_authority = true;
    }

    if (has_authority && url.scheme_ != "file") {
      std::size_t e = p;
      while (e < n && !is_slash(in[e]) && in[e] != '?' && in[e] != '#') ++e;
      std::string_view authority = in.substr(p, e - p);
      // The last "@" ends the credentials. In "u@x:p@h" the host is "h" and the user name is
      // "u@x", stored as "u%40x".
      auto at = authority.rfind('@');
      std::string_view hostport = authority;
      if (at != std::string_view::npos) {
        std::string_view credentials = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        if (hostport.empty()) return failure(kEmptyHost);
        // The first ":" splits the user name from the password, so further colons belong to the
        // password and are escaped. Without a colon, `substr(0, npos)` takes all of it as the user
        // name.
        auto colon = credentials.find(':');
        encode_into(url.username_, credentials.substr(0, colon), EncodeSet::kUserinfo);
        if (colon != std::string_view::npos) {
          encode_into(url.password_, credentials.substr(colon + 1), EncodeSet::kUserinfo);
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
      if (!host.empty()) url.host_ = TRY(parse_host(host, special));
      if (colon != std::string_view::npos) {
        std::string_view port = hostport.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), is_digit)) return failure(kInvalidPort);
        if (!port.empty()) {
          std::uint32_t value = 0;
          for (char c : port) {
            value = value * 10 + (c - '0');
            if (value > 65535) return failure(kInvalidPort);
          }
          if (default_url_port(url.scheme_) != static_cast<std::uint16_t>(value)) {
            url.port_ = static_cast<std::uint16_t>(value);
          }
        }
      }
      p = e;
    }
    url.has_authority_ = has_authority;

    // Path, query and fragment never fail.
    if (special) {
      // `segments` is still empty here, as the base's path is used only in the branch that sets
      // `path_done`. An empty path becomes "/".
      p = parse_special_path(in, p, segments, true);
      url.path_ = join_segments(segments);
    } else {
      std::size_t e = p;
      while (e < n && in[e] != '?' && in[e] != '#') ++e;
      std::string path;
      encode_into(path, in.substr(p, e - p), EncodeSet::kC0);
      // Written as is, a space that ends the path would be stripped when the
      // URL is read again without its query or fragment.
      if (e < n && path.ends_with(' ')) {
        path.pop_back();
        path += "%20";
      }
      // Opaque means neither an authority nor a leading slash, as in "mailto:a@b". `set_pathname`
      // and the resolving of relative references depend on this flag.
      url.opaque_path_ = !has_authority && !path.starts_with('/');
      url.path_ = std::move(path);
      p = e;
    }
  }
  if (p < n && in[p] == '?') {
    std::size_t e = in.find('#', p + 1);
    if (e == std::string_view::npos) e = n;
    url.query_.emplace();
    encode_into(*url.query_, in.substr(p + 1, e - p - 1),
                special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    p = e;
  }
  if (p < n && in[p] == '#') {
    url.fragment_.emplace();
    // The fragment runs to the end of the input, so any later "?" or "#" is part of it.
    encode_into(*url.fragment_, in.substr(p + 1), EncodeSet::kFragment);
  }
  return url;
}

// Appends to `out` without clearing it, and escapes each byte outside `keep` with upper-case
// digits: "é" in UTF-8 becomes "%C3%A9". The byte must be unsigned here, or the shift could give a
// negative index into `kHex`.
void percent_encode_into(std::string& out, std::string_view text, const ByteSet& keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (keep.contains(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string percent_encode(std::string_view text, const ByteSet& keep) {
  std::string out;
  out.reserve(text.size());
  percent_encode_into(out, text, keep);
  return out;
}

std::string encode_path_segment(std::string_view text) {
  return percent_encode(text, kUnreservedBytes);
}

namespace {

// Decodes the escapes of `in`; a "%" without two hexadecimal digits after it
// is kept when `keep_bad`, and fails the whole text otherwise.
std::optional<std::string> decode_escapes(std::string_view in, bool keep_bad) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
    } else if (i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      // Decoded bytes are not scanned again, so "%2541" gives "%41" and not "A". The result may
      // hold any byte, including NUL and invalid UTF-8.
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else if (keep_bad) {
      out += in[i];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  // The dereference relies on `decode_escapes` returning nullopt only when `keep_bad` is false. A
  // stray "%" is copied, so "100%" comes back unchanged.
  return *decode_escapes(text, /*keep_bad=*/true);
}

// Fails on the first malformed escape, so "100%" or "%zz" gives nullopt and no partly decoded
// text.
std::optional<std::string> percent_decode_strict(std::string_view text) {
  return decode_escapes(text, /*keep_bad=*/false);
}

}  // namespace qm
