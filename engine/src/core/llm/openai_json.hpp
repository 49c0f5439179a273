// A strict, allocation-light JSON reader for stream payloads.
//
// A chat-completion stream is hundreds of thousands of small JSON documents,
// each read once and thrown away; the general reader (support/json_reader)
// keeps positions and error texts for reporting, which is wasted work here
// where a bad payload is simply skipped. This reader accepts exactly RFC 8259
// JSON (no byte-order mark, no trailing commas, no lone surrogates, no
// control characters in strings, valid UTF-8) and answers only "good" or
// "bad". Its storage is reused from one payload to the next.
//
// Private to the OpenAI-style decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_scan.hpp"

namespace quillmar::openai_json {

using qm::json::hex_digit;
using qm::json::plain_run;

enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct Node {
  Type type = Type::Null;
  bool boolean = false;
  bool in_arena = false;    // the string's text lives in the arena (it had escapes)
  std::uint32_t span = 1;   // nodes in this subtree, itself included
  std::uint32_t size = 0;   // string bytes; element or member count
  std::uint32_t begin = 0;  // the value's raw text: [begin, end) of the input
  std::uint32_t end = 0;
  std::uint32_t str = 0;  // string start in the input or the arena
  std::uint64_t u = 0;    // Unsigned
};

class Document;

// A view of one value; valid until the document reads the next payload.
class Value {
 public:
  Type type() const noexcept { return node().type; }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }
  std::uint64_t as_unsigned() const noexcept { return node().u; }
  std::string_view as_string() const noexcept;
  // The value exactly as it stands in the input.
  std::string_view raw() const noexcept;

  struct Member;

  template <class T>
  class Iterator {
   public:
    T operator*() const;
    Iterator& operator++() {
      index_ += step();
      return *this;
    }
    bool operator==(const Iterator& o) const noexcept { return index_ == o.index_; }

   private:
    friend class Value;
    Iterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    std::uint32_t step() const noexcept;
    const Document* doc_;
    std::uint32_t index_;
  };
  template <class It>
  struct Range {
    It first, last;
    It begin() const { return first; }
    It end() const { return last; }
  };

  Range<Iterator<Value>> elements() const noexcept {
    return {{doc_, index_ + 1}, {doc_, index_ + node().span}};
  }
  Range<Iterator<Member>> members() const noexcept {
    return {{doc_, index_ + 1}, {doc_, index_ + node().span}};
  }
  // The first member named `key` (objects only).
  std::optional<Value> find(std::string_view key) const noexcept;

 private:
  friend class Document;
  template <class T>
  friend class Iterator;
  Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const Node& node() const noexcept;
  const Document* doc_;
  std::uint32_t index_;
};

class Document {
 public:
  static constexpr std::size_t kKeptNodes = 4096;
  static constexpr std::size_t kKeptArenaBytes = 64 * 1024;

  // Reads exactly one JSON value surrounded by JSON white space at most.
  // False for anything else; the previous contents are gone either way.
  bool read(std::string_view text);
  Value root() const noexcept { return Value(this, 0); }
  // Gives back the storage after an unusually large payload, so a thread
  // that keeps a document does not keep its peak size for ever.
  void shrink() {
    if (nodes_.capacity() > kKeptNodes) std::vector<Node>().swap(nodes_);
    if (arena_.capacity() > kKeptArenaBytes) std::string().swap(arena_);
  }

 private:
  friend class Value;
  template <class T>
  friend class Value::Iterator;
  bool parse_value(std::uint32_t depth);
  bool parse_string();
  bool skip_string_text() noexcept;
  bool parse_number();
  bool parse_literal(std::string_view word, Type type, bool boolean);
  // Called between every two tokens, and compact payloads have no white
  // space at all: kept inline so that costs one comparison.
  void skip_ws() noexcept {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Node> nodes_;
  std::string arena_;
};

struct Value::Member {
  Value key;
  Value value;
  std::string_view name() const noexcept { return key.as_string(); }
};

inline const Node& Value::node() const noexcept {
  return doc_->nodes_[index_];
}

inline std::string_view Value::as_string() const noexcept {
  const Node& n = node();
  const char* base = n.in_arena ? doc_->arena_.data() : doc_->text_.data();
  return {base + n.str, n.size};
}

inline std::string_view Value::raw() const noexcept {
  return doc_->text_.substr(node().begin, node().end - node().begin);
}

template <>
inline Value Value::Iterator<Value>::operator*() const {
  return Value(doc_, index_);
}
template <>
inline Value::Member Value::Iterator<Value::Member>::operator*() const {
  return {Value(doc_, index_), Value(doc_, index_ + 1)};
}
template <>
inline std::uint32_t Value::Iterator<Value>::step() const noexcept {
  return doc_->nodes_[index_].span;
}
template <>
inline std::uint32_t Value::Iterator<Value::Member>::step() const noexcept {
  return 1 + doc_->nodes_[index_ + 1].span;
}

}  // namespace quillmar::openai_json
