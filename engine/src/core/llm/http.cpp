/*
 * Sends JSON request bodies over HTTP and sorts what comes back into a live response or an
 * EngineError. A 2xx response is handed on with its body unread, so the caller can stream it. Any
 * other status has its body read up to a cap, decoded to text and packed with the status and the
 * parsed Retry-After delay, and is then tested for signs of an overlong prompt. Failures without a
 * response become request errors, whose text is the one trace of the failure kind that the
 * transient check can use later. The date parser in the middle serves the date form of
 * Retry-After.
 */
#include "engine/core/llm/http.hpp"

#include <array>
#include <cctype>
#include <limits>

#include "support/encoding.hpp"
#include "support/json_writer.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace quillmar {

namespace {

// Contains none of the overflow phrases below, so a 400 whose body could not be read stays a plain
// HTTP error.
constexpr std::string_view kFailedErrorBody = "<failed to read error body>";

// Lower-case phrases by which providers say the prompt was too long, in the
// order they are tried.
constexpr std::array<std::string_view, 7> kOverflowPhrases = {
    "context_length_exceeded",
    "maximum context length",
    "reduce the length of the messages",
    "prompt is too long",
    "exceeds the maximum number of tokens",
    "exceeds the available context size",
    "exceeds the context window",
};

// The cast to unsigned char makes bytes from 0x80 up fail the upper bound instead of turning
// negative. Empty input passes.
bool is_visible_ascii_or_tab(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Takes 128 bits so that callers can multiply seconds by a billion before the range check.
// 9,300,000,000 seconds is 9.3e18 ns, above the 64-bit maximum of about 9.22e18, and gives that
// maximum; a negative span gives zero.
std::chrono::nanoseconds saturating_ns(__int128 ns) {
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  if (ns > kMax) return std::chrono::nanoseconds(kMax);
  if (ns < 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// ---- RFC 2822 date-time -----------------------------------------------------

struct Cursor {
  // The text still unread. Each method drops what it consumed from the front, so the order of
  // calls in parse_rfc2822 is the grammar.
  std::string_view s;

  bool skip_ws() {  // true when at least one blank was skipped
    std::size_t n = 0;
    while (n < s.size() && (s[n] == ' ' || s[n] == '\t' || s[n] == '\r' || s[n] == '\n')) ++n;
    s.remove_prefix(n);
    return n > 0;
  }
  // May return an empty name; the month and zone lookups match nothing then, which rejects the
  // date.
  std::string_view alpha() {
    std::size_t n = 0;
    while (n < s.size() && std::isalpha(static_cast<unsigned char>(s[n]))) ++n;
    auto t = s.substr(0, n);
    s.remove_prefix(n);
    return t;
  }
  // 1 to max_len digits.
  std::optional<std::pair<std::int64_t, std::size_t>> digits(std::size_t max_len) {
    // The digit count is returned beside the value because leading zeros matter to callers: a year
    // is read by its width, and a zone needs exactly four digits. Callers ask for at most nine
    // digits, so the value cannot overflow.
    std::size_t n = 0;
    std::int64_t v = 0;
    while (n < s.size() && n < max_len && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n == 0) return std::nullopt;
    s.remove_prefix(n);
    return std::make_pair(v, n);
  }
  bool eat(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Sunday must stay at index 0, since parse_rfc2822 compares the index with a weekday computed from
// the day count.
constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

// Minutes east of UTC, so "EST" gives -300. An unknown name gives nullopt, which rejects the whole
// date.
std::optional<int> zone_offset_minutes(std::string_view name) {
  struct Zone {
    std::string_view name;
    int hours;
  };
  static constexpr Zone kZones[] = {{"ut", 0},   {"gmt", 0},  {"z", 0},    {"est", -5},
                                    {"edt", -4}, {"cst", -6}, {"cdt", -5}, {"mst", -7},
                                    {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  for (const auto& z : kZones) {
    if (iequals(name, z.name)) return z.hours * 60;
  }
  // Military single letters carry no reliable meaning (RFC 2822 4.3): -0000.
  if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0])) &&
      std::tolower(static_cast<unsigned char>(name[0])) != 'j') {
    // "Z" was already matched in the table; "J" is left out and falls through to nullopt.
    return 0;
  }
  return std::nullopt;
}

bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, because it indexes the table; parse_rfc2822 has rejected an unmatched
// month name before calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kLen[m - 1];
}

}  // namespace

// Reads the fields strictly left to right, then checks their ranges, then computes the time. "Sun,
// 06 Nov 1994 08:49:37 GMT" is day 9075 after the epoch, plus 31777 seconds, giving 784111777.
std::optional<qm::Timestamp> parse_rfc2822(std::string_view text) {
  Cursor c{text};
  c.skip_ws();
  std::optional<int> weekday;
  if (!c.s.empty() && std::isalpha(static_cast<unsigned char>(c.s.front()))) {
    auto name = c.alpha();
    if (name.size() < 3) return std::nullopt;
    for (int i = 0; i < 7; ++i) {
      // Comparing the first three letters lets "Sunday" pass as "Sun".
      if (iequals(name.substr(0, 3), kDays[i])) weekday = i;
    }
    if (!weekday) return std::nullopt;
    c.skip_ws();
    if (!c.eat(',')) return std::nullopt;
    c.skip_ws();
  }
  auto day = c.digits(2);
  if (!day || !c.skip_ws()) return std::nullopt;
  auto mon_name = c.alpha();
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (iequals(mon_name, kMonths[i])) month = i + 1;
  }
  if (month == 0 || !c.skip_ws()) return std::nullopt;
  auto year_d = c.digits(9);
  if (!year_d || !c.skip_ws()) return std::nullopt;
  std::int64_t year = year_d->first;
  // The number of digits written decides, not the value: "94" becomes 1994, "49" becomes 2049 and
  // "099" becomes 1999, while "0094" stays year 94.
  if (year_d->second == 2) {
    year += year < 50 ? 2000 : 1900;  // obsolete two-digit years
  } else if (year_d->second == 3) {
    year += 1900;
  }
  auto hour = c.digits(2);
  if (!hour || !c.eat(':')) return std::nullopt;
  auto minute = c.digits(2);
  if (!minute) return std::nullopt;
  std::int64_t second = 0;
  // Seconds may be left out, as in "08:49 GMT", and then count as zero.
  if (c.eat(':')) {
    auto sec = c.digits(2);
    if (!sec) return std::nullopt;
    second = sec->first;
  }
  if (!c.skip_ws()) return std::nullopt;
  int offset_min = 0;
  if (!c.s.empty() && (c.s.front() == '+' || c.s.front() == '-')) {
    int sign = c.s.front() == '-' ? -1 : 1;
    c.s.remove_prefix(1);
    auto hhmm = c.digits(4);
    // "+530" is refused, as its hours and minutes could not be told apart; "+0530" gives 330
    // minutes.
    if (!hhmm || hhmm->second != 4) return std::nullopt;
    int hh = static_cast<int>(hhmm->first / 100), mm = static_cast<int>(hhmm->first % 100);
    if (mm > 59) return std::nullopt;
    offset_min = sign * (hh * 60 + mm);
  } else {
    auto zone = zone_offset_minutes(c.alpha());
    if (!zone) return std::nullopt;
    offset_min = *zone;
  }
  c.skip_ws();
  // Anything left after the zone rejects the date, including a trailing comment in parentheses.
  if (!c.s.empty()) return std::nullopt;

  // The day can be checked only once month and year are known: 29 Feb passes for 2024 but not for
  // 2023.
  if (day->first < 1 || day->first > days_in_month(year, month)) return std::nullopt;
  // Second 60 is let through for leap seconds and lands on the first second of the next minute.
  if (hour->first > 23 || minute->first > 59 || second > 60) return std::nullopt;
  std::int64_t days = qm::days_from_civil(year, month, static_cast<unsigned>(day->first));
  if (weekday) {
    // 1970-01-01 was a Thursday (index 4).
    std::int64_t wd = ((days % 7) + 7 + 4) % 7;
    // A weekday that contradicts the date rejects it. For day 9075 the remainder is 3, and (3 + 7
    // + 4) % 7 is 0, Sunday; the added 7 keeps the sum positive for days before 1970.
    if (wd != *weekday) return std::nullopt;
  }
  qm::Timestamp t;
  // The offset is subtracted to reach UTC: 10:00 -0500 has offset -300 minutes and becomes 15:00.
  t.secs = days * 86400 + hour->first * 3600 + minute->first * 60 + second - offset_min * 60;
  t.nanos = 0;
  return t;
}

// Accepts a count of seconds or a date, which is turned into a delay from now. Nullopt means
// neither form fitted, which differs from a zero delay.
std::optional<std::chrono::nanoseconds> parse_retry_after(std::string_view value,
                                                          qm::Timestamp now) {
  // Declared out here because value, and the views cut from it, may point into it until the
  // function returns.
  std::string repaired;
  if (!qm::is_valid_utf8(value)) {
    repaired = qm::repair_utf8(value);
    value = repaired;
  }
  std::string_view v = qm::trim_white_space(value);
  // A lone "+" leaves no digits, goes on to the date parser and is refused there.
  std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned __int128 secs = 0;
    for (char ch : digits) {
      secs = secs * 10 + static_cast<unsigned>(ch - '0');
      // Checking after each digit keeps the sum far inside 128 bits however long the text is. A
      // count beyond 64 bits is refused, whereas a smaller one too long for nanoseconds is capped
      // below.
      if (secs > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    }
    return saturating_ns(static_cast<__int128>(secs) * 1'000'000'000);
  }
  auto when = parse_rfc2822(v);
  if (!when) return std::nullopt;
  __int128 diff = static_cast<__int128>(when->secs - now.secs) * 1'000'000'000 +
                  (static_cast<__int128>(when->nanos) - now.nanos);
  // A date already past gives a negative difference, which becomes a zero delay.
  return saturating_ns(diff);
}

// 413 counts whatever the body says; 400 has many causes, so it needs one of the phrases. Other
// statuses do not count, even with a matching body.
bool is_context_overflow(std::uint16_t status, std::string_view body) {
  if (status == 413) return true;
  if (status != 400) return false;
  std::string lower = qm::to_lower_unicode(body);
  for (auto phrase : kOverflowPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  // Stays in force when there is no content type, no charset in it, or a label that is not
  // recognised.
  std::string_view encoding = "UTF-8";
  if (content_type) {
    if (auto charset = qm::media_type_charset(*content_type)) {
      if (auto enc = qm::whatwg_encoding_for_label(*charset)) encoding = *enc;
    }
  }
  return qm::decode_whatwg(bytes, encoding);
}

EngineError http_error_from_response(qm::HttpResponse response, std::stop_token stop,
                                     std::size_t max_body) {
  std::uint16_t status = response.status();
  std::optional<std::chrono::nanoseconds> retry_after;
  // A header with other bytes is ignored as if absent, leaving the error without a delay.
  if (auto ra = response.header("Retry-After"); ra && is_visible_ascii_or_tab(*ra)) {
    retry_after = parse_retry_after(*ra, qm::Timestamp::now());
  }
  std::optional<std::string> content_type;
  if (auto ct = response.header("Content-Type")) content_type = std::string(*ct);
  std::string bytes;
  bool read = true;
  for (;;) {
    auto more = response.read_into(bytes, stop);
    if (!more) {
      // Whatever was read so far is dropped for the fixed placeholder, but the error still carries
      // the status and the delay.
      read = false;
      break;
    }
    if (!*more) break;
    // Stops at the cap even if more is to come, so a huge error page cannot fill memory.
    if (bytes.size() >= max_body) {
      // A character cut in two here is replaced when the text is decoded.
      bytes.resize(max_body);
      break;
    }
  }
  std::string body = read ? decode_body_text(bytes, content_type) : std::string(kFailedErrorBody);
  return EngineError::http(status, std::move(body), retry_after);
}

EngineError request_error(const qm::HttpError& error) {
  return EngineError::request(error.display());
}

bool is_transient_request_error(const EngineError& error) {
  if (!error.is(EngineErrorKind::Request)) return false;
  // Request errors carry only their text, which request_error starts with
  // the client's fixed phrase for the kind of failure.
  const std::string& text = error.text();
  for (auto kind : {qm::HttpErrorKind::kConnect, qm::HttpErrorKind::kConnectTimeout,
                    qm::HttpErrorKind::kIdleTimeout}) {
    auto phrase = qm::HttpError::phrase(kind);
    // The phrase must be the whole text or be followed by ": ", so a longer phrase that merely
    // begins the same way does not count.
    if (text.starts_with(phrase) &&
        (text.size() == phrase.size() || text.compare(phrase.size(), 2, ": ") == 0)) {
      return true;
    }
  }
  return false;
}

EngineResult<qm::HttpResponse> post_json_text(const qm::HttpClient& client, const std::string& url,
                                              const qm::HttpHeaders& headers, std::string body_json,
                                              std::stop_token stop) {
  qm::HttpHeaders all;
  all.reserve(headers.size() + 1);
  all.push_back({"Content-Type", "application/json"});
  all.insert(all.end(), headers.begin(), headers.end());
  auto response = client.post(url, std::move(all), std::move(body_json), stop);
  if (!response) {
    const qm::HttpError& failure = response.error();
    // A provider that cannot be reached at all is told apart from one that
    // answered badly, and by where it was looked for.
    if (failure.kind() == qm::HttpErrorKind::kConnect ||
        failure.kind() == qm::HttpErrorKind::kConnectTimeout) {
      // A URL that does not parse or has no host falls through to the plain request error.
      if (auto parsed = qm::parse_url(url); parsed && !parsed->host().empty())
        return qm::Unexpected{
            EngineError::request_unreachable(failure.display(), parsed->host_and_port())};
    }
    return qm::Unexpected{request_error(failure)};
  }
  std::uint16_t status = response->status();
  // The body has not been read yet at this point; reading it is up to the caller.
  if (status >= 200 && status <= 299) return std::move(response).value();
  EngineError error = http_error_from_response(std::move(response).value(), stop);
  if (const auto* http = error.http_info(); http && is_context_overflow(http->status, http->body)) {
    // http points into error, so its body is used here while error is still intact.
    return qm::Unexpected{EngineError::context_window_exceeded(http->body)};
  }
  return qm::Unexpected{std::move(error)};
}

// For callers holding a JSON value; those that write the body text themselves call post_json_text
// directly.
EngineResult<qm::HttpResponse> post_json(const qm::HttpClient& client, const std::string& url,
                                         const qm::HttpHeaders& headers,
                                         const nlohmann::ordered_json& body, std::stop_token stop) {
  return post_json_text(client, url, headers, qm::json::dump(body), stop);
}

}  // namespace quillmar
