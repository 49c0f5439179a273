// TOML 1.1 parser building the lossless document model. One pass, recursive
// descent; every byte of the input ends up in exactly one piece of raw text or
// decor, which is what makes writing back byte-exact.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "support/utf8.hpp"
#include "toml/internal.hpp"

namespace qm::toml {
namespace detail {
namespace {

// The three bytes of the UTF-8 byte order mark. run() accepts them at the very start of the text;
// it records their presence on the document and steps over them.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

template <class T>
using R = Result<T, ParseError>;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
}
// Control characters other than tab may not appear raw in strings or comments.
bool is_control(char ch) {
  // Plain char may be signed. Without the cast, bytes from 0x80 up, which belong to multi-byte
  // UTF-8 characters, would be negative and so count as below 0x20.
  const auto c = static_cast<unsigned char>(ch);
  return (c < 0x20 && c != '\t') || c == 0x7F;
}
// Characters that would continue a number, boolean or date-time: after one
// of those, they mean the token is malformed rather than finished.
bool continues_token(char c) {
  // parse_value asks this right after a bare token. In `1.2.3` the number stops after `1.2` and
  // the next `.` makes it invalid, and in `truex` the `x` does. A blank, `,`, `]` or `#` ends the
  // token normally.
  return is_bare_key_char(c) || c == '.' || c == '+' || c == ':';
}
// Gives the value of c as a digit in the base, or -1 if it is none. The final comparison handles
// digits too large for the base: `9` gives 9, which is not below 8, so in base 8 the result is -1.
int digit_value(char c, int base) {
  int d = -1;
  if (is_digit(c)) {
    d = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    d = c - 'A' + 10;
  }
  return d < base ? d : -1;
}
bool is_leap(int y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}
int days_in_month(int y, int m) {
  // m must already be in 1..12, since it indexes the table directly. parse_datetime tests the
  // month first and relies on `||` stopping there.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Whether a decimal float text (digits, '.', 'e', sign; no underscores) that
// does not fit a double is too large (rather than too small).
bool overflows(std::string_view text) {
  // Works from the decimal exponent of the first non-zero digit: zero or more means the magnitude
  // is at least 1, so a number that does not fit must be too large. For `1e400` this is 1 - 0 - 1
  // + 400 = 399, hence true. For `0.001e-400` it is -2 - 1 - 400 = -403, hence false.
  const std::size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = text.substr(e + 1);
    const bool neg = !ex.empty() && ex.front() == '-';
    if (!ex.empty() && (ex.front() == '-' || ex.front() == '+')) ex.remove_prefix(1);
    // The exponent text can have any length, so the sum is held at 1,000,000,000 after each digit.
    // The largest intermediate result is then about ten times that, well inside a long long.
    for (char c : ex) exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  const std::size_t dot = mantissa.find('.');
  std::string_view int_part = mantissa.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
  const std::size_t first = int_part.find_first_not_of('0');
  if (first != std::string_view::npos) {
    return static_cast<long long>(int_part.size() - first) - 1 + exp >= 0;
  }
  // Here the integer part holds only zeros, so each zero after the point lowers the exponent by
  // one. A mantissa without any non-zero digit gives false, which the caller turns into 0.0.
  const std::size_t lead = frac.find_first_not_of('0');
  return lead != std::string_view::npos && -static_cast<long long>(lead) - 1 + exp >= 0;
}

// Tells insert_keyval where an entry came from. Under kBody a dotted key may take over a table
// that a header has merely implied; under kInline it may not.
enum class Context { kBody, kInline };

// Holds one cursor over the text and builds the document as it goes. run() splits the input into
// lines; a header line moves body_ to another table, and a key-value line inserts into whatever
// body_ points at. Values are parsed recursively, and every function leaves the cursor just past
// what it took. An instance serves for one run, because the finished document is moved out of it.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}
  R<Document> run();

 private:
  // ---- cursor --------------------------------------------------------------
  bool eof() const { return pos_ >= s_.size(); }
  // Reading past the end gives a NUL instead of going out of bounds, so lookahead needs no length
  // checks. A NUL can also be a byte of the input, so code that must tell the two apart asks
  // eof().
  char peek(std::size_t k = 0) const { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  std::string_view since(std::size_t begin) const { return s_.substr(begin, pos_ - begin); }

  Unexpected<ParseError> fail(std::size_t begin, std::size_t end, std::string message) const {
    // The end is raised to begin if it lies before it, so the span handed on is never inverted.
    return Unexpected{ParseError::at(s_, Span{begin, std::max(begin, end)}, std::move(message))};
  }
  Unexpected<ParseError> fail(std::optional<Span> span, std::string message) const {
    // A key without a span is reported as an empty span at the cursor.
    const Span sp = span.value_or(Span{pos_, pos_});
    return fail(sp.begin, sp.end, std::move(message));
  }
  // An error about the character under the cursor.
  Unexpected<ParseError> fail_here(std::string message) const {
    // Covers the whole UTF-8 character, so a message about `é` marks both of its bytes. At the end
    // of the text the span is empty.
    const std::size_t n = eof() ? 0 : std::max<std::size_t>(1, utf8_sequence_length(s_, pos_));
    return fail(pos_, pos_ + n, std::move(message));
  }

  // ---- whitespace, comments, line breaks -------------------------------------
  std::string_view take_ws() {
    const std::size_t b = pos_;
    while (peek() == ' ' || peek() == '\t') ++pos_;
    return since(b);
  }
  R<void> take_comment();
  R<std::string_view> take_newline();
  R<std::string> take_ws_comment_newline();
  R<std::string> take_line_end(std::string_view after);

  // ---- keys, values ------------------------------------------------------------
  R<Key> parse_simple_key();
  R<std::vector<Key>> parse_key(std::string first_prefix);
  R<Value> parse_value(int depth, const std::vector<std::string>& where);
  R<std::string> parse_basic_string(bool multiline);
  R<std::string> parse_literal_string(bool multiline);
  R<std::string> parse_string(bool literal, bool multiline);
  R<void> parse_escape(std::string& out, bool multiline);
  R<Value> parse_number();
  R<Value> parse_datetime(bool has_date);
  R<void> take_decimal_digits(std::string& out);
  bool take_fixed_digits(int n, int& out);
  R<Value> parse_array(int depth, const std::vector<std::string>& where);
  R<Value> parse_inline_table(int depth, const std::vector<std::string>& where);

  // ---- lines and the table tree -----------------------------------------------
  R<void> parse_header(std::string prefix);
  R<void> parse_keyval_line(std::string prefix);
  R<void> insert_keyval(Table& table, std::vector<Key> keys, Value value,
                        std::optional<std::string> newline, const std::vector<std::string>& where,
                        Context context);

  std::string_view s_;
  std::size_t pos_ = 0;
  Document doc_;
  // Points into doc_. Adding tables or array elements elsewhere in the tree happens in
  // parse_header, which sets this pointer anew before the next line is read.
  Table* body_ = nullptr;               // the table whose key-values the current lines define
  std::vector<std::string> body_path_;  // its key path, for messages
  // Counters for source order: next_order_ numbers key-value entries and next_position_ numbers
  // headers. An entry inside an inline table is inserted while its value is being parsed, so in `a
  // = {b = 1}` the inner b gets its number before a.
  std::size_t next_order_ = 1;
  std::size_t next_position_ = 1;
};

R<Document> Parser::run() {
  // Must come before any parsing. take_comment and parse_string advance by utf8_sequence_length
  // without testing for 0, and on malformed input a 0 would leave them looping on the same byte.
  if (!is_valid_utf8(s_)) {
    // The fast check found a fault; this walk finds where it is.
    for (std::size_t i = 0; i < s_.size();) {
      const std::size_t n = utf8_sequence_length(s_, i);
      if (n == 0) return fail(i, i + 1, "invalid UTF-8");
      i += n;
    }
  }
  if (s_.starts_with(kBom)) {
    Access::bom(doc_) = true;
    pos_ = kBom.size();
  }
  // The first line break in the text decides the newline style recorded for the document. Later
  // breaks may differ, and each line still keeps its own break text.
  if (const std::size_t nl = s_.find('\n');
      nl != std::string_view::npos && nl > 0 && s_[nl - 1] == '\r') {
    Access::newline(doc_) = "\r\n";
  }
  Table& root = Access::root(doc_);
  Access::span(root) = Span{0, s_.size()};
  body_ = &root;

  // Blank and comment lines collect here until the next key-value or header
  // line, which owns them; what is left at the end is the trailing text.
  std::string pending;
  while (true) {
    const std::size_t line_begin = pos_;
    take_ws();
    if (eof()) {
      // The last line may consist of blanks alone. They join the trailing text so that no byte is
      // lost.
      pending.append(since(line_begin));
      break;
    }
    const char c = peek();
    if (c == '#' || c == '\n' || c == '\r') {
      if (c == '#') TRY(take_comment());
      // The cursor is at the end of the text, at a line break or at a lone carriage return.
      // take_newline turns the last of these into an error.
      if (!eof()) TRY(take_newline());
      pending.append(since(line_begin));
      continue;
    }
    // The owning line gets the collected lines plus its own indentation as one prefix. The clear()
    // that follows is needed because a moved-from string has unspecified content, and pending is
    // used again for the next lines.
    std::string prefix = std::move(pending);
    prefix.append(since(line_begin));
    pending.clear();
    if (c == '[') {
      TRY(parse_header(std::move(prefix)));
    } else {
      TRY(parse_keyval_line(std::move(prefix)));
    }
  }
  Access::trailing(doc_) = std::move(pending);
  // doc_ is a member, so a plain return would copy the whole tree.
  return std::move(doc_);
}

// Expects the cursor on `#` and stops before the line break, which is left to the caller. A
// carriage return counts as part of a break when a line feed follows; on its own it is rejected
// like other control characters.
R<void> Parser::take_comment() {
  ++pos_;  // '#'
  while (!eof()) {
    const char c = s_[pos_];
    if (c == '\n' || (c == '\r' && peek(1) == '\n')) break;
    if (is_control(c)) {
      return fail(pos_, pos_ + 1,
                  c == '\r' ? "carriage return without a line feed"
                            : "control characters are not allowed in comments");
    }
    pos_ += utf8_sequence_length(s_, pos_);
  }
  return {};
}

R<std::string_view> Parser::take_newline() {
  const std::size_t b = pos_;
  if (peek() == '\n') {
    ++pos_;
  } else if (peek() == '\r' && peek(1) == '\n') {
    pos_ += 2;
  } else if (peek() == '\r') {
    return fail_here("carriage return without a line feed");
  } else {
    return fail_here("expected a line break");
  }
  return since(b);
}

// Used inside arrays and inline tables, where a value may spread over several lines. Takes any run
// of blanks, comments and line breaks and returns it unchanged, so that the caller can store it as
// decor. An empty result is normal.
R<std::string> Parser::take_ws_comment_newline() {
  const std::size_t b = pos_;
  while (true) {
    take_ws();
    if (peek() == '#') TRY(take_comment());
    if (at_newline()) {
      TRY(take_newline());
      continue;
    }
    if (peek() == '\r') return fail_here("carriage return without a line feed");
    break;
  }
  return std::string(since(b));
}

// The rest of a line after a value or a header: blanks and an optional
// comment, which become decor, then the line break or the end of the file.
R<std::string> Parser::take_line_end(std::string_view after) {
  // On success the cursor is at a line break or at the end of the text. The break is not included,
  // because callers store it separately as the newline of the entry or header.
  const std::size_t b = pos_;
  take_ws();
  if (peek() == '#') TRY(take_comment());
  if (!eof() && !at_newline()) {
    if (peek() == '\r') return fail_here("carriage return without a line feed");
    return fail_here("expected a line break or a comment after " + std::string(after));
  }
  return std::string(since(b));
}

// ---- keys ---------------------------------------------------------------------

R<Key> Parser::parse_simple_key() {
  const std::size_t b = pos_;
  const char c = peek();
  Key key;
  if (c == '"' || c == '\'') {
    // This has to be tested before the quoted string is parsed. Otherwise `"""` would be read as
    // the empty key `""` followed by a stray quote.
    if (peek(1) == c && peek(2) == c) return fail(b, b + 3, "a multi-line string cannot be a key");
    key.name = c == '"' ? TRY(parse_basic_string(false)) : TRY(parse_literal_string(false));
  } else if (is_bare_key_char(c)) {
    while (is_bare_key_char(peek())) ++pos_;
    key.name = std::string(since(b));
    // Without this test a key such as `naïve` would end after `na`, and the caller would complain
    // about a missing `=` instead of the character at fault.
    if (static_cast<unsigned char>(peek()) >= 0x80) {
      return fail_here("bare keys may only hold ASCII letters, digits, `-` and `_`");
    }
  } else if (static_cast<unsigned char>(c) >= 0x80) {
    return fail_here("bare keys may only hold ASCII letters, digits, `-` and `_`");
  } else {
    return fail_here("expected a key");
  }
  // Keeps the key as written, quotes and escapes included, next to the decoded name. `"a"` and `a`
  // thus have the same name but different raw text.
  key.raw = std::string(since(b));
  key.span = Span{b, pos_};
  return key;
}

// A simple or dotted key, shared by key-value lines, table headers and inline
// tables. Blanks around each dot and after the last part are kept with the
// parts; the caller hands in the text before the first part.
R<std::vector<Key>> Parser::parse_key(std::string first_prefix) {
  std::vector<Key> keys;
  std::string prefix = std::move(first_prefix);
  while (true) {
    Key key = TRY(parse_simple_key());
    key.decor.prefix = std::move(prefix);
    key.decor.suffix = std::string(take_ws());
    keys.push_back(std::move(key));
    if (peek() != '.') break;
    ++pos_;
    // Blanks before a dot become the suffix of the part on the left, and blanks after it the
    // prefix of the part on the right. In `a . b` part a gets a one-blank suffix and part b a
    // one-blank prefix; the dot itself is implied by the list.
    prefix = std::string(take_ws());
  }
  return keys;
}

// ---- strings --------------------------------------------------------------------

R<void> Parser::parse_escape(std::string& out, bool multiline) {
  const std::size_t b = pos_;
  ++pos_;  // backslash
  const char c = peek();
  auto hex = [&](int n) -> R<void> {
    ++pos_;
    char32_t cp = 0;
    for (int i = 0; i < n; ++i) {
      const int d = digit_value(peek(), 16);
      if (d < 0) {
        return fail(
            b, pos_,
            "invalid escape sequence: expected " + std::to_string(n) + " hexadecimal digits");
      }
      cp = cp * 16 + static_cast<char32_t>(d);
      ++pos_;
    }
    // Surrogates and values above 0x10FFFF have no valid UTF-8 form, so letting them through would
    // put broken text into the string.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return fail(b, pos_, "escape sequence is not a Unicode scalar value");
    }
    append_utf8(out, cp);
    return {};
  };
  switch (c) {
    case 'b':
      out += '\b';
      break;
    case 't':
      out += '\t';
      break;
    case 'n':
      out += '\n';
      break;
    case 'f':
      out += '\f';
      break;
    case 'r':
      out += '\r';
      break;
    case 'e':
      out += '\x1B';
      break;
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case 'x':
      return hex(2);
    case 'u':
      return hex(4);
    case 'U':
      return hex(8);
    default: {
      if (multiline && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        // A line-ending backslash: blanks up to the line break, then every
        // blank and line break up to the next other character, are dropped.
        take_ws();
        if (!at_newline())
          return fail(b, b + 1,
                      "invalid escape sequence: `\\` followed by blanks must end the line");
        while (true) {
          take_ws();
          if (!at_newline()) break;
          TRY(take_newline());
        }
        return {};
      }
      const std::size_t n = eof() ? 0 : std::max<std::size_t>(1, utf8_sequence_length(s_, pos_));
      return fail(b, pos_ + n, "invalid escape sequence");
    }
  }
  // Steps over the letter of a one-character escape. The hexadecimal and line-ending cases return
  // earlier, having moved the cursor themselves.
  ++pos_;
  return {};
}

R<std::string> Parser::parse_basic_string(bool multiline) {
  return parse_string(false, multiline);
}

R<std::string> Parser::parse_literal_string(bool multiline) {
  return parse_string(true, multiline);
}

// Basic and literal strings differ only in their quote, in escapes (basic
// only) and in the words of their errors.
R<std::string> Parser::parse_string(bool literal, bool multiline) {
  const char quote = literal ? '\'' : '"';
  const std::string kind = literal ? "literal string" : "string";
  const std::size_t b = pos_;
  // Trusts the caller to have recognised the opening delimiter. For a single-line `""` the loop
  // then meets the closing quote at once and returns an empty string.
  pos_ += multiline ? 3 : 1;
  std::string out;
  if (multiline && at_newline())
    TRY(take_newline());  // a line break right after the opening delimiter is not content
  while (true) {
    if (eof()) {
      return fail(b, b + (multiline ? 3 : 1),
                  "unterminated " + std::string(multiline ? "multi-line " : "") + kind);
    }
    const char c = s_[pos_];
    if (c == quote) {
      if (!multiline) {
        ++pos_;
        return out;
      }
      // Counts the whole run of quotes before deciding. One or two are content. With five, two are
      // content and three close the string. With seven, two are content, three close it, and the
      // last two stay for the caller, which finds them where the value should have ended.
      std::size_t n = 0;
      while (peek(n) == quote) ++n;
      if (n >= 3) {
        // Up to two quotes may come right before the closing delimiter.
        const std::size_t extra = std::min<std::size_t>(n - 3, 2);
        out.append(extra, quote);
        pos_ += 3 + extra;
        return out;
      }
      out.append(n, quote);
      pos_ += n;
      continue;
    }
    if (c == '\\' && !literal) {
      TRY(parse_escape(out, multiline));
      continue;
    }
    if (c == '\n' || (c == '\r' && peek(1) == '\n')) {
      if (!multiline)
        return fail(b, pos_, "unterminated " + kind + ": line break before the closing quote");
      TRY(take_newline());
      // A CRLF in the source becomes a single `\n` in the decoded value. The raw text that
      // parse_value stores still has the original bytes.
      out += '\n';
      continue;
    }
    if (is_control(c)) {
      return fail(pos_, pos_ + 1,
                  c == '\r' ? "carriage return without a line feed"
                  : literal ? "control characters are not allowed in literal strings"
                            : "control characters must be escaped in strings");
    }
    const std::size_t n = utf8_sequence_length(s_, pos_);
    out.append(s_.substr(pos_, n));
    pos_ += n;
  }
}

// ---- numbers and date-times ---------------------------------------------------------

// Decimal digits with single underscores between them, appended without the
// underscores. The cursor is on a digit.
R<void> Parser::take_decimal_digits(std::string& out) {
  while (true) {
    if (is_digit(peek())) {
      out += peek();
      ++pos_;
    } else if (peek() == '_') {
      // Requiring a digit right after the underscore rejects both `1__0` and `1_`. `1_000` comes
      // out as `1000`.
      if (!is_digit(peek(1))) return fail_here("`_` must stand between two digits");
      ++pos_;
    } else {
      return {};
    }
  }
}

// On failure the cursor stays on the first character that is not a digit, which parse_datetime
// uses to end its error span there.
bool Parser::take_fixed_digits(int n, int& out) {
  out = 0;
  for (int i = 0; i < n; ++i) {
    if (!is_digit(peek())) return false;
    out = out * 10 + (peek() - '0');
    ++pos_;
  }
  return true;
}

R<Value> Parser::parse_number() {
  const std::size_t b = pos_;
  bool negative = false;
  bool sign = false;
  if (peek() == '+' || peek() == '-') {
    negative = peek() == '-';
    sign = true;
    ++pos_;
  }
  // This takes just the three letters, so `info` gets past here too. The token check in
  // parse_value then rejects it because of the `o`.
  if (s_.substr(pos_, 3) == "inf" || s_.substr(pos_, 3) == "nan") {
    const bool nan = peek() == 'n';
    pos_ += 3;
    double x =
        nan ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    return Value::floating(negative ? -x : x);
  }
  // Base prefixes are limited to unsigned numbers. `+0x1` goes on as the decimal 0, and
  // parse_value rejects the `x` that follows.
  if (!sign && peek() == '0' && (peek(1) == 'x' || peek(1) == 'o' || peek(1) == 'b')) {
    const int base = peek(1) == 'x' ? 16 : peek(1) == 'o' ? 8 : 2;
    pos_ += 2;
    std::uint64_t acc = 0;
    bool any = false;
    bool overflow = false;
    while (true) {
      const int d = digit_value(peek(), base);
      if (d >= 0) {
        // Tests before multiplying: acc * base + d fits exactly when acc is at most (max - d) /
        // base. After an overflow the loop goes on reading digits, so the error span covers the
        // whole number.
        if (acc > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / base) {
          overflow = true;
        } else {
          acc = acc * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        }
        any = true;
        ++pos_;
      } else if (peek() == '_' && any && digit_value(peek(1), base) >= 0) {
        ++pos_;
      } else {
        break;
      }
    }
    if (!any) return fail_here("expected digits after the base prefix");
    if (peek() == '_') return fail_here("`_` must stand between two digits");
    // The accumulator is unsigned 64-bit while the result is signed, so `0xFFFFFFFFFFFFFFFF` fits
    // acc and is still out of range.
    if (overflow || acc > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(b, pos_, "integer out of range");
    }
    return Value::integer(static_cast<std::int64_t>(acc));
  }

  if (!is_digit(peek())) return fail_here(sign ? "invalid number" : "invalid value");
  // Rejects `01` and `0_1` but lets `0` and `0.5` pass. Dates and times such as `07:32` do not get
  // here, because parse_value looks for them first. Exponents are not tested, so `1e06` is valid.
  if (peek() == '0' && (is_digit(peek(1)) || peek(1) == '_')) {
    return fail(pos_, pos_ + 2, "leading zeros are not allowed");
  }
  std::string digits;
  TRY(take_decimal_digits(digits));
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    digits += '.';
    ++pos_;
    if (!is_digit(peek())) return fail_here("expected digits after the decimal point");
    TRY(take_decimal_digits(digits));
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    digits += 'e';
    ++pos_;
    if (peek() == '+' || peek() == '-') {
      digits += peek();
      ++pos_;
    }
    if (!is_digit(peek())) return fail_here("expected digits in the exponent");
    TRY(take_decimal_digits(digits));
  }
  if (is_float) {
    double x = 0;
    // digits has no underscores and no leading sign by now. That matters because std::from_chars
    // stops at an underscore and does not accept a leading plus.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
    (void)ptr;
    // std::from_chars leaves x unchanged in this case and uses the same code for too large and too
    // small, so overflows() decides. `1e400` becomes infinity and `1e-400` becomes zero, with the
    // sign applied below.
    if (ec == std::errc::result_out_of_range) {
      x = overflows(digits) ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return Value::floating(negative ? -x : x);
  }
  // Magnitudes up to 2^63 fit; only a negative number may reach it.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t acc = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Same test before multiplying as above, with 2^63 = 9223372036854775808 as the limit. At acc
    // = 922337203685477580 a next digit of 8 just reaches it, while 9 is refused.
    if (acc > (kLimit - d) / 10) return fail(b, pos_, "integer out of range");
    acc = acc * 10 + d;
  }
  if (acc == kLimit && !negative) return fail(b, pos_, "integer out of range");
  // The minimum is returned directly, since its magnitude does not fit a signed 64-bit integer and
  // could not be converted and then negated.
  if (acc == kLimit) return Value::integer(std::numeric_limits<std::int64_t>::min());
  const auto n = static_cast<std::int64_t>(acc);
  return Value::integer(negative ? -n : n);
}

R<Value> Parser::parse_datetime(bool has_date) {
  const std::size_t b = pos_;
  Datetime dt;
  if (has_date) {
    Date d;
    bool ok = take_fixed_digits(4, d.year) && peek() == '-';
    // The comma expression steps over the separator before the digits are read, and `&&` stops at
    // the first mismatch. The cursor therefore rests on the offending character when ok is false.
    ok = ok && (++pos_, take_fixed_digits(2, d.month)) && peek() == '-';
    ok = ok && (++pos_, take_fixed_digits(2, d.day));
    if (!ok) return fail(b, pos_ + 1, "invalid date: expected YYYY-MM-DD");
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month)) {
      return fail(b, pos_, "invalid date: no such day");
    }
    dt.date = d;
    const char c = peek();
    // A blank counts as the separator only if two digits and a colon follow. In `1979-05-27 #
    // note` the blank is left in place and ends up in the decor after the value.
    const bool time_follows =
        c == 'T' || c == 't' ||
        (c == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':');
    if (!time_follows) return Value::datetime(dt);
    ++pos_;
  }
  const std::size_t tb = pos_;
  Time t;
  bool ok = take_fixed_digits(2, t.hour) && peek() == ':';
  ok = ok && (++pos_, take_fixed_digits(2, t.minute));
  if (ok && peek() == ':') {
    ++pos_;
    ok = take_fixed_digits(2, t.second);
    if (ok && peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) return fail_here("invalid time: expected digits after `.`");
      // Each digit adds its place value in nanoseconds: `.25` gives 200,000,000 + 50,000,000.
      // After nine digits scale is 0, so further digits are consumed but add nothing, which
      // truncates rather than rounds.
      int scale = 100'000'000;
      while (is_digit(peek())) {
        t.nanosecond += static_cast<std::uint32_t>((peek() - '0') * scale);
        scale /= 10;
        ++pos_;
      }
    }
  }
  if (!ok) return fail(tb, pos_ + 1, "invalid time: expected HH:MM[:SS[.fraction]]");
  // A second of 60 is let through, which leaves room for leap seconds.
  if (t.hour > 23 || t.minute > 59 || t.second > 60) {
    return fail(tb, pos_, "invalid time: hour, minute or second out of range");
  }
  dt.time = t;
  // Only a value with a date may carry an offset. In `07:32:00Z` the `Z` is left unread and
  // parse_value rejects it.
  if (has_date) {
    const char c = peek();
    if (c == 'Z' || c == 'z') {
      ++pos_;
      dt.offset_minutes = 0;
    } else if (c == '+' || c == '-') {
      const std::size_t ob = pos_;
      ++pos_;
      int h = 0, m = 0;
      const bool off_ok =
          take_fixed_digits(2, h) && peek() == ':' && (++pos_, take_fixed_digits(2, m));
      if (!off_ok || h > 23 || m > 59)
        return fail(ob, pos_ + 1, "invalid time offset: expected +HH:MM or -HH:MM");
      // The sign applies to hours and minutes together: `-07:30` gives -(7 * 60 + 30) = -450.
      dt.offset_minutes = (c == '-' ? -1 : 1) * (h * 60 + m);
    }
  }
  return Value::datetime(dt);
}

