// The fast reader of plain stream chunks (see openai_chunk.hpp). Every
// branch that meets something outside the plain shape returns false, which
// only means "read it as a document"; so this file never decides that a
// payload is bad, and what it accepts must decode to exactly what the
// document reader would give.

#include <limits>

#include "openai_chunk.hpp"
#include "support/json_scan.hpp"
#include "support/utf8.hpp"

namespace quillmar::openai_chunk {

namespace {

using qm::json::hex_digit;

// Values the chunk does not use are skipped, but only this deep: the
// document reader refuses nesting past its own limit, and the known members
// above a skipped value add a few levels more.
constexpr int kMaxSkipDepth = 64;

// A head longer than this is not remembered (nor compared).
constexpr std::size_t kMaxPrefix = 1024;

class FastReader {
 public:
  FastReader(std::string_view text, std::string& arena, bool valid_utf8)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        arena_(arena),
        valid_utf8_(valid_utf8) {}

  // `memory.prefix` is the head of the last payload read: its opening brace and
  // the unknown members before its first known one. Consecutive chunks of a
  // stream repeat that head byte for byte (id, object, created, model,
  // fingerprint), and equal bytes read the same way, so a payload that
  // starts with it resumes right after it. Updated after a payload is read.
  // `memory.head` and `memory.tail` (see ChunkMemory) go further: a payload
  // made of them around one string reads as the one they came from with
  // that string in place of its own, so only the string is read. Tried
  // first; on any mismatch the payload is read member by member.
  bool chunk(Chunk& out, ChunkMemory& memory) {
    if (same_shape(out, memory)) return true;
    if (!members_of(out, memory.prefix)) return false;
    learn_shape(out, memory);
    return true;
  }

 private:
  bool same_shape(Chunk& out, const ChunkMemory& memory) {
    if (memory.field == ChunkMemory::Field::None) return false;
    const std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
    if (text.size() < memory.head.size() + memory.tail.size() || !text.starts_with(memory.head) ||
        !text.ends_with(memory.tail)) {
      return false;
    }
    const std::size_t arena_before = arena_.size();
    p_ = begin_ + memory.head.size() - 1;  // the opening quote
    std::string_view value;
    if (!string(value) || p_ != end_ - memory.tail.size() + 1) {
      // The string ends elsewhere than where the tail begins (or is not a
      // string): the payload is read the ordinary way, from the start.
      arena_.resize(arena_before);
      p_ = begin_;
      return false;
    }
    p_ = end_;
    out.first_choice.emplace();
    switch (memory.field) {
      case ChunkMemory::Field::Content:
        out.first_choice->delta.content = value;
        break;
      case ChunkMemory::Field::Reasoning:
        out.first_choice->delta.reasoning = value;
        break;
      case ChunkMemory::Field::Arguments: {
        ToolCallDelta d;
        d.index = memory.index;
        d.has_function = true;
        d.arguments = value;
        out.tool_calls.push_back(d);
        break;
      }
      case ChunkMemory::Field::None:
        break;
    }
    return true;
  }

  // Remembers the payload just read as a shape when its one piece of news
  // is the one string it read as a value of those members.
  void learn_shape(const Chunk& out, ChunkMemory& memory) {
    memory.field = ChunkMemory::Field::None;
    if (news_strings_ != 1 || out.usage || !out.first_choice) return;
    const Choice& c = *out.first_choice;
    const Delta& d = c.delta;
    if (c.finish_reason || d.refusal) return;
    ChunkMemory::Field field = ChunkMemory::Field::None;
    if (d.content && !d.reasoning && out.tool_calls.empty()) {
      field = ChunkMemory::Field::Content;
    } else if (d.reasoning && !d.content && out.tool_calls.empty()) {
      field = ChunkMemory::Field::Reasoning;
    } else if (!d.content && !d.reasoning && out.tool_calls.size() == 1) {
      const ToolCallDelta& t = out.tool_calls[0];
      if (!t.has_function || t.id || t.name || !t.arguments) return;
      field = ChunkMemory::Field::Arguments;
      memory.index = t.index;
    } else {
      return;
    }
    const std::size_t head = static_cast<std::size_t>(news_begin_ - begin_) + 1;
    const std::size_t tail = static_cast<std::size_t>(end_ - news_end_) + 1;
    if (head > kMaxPrefix || tail > kMaxPrefix) return;
    memory.head.assign(begin_, head);
    memory.tail.assign(news_end_ - 1, tail);
    memory.field = field;
  }

