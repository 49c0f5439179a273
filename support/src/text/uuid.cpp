/*
 * Creates random UUIDs, reads them from text, prints them and hashes them, with the 16 bytes kept
 * in the order they are written. The length of the text alone picks the accepted form; the
 * hyphenated, braced and URN forms then share one parser, which gets the inner text with its
 * offset so that errors refer to what the caller passed. Both digit loops OR half-bytes into a
 * Uuid, so a fresh one has to start with zero bytes.
 */
#include "support/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace qm {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string invalid_char(std::string_view text, std::size_t pos) {
  // Report the whole scalar value, not a lone byte of it.
  std::size_t end = pos + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return fmt::format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
      "found `{}` at {}",
      text.substr(pos, end - pos), pos + 1);
}

// Parses the 8-4-4-4-12 hyphenated form; `base` is the offset of `s` within
// the original text, for error positions.
Result<Uuid, std::string> parse_hyphenated(std::string_view text, std::string_view s,
                                           std::size_t base) {
  static constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};
  Uuid u;
  std::size_t byte = 0, group = 0, group_len = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '-') {
      // Four hyphens already make five groups, so a fifth is refused here, which also keeps
      // `group` a valid index into kGroupLen.
      if (group >= 4) return Unexpected{std::string("invalid group count: expected 5, found 6")};
      if (group_len != kGroupLen[group]) {
        return Unexpected{fmt::format("invalid group length in group {}: expected {}, found {}",
                                      group, kGroupLen[group], group_len)};
      }
      ++group;
      group_len = 0;
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) return Unexpected{invalid_char(text, base + i)};
    // Checked before the write, so `u.bytes` is never indexed past 15. A ninth digit in group 0
    // reports expected 8, found 9.
    if (group_len >= kGroupLen[group] || byte >= 32) {
      return Unexpected{fmt::format("invalid group length in group {}: expected {}, found {}",
                                    group, kGroupLen[group], group_len + 1)};
    }
    // An even digit fills the high half and an odd one the low half: `4f` stores 0x40, then ORs in
    // 0x0F.
    u.bytes[byte / 2] = static_cast<std::uint8_t>(u.bytes[byte / 2] | (v << (byte % 2 ? 0 : 4)));
    ++byte;
    ++group_len;
  }
  if (group != 4)
    return Unexpected{fmt::format("invalid group count: expected 5, found {}", group + 1)};
  if (group_len != kGroupLen[4]) {
    return Unexpected{
        fmt::format("invalid group length in group 4: expected 12, found {}", group_len)};
  }
  return u;
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from `got` until all are filled.
  while (got < u.bytes.size()) {
    const ssize_t n = getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness from the kernel: nothing sound can go on
    }
    got += static_cast<std::size_t>(n);
  }
  // Version 4 goes into the high half of byte 6 and the variant bits 10 into the top of byte 8:
  // 0xFF becomes 0x4F and 0xBF.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32: {
      Uuid u;
      for (std::size_t i = 0; i < 32; ++i) {
        const int v = hex_value(text[i]);
        if (v < 0) return Unexpected{invalid_char(text, i)};
        u.bytes[i / 2] = static_cast<std::uint8_t>(u.bytes[i / 2] | (v << (i % 2 ? 0 : 4)));
      }
      return u;
    }
    case 36:
      return parse_hyphenated(text, text, 0);
    case 38:
      // The braces are checked here because only the 36 characters between them are passed on, at
      // offset 1.
      if (text.front() != '{') return Unexpected{invalid_char(text, 0)};
      if (text.back() != '}') return Unexpected{invalid_char(text, 37)};
      return parse_hyphenated(text, text.substr(1, 36), 1);
    case 45: {
      constexpr std::string_view kUrn = "urn:uuid:";
      for (std::size_t i = 0; i < kUrn.size(); ++i) {
        if (text[i] != kUrn[i]) return Unexpected{invalid_char(text, i)};
      }
      return parse_hyphenated(text, text.substr(kUrn.size()), kUrn.size());
    }
    default:
      return Unexpected{fmt::format(
          "invalid length: expected length 32 for simple format, found {}", text.size())};
  }
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace qm

std::size_t std::hash<qm::Uuid>::operator()(const qm::Uuid& u) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  // Multiplying one half first keeps two equal halves from always cancelling to 0 in the XOR.
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}
