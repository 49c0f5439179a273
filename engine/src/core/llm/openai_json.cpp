#include "openai_json.hpp"

#include <limits>

#include "support/json_reader.hpp"
#include "support/utf8.hpp"

namespace quillmar::openai_json {

namespace {

// The nesting limit of every JSON reader of the system; keeps the recursion
// bounded.
constexpr std::uint32_t kMaxDepth = qm::json::kMaxDepth;

}  // namespace

std::optional<Value> Value::find(std::string_view key) const noexcept {
  for (auto m : members()) {
    if (m.name() == key) return m.value;
  }
  return std::nullopt;
}

bool Document::read(std::string_view text) {
  nodes_.clear();
  arena_.clear();
  text_ = text;
  pos_ = 0;
  // Offsets are 32-bit; a payload this large could never pass the stream's
  // line limit anyway.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  // Strings are handed out as views of the input, so the input must be
  // valid UTF-8 as a whole. Outside strings JSON is ASCII, which the
  // grammar checks anyway, so parse_string checks the rest as it goes
  // instead of a pass of its own over the whole payload.
  skip_ws();
  if (!parse_value(0)) return false;
  skip_ws();
  return pos_ == text_.size();
}

bool Document::parse_value(std::uint32_t depth) {
  if (pos_ >= text_.size()) return false;
  switch (text_[pos_]) {
    case '{':
    case '[': {
      if (depth >= kMaxDepth) return false;
      const bool object = text_[pos_] == '{';
      const char close = object ? '}' : ']';
      const auto index = static_cast<std::uint32_t>(nodes_.size());
      {
        Node& n = nodes_.emplace_back();
        n.type = object ? Type::Object : Type::Array;
        n.begin = static_cast<std::uint32_t>(pos_);
      }
      ++pos_;
      skip_ws();
      std::uint32_t count = 0;
      if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
      } else {
        for (;;) {
          if (object) {
            if (pos_ >= text_.size() || text_[pos_] != '"' || !parse_string()) return false;
            skip_ws();
            if (pos_ >= text_.size() || text_[pos_] != ':') return false;
            ++pos_;
            skip_ws();
          }
          if (!parse_value(depth + 1)) return false;
          ++count;
          skip_ws();
          if (pos_ >= text_.size()) return false;
          if (text_[pos_] == ',') {
            ++pos_;
            skip_ws();
            continue;
          }
          if (text_[pos_] != close) return false;
          ++pos_;
          break;
        }
      }
      Node& n = nodes_[index];
      n.size = count;
      n.span = static_cast<std::uint32_t>(nodes_.size()) - index;
      n.end = static_cast<std::uint32_t>(pos_);
      return true;
    }
    case '"':
      return parse_string();
    case 't':
      return parse_literal("true", Type::Bool, true);
    case 'f':
      return parse_literal("false", Type::Bool, false);
    case 'n':
      return parse_literal("null", Type::Null, false);
    default:
      return parse_number();
  }
}

bool Document::parse_literal(std::string_view word, Type type, bool boolean) {
  if (text_.substr(pos_, word.size()) != word) return false;
  Node& n = nodes_.emplace_back();
  n.type = type;
  n.boolean = boolean;
  n.begin = static_cast<std::uint32_t>(pos_);
  pos_ += word.size();
  n.end = static_cast<std::uint32_t>(pos_);
  return true;
}