  bool members_of(Chunk& out, std::string& prefix) {
    bool seen_choices = false;
    bool seen_usage = false;
    const char* head_end = nullptr;
    const bool resume =
        !prefix.empty() &&
        std::string_view(p_, static_cast<std::size_t>(end_ - p_)).starts_with(prefix);
    if (resume) {
      p_ += prefix.size();
    } else {
      ws();
      if (!at('{')) return false;
    }
    auto member = [&](std::string_view key) {
      if (!seen_choices && !seen_usage && (key == "choices" || key == "usage")) {
        head_end = member_start_;
      }
      if (key == "choices") return first(seen_choices) && choices(out);
      if (key == "usage") {
        if (!first(seen_usage)) return false;
        if (at('n')) return literal("null");
        ChunkUsage u;
        if (!usage(u)) return false;
        out.usage = u;
        return true;
      }
      // An error report takes precedence over everything else in the
      // payload; the document path words it.
      if (key == "error") return false;
      return skip_value(0);
    };
    const bool ok = resume ? members(member) : object(member);
    if (!ok) return false;
    ws();
    if (p_ != end_) return false;
    if (!resume) {
      const std::size_t size = head_end ? static_cast<std::size_t>(head_end - begin_) : 0;
      prefix.assign(begin_, size <= kMaxPrefix ? size : 0);
    }
    return true;
  }

  static bool first(bool& seen) {
    if (seen) return false;
    seen = true;
    return true;
  }

  void ws() noexcept {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at(char c) const noexcept { return p_ < end_ && *p_ == c; }
  bool eat(char c) noexcept {
    ws();
    if (!at(c)) return false;
    ++p_;
    return true;
  }

  // Calls member(key) with p_ at the member's value (white space skipped);
  // it must consume the value.
  template <class F>
  bool object(F&& member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    return members(member);
  }

  // The members of an object from the first key on.
  template <class F>
  bool members(F&& member) {
    for (;;) {
      ws();
      member_start_ = p_;
      std::string_view key;
      if (!at('"') || !string(key) || !eat(':')) return false;
      ws();
      if (!member(key)) return false;
      if (eat(',')) continue;
      return eat('}');
    }
  }

  // Calls element() with p_ at each element (white space skipped).
  template <class F>
  bool array(F&& element) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      ws();
      if (!element()) return false;
      if (eat(',')) continue;
      return eat(']');
    }
  }

  bool literal(std::string_view word) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool put(const char* s, std::size_t n) {
    // The arena never grows while views into it are out.
    if (n > arena_.capacity() - arena_.size()) return false;
    arena_.append(s, n);
    return true;
  }

  // Past unescaped text: plain runs and well-formed UTF-8 sequences; stops
  // at a quote, a backslash, a control character or the end.
  bool skip_text() noexcept {
    if (valid_utf8_) {
      p_ += qm::json::plain_run_valid_utf8(p_, static_cast<std::size_t>(end_ - p_));
      return true;
    }
    for (;;) {
      p_ += openai_json::plain_run(p_, static_cast<std::size_t>(end_ - p_));
      if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x80) return true;
      const std::size_t len =
          qm::utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
      if (len == 0) return false;
      p_ += len;
    }
  }

