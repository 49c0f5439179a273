// The lossless TOML document model: a tree of tables, arrays and scalar values
// in which every item also owns the text around it (its "decor"), so that a
// parsed document is written back byte for byte and an edit touches only the
// lines it changes.
//
// Ownership of the text:
// - A key-value line: the blank lines, whole-line comments and indentation
//   before it are the prefix of the first part of its key; the blanks before
//   `=` are the suffix of the last part; the blanks after `=` are the prefix of
//   the value, and the blanks and comment after the value are its suffix; the
//   line break is the entry's newline.
// - A table header: the text before it is the table's decor prefix, the text
//   after `]` up to the line break its decor suffix.
// - Inside an array or an inline table: the text before an element (after `[`,
//   `{` or a comma) is the element's prefix, the text after it up to a comma or
//   the closing bracket its suffix; the text after a trailing comma is the
//   container's trailing text.
// - The text after the last item of the document is the document's trailing
//   text.
// Unset decor (std::nullopt) means "not from the source": the writer uses its
// default for the context (one blank around `=`, a blank line before a new
// table header, LF line breaks unless the document uses CR LF).
//
// Dotted keys: `a.b.c = 1` creates the dotted tables `a` and `a.b`; the value
// lives in `a.b` under `c`, and its entry keeps the whole key as written. Each
// key-value line remembers its place in the document, so lines of different
// dotted tables that interleave in the file are written back in that order.
//
// Thread safety: plain values, like the standard containers (concurrent reads
// are safe; a write needs exclusive access).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/toml/error.hpp"

namespace qm::toml {

class Array;
class ArrayOfTables;
class Entry;
class Item;
class Table;
class Value;

namespace detail {
struct Access;

// A heap-held value with value semantics (deep copy), so that recursive types
// can hold each other and tables keep their address when their siblings move.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&& o) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&& o) noexcept = default;
  ~Box() = default;
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};
}  // namespace detail

// Text around a piece of syntax, kept verbatim. See the file comment.
struct Decor {
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;
  void clear() {
    prefix.reset();
    suffix.reset();
  }
  friend bool operator==(const Decor&, const Decor&) = default;
};

// One part of a key as written: `name`, `"quoted name"` or `'literal'`.
struct Key {
  std::string name;                // the decoded key
  std::optional<std::string> raw;  // the text as written; unset: written by the default rules
  Decor decor;                     // the blanks (and, for a line's first part, lines) around it
  std::optional<Span> span;        // of `raw` in the source

  Key() = default;
  explicit Key(std::string n) : name(std::move(n)) {}
};

struct Date {
  int year = 0;
  int month = 1;
  int day = 1;
  friend bool operator==(const Date&, const Date&) = default;
};

struct Time {
  int hour = 0;
  int minute = 0;
  int second = 0;                // 0 when the text leaves the seconds out
  std::uint32_t nanosecond = 0;  // fractions finer than a nanosecond are cut off
  friend bool operator==(const Time&, const Time&) = default;
};

// A date, a time or both; an offset only with both. Which parts are set is the
// TOML kind: offset date-time, local date-time, local date or local time.
struct Datetime {
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<int> offset_minutes;  // "Z" is 0
  friend bool operator==(const Datetime&, const Datetime&) = default;
};

enum class ValueKind {
  kString,
  kInteger,
  kFloat,
  kBoolean,
  kOffsetDateTime,
  kLocalDateTime,
  kLocalDate,
  kLocalTime,
  kArray,
  kInlineTable,
};
// "string", "integer", "float", "boolean", "offset date-time", "local
// date-time", "local date", "local time", "array", "inline table".
std::string_view kind_name(ValueKind kind);

// A key as the writer spells a new one: bare when it can be (ASCII letters,
// digits, `-` and `_`), else quoted, in single quotes when that needs no
// escapes.
std::string key_to_toml(std::string_view name);

enum class TableKind {
  kRoot,      // the document's top level
  kStandard,  // has a header line ([a.b], or [[a.b]] for an element of an array of tables)
  kImplicit,  // created by a header of a sub-table; written without a header while it has no values
  kDotted,    // created by dotted keys; its values are written in the body of an enclosing table
  kInline,    // the table of an inline-table value
};

enum class ItemKind { kValue, kTable, kArrayOfTables };

// An array value: its elements with their decor, and the text before `]`.
class Array {
 public:
  Array() = default;

  std::size_t size() const;
  bool empty() const;
  const Value& operator[](std::size_t i) const;
  Value& operator[](std::size_t i);
  std::span<const Value> values() const;
  std::span<Value> values();

