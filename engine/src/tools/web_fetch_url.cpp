// The fetch tool's view of a parsed URL, IP addresses and the public-address
// policy. The URL handed to the HTTP client is the parser's serialisation,
// so the client connects to the host that was judged.

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/tools/web_fetch.hpp"
#include "support/url.hpp"

namespace quillmar {

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  return qm::default_url_port(scheme);
}

EngineResult<WebUrl> parse_web_url(std::string_view input) {
  auto parsed_or = qm::parse_url(input);
  if (!parsed_or)
    return qm::Unexpected{EngineError::invalid_argument(std::move(parsed_or).error())};
  const qm::Url& parsed = *parsed_or;
  WebUrl url;
  url.scheme = parsed.scheme();
  url.host = parsed.host();
  url.port = parsed.port();
  url.href = parsed.href();
  url.href_without_fragment = parsed.href_without_fragment();
  return url;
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
