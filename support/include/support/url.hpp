// URLs by the WHATWG URL Standard: parsing (absolute, or relative to a base),
// serialisation, and the scheme and pathname setters; and the percent
// encoding and decoding that every part of the program uses.
//
// The host is the security-relevant part: it is percent-decoded, mapped by
// IDNA, checked for forbidden characters and read as an IPv4 address in any
// of the notations browsers accept before anyone looks at it, so a caller
// that hands this serialisation to a client connects to the host it saw.
//
// A value type; a const Url may be shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace qm {

class Url {
 public:
  // Lower case, without ":".
  const std::string& scheme() const noexcept { return scheme_; }
  // Percent-encoded user information; empty when absent.
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  // The serialised host: an ASCII domain (lower case, IDNA applied), a
  // dotted-decimal IPv4 address (other notations normalised), an IPv6
  // address in brackets, or an opaque host. Empty when the URL has none.
  const std::string& host() const noexcept { return host_; }
  // The explicit port; nullopt when absent or the scheme's default.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The port to connect to: the explicit one or the scheme's default.
  std::optional<std::uint16_t> effective_port() const noexcept;
  // The serialised path ("/" at least for special schemes).
  const std::string& path() const noexcept { return path_; }
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }
  bool is_special() const noexcept;

  // The whole URL serialised, and the same without its fragment.
  std::string href() const;
  std::string href_without_fragment() const;
  // As href(), with a non-empty password written "***": for every text a
  // user or a log may see.
  std::string href_redacted() const;
  // host[:port] without user information (the Host header).
  std::string host_and_port() const;
  // Path and query: an HTTP request target.
  std::string request_target() const;

  // The standard's scheme setter: `scheme` is read as a scheme (letters,
  // digits, "+", "-", "."; a trailing ":" is allowed) and lower-cased. False,
  // the URL unchanged, when it is not a scheme or would move the URL between
  // special and non-special schemes. A port equal to the new scheme's default
  // is dropped.
  bool set_scheme(std::string_view scheme);
  // The standard's pathname setter. Ignored for URLs with an opaque path.
  void set_pathname(std::string_view pathname);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend Result<Url, std::string> parse_url(std::string_view, const Url*);
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool has_authority_ = false;
  bool opaque_path_ = false;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input`, resolved against `base` when it is relative and a base is
// given. The error is the parser's text ("relative URL without a base",
// "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6
// address", "invalid domain character", "invalid international domain
// name").
Result<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21); nullopt for any other.
std::optional<std::uint16_t> default_url_port(std::string_view scheme) noexcept;

// --- Percent encoding ----------------------------------------------------------

// A set of bytes: those a percent-encoding leaves as they are.
class ByteSet {
 public:
  constexpr ByteSet() = default;
  // The bytes for which `pred(unsigned char)` holds.
  template <class Pred>
  static constexpr ByteSet matching(Pred pred) {
    ByteSet set;
    for (unsigned c = 0; c < 256; ++c)
      if (pred(static_cast<unsigned char>(c))) set.words_[c >> 6] |= std::uint64_t{1} << (c & 63);
    return set;
  }
  constexpr bool contains(unsigned char c) const noexcept {
    return (words_[c >> 6] >> (c & 63)) & 1;
  }

 private:
  std::array<std::uint64_t, 4> words_{};
};

// The unreserved bytes of RFC 3986: ASCII letters and digits, "-", ".", "_"
// and "~".
inline constexpr ByteSet kUnreservedBytes = ByteSet::matching([](unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
});

// Appends `text` to `out` with every byte outside `keep` written as %XX
// (upper-case hexadecimal digits).
void percent_encode_into(std::string& out, std::string_view text, const ByteSet& keep);
std::string percent_encode(std::string_view text, const ByteSet& keep);

// Percent-encodes `text` as one path segment: every byte outside the
// unreserved set (letters, digits, "-", ".", "_", "~") becomes %XX, so "/",
// "?", "#" and "%" can never change what the path means.
std::string encode_path_segment(std::string_view text);

// `text` with every %XX escape (hexadecimal digits of either case) decoded;
// "+" stays "+". A "%" that is not followed by two hexadecimal digits is
// kept as it is.
std::string percent_decode(std::string_view text);
// The same, but nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace qm