  // Appends an element laid out like the ones before it (same line style and
  // indentation for a multi-line array, one blank after the comma otherwise).
  void push_back(Value v);
  void erase(std::size_t i);
  void clear();

  bool trailing_comma() const { return trailing_comma_; }
  void set_trailing_comma(bool on) { trailing_comma_ = on; }
  // The text after the last element (and its trailing comma) before `]`.
  const std::string& trailing() const { return trailing_; }
  void set_trailing(std::string text) { trailing_ = std::move(text); }

  // The plain single-line form: no text before the first element, one blank
  // before each other one, nothing after an element, no trailing comma.
  // Only this array's own elements are re-laid; nested arrays keep theirs.
  void reset_layout();

 private:
  friend struct detail::Access;
  std::vector<Value> values_;
  std::string trailing_;
  bool trailing_comma_ = false;
};

// A string, integer, float, boolean, date-time, array or inline table, with
// the text it was written as and its decor.
class Value {
 public:
  Value();  // an empty string
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  // New values have no text of their own yet: the writer spells them by the
  // default rules (strings in the lightest quoting that needs no escapes,
  // keys bare when they can be, decimal integers, shortest round-trip floats).
  static Value string(std::string text);
  static Value integer(std::int64_t n);
  static Value floating(double x);
  static Value boolean(bool b);
  static Value datetime(const Datetime& dt);
  static Value array(Array a = {});
  static Value array_of_strings(const std::vector<std::string>& items);
  static Value inline_table(Table t);

  ValueKind kind() const;
  std::optional<std::string_view> as_string() const;
  std::optional<std::int64_t> as_integer() const;
  std::optional<double> as_float() const;
  std::optional<bool> as_bool() const;
  const Datetime* as_datetime() const;
  const Array* as_array() const;
  Array* as_array();
  const Table* as_inline_table() const;
  Table* as_inline_table();

  // The source text of a string, number, boolean or date-time as read; unset
  // for new values and for arrays and inline tables (whose text is made of
  // their elements and decor).
  const std::optional<std::string>& raw() const { return raw_; }
  // The value's own text, without its decor, as the writer would put it.
  std::string to_toml() const;

  const Decor& decor() const { return decor_; }
  Decor& decor() { return decor_; }
  // From the first to the last character of the value in the source.
  std::optional<Span> span() const { return span_; }

 private:
  friend struct detail::Access;
  using Data =
      std::variant<std::string, std::int64_t, double, bool, Datetime, Array, detail::Box<Table>>;
  explicit Value(Data data);
  Data data_;
  std::optional<std::string> raw_;
  Decor decor_;
  std::optional<Span> span_;
};

// A table: its entries in the order they were first defined, plus the layout
// of its header (standard tables) or of its braces (inline tables).
class Table {
 public:
  explicit Table(TableKind kind = TableKind::kStandard);

  TableKind kind() const { return kind_; }
  void set_kind(TableKind kind) { kind_ = kind; }

  std::size_t size() const;
  bool empty() const;
  bool contains(std::string_view key) const;
  const Item* get(std::string_view key) const;
  Item* get(std::string_view key);
  const Entry* entry(std::string_view key) const;
  Entry* entry(std::string_view key);
  std::span<const Entry> entries() const;
  std::span<Entry> entries();
  // Follows a path of keys through tables and inline tables (not into arrays).
  const Item* find(std::span<const std::string_view> path) const;
  Item* find(std::span<const std::string_view> path);
  const Item* find(std::initializer_list<std::string_view> path) const {
    return find(std::span(path.begin(), path.size()));
  }
  Item* find(std::initializer_list<std::string_view> path) {
    return find(std::span(path.begin(), path.size()));
  }

  // Appends a new entry; nullptr when the key exists. A value is written
  // after the last key-value of this table's body, with that line's
  // indentation and line break; a table without a position is written after
  // the table that precedes it in the table tree (see clear_positions).
  Item* insert(std::string key, Item item);
  // Removes the entry with everything it owns: for a key-value its line and
  // the comment lines directly above it, for a table its header, body,
  // sub-tables and the comment lines above its header.
  bool remove(std::string_view key);
  // Puts `item` in place of the entry's item, keeping the entry's place and
  // its key as written (with the comment lines above it).
  Item* replace(std::string_view key, Item item);
  // Replaces a value keeping the whole line: the key as written, the blanks
  // after `=` and the trailing comment. False when the key is absent or is not
  // a value.
  bool set_value(std::string_view key, Value value);
  // Forgets the document positions of this table and every table inside it,
  // so that they are written right after the table that precedes them in the
  // tree (a table before its sub-tables, sub-tables in key order).
  void clear_positions();

