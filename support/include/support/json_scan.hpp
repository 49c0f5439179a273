// Byte-level scanning shared by the JSON readers that work on raw text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::json {

// How many bytes from `s` (at most `n`) can be copied into a string as they
// stand: up to the first quote, backslash, control character or non-ASCII
// byte. Sixteen bytes at a time where SSE2 is there (every x86-64), eight
// otherwise, since strings are often long plain runs (base64 images are
// megabytes of them).
inline std::size_t plain_run(const char* s, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // A signed compare: bytes from 0x80 up read as negative, so "below
    // 0x20" flags them together with the control characters.
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if (const int m = _mm_movemask_epi8(hits); m != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    const std::uint64_t quote_xor = w ^ (kOnes * '"');
    const std::uint64_t backslash_xor = w ^ (kOnes * '\\');
    // A byte is flagged when it is zero after the xor, below 0x20, or has
    // its top bit set. The subtraction's borrows can flag bytes above a
    // real hit but never below one, so the lowest flag is exact.
    const std::uint64_t hits = ((quote_xor - kOnes) & ~quote_xor) |
                               ((backslash_xor - kOnes) & ~backslash_xor) |
                               ((w - kOnes * 0x20) & ~w) | w;
    if (const std::uint64_t m = hits & kHigh; m != 0) {
      return i + static_cast<std::size_t>(__builtin_ctzll(m)) / 8;
    }
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return i;
}

// As plain_run for text known to be valid UTF-8: non-ASCII bytes are plain
// too, so the run stops only at a quote, a backslash or a control character.
inline std::size_t plain_run_valid_utf8(const char* s, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Unsigned: a byte is at most 0x1F exactly when the smaller of it and
    // 0x1F is the byte itself.
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    if (const int m = _mm_movemask_epi8(hits); m != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return i;
}

// The value of a hexadecimal digit; -1 for any other character.
constexpr int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qm::json