bool Document::parse_number() {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  bool negative = false;
  if (pos_ < n && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n || text_[pos_] < '0' || text_[pos_] > '9') return false;
  std::uint64_t value = 0;
  bool overflow = false;
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < n && text_[pos_] >= '0' && text_[pos_] <= '9') {
      auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++pos_;
    }
  }
  bool fraction = false;
  if (pos_ < n && text_[pos_] == '.') {
    fraction = true;
    ++pos_;
    if (pos_ >= n || text_[pos_] < '0' || text_[pos_] > '9') return false;
    while (pos_ < n && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    fraction = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n || text_[pos_] < '0' || text_[pos_] > '9') return false;
    while (pos_ < n && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  Node& node = nodes_.emplace_back();
  node.begin = static_cast<std::uint32_t>(start);
  node.end = static_cast<std::uint32_t>(pos_);
  // Only the unsigned value is ever read; the others need just their kind.
  if (fraction || overflow) {
    node.type = Type::Float;
  } else if (negative) {
    node.type = Type::Signed;
  } else {
    node.type = Type::Unsigned;
    node.u = value;
  }
  return true;
}

// Moves pos_ past unescaped string text: plain runs and well-formed UTF-8
// sequences. False at ill-formed UTF-8; stops at a quote, a backslash, a
// control character or the end.
bool Document::skip_string_text() noexcept {
  const std::size_t n = text_.size();
  for (;;) {
    pos_ += plain_run(text_.data() + pos_, n - pos_);
    if (pos_ >= n || static_cast<unsigned char>(text_[pos_]) < 0x80) return true;
    const std::size_t len = qm::utf8_sequence_length(text_, pos_);
    if (len == 0) return false;
    pos_ += len;
  }
}

bool Document::parse_string() {
  const std::size_t start = pos_;
  ++pos_;  // the opening quote
  const std::size_t n = text_.size();
  std::size_t run = pos_;
  // Fast path: no escapes, the string is a view of the input.
  if (!skip_string_text()) return false;
  if (pos_ >= n || static_cast<unsigned char>(text_[pos_]) < 0x20) return false;
  if (text_[pos_] == '"') {
    Node& node = nodes_.emplace_back();
    node.type = Type::String;
    node.begin = static_cast<std::uint32_t>(start);
    node.str = static_cast<std::uint32_t>(run);
    node.size = static_cast<std::uint32_t>(pos_ - run);
    ++pos_;
    node.end = static_cast<std::uint32_t>(pos_);
    return true;
  }
  // Escapes: the unescaped text goes to the arena.
  const auto arena_start = static_cast<std::uint32_t>(arena_.size());
  arena_.append(text_.substr(run, pos_ - run));
  while (pos_ < n) {
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') break;
    if (c < 0x20) return false;
    if (c != '\\') {
      run = pos_;
      if (!skip_string_text()) return false;
      arena_.append(text_.substr(run, pos_ - run));
      continue;
    }
    if (++pos_ >= n) return false;
    switch (text_[pos_++]) {
      case '"':
        arena_ += '"';
        break;
      case '\\':
        arena_ += '\\';
        break;
      case '/':
        arena_ += '/';
        break;
      case 'b':
        arena_ += '\b';
        break;
      case 'f':
        arena_ += '\f';
        break;
      case 'n':
        arena_ += '\n';
        break;
      case 'r':
        arena_ += '\r';
        break;
      case 't':
        arena_ += '\t';
        break;
      case 'u': {
        auto hex4 = [&](std::uint32_t& out) {
          if (pos_ + 4 > n) return false;
          out = 0;
          for (int i = 0; i < 4; ++i) {
            int h = hex_digit(text_[pos_ + i]);
            if (h < 0) return false;
            out = out * 16 + static_cast<std::uint32_t>(h);
          }
          pos_ += 4;
          return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone trailing surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (pos_ + 2 > n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
          pos_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        qm::append_utf8(arena_, static_cast<char32_t>(cp));
        break;
      }
      default:
        return false;
    }
  }
  if (pos_ >= n) return false;
  ++pos_;  // the closing quote
  Node& node = nodes_.emplace_back();
  node.type = Type::String;
  node.in_arena = true;
  node.begin = static_cast<std::uint32_t>(start);
  node.end = static_cast<std::uint32_t>(pos_);
  node.str = arena_start;
  node.size = static_cast<std::uint32_t>(arena_.size()) - arena_start;
  return true;
}

}  // namespace quillmar::openai_json
