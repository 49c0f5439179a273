// UUIDs: version 4 generation and the four accepted text forms.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace qm {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random version-4 UUID from the operating system's generator.
  static Uuid new_v4();
  // Accepts, hexadecimal digits in either case: 32 digits, the hyphenated
  // 8-4-4-4-12 form, that form in braces, and "urn:uuid:" + that form.
  // The error describes the fault (without any prefix).
  static Result<Uuid, std::string> parse(std::string_view text);

  // 36 characters, lowercase, hyphenated.
  std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace qm

template <>
struct std::hash<qm::Uuid> {
  std::size_t operator()(const qm::Uuid& u) const noexcept;
};