  // Header tables: the text before the header line and after it (comment).
  const Decor& decor() const { return decor_; }
  Decor& decor() { return decor_; }
  // The header's key path as written; empty when not read from a header.
  const std::vector<Key>& header() const { return header_; }
  std::vector<Key>& header() { return header_; }
  // The header line's line break ("" when the header ends the file).
  const std::optional<std::string>& newline() const { return newline_; }
  void set_newline(std::optional<std::string> nl) { newline_ = std::move(nl); }
  // The rank of the header line in the document; tables are written in this
  // order. Unset for tables without a header and for new tables.
  std::optional<std::size_t> position() const { return position_; }
  void set_position(std::optional<std::size_t> p) { position_ = p; }

  // Inline tables: the text before `}` after the last entry (and comma).
  const std::optional<std::string>& trailing() const { return trailing_; }
  void set_trailing(std::optional<std::string> text) { trailing_ = std::move(text); }
  bool trailing_comma() const { return trailing_comma_; }
  void set_trailing_comma(bool on) { trailing_comma_ = on; }

  // Where the table is defined: the header for a header table, the braces
  // for an inline table, the first key that created it otherwise, the whole
  // text for the root.
  std::optional<Span> span() const { return span_; }

 private:
  friend struct detail::Access;
  void reindex();

  TableKind kind_;
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
  Decor decor_;
  std::vector<Key> header_;
  std::optional<std::string> newline_;
  std::optional<std::size_t> position_;
  std::optional<std::string> trailing_;
  bool trailing_comma_ = false;
  std::optional<Span> span_;
};

// The elements of an array of tables ([[name]] headers), each a standard table.
class ArrayOfTables {
 public:
  std::size_t size() const { return tables_.size(); }
  bool empty() const { return tables_.empty(); }
  const Table& operator[](std::size_t i) const { return tables_[i]; }
  Table& operator[](std::size_t i) { return tables_[i]; }
  std::span<const Table> tables() const { return tables_; }
  std::span<Table> tables() { return tables_; }
  Table& push_back(Table t);
  void erase(std::size_t i);

 private:
  friend struct detail::Access;
  std::vector<Table> tables_;
};

// What a key of a table holds: a value, a table or an array of tables.
class Item {
 public:
  Item(Value v);          // NOLINT(google-explicit-constructor): items are built from these
  Item(Table t);          // NOLINT(google-explicit-constructor)
  Item(ArrayOfTables a);  // NOLINT(google-explicit-constructor)

  ItemKind kind() const;
  const Value* as_value() const;
  Value* as_value();
  const Table* as_table() const;  // a table item (not an inline-table value)
  Table* as_table();
  const ArrayOfTables* as_array_of_tables() const;
  ArrayOfTables* as_array_of_tables();
  // A table item or an inline-table value: anything that reads as a table.
  const Table* as_table_like() const;
  Table* as_table_like();

  std::optional<Span> span() const;
  void clear_positions();

 private:
  friend struct detail::Access;
  std::variant<Value, detail::Box<Table>, ArrayOfTables> data_;
};

// One key of a table with its item. For a value, the entry also keeps how its
// key-value line was written.
class Entry {
 public:
  Entry(std::string key, Item item) : key_(std::move(key)), item_(std::move(item)) {}

  const std::string& key() const { return key_; }
  const Item& item() const { return item_; }
  Item& item() { return item_; }
  // Where the key is in the source: for a value, the last part of its key on
  // its line; for a table, the key in the header or the first dotted key that
  // created it.
  std::optional<Span> key_span() const { return key_span_; }

  // A value's key as written, from the table whose body holds the line (so
  // more than one part for a dotted key); empty for tables and new entries.
  const std::vector<Key>& key_path() const { return key_path_; }
  std::vector<Key>& key_path() { return key_path_; }
  // The line break ending a key-value line ("" at the end of the file; unset
  // inside inline tables and for new entries).
  const std::optional<std::string>& newline() const { return newline_; }
  void set_newline(std::optional<std::string> nl) { newline_ = std::move(nl); }

 private:
  friend struct detail::Access;
  std::string key_;
  Item item_;
  std::vector<Key> key_path_;
  std::optional<std::string> newline_;
  std::optional<std::size_t> order_;  // rank of the line in the document
  std::optional<Span> key_span_;
};

// True when the two hold the same data, whatever their layout: tables
// compare as unordered maps (a table item equals an inline table with the same
// entries, an array of tables equals an array of inline tables), NaN equals
// NaN, and -0.0 differs from 0.0.
bool data_equal(const Value& a, const Value& b);
bool data_equal(const Table& a, const Table& b);
bool data_equal(const Item& a, const Item& b);

}  // namespace qm::toml