  bool hex4(std::uint32_t& out) noexcept {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_digit(p_[i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // A string at p_ (its opening quote), unescaped.
  bool string(std::string_view& out) {
    const char* run = ++p_;
    if (!skip_text() || p_ >= end_) return false;
    if (*p_ == '"') {
      out = std::string_view(run, static_cast<std::size_t>(p_ - run));
      ++p_;
      return true;
    }
    const std::size_t from = arena_.size();
    if (!put(run, static_cast<std::size_t>(p_ - run))) return false;
    for (;;) {
      if (p_ >= end_) return false;
      const char c = *p_;
      if (c == '"') break;
      if (c != '\\') {
        run = p_;
        if (!skip_text() || p_ == run) return false;  // a control character
        if (!put(run, static_cast<std::size_t>(p_ - run))) return false;
        continue;
      }
      if (++p_ >= end_) return false;
      char plain = 0;
      switch (*p_++) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          std::string utf8;
          qm::append_utf8(utf8, static_cast<char32_t>(cp));
          if (!put(utf8.data(), utf8.size())) return false;
          continue;
        }
        default:
          return false;
      }
      if (!put(&plain, 1)) return false;
    }
    ++p_;  // the closing quote
    out = std::string_view(arena_.data() + from, arena_.size() - from);
    return true;
  }

  // null (absent) or a string.
  bool opt_string(std::optional<std::string_view>& out) {
    if (at('n')) return literal("null");
    std::string_view s;
    if (!at('"') || !string(s)) return false;
    out = s;
    return true;
  }

  // opt_string for the members a shape is made around: counts the strings
  // read and keeps where the last one stands, quotes included.
  bool news_string(std::optional<std::string_view>& out) {
    const char* from = p_;
    if (!opt_string(out)) return false;
    if (*from == '"') {
      ++news_strings_;
      news_begin_ = from;
      news_end_ = p_;
    }
    return true;
  }

  // An integer the document reads as unsigned: digits only, no fraction or
  // exponent, within 64 bits.
  bool u64(std::uint64_t& out) noexcept {
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    std::uint64_t value = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
        ++p_;
      }
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) {
      return false;
    }
    out = value;
    return true;
  }

  bool digits() noexcept {
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  }

  // Any JSON number (its grammar only).
  bool number() noexcept {
    if (at('-')) ++p_;
    if (at('0')) {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      ++p_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  bool skip_value(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        if (depth >= kMaxSkipDepth) return false;
        return object([&](std::string_view) { return skip_value(depth + 1); });
      case '[':
        if (depth >= kMaxSkipDepth) return false;
        return array([&] { return skip_value(depth + 1); });
      case '"': {
        std::string_view ignored;
        return string(ignored);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool choices(Chunk& out) {
    if (!at('[')) return false;
    bool first_one = true;
    return array([&] {
      Choice c;
      if (!choice(c, first_one ? &out.tool_calls : nullptr)) return false;
      if (first_one) out.first_choice = c;
      first_one = false;
      return true;
    });
  }

  bool choice(Choice& out, std::vector<ToolCallDelta>* calls) {
    if (!at('{')) return false;
    bool seen_delta = false;
    bool seen_finish = false;
    return object([&](std::string_view key) {
      if (key == "delta") return first(seen_delta) && delta(out.delta, calls);
      if (key == "finish_reason") return first(seen_finish) && opt_string(out.finish_reason);
      return skip_value(0);
    });
  }

  bool delta(Delta& out, std::vector<ToolCallDelta>* calls) {
    if (!at('{')) return false;  // a null delta included: the document decides
    bool seen[6] = {};
    return object([&](std::string_view key) {
      if (key == "content") return first(seen[0]) && news_string(out.content);
      if (key == "reasoning_content") return first(seen[1]) && news_string(out.reasoning);
      if (key == "refusal") return first(seen[2]) && opt_string(out.refusal);
      if (key == "tool_calls") {
        if (!first(seen[3])) return false;
        if (at('n')) return literal("null");
        if (!at('[')) return false;
        return array([&] { return tool_call(calls); });
      }
      // Present but null these change nothing; with a value they are the
      // document's to read.
      if (key == "thinking_blocks") return first(seen[4]) && at('n') && literal("null");
      if (key == "provider_specific_fields") return first(seen[5]) && at('n') && literal("null");
      return skip_value(0);
    });
  }

  bool tool_call(std::vector<ToolCallDelta>* calls) {
    if (!at('{')) return false;
    ToolCallDelta d;
    bool seen[3] = {};
    bool has_index = false;
    const bool ok = object([&](std::string_view key) {
      if (key == "index") {
        if (!first(seen[0])) return false;
        if (at('n')) return literal("null");
        has_index = true;
        return u64(d.index);
      }
      if (key == "id") return first(seen[1]) && opt_string(d.id);
      if (key == "function") {
        if (!first(seen[2])) return false;
        if (at('n')) return literal("null");
        if (!at('{')) return false;
        d.has_function = true;
        bool fseen[2] = {};
        return object([&](std::string_view fkey) {
          if (fkey == "name") return first(fseen[0]) && opt_string(d.name);
          if (fkey == "arguments") return first(fseen[1]) && news_string(d.arguments);
          return skip_value(0);
        });
      }
      return skip_value(0);
    });
    // Without an index the whole chunk is refused: the document says so.
    if (!ok || !has_index) return false;
    if (calls) calls->push_back(d);
    return true;
  }

  bool usage(ChunkUsage& out) {
    if (!at('{')) return false;
    bool seen[3] = {};
    return object([&](std::string_view key) {
      if (key == "prompt_tokens") return first(seen[0]) && u64(out.prompt_tokens);
      if (key == "completion_tokens") return first(seen[1]) && u64(out.completion_tokens);
      if (key == "prompt_tokens_details") {
        if (!first(seen[2])) return false;
        if (at('n')) return literal("null");
        if (!at('{')) return false;
        bool cached_seen = false;
        return object([&](std::string_view dkey) {
          if (dkey == "cached_tokens") return first(cached_seen) && u64(out.cached_tokens);
          return skip_value(0);
        });
      }
      return skip_value(0);
    });
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* member_start_ = nullptr;  // the key of the member being read
  int news_strings_ = 0;                // strings read by news_string
  const char* news_begin_ = nullptr;    // the last one's opening quote
  const char* news_end_ = nullptr;      // just past its closing quote
  std::string& arena_;
  bool valid_utf8_;  // the caller vouches for the encoding: sequences are not checked
};

}  // namespace

bool read_chunk_fast(std::string_view payload, Chunk& out, std::string& arena, ChunkMemory& memory,
                     bool valid_utf8) {
  if (arena.capacity() < payload.size()) return false;
  return FastReader(payload, arena, valid_utf8).chunk(out, memory);
}

}  // namespace quillmar::openai_chunk