// ---- values ------------------------------------------------------------------------

// `depth` counts the tables and arrays around the value, dotted keys included,
// so that it bounds the depth of the whole tree.
R<Value> Parser::parse_value(int depth, const std::vector<std::string>& where) {
  // Bounds the recursion as well as the tree, since arrays and inline tables come back through
  // here. For `a = [[1]]` in the root table the outer array has depth 1, the inner one 2 and the
  // number 3.
  if (depth > Document::kMaxNesting) return fail_here("tables and arrays are nested too deeply");
  const std::size_t b = pos_;
  const char c = peek();
  Value v;
  bool token = false;  // a bare token (number, boolean, date-time) that must end cleanly
  if (c == '"') {
    const bool ml = peek(1) == '"' && peek(2) == '"';
    v = Value::string(TRY(parse_basic_string(ml)));
  } else if (c == '\'') {
    const bool ml = peek(1) == '\'' && peek(2) == '\'';
    v = Value::string(TRY(parse_literal_string(ml)));
  } else if (c == '[') {
    v = TRY(parse_array(depth, where));
  } else if (c == '{') {
    v = TRY(parse_inline_table(depth, where));
  } else if (s_.substr(pos_, 4) == "true") {
    pos_ += 4;
    v = Value::boolean(true);
    token = true;
  } else if (s_.substr(pos_, 5) == "false") {
    pos_ += 5;
    v = Value::boolean(false);
    token = true;
  } else if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
    // Looks ahead without moving the cursor. Four digits and a dash mean a date, two digits and a
    // colon a time, and everything else is a number. `1979` has no dash after it and so stays an
    // integer.
    auto digit = [&](std::size_t k) { return is_digit(peek(k)); };
    if (digit(0) && digit(1) && digit(2) && digit(3) && peek(4) == '-') {
      v = TRY(parse_datetime(true));
    } else if (digit(0) && digit(1) && peek(2) == ':') {
      v = TRY(parse_datetime(false));
    } else {
      v = TRY(parse_number());
    }
    token = true;
  } else if (eof() || at_newline() || c == '#') {
    return fail_here("expected a value");
  } else {
    return fail_here("invalid value");
  }
  if (token && continues_token(peek())) return fail_here("invalid value");
  // Scalars keep their exact source text. Arrays and inline tables get none, because their text is
  // already spread over their elements, decor and trailing text.
  if (v.kind() != ValueKind::kArray && v.kind() != ValueKind::kInlineTable) {
    Access::raw(v) = std::string(since(b));
  }
  Access::span(v) = Span{b, pos_};
  return v;
}

