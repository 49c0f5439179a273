#include "support/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/format.hpp"
#include "json/reader_paths.hpp"
#include "support/json_scan.hpp"
#include "support/utf8.hpp"

namespace qm::json {
namespace {

using detail::DocumentData;
using detail::Node;

constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max() - 1;

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

Error positioned(std::string_view text, std::string message, std::size_t offset) {
  Error e;
  e.message = std::move(message);
  e.offset = std::min(offset, text.size());
  line_column(text, e.offset, e.line, e.column);
  return e;
}

// An input iterator that publishes how far nlohmann's lexer has read, so that
// each SAX event knows the byte offset just after its token. (The lexer keeps
// its own position private.)
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p;
  const char** cursor;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    *cursor = ++p;
    return *this;
  }
  CountingIterator operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// Builds the flat node vector from nlohmann's SAX events. Also keeps enough
// of the parse state to word a syntax error the way our messages read: the
// lexer only says what token it did not expect, not where in the grammar.
class Builder {
 public:
  Builder(DocumentData& doc, const char* const* cursor, std::size_t max_depth)
      : doc_(doc), text_(doc.text), cursor_(cursor), max_depth_(max_depth) {}

  bool null() { return scalar(Type::Null, offset()); }
  bool boolean(bool b) {
    Node& n = push(Type::Bool, offset());
    n.boolean = b;
    return done();
  }
  bool number_integer(std::int64_t i) {
    // nlohmann hands "-0" over as the integer 0. Keep its sign (as the float
    // -0.0) so that a count field refuses it instead of reading 0.
    if (i == 0) return number_float(-0.0, {});
    Node& n = push(Type::Signed, number_offset());
    n.i = i;
    return done();
  }
  bool number_unsigned(std::uint64_t u) {
    Node& n = push(Type::Unsigned, number_offset());
    n.u = u;
    return done();
  }
  bool number_float(double d, const std::string&) {
    Node& n = push(Type::Float, number_offset());
    n.d = d;
    return done();
  }
  bool string(std::string& s) {
    if (!push_string(s)) return false;
    return done();
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // never produced for JSON text

  bool start_object(std::size_t) { return open(Type::Object); }
  bool key(std::string& s) {
    if (!push_string(s)) return false;
    Frame& f = stack_.back();
    ++f.count;
    f.key_pending = true;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Type::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = classify(ex.what(), ex.id);
    return false;
  }

  Error take_error() {
    if (!error_) error_ = positioned(text_, "expected value", offset());
    return std::move(*error_);
  }

 private:
  struct Frame {
    std::uint32_t index;
    std::uint32_t count;
    bool object;
    bool key_pending;  // a key was read, its value not yet
  };

  std::size_t offset() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }
  // The lexer reads one byte past a number to see where it ends; that byte
  // is not part of the number (a number always ends with a digit).
  std::size_t number_offset() const {
    std::size_t c = offset();
    if (c > 0 && !is_digit(text_[c - 1])) --c;
    return c;
  }

  Node& push(Type type, std::size_t pos) {
    Node& n = doc_.nodes.emplace_back();
    n.type = type;
    n.pos = n.end = static_cast<std::uint32_t>(pos);
    last_end_ = pos;
    return n;
  }
  bool scalar(Type type, std::size_t pos) {
    push(type, pos);
    return done();
  }
  bool push_string(const std::string& s) {
    const std::size_t end = offset();  // just after the closing quote
    Node& n = push(Type::String, end);
    n.size = static_cast<std::uint32_t>(s.size());
    // Where the text needed no unescaping it stands verbatim before the
    // closing quote: borrow it instead of copying. Equal bytes are all that
    // matters, so a coincidental match is just as good.
    if (s.size() < end) {
      const char* raw = text_.data() + end - 1 - s.size();
      if (std::memcmp(raw, s.data(), s.size()) == 0) {
        n.str = raw;
        return true;
      }
    }
    n.str = doc_.store(s);
    return true;
  }
  bool open(Type type) {
    if (stack_.size() >= max_depth_) {
      error_ = positioned(text_, "recursion limit exceeded", offset());
      return false;
    }
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    push(type, offset());
    stack_.push_back({index, 0, type == Type::Object, false});
    return true;
  }
  bool close() {
    const Frame f = stack_.back();
    stack_.pop_back();
    Node& n = doc_.nodes[f.index];
    n.size = f.count;
    n.span = static_cast<std::uint32_t>(doc_.nodes.size() - f.index);
    n.end = static_cast<std::uint32_t>(offset());
    last_end_ = n.end;
    return done();
  }
  // A value is complete: count it in its container.
  bool done() {
    if (stack_.empty()) {
      root_done_ = true;
    } else if (Frame& f = stack_.back(); f.object) {
      f.key_pending = false;
    } else {
      ++f.count;
    }
    return true;
  }

