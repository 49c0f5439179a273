// A TOML 1.1 document that keeps every byte of its source: parse it, query
// and edit it as a tree (model.hpp), and write it back. An unchanged document
// is written back byte for byte, CR LF line breaks, a leading byte-order mark
// and a missing final line break included.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/toml/error.hpp"
#include "support/toml/model.hpp"

namespace qm::toml {

class Document {
 public:
  Document();

  // Parses and validates TOML 1.1 (which accepts all of TOML 1.0). Fails on
  // the first error with its position; nothing else is returned then. A
  // leading UTF-8 byte-order mark is skipped (and written back). Tables and
  // arrays nested more than kMaxNesting deep (counting header and dotted key
  // parts, inline tables and arrays) are refused, so that hostile input cannot
  // exhaust the stack of the recursive writer and destructors.
  static Result<Document, ParseError> parse(std::string_view text);
  static constexpr int kMaxNesting = 256;

  std::string to_string() const;

  const Table& root() const { return root_; }
  Table& root() { return root_; }
  const Item* get(std::span<const std::string_view> path) const { return root_.find(path); }
  Item* get(std::span<const std::string_view> path) { return root_.find(path); }
  const Item* get(std::initializer_list<std::string_view> path) const { return root_.find(path); }
  Item* get(std::initializer_list<std::string_view> path) { return root_.find(path); }

  // Adds the header table `path` as the last table of the document, creating
  // missing parent tables as implicit ones (or turning an implicit table at
  // `path` into a header table). nullptr when the path is empty, when a
  // value or array is in the way, or when `path` already is a header table.
  Table* append_table(std::span<const std::string_view> path);
  Table* append_table(std::initializer_list<std::string_view> path) {
    return append_table(std::span(path.begin(), path.size()));
  }
  // Removes the item at `path` (see Table::remove). False when absent.
  bool remove(std::span<const std::string_view> path);
  bool remove(std::initializer_list<std::string_view> path) {
    return remove(std::span(path.begin(), path.size()));
  }

  // Whitespace and comments after the last item.
  const std::string& trailing() const { return trailing_; }
  void set_trailing(std::string text) { trailing_ = std::move(text); }
  bool has_bom() const { return bom_; }
  // The line break of the source ("\r\n" when its first line break is CR LF),
  // used for the lines that edits add.
  const std::string& newline() const { return newline_; }
  // A writer with its own convention (say, LF for every line it adds, even to
  // a CR LF file) sets it before editing.
  void set_newline(std::string newline) { newline_ = std::move(newline); }

 private:
  friend struct detail::Access;
  Table root_;
  std::string trailing_;
  bool bom_ = false;
  std::string newline_ = "\n";
};

}  // namespace qm::toml