R<Value> Parser::parse_array(int depth, const std::vector<std::string>& where) {
  const std::size_t b = pos_;
  ++pos_;  // '['
  Array arr;
  while (true) {
    std::string before = TRY(take_ws_comment_newline());
    if (peek() == ']') {
      ++pos_;
      arr.set_trailing(std::move(before));
      // This branch is reached either for an array without elements or after a comma, so having
      // elements proves a trailing comma. `[1, ]` sets it and `[ ]` does not. In `[1 ]` the blank
      // belongs to the suffix of the 1 and the loop ends further down.
      arr.set_trailing_comma(!arr.empty());
      break;
    }
    // An unterminated array is reported at its opening bracket, as the end of the text would say
    // little about which one was left open.
    if (eof()) return fail(b, b + 1, "unterminated array");
    if (peek() == ',') return fail_here("expected a value before `,`");
    Value v = TRY(parse_value(depth + 1, where));
    v.decor().prefix = std::move(before);
    v.decor().suffix = TRY(take_ws_comment_newline());
    Access::values(arr).push_back(std::move(v));
    if (peek() == ',') {
      ++pos_;
      continue;
    }
    if (peek() == ']') {
      ++pos_;
      break;
    }
    if (eof()) return fail(b, b + 1, "unterminated array");
    return fail_here("expected `,` or `]` after an array element");
  }
  return Value::array(std::move(arr));
}