  std::size_t skip_ws(std::size_t p) const {
    while (p < text_.size() && is_ws(text_[p])) ++p;
    return p;
  }

  // The wording of a fault inside one token, from the lexer's description.
  // The lexer also stops at the end of the input; a token that is a good
  // beginning cut off there is an EOF fault, not a bad character.
  Error token_error(std::string_view what, std::size_t start) const {
    const std::size_t at = offset();
    // nlohmann's own token text may still hold bytes of the previous token.
    const std::string_view token = text_.substr(std::min(start, at), at - std::min(start, at));
    const char last = token.empty() ? '\0' : token.back();
    const bool at_end = at >= text_.size();
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    auto is_hex = [](char c) {
      return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (has("missing closing quote")) {
      return positioned(text_, "EOF while parsing a string", text_.size());
    }
    if (has("control character")) {
      return positioned(text_, "control character (\\u0000-\\u001F) found while parsing a string",
                        at);
    }
    if (has("after backslash") || has("4 hex digits")) {
      const bool cut = at_end && (last == '\\' || last == 'u' || is_hex(last));
      return positioned(text_, cut ? "EOF while parsing a string" : "invalid escape", at);
    }
    if (has("surrogate")) return positioned(text_, "lone leading surrogate in hex escape", at);
    if (has("ill-formed UTF-8")) return positioned(text_, "invalid unicode code point", at);
    if (has("invalid number")) {
      const bool cut = at_end && (is_digit(last) || last == '-' || last == '+' || last == '.' ||
                                  last == 'e' || last == 'E');
      return positioned(text_, cut ? "EOF while parsing a value" : "invalid number", at);
    }
    for (std::string_view word : {"true", "false", "null"}) {
      if (token.size() < word.size() && word.starts_with(token) && !token.empty()) {
        return positioned(text_, at_end ? "EOF while parsing a value" : "expected ident", at);
      }
    }
    const bool ident = !token.empty() && (token[0] == 't' || token[0] == 'f' || token[0] == 'n');
    return positioned(text_, ident ? "expected ident" : "expected value", at);
  }

  Error classify(std::string_view what, int id) const {
    if (id == 406) return positioned(text_, "number out of range", number_offset());
    // "; last read:" is how nlohmann reports a malformed token, as opposed to
    // a well-formed token in the wrong place.
    const bool bad_token = what.find("; last read: '") != std::string_view::npos;
    const std::size_t n = text_.size();
    auto at_value = [&](std::size_t p, std::string_view wrong) {
      if (p >= n) return positioned(text_, "EOF while parsing a value", n);
      if (bad_token) return token_error(what, p);
      return positioned(text_, std::string(wrong), p + 1);
    };

    // Where a key belongs, anything but a string is the fault, however
    // malformed; only a broken string gets the lexer's description.
    auto at_key = [&](std::size_t p, const char* eof_message) {
      if (p >= n) return positioned(text_, eof_message, n);
      if (text_[p] == '"' && bad_token) return token_error(what, p);
      return positioned(text_, "key must be a string", p + 1);
    };

    const std::size_t p = skip_ws(last_end_);
    if (stack_.empty()) {
      if (root_done_) return positioned(text_, "trailing characters", p + 1);
      return at_value(p, "expected value");
    }
    const Frame& f = stack_.back();
    if (f.object) {
      if (f.key_pending) {
        if (p < n && text_[p] == ':') return at_value(skip_ws(p + 1), "expected value");
        if (p >= n) return positioned(text_, "EOF while parsing an object", n);
        return positioned(text_, "expected `:`", p + 1);
      }
      if (f.count == 0) return at_key(p, "EOF while parsing an object");
      if (p >= n) return positioned(text_, "EOF while parsing an object", n);
      if (text_[p] != ',') return positioned(text_, "expected `,` or `}`", p + 1);
      const std::size_t q = skip_ws(p + 1);
      if (q < n && text_[q] == '}') return positioned(text_, "trailing comma", q + 1);
      return at_key(q, "EOF while parsing a value");
    }
    if (f.count == 0) {
      if (p >= n) return positioned(text_, "EOF while parsing a list", n);
      return at_value(p, "expected value");
    }
    if (p >= n) return positioned(text_, "EOF while parsing a list", n);
    if (text_[p] != ',') return positioned(text_, "expected `,` or `]`", p + 1);
    const std::size_t q = skip_ws(p + 1);
    if (q < n && text_[q] == ']') return positioned(text_, "trailing comma", q + 1);
    return at_value(q, "expected value");
  }

  DocumentData& doc_;
  std::string_view text_;
  const char* const* cursor_;
  std::size_t max_depth_;
  std::vector<Frame> stack_;
  std::size_t last_end_ = 0;
  bool root_done_ = false;
  std::optional<Error> error_;
};

// A reader of well-formed text that builds the same nodes as Builder does
// from nlohmann's events, a good deal faster: strings are scanned and
// copied in runs, not byte by byte. It knows no error wording: at anything
// it does not accept it gives up, and the text is read again through
// nlohmann and Builder, which word the fault. So what it accepts must be
// exactly what that path accepts, read exactly the same way; the fuzz target
// json_fuzz checks the two against each other.
class FastParser {
 public:
  FastParser(DocumentData& doc, std::size_t max_depth)
      : doc_(doc), s_(doc.text.data()), n_(doc.text.size()), max_depth_(max_depth) {}

