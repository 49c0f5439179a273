// The strict JSON reader: standard JSON in, a read-only document out whose
// values remember where they stand in the text, and errors worded the way
// the rest of the system reports JSON faults ("missing field `x` at line 3
// column 7").
//
// The document keeps every object member in document order, duplicates
// included, so that record decoders (support/json_decode.hpp) can refuse a
// second copy of a field they know while skipping unknown members however
// often they occur.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/result.hpp"

namespace qm::json {

// A fault found while reading or decoding.
struct Error {
  // The fault alone, e.g. "invalid type: null, expected a string".
  std::string message;
  // 1-based line; 0 when the fault has no position.
  std::size_t line = 0;
  // Bytes from the start of the line up to and including the byte where the
  // fault was noticed (0 at the very start of a line, e.g. in empty input).
  std::size_t column = 0;
  // Byte offset matching line and column.
  std::size_t offset = 0;
  // Where in the document the fault lies: "." for the root value,
  // "meta.skills[1]" for an element below it. Empty for syntax errors.
  std::string path;

  // "<message> at line L column C", or the message alone without position.
  std::string to_string() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Decoded = Result<T, Error>;

// Unsigned: an integer >= 0 that fits in 64 bits. Signed: a negative integer
// that fits in 64 bits. Float: every other number (a fraction, an exponent,
// or an integer out of the 64-bit range; "-0" too, as the value -0.0).
enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// How deep arrays and objects may nest in any JSON text the system reads.
// The document itself is flat, but consumers such as to_json() and
// nlohmann's own copy, comparison and dump recurse once per level; and the
// peers we send values on to (ACP clients, providers) mostly stop at this
// same depth, so a deeper value is refused where it comes in rather than
// passed on to someone who cannot read it.
inline constexpr std::size_t kMaxDepth = 128;

struct ReadOptions {
  // Nesting deeper than this fails with "recursion limit exceeded".
  std::size_t max_depth = kMaxDepth;
};

namespace detail {

// One value in document order. An object's children are its members as
// pairs (key node, value subtree); an array's children are its elements.
struct Node {
  Type type = Type::Null;
  bool boolean = false;
  std::uint32_t size = 0;  // string length in bytes; member or element count
  std::uint32_t span = 1;  // nodes in this subtree, itself included
  std::uint32_t pos = 0;   // offset just after a scalar; just after '{' or '['
  std::uint32_t end = 0;   // offset just after the value's last byte
  union {
    const char* str;
    std::uint64_t u;
    std::int64_t i;
    double d;
  };
  Node() : u(0) {}
};

struct DocumentData;

}  // namespace detail

class Value;
class Record;

// A borrowed view of one value of a Document; cheap to copy. Valid while the
// Document lives (moving the Document keeps it valid). Accessors of one type
// (as_string(), members() ...) require a value of that type.
class Value {
 public:
  Type type() const noexcept { return node().type; }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  bool is_number() const noexcept {
    return type() == Type::Unsigned || type() == Type::Signed || type() == Type::Float;
  }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }

  bool as_bool() const noexcept { return node().boolean; }
  std::uint64_t as_unsigned() const noexcept { return node().u; }
  std::int64_t as_signed() const noexcept { return node().i; }
  // Any number, converted.
  double as_double() const noexcept;
  // Unescaped text; points into the input or into the document.
  std::string_view as_string() const noexcept { return {node().str, node().size}; }
  // Number of elements or members (members counted with their duplicates).
  std::size_t size() const noexcept { return node().size; }

  class ElementIterator;
  class MemberIterator;
  struct Member;
  template <class It>
  struct Range {
    It first, last;
    It begin() const { return first; }
    It end() const { return last; }
  };
  Range<ElementIterator> elements() const noexcept;  // arrays
  Range<MemberIterator> members() const noexcept;    // objects, in document order
  // The first member named `key`, if any (objects only).
  std::optional<Value> find(std::string_view key) const noexcept;

  // Where errors about this value are reported: just after a scalar, just
  // after the opening bracket of a container.
  std::size_t offset() const noexcept { return node().pos; }
  // Just after the value's last byte (the closing bracket of a container).
  std::size_t end_offset() const noexcept { return node().end; }
  // The value's location as "a.b[2]" ("." for the root).
  std::string path() const;