R<Value> Parser::parse_inline_table(int depth, const std::vector<std::string>& where) {
  const std::size_t b = pos_;
  ++pos_;  // '{'
  Table table(TableKind::kInline);
  while (true) {
    std::string before = TRY(take_ws_comment_newline());
    if (peek() == '}') {
      ++pos_;
      table.set_trailing(std::move(before));
      // Same reasoning as for arrays: a closing brace seen here with entries present must follow a
      // comma.
      table.set_trailing_comma(!table.empty());
      break;
    }
    if (eof()) return fail(b, b + 1, "unterminated inline table");
    std::vector<Key> keys = TRY(parse_key(std::move(before)));
    if (peek() != '=') return fail_here("expected `=` after the key");
    ++pos_;
    std::string after_eq(take_ws());
    std::vector<std::string> inner = where;
    for (const Key& k : keys) inner.push_back(k.name);
    // Each part of a dotted key adds a table level, so `{a.b = 1}` raises the depth by two. inner
    // extends the path for messages from nested values.
    Value v = TRY(parse_value(depth + static_cast<int>(keys.size()), inner));
    v.decor().prefix = std::move(after_eq);
    v.decor().suffix = TRY(take_ws_comment_newline());
    // The entry is inserted after its suffix has been read, because insert_keyval takes ownership
    // of the value. It gets no newline, unlike entries on lines of their own.
    TRY(insert_keyval(table, std::move(keys), std::move(v), std::nullopt, where, Context::kInline));
    if (peek() == ',') {
      ++pos_;
      continue;
    }
    if (peek() == '}') {
      ++pos_;
      table.set_trailing(std::string());
      break;
    }
    if (eof()) return fail(b, b + 1, "unterminated inline table");
    return fail_here("expected `,` or `}` after an inline table entry");
  }
  Access::span(table) = Span{b, pos_};
  return Value::inline_table(std::move(table));
}

