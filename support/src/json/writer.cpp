#include "support/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "json/format.hpp"

namespace qm::json {
namespace {

// 0: copied as is; 1: escaped; 2: starts a multi-byte sequence (checked).
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The number of bytes at p, of the 8 there, before the first that needs
// attention (non-ASCII, below 0x20, a quote or a backslash); 8 when none
// does. Borrows in the subtractions can flag bytes above a real hit but
// never below one, so the lowest flag is exact.
inline std::size_t plain_prefix8(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x;
  const std::uint64_t q = x ^ (kOnes * '"');
  const std::uint64_t quote = (q - kOnes) & ~q;
  const std::uint64_t b = x ^ (kOnes * '\\');
  const std::uint64_t backslash = (b - kOnes) & ~b;
  const std::uint64_t hits = (x | below_space | quote | backslash) & kHighs;
  return hits == 0 ? 8 : static_cast<std::size_t>(__builtin_ctzll(hits)) / 8;
}

// Length of the UTF-8 sequence at p: the whole sequence when it is well
// formed (ok = true), otherwise its maximal ill-formed prefix, at least one
// byte (ok = false). The ranges are those of Unicode's table of well-formed
// byte sequences, which excludes overlongs, surrogates and values past
// U+10FFFF.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, bool& ok) {
  const unsigned char b = p[0];
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    ok = false;
    return 1;
  }
  std::size_t i = 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (p + i >= end || p[i] < lo || p[i] > hi) {
      ok = false;
      return i;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  ok = true;
  return i;
}

void write_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    }
  }
}

}  // namespace

namespace {

// Room for `s` and whatever follows it. A large string (an image's data) is
// most of its document, and the text after it would otherwise grow the
// buffer once more, copying the whole string again; room that is never
// written costs no memory.
void reserve_for(std::string& out, std::string_view s) {
  constexpr std::size_t kLarge = 64 * 1024;
  std::size_t room = s.size() + 2;
  if (s.size() >= kLarge) room += s.size() / 8 + kLarge;
  out.reserve(out.size() + room);
}

// The escaped text, into room already reserved.
void append_escaped(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const unsigned char* run = p;  // start of bytes not yet appended
  while (p < end) {
    // Straight to the next byte that needs attention: prose has one every
    // few words, so a whole word is skipped at once, not byte by byte.
    if (end - p >= 8) {
      const std::size_t n = plain_prefix8(p);
      p += n;
      if (n == 8) continue;
    }
    const std::uint8_t k = kByteClass[*p];
    if (k == 0) {
      ++p;
      continue;
    }
    if (k == 2) {
      bool ok;
      const std::size_t len = utf8_sequence(p, end, ok);
      if (ok) {
        p += len;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), p - run);
      out += "\xEF\xBF\xBD";
      p += len;
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    write_escape(out, *p);
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), p - run);
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  reserve_for(out, s);
  out += '"';
  append_escaped(out, s);
  out += '"';
}

void write_string_contents(std::string& out, std::string_view s) {
  reserve_for(out, s);
  append_escaped(out, s);
}

void write_u64(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void write_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits from to_chars, laid out the way serde (ryu)
  // writes them, so our numbers read the same as the rest of the ecosystem's.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // "-d.ddde+XX"
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view e = sci.substr(e_pos + 1);
  if (e.front() == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // the decimal point stands after kk digits
  const int k = kk - length;  // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    write_i64(out, kk - 1);
  }
}

std::string display_float(double d) {
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  // Shortest round-trip digits, laid out without an exponent; digits past
  // the shortest ones are zeros, not the binary value's exact expansion.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view e = sci.substr(e_pos + 1);
  if (e.front() == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp10);
  const int n = static_cast<int>(digits.size());
  if (exp10 >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp10 - (n - 1)), '0');
    out += ".0";
  } else if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp10 + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp10 + 1));
  }
  return out;
}

void Writer::next_item() {
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = 0;
  } else {
    out_ += ',';
  }
  if (indent_ > 0) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_) * first_.size(), ' ');
  }
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  next_item();
}

Writer& Writer::begin_object() {
  return open('{');
}
Writer& Writer::end_object() {
  return close('}');
}
Writer& Writer::begin_array() {
  return open('[');
}
Writer& Writer::end_array() {
  return close(']');
}

Writer& Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  first_.push_back(1);
  return *this;
}

Writer& Writer::close(char bracket) {
  const bool empty = first_.back() != 0;
  first_.pop_back();
  if (!empty && indent_ > 0) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent_) * first_.size(), ' ');
  }
  out_ += bracket;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  next_item();
  write_string(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  write_string(out_, s);
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::u64(std::uint64_t n) {
  before_value();
  write_u64(out_, n);
  return *this;
}

Writer& Writer::i64(std::int64_t n) {
  before_value();
  write_i64(out_, n);
  return *this;
}

Writer& Writer::f64(double d) {
  before_value();
  write_f64(out_, d);
  return *this;
}

template <class J>
void Writer::write_json(const J& root) {
  using T = nlohmann::detail::value_t;
  // An explicit stack of open containers instead of recursion: values built
  // in memory carry no depth limit of their own, and one level of recursion
  // per level of nesting would let a deep value overflow the thread's stack.
  struct Open {
    const J* container;
    typename J::const_iterator next;
  };
  std::vector<Open> open;
  const J* v = &root;
  for (;;) {
    switch (v->type()) {
      case T::null:
      case T::discarded:
        null();
        break;
      case T::boolean:
        boolean(v->template get<bool>());
        break;
      case T::number_integer:
        i64(v->template get<std::int64_t>());
        break;
      case T::number_unsigned:
        u64(v->template get<std::uint64_t>());
        break;
      case T::number_float:
        f64(v->template get<double>());
        break;
      case T::string:
        string(v->template get_ref<const std::string&>());
        break;
      case T::array:
        begin_array();
        open.push_back({v, v->cbegin()});
        break;
      case T::object:
        begin_object();
        open.push_back({v, v->cbegin()});
        break;
      case T::binary:
        // JSON text has no bytes; write them as an array of numbers.
        begin_array();
        for (std::uint8_t b : v->get_binary()) u64(b);
        end_array();
        break;
    }
    // The next value to write is the next item of the innermost container
    // that still has one; containers without one are closed on the way out.
    v = nullptr;
    while (!open.empty()) {
      Open& top = open.back();
      if (top.next == top.container->cend()) {
        if (top.container->is_object()) {
          end_object();
        } else {
          end_array();
        }
        open.pop_back();
        continue;
      }
      if (top.container->is_object()) key(top.next.key());
      v = &*top.next;
      ++top.next;
      break;
    }
    if (!v) return;
  }
}

Writer& Writer::value(const nlohmann::ordered_json& v) {
  write_json(v);
  return *this;
}

Writer& Writer::value(const nlohmann::json& v) {
  write_json(v);
  return *this;
}

std::string dump(const nlohmann::ordered_json& v, int indent) {
  std::string out;
  Writer(out, indent).value(v);
  return out;
}

std::string dump(const nlohmann::json& v, int indent) {
  std::string out;
  Writer(out, indent).value(v);
  return out;
}

}  // namespace qm::json
