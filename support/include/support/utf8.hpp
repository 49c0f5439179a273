// UTF-8 validation and repair, and the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

bool is_valid_utf8(std::string_view s) noexcept;

// Length of the well-formed UTF-8 sequence that starts at byte `i` (1 to 4),
// or 0 when the bytes there are ill-formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept;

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
