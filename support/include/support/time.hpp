// UTC instants with nanosecond precision and their RFC 3339 text forms.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace qm {

// Seconds since the Unix epoch plus nanoseconds (0..999'999'999). Covers
// years far outside the range of a 64-bit nanosecond count, so any valid
// timestamp text round-trips.
struct Timestamp {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  static Timestamp now() noexcept;  // system clock, finest resolution
  static Timestamp from_sys(std::chrono::system_clock::time_point t) noexcept;
  std::chrono::system_clock::time_point to_sys() const noexcept;  // saturates

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": no fraction when the
// nanoseconds are zero, otherwise the shortest of 3, 6 or 9 digits that is
// exact. Years outside 0..9999 get an explicit sign and at least 5 characters.
std::string format_rfc3339(Timestamp t);

// RFC 3339 with any UTC offset, converted to UTC. Also accepts 't' or ' '
// between date and time, a missing fraction, 'z', and "UTC" in any case as
// the offset. The error is a short description of the fault.
Result<Timestamp, std::string> parse_rfc3339(std::string_view text);

// Proleptic Gregorian conversions, exact over the whole int64 day range used.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept;
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept;

}  // namespace qm
