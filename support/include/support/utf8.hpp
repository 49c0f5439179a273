// UTF-8 validation and repair, and the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

bool is_valid_utf8(std::string_view s) noexcept;
// The same, a byte at a time past ASCII runs, on every machine: what
// is_valid_utf8's vector path is compared with in tests.
bool is_valid_utf8_scalar(std::string_view s) noexcept;

// Length of the well-formed UTF-8 sequence that starts at byte `i` (1 to 4),
// or 0 when the bytes there are ill-formed. Follows the table of well-formed
// byte sequences (no overlongs, no surrogates, nothing above U+10FFFF).
// Inline: the JSON readers' string scans call it for every non-ASCII
// character.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t n = s.size() - i;
  const unsigned b0 = p[0];
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;  // a continuation byte, or an overlong two-byte lead
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xE0) return n >= 2 && cont(p[1]) ? 2 : 0;
  // The second byte's range is narrower after E0 (overlongs), ED
  // (surrogates), F0 (overlongs) and F4 (above U+10FFFF).
  if (b0 < 0xF0) {
    if (n < 3) return 0;
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (b0 > 0xF4 || n < 4) return 0;
  const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
  const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
  return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
}

// Replaces every maximal ill-formed subsequence by U+FFFD (the WHATWG and
// Unicode recommended practice), so the result is always valid UTF-8.
std::string repair_utf8(std::string_view s);
// Same, in place; does nothing (and allocates nothing) when `s` is valid.
void repair_utf8_in_place(std::string& s);

// Decodes the scalar value starting at byte `i` of valid UTF-8 text and
// advances `i` past it.
char32_t decode_utf8_at(std::string_view s, std::size_t& i) noexcept;
void append_utf8(std::string& out, char32_t c);

// Byte length of the first `n` scalar values of valid UTF-8 text (the whole
// text when it has fewer).
std::size_t utf8_prefix_bytes(std::string_view s, std::size_t n) noexcept;
std::size_t utf8_char_count(std::string_view s) noexcept;

// The Unicode White_Space property (25 code points).
bool is_white_space(char32_t c) noexcept;
// Removes leading and trailing White_Space from valid UTF-8 text.
std::string_view trim_white_space(std::string_view s) noexcept;
// True when the text is empty or holds only White_Space.
bool is_blank(std::string_view s) noexcept;

}  // namespace qm