// ---- lines -----------------------------------------------------------------------------

R<void> Parser::parse_keyval_line(std::string prefix) {
  std::vector<Key> keys = TRY(parse_key(std::move(prefix)));
  if (peek() != '=') {
    if (peek() == '\r' && peek(1) != '\n') return fail_here("carriage return without a line feed");
    return fail_here("expected `=` after the key");
  }
  ++pos_;
  std::string after_eq(take_ws());
  // The value's key path names the place in messages from inside an array or
  // inline table; a scalar, the common case, needs none.
  std::vector<std::string> where;
  if (peek() == '[' || peek() == '{') {
    where = body_path_;
    for (const Key& k : keys) where.push_back(k.name);
  }
  Value v = TRY(parse_value(static_cast<int>(body_path_.size() + keys.size()), where));
  std::string suffix = TRY(take_line_end("a value"));
  // take_line_end guarantees the end of the text or a line break here. An empty string records
  // that the last line had no break, so none is added when writing back.
  std::string newline = eof() ? std::string() : std::string(TRY(take_newline()));
  v.decor().prefix = std::move(after_eq);
  v.decor().suffix = std::move(suffix);
  return insert_keyval(*body_, std::move(keys), std::move(v), std::move(newline), body_path_,
                       Context::kBody);
}

