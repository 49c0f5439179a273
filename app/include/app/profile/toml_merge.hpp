// The three-way merge that writes a record into a file the user keeps.
//
// `existing` is the current file's document, changed in place; `fresh` is the
// record written afresh by the pretty writer; `base` is the current file's
// own meaning written by the same writer. Comparing fresh with base, rather
// than with the file, tells a key the file leaves out because it holds the
// default (left out) from one the record changed (written).
//
// Plain functions on values; no state, no locks, no I/O.
#pragma once

#include "support/toml/model.hpp"

namespace quillmar::app {

// 1. Every key of `existing` that `fresh` lacks is removed, with the comment
//    lines above it (keys the record does not know go at every save).
// 2. For every key of `fresh`, in its order:
//    - missing from `existing`: nothing when base holds a matching item (the
//      file leaves out what it already means); else a copy, without table
//      positions, added after the table's last item (a key-value in the
//      table's style, one blank around `=`, no comment; a table with its
//      header's layout from the fresh text);
//    - both table-like (standard or inline, in any mix): merged recursively,
//      so an inline table stays inline and a dotted key stays dotted; an
//      implicit table left without sub-tables goes, as it writes nothing;
//    - either a standard table or an array of tables: replaced whole by a
//      copy of `fresh`'s, keeping the key's place;
//    - two values: untouched when they match, else the value is replaced
//      keeping the line's spaces and comment.
void merge_toml_table(qm::toml::Table& existing, const qm::toml::Table& fresh,
                      const qm::toml::Table* base);

// The two values, without their own decoration, write to the same text;
// arrays are compared in their plain single-line form, so line breaks,
// indentation, comments and a trailing comma inside them do not count.
bool toml_values_match(const qm::toml::Value& a, const qm::toml::Value& b);

// Values by toml_values_match; table-like items by the same keys with
// matching items, in any order; anything else does not match.
bool toml_items_match(const qm::toml::Item& a, const qm::toml::Item& b);

// Forgets the document positions of every table in `item`, so that the
// writer puts them right after the table that precedes them in the tree.
void clear_table_positions(qm::toml::Item& item);

}  // namespace quillmar::app
