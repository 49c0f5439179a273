// Shared internals of the TOML module: access to the model's private layout
// for the parser and the writer, and the default spellings of new values.
#pragma once

#include "support/utf8.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/toml/document.hpp"
#include "support/toml/model.hpp"

namespace qm::toml::detail {

struct Access {
  static std::vector<Entry>& entries(Table& t) { return t.entries_; }
  static const std::vector<Entry>& entries(const Table& t) { return t.entries_; }
  // Appends without the layout choices of Table::insert; the key must be new.
  static Entry& add_entry(Table& t, Entry e) {
    t.index_.emplace(e.key_, t.entries_.size());
    t.entries_.push_back(std::move(e));
    return t.entries_.back();
  }
  static std::optional<std::size_t>& order(Entry& e) { return e.order_; }
  static std::optional<std::size_t> order(const Entry& e) { return e.order_; }
  static std::optional<Span>& key_span(Entry& e) { return e.key_span_; }
  static std::optional<Span>& span(Table& t) { return t.span_; }
  static std::optional<Span>& span(Value& v) { return v.span_; }
  static std::optional<std::string>& raw(Value& v) { return v.raw_; }
  static std::vector<Value>& values(Array& a) { return a.values_; }
  static Value make(Value::Data data) { return Value(std::move(data)); }
  static const Value::Data& data(const Value& v) { return v.data_; }
  static Table& root(Document& d) { return d.root_; }
  static std::string& trailing(Document& d) { return d.trailing_; }
  static bool& bom(Document& d) { return d.bom_; }
  static std::string& newline(Document& d) { return d.newline_; }
};

// Length of the well-formed UTF-8 sequence at s[i] (1 for ASCII), or 0 when
// the bytes there are not UTF-8 (overlongs, surrogates and values above
// U+10FFFF included).
using qm::utf8_sequence_length;

// Default spellings of things created by edits.
bool is_bare_key(std::string_view name);
std::string encode_key(std::string_view name);
std::string encode_string(std::string_view text);
std::string encode_integer(std::int64_t n);
std::string encode_float(double x);
std::string encode_datetime(const Datetime& dt);

// The text of a value without its own decor.
void write_value(const Value& v, std::string& out);
std::string write_document(const Document& doc);

// Human-readable key path for messages: parts joined by '.', quoted when not
// bare.
std::string display_path(const std::vector<std::string>& parts);

}  // namespace qm::toml::detail