// Walks from the table through all key parts but the last, creating or entering a dotted table for
// each, then adds the value under the last part. `a.b.c = 1` puts c into b, which lies in a. A
// part may be entered if dotted keys made it, so `a.x = 1` followed by `a.y = 2` works.
R<void> Parser::insert_keyval(Table& table, std::vector<Key> keys, Value value,
                              std::optional<std::string> newline,
                              const std::vector<std::string>& where, Context context) {
  Table* cur = &table;
  // For messages only: `where` and the keys up to the i-th.
  auto path_to = [&](std::size_t i) {
    std::vector<std::string> path = where;
    for (std::size_t j = 0; j <= i; ++j) path.push_back(keys[j].name);
    return display_path(path);
  };
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    const Key& k = keys[i];
    Item* item = cur->get(k.name);
    if (!item) {
      Table sub(TableKind::kDotted);
      // Tables on the way get the span of the key part that made them. They get no key path or
      // order number; those go to the entry that holds the value.
      Access::span(sub) = k.span;
      Entry e(k.name, Item(std::move(sub)));
      Access::key_span(e) = k.span;
      cur = Access::add_entry(*cur, std::move(e)).item().as_table();
      continue;
    }
    Table* sub = item->as_table();
    if (sub && sub->kind() == TableKind::kDotted) {
      cur = sub;
      continue;
    }
    if (sub && sub->kind() == TableKind::kImplicit && context == Context::kBody) {
      // A table so far only implied by the header of a sub-table: the dotted
      // key defines it here.
      sub->set_kind(TableKind::kDotted);
      cur = sub;
      continue;
    }
    const std::string p = path_to(i);
    if (sub)
      return fail(k.span, "table `" + p + "` is already defined, so dotted keys cannot extend it");
    if (item->as_array_of_tables()) {
      return fail(k.span, "`" + p + "` is an array of tables, so dotted keys cannot extend it");
    }
    return fail(k.span, "duplicate key `" + p + "`: it already holds a value");
  }
  const Key& last = keys.back();
  // Any entry counts, tables included: after `a.b = 1`, the line `a = 2` is a duplicate of the
  // table a.
  if (cur->contains(last.name))
    return fail(last.span, "duplicate key `" + path_to(keys.size() - 1) + "`");
  // Copied now because last refers into keys, which is moved into the entry two lines below. The
  // name is likewise used before the move.
  const std::optional<Span> key_span = last.span;
  Entry e(last.name, Item(std::move(value)));
  // The value's entry keeps all key parts with their raw text and decor, so `a . b = 1` can be
  // written back as it stood.
  e.key_path() = std::move(keys);
  e.set_newline(std::move(newline));
  Access::order(e) = next_order_++;
  Access::key_span(e) = key_span;
  Access::add_entry(*cur, std::move(e));
  return {};
}

