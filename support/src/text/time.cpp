/*
 * Converts between a count of seconds and nanoseconds since 1970-01-01 UTC, the system clock's
 * time points, and RFC 3339 text. Both text directions go through the day number: formatting
 * splits the seconds into days and time of day and turns the days into a date, parsing does the
 * reverse and then takes off the zone offset. Seconds are rounded towards the past, so the
 * nanoseconds count forward even before 1970. The parser moves one cursor through the text and
 * stops at the first error, which it returns as a message.
 */
#include "support/time.hpp"

#include <cstdio>
#include <ctime>

namespace qm {

// Howard Hinnant's civil-calendar algorithms, valid for the whole range of
// years a timestamp can hold.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, so that a leap day falls at the end of its year and shifts no
  // later month.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to get the floor; yoe
  // then stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365; without this the last days of an era would
  // land in year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February, which belong to the next
  // civil year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

Timestamp Timestamp::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

Timestamp Timestamp::from_sys(std::chrono::system_clock::time_point t) noexcept {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Half a second before 1970 gives secs 0 and rem -500000000, which becomes secs -1 and rem
  // 500000000.
  if (rem < 0) rem += 1'000'000'000, --secs;
  return Timestamp{secs, static_cast<std::uint32_t>(rem)};
}

std::chrono::system_clock::time_point Timestamp::to_sys() const noexcept {
  using namespace std::chrono;
  // One second short of the limit, so that adding nanos below a second cannot overflow the 64-bit
  // nanosecond sum. Times further out are clamped.
  constexpr std::int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
  const std::int64_t s = secs > kMaxSecs ? kMaxSecs : secs < -kMaxSecs ? -kMaxSecs : secs;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(s) + nanoseconds(nanos)));
}

std::string format_rfc3339(Timestamp t) {
  std::int64_t days = t.secs / 86400;
  std::int64_t sod = t.secs % 86400;
  // For -1 second this yields day -1 and 86399, printed as 1969-12-31T23:59:59Z.
  if (sod < 0) sod += 86400, --days;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  int n;
  if (y >= 0 && y <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
  } else {
    // The width includes the sign: -1 becomes -0001 and 10000 becomes +10000. parse_rfc3339 does
    // not accept such years.
    n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(y));
  }
  std::string out(buf, static_cast<std::size_t>(n));
  n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02u", m, d,
                    static_cast<unsigned>(sod / 3600), static_cast<unsigned>(sod / 60 % 60),
                    static_cast<unsigned>(sod % 60));
  out.append(buf, static_cast<std::size_t>(n));
  if (t.nanos != 0) {
    // Picks the shortest of three, six or nine digits that loses nothing: 500000000 prints .500,
    // 1500 prints .000001500.
    if (t.nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", t.nanos / 1'000'000);
    } else if (t.nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", t.nanos / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", t.nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out.push_back('Z');
  return out;
}

namespace {

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool at_end() const { return i >= s.size(); }
  // Call only when at_end() is false.
  char peek() const { return s[i]; }
};

constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kRange = "input is out of range";

// Reads exactly `count` digits; on failure the cursor stays at the offending place.
Result<unsigned, std::string> digits(Cursor& c, int count) {
  unsigned v = 0;
  for (int k = 0; k < count; ++k) {
    if (c.at_end()) return Unexpected{std::string(kTooShort)};
    const char ch = c.peek();
    if (ch < '0' || ch > '9') return Unexpected{std::string(kInvalid)};
    v = v * 10 + static_cast<unsigned>(ch - '0');
    ++c.i;
  }
  return v;
}

Result<void, std::string> expect(Cursor& c, char want) {
  if (c.at_end()) return Unexpected{std::string(kTooShort)};
  if (c.peek() != want) return Unexpected{std::string(kInvalid)};
  ++c.i;
  return {};
}

// Only `a` is folded to lower case, so `b` must be given in lower case.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[k]) return false;
  }
  return true;
}

}  // namespace

Result<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  const unsigned year = TRY(digits(c, 4));
  TRY(expect(c, '-'));
  const unsigned month = TRY(digits(c, 2));
  TRY(expect(c, '-'));
  const unsigned day = TRY(digits(c, 2));
  if (c.at_end()) return Unexpected{std::string(kTooShort)};
  if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ') {
    return Unexpected{std::string(kInvalid)};
  }
  ++c.i;
  const unsigned hour = TRY(digits(c, 2));
  TRY(expect(c, ':'));
  const unsigned minute = TRY(digits(c, 2));
  TRY(expect(c, ':'));
  const unsigned second = TRY(digits(c, 2));
  std::uint32_t nanos = 0;
  if (!c.at_end() && c.peek() == '.') {
    ++c.i;
    int count = 0;
    // The first digit is worth 100000000 ns, so .5 gives 500000000; after nine digits the scale is
    // 0 and further digits add nothing.
    std::uint32_t scale = 100'000'000;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      // Digits beyond nanoseconds are accepted and dropped.
      nanos += static_cast<std::uint32_t>(c.peek() - '0') * scale;
      scale /= 10;
      ++count;
      ++c.i;
    }
    if (count == 0) return Unexpected{std::string(c.at_end() ? kTooShort : kInvalid)};
  }
  if (c.at_end()) return Unexpected{std::string(kTooShort)};
  std::int64_t offset = 0;
  const char o = c.peek();
  if (o == 'Z' || o == 'z') {
    ++c.i;
  } else if (c.s.size() - c.i >= 3 && ieq(c.s.substr(c.i, 3), "utc")) {
    c.i += 3;
  } else if (o == '+' || o == '-') {
    ++c.i;
    const unsigned oh = TRY(digits(c, 2));
    // The colon is optional: +05:30 and +0530 both give 19800 seconds.
    if (!c.at_end() && c.peek() == ':') ++c.i;
    const unsigned om = TRY(digits(c, 2));
    if (oh > 23 || om > 59) return Unexpected{std::string(kRange)};
    offset = (o == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return Unexpected{std::string(kInvalid)};
  }
  if (!c.at_end()) return Unexpected{std::string("trailing input")};

  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested first because it indexes kDays. A second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap ? 1u : 0u) || hour > 23 || minute > 59 ||
      second > 59) {
    return Unexpected{std::string(kRange)};
  }
  const std::int64_t days = days_from_civil(year, month, day);
  // Local time is ahead of UTC for a positive offset, hence the subtraction:
  // 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Timestamp{secs, nanos};
}

}  // namespace qm