  // An error with this value's path, positioned at offset() or, with
  // `at_end`, at end_offset(). Building one walks the document (for path,
  // line and column): errors are for reporting, not for trying alternatives
  // in a loop.
  Error error(std::string message, bool at_end = false) const;
  // "invalid type: <unexpected()>, expected <expected>".
  Error invalid_type(std::string_view expected) const;
  // "invalid value: <unexpected()>, expected <expected>".
  Error invalid_value(std::string_view expected) const;
  // What was found, in the words of the error messages: "null",
  // "boolean `true`", "integer `5`", "floating point `1.5`",
  // "string \"abc\"", "sequence", "map".
  std::string unexpected() const;

  // A copy as nlohmann JSON. A repeated key keeps its first position
  // (ordered_json) and its last value.
  nlohmann::ordered_json to_ordered_json() const;
  nlohmann::json to_json() const;

  friend bool operator==(const Value& a, const Value& b) noexcept {
    return a.doc_ == b.doc_ && a.index_ == b.index_;
  }

 private:
  friend class Document;
  friend class Record;
  friend struct detail::DocumentData;
  Value(const detail::DocumentData* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const detail::Node& node() const noexcept;

  const detail::DocumentData* doc_;
  std::uint32_t index_;
};

namespace detail {

struct DocumentData {
  std::string_view text;
  std::vector<Node> nodes;
  std::vector<std::unique_ptr<char[]>> blocks;  // unescaped strings
  std::size_t block_used = 0;
  std::size_t block_size = 0;

  const char* store(std::string_view s);
  Value value(std::uint32_t index) const { return Value(this, index); }
};

}  // namespace detail

inline const detail::Node& Value::node() const noexcept {
  return doc_->nodes[index_];
}

struct Value::Member {
  Value key;  // a string; errors about the key itself (a duplicate) go here
  Value value;
  std::string_view name() const noexcept { return key.as_string(); }
};

class Value::ElementIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Value;

  ElementIterator() = default;
  Value operator*() const { return doc_->value(index_); }
  ElementIterator& operator++() {
    index_ += doc_->nodes[index_].span;
    return *this;
  }
  ElementIterator operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  friend bool operator==(const ElementIterator& a, const ElementIterator& b) {
    return a.index_ == b.index_;
  }

 private:
  friend class Value;
  ElementIterator(const detail::DocumentData* d, std::uint32_t i) : doc_(d), index_(i) {}
  const detail::DocumentData* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

class Value::MemberIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Member;

  MemberIterator() = default;
  Member operator*() const { return {doc_->value(index_), doc_->value(index_ + 1)}; }
  MemberIterator& operator++() {
    index_ += 1 + doc_->nodes[index_ + 1].span;
    return *this;
  }
  MemberIterator operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  friend bool operator==(const MemberIterator& a, const MemberIterator& b) {
    return a.index_ == b.index_;
  }

 private:
  friend class Value;
  MemberIterator(const detail::DocumentData* d, std::uint32_t i) : doc_(d), index_(i) {}
  const detail::DocumentData* doc_ = nullptr;
  std::uint32_t index_ = 0;
};

inline auto Value::elements() const noexcept -> Range<ElementIterator> {
  return {{doc_, index_ + 1}, {doc_, index_ + node().span}};
}
inline auto Value::members() const noexcept -> Range<MemberIterator> {
  return {{doc_, index_ + 1}, {doc_, index_ + node().span}};
}

// A parsed document. It borrows the text it was read from: keep that text
// alive and unchanged while the document or any Value of it is in use.
class Document {
 public:
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  Value root() const noexcept { return data_->value(0); }
  std::string_view text() const noexcept { return data_->text; }

 private:
  friend Decoded<Document> read(std::string_view text, const ReadOptions& options);
  Document() : data_(std::make_unique<detail::DocumentData>()) {}
  std::unique_ptr<detail::DocumentData> data_;
};

// Reads exactly one JSON value; only JSON white space may surround it. A
// leading byte-order mark is refused ("expected value at line 1 column 1").
// Syntax errors read like "EOF while parsing a value", "expected `,` or `}`",
// "key must be a string", "trailing characters", "trailing comma",
// "expected value", "expected ident", "invalid number", "invalid escape",
// "number out of range", "control character (\u0000-\u001F) found while
// parsing a string", "recursion limit exceeded".
Decoded<Document> read(std::string_view text, const ReadOptions& options = {});

// Line and column (as in Error) of a byte offset of `text`.
void line_column(std::string_view text, std::size_t offset, std::size_t& line,
                 std::size_t& column) noexcept;

// Appends the quoted debug form of a text (escapes for quote, backslash and
// control characters) in which the "invalid type: string ..." messages quote
// values.
void append_debug_string(std::string& out, std::string_view s);

}  // namespace qm::json