R<void> Parser::parse_header(std::string prefix) {
  const std::size_t b = pos_;
  const bool aot = peek(1) == '[';
  pos_ += aot ? 2 : 1;
  std::string inner(take_ws());
  std::vector<Key> keys = TRY(parse_key(std::move(inner)));
  if (aot) {
    if (peek() != ']' || peek(1) != ']')
      return fail_here("expected `]]` to close the array-of-tables header");
    pos_ += 2;
  } else {
    if (peek() != ']') return fail_here("expected `]` to close the table header");
    ++pos_;
  }
  const Span header_span{b, pos_};
  // Limits the table path itself. Its length later becomes the starting depth for values in this
  // table's body.
  if (keys.size() > static_cast<std::size_t>(Document::kMaxNesting)) {
    return fail(header_span, "tables and arrays are nested too deeply");
  }
  // The line is read to its end before the tree is touched, so a syntax error on it is reported
  // ahead of a conflict with earlier tables.
  std::string suffix = TRY(take_line_end("the table header"));
  std::string newline = eof() ? std::string() : std::string(TRY(take_newline()));

  Table* cur = &Access::root(doc_);
  std::vector<std::string> path;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    const Key& k = keys[i];
    path.push_back(k.name);
    Item* item = cur->get(k.name);
    if (!item) {
      // `[a.b]` with no a yet creates a as implicit. A later `[a]` may still define it, which is
      // what tells it apart from a standard table.
      Table sub(TableKind::kImplicit);
      Access::span(sub) = k.span;
      Entry e(k.name, Item(std::move(sub)));
      Access::key_span(e) = k.span;
      cur = Access::add_entry(*cur, std::move(e)).item().as_table();
    } else if (Table* sub = item->as_table()) {
      cur = sub;
    } else if (ArrayOfTables* a = item->as_array_of_tables()) {
      // A path through an array of tables means its latest element: after two `[[a]]` headers,
      // `[a.b]` belongs to the second. The index cannot underflow, because parse_header adds an
      // element in the same call that creates the array.
      cur = &(*a)[a->size() - 1];
    } else {
      return fail(k.span, "key `" + display_path(path) +
                              "` already holds a value, so it cannot have sub-tables");
    }
  }
  const Key& last = keys.back();
  path.push_back(last.name);
  auto shown = [&] { return display_path(path); };  // for messages only
  Item* item = cur->get(last.name);
  Table* target = nullptr;
  if (!aot) {
    if (!item) {
      Entry e(last.name, Item(Table(TableKind::kStandard)));
      Access::key_span(e) = last.span;
      target = Access::add_entry(*cur, std::move(e)).item().as_table();
    } else if (Table* t = item->as_table(); t && t->kind() == TableKind::kImplicit) {
      // The table keeps the sub-tables it already has and merely changes kind, so `[a.b]` followed
      // by `[a]` is valid while a second `[a]` is refused.
      t->set_kind(TableKind::kStandard);
      target = t;
    } else if (Table* t2 = item->as_table(); t2 && t2->kind() == TableKind::kDotted) {
      return fail(header_span, "table `" + shown() + "` is already defined by dotted keys");
    } else if (item->as_table()) {
      return fail(header_span, "table `" + shown() + "` is defined more than once");
    } else if (item->as_array_of_tables()) {
      return fail(header_span, "`" + shown() + "` is already an array of tables");
    } else {
      return fail(header_span, "key `" + shown() + "` already holds a value");
    }
  } else {
    if (!item) {
      // Created empty and filled by the push_back below. A new item passes the check in between,
      // so no error can leave an empty array behind.
      Entry e(last.name, Item(ArrayOfTables()));
      Access::key_span(e) = last.span;
      item = &Access::add_entry(*cur, std::move(e)).item();
    }
    ArrayOfTables* a = item->as_array_of_tables();
    if (!a) {
      return fail(header_span, item->as_table()
                                   ? "`" + shown() + "` is already a table, not an array of tables"
                                   : "key `" + shown() + "` already holds a value");
    }
    target = &a->push_back(Table(TableKind::kStandard));
  }
  target->header() = std::move(keys);
  target->decor() = Decor{std::move(prefix), std::move(suffix)};
  target->set_newline(std::move(newline));
  target->set_position(next_position_++);
  Access::span(*target) = header_span;
  // From here on key-value lines go into this table. body_path_ has to change along with it, since
  // it supplies both the depth and the names in messages for those lines.
  body_ = target;
  body_path_ = std::move(path);
  return {};
}

}  // namespace
}  // namespace detail

Result<Document, ParseError> Document::parse(std::string_view text) {
  return detail::Parser(text).run();
}

}  // namespace qm::toml