  bool run() {
    ws();
    if (!value(0)) return false;
    ws();
    return i_ == n_;
  }

 private:
  void ws() noexcept {
    while (i_ < n_ && is_ws(s_[i_])) ++i_;
  }
  bool at(char c) const noexcept { return i_ < n_ && s_[i_] == c; }

  Node& push(Type type) {
    Node& n = doc_.nodes.emplace_back();
    n.type = type;
    n.pos = n.end = static_cast<std::uint32_t>(i_);
    return n;
  }

  bool value(std::size_t depth) {
    if (i_ >= n_) return false;
    switch (s_[i_]) {
      case '{':
      case '[':
        return container(depth);
      case '"':
        return string();
      case 't':
        return literal("true", Type::Bool, true);
      case 'f':
        return literal("false", Type::Bool, false);
      case 'n':
        return literal("null", Type::Null, false);
      default:
        return number();
    }
  }

  bool literal(std::string_view word, Type type, bool b) {
    if (n_ - i_ < word.size() || std::memcmp(s_ + i_, word.data(), word.size()) != 0) {
      return false;
    }
    i_ += word.size();
    push(type).boolean = b;
    return true;
  }

  bool container(std::size_t depth) {
    if (depth >= max_depth_) return false;
    const bool object = s_[i_] == '{';
    const char close = object ? '}' : ']';
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    ++i_;
    push(object ? Type::Object : Type::Array);
    ws();
    std::uint32_t count = 0;
    if (at(close)) {
      ++i_;
    } else {
      for (;;) {
        if (object) {
          if (!at('"') || !string()) return false;
          ws();
          if (!at(':')) return false;
          ++i_;
          ws();
        }
        if (!value(depth + 1)) return false;
        ++count;
        ws();
        if (at(',')) {
          ++i_;
          ws();
          continue;
        }
        if (!at(close)) return false;
        ++i_;
        break;
      }
    }
    Node& n = doc_.nodes[index];
    n.size = count;
    n.span = static_cast<std::uint32_t>(doc_.nodes.size()) - index;
    n.end = static_cast<std::uint32_t>(i_);
    return true;
  }

  // Past unescaped string text: plain runs and well-formed UTF-8; stops at
  // a quote, a backslash, a control character or the end.
  bool skip_text() noexcept {
    for (;;) {
      i_ += plain_run(s_ + i_, n_ - i_);
      if (i_ >= n_ || static_cast<unsigned char>(s_[i_]) < 0x80) return true;
      const std::size_t len = utf8_sequence_length(doc_.text, i_);
      if (len == 0) return false;
      i_ += len;
    }
  }

  bool hex4(std::uint32_t& out) noexcept {
    if (n_ - i_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_digit(s_[i_ + k]);
      if (h < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
    i_ += 4;
    return true;
  }

  bool string() {
    std::size_t run = ++i_;
    if (!skip_text() || i_ >= n_) return false;
    if (s_[i_] == '"') {
      ++i_;
      Node& n = push(Type::String);
      n.size = static_cast<std::uint32_t>(i_ - 1 - run);
      n.str = s_ + run;
      return true;
    }
    scratch_.assign(s_ + run, i_ - run);
    for (;;) {
      if (i_ >= n_) return false;
      const char c = s_[i_];
      if (c == '"') break;
      if (c != '\\') {
        run = i_;
        if (!skip_text() || i_ == run) return false;  // a control character
        scratch_.append(s_ + run, i_ - run);
        continue;
      }
      if (++i_ >= n_) return false;
      switch (s_[i_++]) {
        case '"':
          scratch_ += '"';
          break;
        case '\\':
          scratch_ += '\\';
          break;
        case '/':
          scratch_ += '/';
          break;
        case 'b':
          scratch_ += '\b';
          break;
        case 'f':
          scratch_ += '\f';
          break;
        case 'n':
          scratch_ += '\n';
          break;
        case 'r':
          scratch_ += '\r';
          break;
        case 't':
          scratch_ += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (n_ - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(scratch_, static_cast<char32_t>(cp));
          break;
        }
        default:
          return false;
      }
    }
    ++i_;  // the closing quote
    Node& n = push(Type::String);
    n.size = static_cast<std::uint32_t>(scratch_.size());
    n.str = doc_.store(scratch_);
    return true;
  }

  bool digits() noexcept {
    if (i_ >= n_ || !is_digit(s_[i_])) return false;
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
    return true;
  }

  bool number() {
    const std::size_t start = i_;
    const bool negative = at('-');
    if (negative) ++i_;
    if (at('0')) {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (at('.')) {
      ++i_;
      integral = false;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++i_;
      integral = false;
      if (at('+') || at('-')) ++i_;
      if (!digits()) return false;
    }
    const char* first = s_ + start;
    const char* last = s_ + i_;
    if (integral) {
      if (!negative) {
        std::uint64_t u = 0;
        if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
          push(Type::Unsigned).u = u;
          return true;
        }
      } else {
        std::int64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
          // "-0" keeps its sign as the float -0.0, as Builder has it.
          if (v == 0) {
            push(Type::Float).d = -0.0;
          } else {
            push(Type::Signed).i = v;
          }
          return true;
        }
      }
      // Out of the 64-bit range: a double, as below.
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    // Overflow and underflow are left to nlohmann's own conversion.
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return false;
    push(Type::Float).d = d;
    return true;
  }

  DocumentData& doc_;
  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::size_t max_depth_;
  std::string scratch_;
};

template <class J>
J to_nlohmann(Value v) {
  switch (v.type()) {
    case Type::Null:
      return J(nullptr);
    case Type::Bool:
      return J(v.as_bool());
    case Type::Unsigned:
      return J(v.as_unsigned());
    case Type::Signed:
      return J(v.as_signed());
    case Type::Float:
      return J(v.as_double());
    case Type::String:
      return J(std::string(v.as_string()));
    case Type::Array: {
      J out = J::array();
      for (Value e : v.elements()) out.push_back(to_nlohmann<J>(e));
      return out;
    }
    case Type::Object: {
      J out = J::object();
      // An insertion-ordered map is a vector whose growth copies the values
      // already in it (its elements' keys are const, so they cannot move):
      // room for every member first, or a large string would be copied.
      auto& members = out.template get_ref<typename J::object_t&>();
      if constexpr (requires { members.reserve(std::size_t{}); }) {
        std::size_t count = 0;
        for ([[maybe_unused]] auto m : v.members()) ++count;
        members.reserve(count);
      }
      // A repeated key keeps its first position and its last value, as an
      // insertion-ordered map reader does.
      for (auto m : v.members()) out[std::string(m.name())] = to_nlohmann<J>(m.value);
      return out;
    }
  }
  return J();
}

}  // namespace

// Rust-style debug text of a string, as the "invalid type: string ..."
// messages quote it.
void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

void line_column(std::string_view text, std::size_t offset, std::size_t& line,
                 std::size_t& column) noexcept {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t nl = before.rfind('\n');
  column = nl == std::string_view::npos ? offset : offset - nl - 1;
}

const char* detail::DocumentData::store(std::string_view s) {
  if (s.size() > block_size - block_used) {
    // Unescaped text is never longer than the input, so one block of the
    // input's size (capped) serves a small document entirely.
    const std::size_t size = std::max(s.size(), std::min<std::size_t>(text.size(), 64 * 1024));
    blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
    block_size = size;
    block_used = 0;
  }
  char* p = blocks.back().get() + block_used;
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  block_used += s.size();
  return p;
}

double Value::as_double() const noexcept {
  switch (type()) {
    case Type::Unsigned:
      return static_cast<double>(node().u);
    case Type::Signed:
      return static_cast<double>(node().i);
    case Type::Float:
      return node().d;
    default:
      return 0;
  }
}

std::optional<Value> Value::find(std::string_view key) const noexcept {
  for (auto m : members()) {
    if (m.name() == key) return m.value;
  }
  return std::nullopt;
}

std::string Value::path() const {
  const auto& nodes = doc_->nodes;
  std::string out;
  std::uint32_t i = 0;
  while (i != index_) {
    const Node& n = nodes[i];
    const std::uint32_t stop = i + n.span;
    std::uint32_t c = i + 1;
    std::uint32_t next = i;
    if (n.type == Type::Object) {
      while (c < stop) {
        const std::uint32_t value_span = nodes[c + 1].span;
        if (index_ == c) return out.empty() ? "." : out;  // the key: the object's path
        if (index_ > c && index_ <= c + value_span) {
          if (!out.empty()) out += '.';
          out += doc_->value(c).as_string();
          next = c + 1;
          break;
        }
        c += 1 + value_span;
      }
    } else if (n.type == Type::Array) {
      for (std::size_t k = 0; c < stop; ++k) {
        if (index_ >= c && index_ < c + nodes[c].span) {
          out += fmt::format("[{}]", k);
          next = c;
          break;
        }
        c += nodes[c].span;
      }
    }
    if (next == i) break;  // not below this node: cannot happen for a Value of this document
    i = next;
  }
  return out.empty() ? "." : out;
}

Error Value::error(std::string message, bool at_end) const {
  Error e = positioned(doc_->text, std::move(message), at_end ? end_offset() : offset());
  e.path = path();
  return e;
}

Error Value::invalid_type(std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", unexpected(), expected));
}

Error Value::invalid_value(std::string_view expected) const {
  return error(fmt::format("invalid value: {}, expected {}", unexpected(), expected));
}

std::string Value::unexpected() const {
  switch (type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Unsigned:
      return fmt::format("integer `{}`", as_unsigned());
    case Type::Signed:
      return fmt::format("integer `{}`", as_signed());
    case Type::Float:
      return fmt::format("floating point `{}`", display_float(as_double()));
    case Type::String: {
      std::string out = "string ";
      append_debug_string(out, as_string());
      return out;
    }
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

nlohmann::ordered_json Value::to_ordered_json() const {
  return to_nlohmann<nlohmann::ordered_json>(*this);
}
nlohmann::json Value::to_json() const {
  return to_nlohmann<nlohmann::json>(*this);
}

bool detail::read_fast(DocumentData& doc, std::size_t max_depth) {
  doc.nodes.reserve(32);
  return FastParser(doc, max_depth).run();
}

std::optional<Error> detail::read_wording_errors(DocumentData& doc, std::size_t max_depth) {
  const std::string_view text = doc.text;
  const char* cursor = text.data();
  Builder builder(doc, &cursor, max_depth);
  CountingIterator first{text.data(), &cursor};
  CountingIterator last{text.data() + text.size(), &cursor};
  if (!nlohmann::json::sax_parse(first, last, &builder)) return builder.take_error();
  // nlohmann's lexer takes a NUL byte for the end of the input, so whatever
  // follows the value from there on has not been looked at.
  std::size_t rest = doc.nodes[0].end;
  while (rest < text.size() && is_ws(text[rest])) ++rest;
  if (rest < text.size()) return positioned(text, "trailing characters", rest + 1);
  return std::nullopt;
}

Decoded<Document> read(std::string_view text, const ReadOptions& options) {
  if (text.size() > kMaxText) return Unexpected{Error{"document too large"}};
  // A byte-order mark is not JSON; nlohmann would skip it silently.
  if (!text.empty() && text[0] == '\xEF') return Unexpected{positioned(text, "expected value", 1)};

  Document doc;
  doc.data_->text = text;
  try {
    if (detail::read_fast(*doc.data_, options.max_depth)) return doc;
    // Not well-formed, or something the fast reader leaves alone: start
    // over on the path that words the fault.
    doc.data_ = std::make_unique<detail::DocumentData>();
    doc.data_->text = text;
    if (auto error = detail::read_wording_errors(*doc.data_, options.max_depth)) {
      return Unexpected{std::move(*error)};
    }
  } catch (const std::exception& e) {
    // Only allocation failures can get here; keep them inside the module.
    return Unexpected{Error{e.what()}};
  }
  return doc;
}

}  // namespace qm::json
