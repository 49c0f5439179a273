#include "app/profile/toml_merge.hpp"

#include <string>
#include <vector>

namespace quillmar::app {

namespace toml = qm::toml;

namespace {

bool is_standard_or_array_of_tables(const toml::Item& item) {
  return item.kind() != toml::ItemKind::kValue;
}

// The values' own text, without their decoration.
bool same_text(const toml::Value& a, const toml::Value& b) {
  if (a.raw() && b.raw()) return *a.raw() == *b.raw();
  return a.to_toml() == b.to_toml();
}

void add_fresh(toml::Table& existing, const std::string& key, const toml::Item& fresh) {
  toml::Item copy = fresh;
  clear_table_positions(copy);
  const bool is_value = copy.kind() == toml::ItemKind::kValue;
  // A new key-value takes the table's style, not the fresh text's spacing.
  if (is_value) copy.as_value()->decor().clear();
  // A table that came first in the fresh text has no blank line before its
  // header there. Added below what the file already holds, it gets the one
  // blank line that every table of the pretty form has after the first.
  toml::Table* table = copy.as_table();
  const bool something_before = existing.kind() == toml::TableKind::kStandard || !existing.empty();
  if (table && table->kind() == toml::TableKind::kStandard && something_before &&
      table->decor().prefix.value_or("").empty()) {
    table->decor().prefix = std::string(1, '\n');
  }
  existing.insert(key, std::move(copy));
  // Lines the writer adds end with LF, also in a CR LF file; inside an inline
  // table an entry has no line of its own.
  if (is_value && existing.kind() != toml::TableKind::kInline) {
    existing.entry(key)->set_newline("\n");
  }
}

}  // namespace

void merge_toml_table(toml::Table& existing, const toml::Table& fresh, const toml::Table* base) {
  std::vector<std::string> gone;
  for (const toml::Entry& e : existing.entries()) {
    if (!fresh.contains(e.key())) gone.push_back(e.key());
  }
  for (const std::string& key : gone) existing.remove(key);

  for (const toml::Entry& fe : fresh.entries()) {
    const std::string& key = fe.key();
    const toml::Item& f = fe.item();
    const toml::Item* b = base ? base->get(key) : nullptr;
    toml::Item* e = existing.get(key);
    if (!e) {
      if (!(b && toml_items_match(*b, f))) add_fresh(existing, key, f);
      continue;
    }
    toml::Table* et = e->as_table_like();
    const toml::Table* ft = f.as_table_like();
    if (et && ft) {
      merge_toml_table(*et, *ft, b ? b->as_table_like() : nullptr);
      if (et->kind() == toml::TableKind::kImplicit && et->empty()) existing.remove(key);
      continue;
    }
    if (is_standard_or_array_of_tables(*e) || is_standard_or_array_of_tables(f)) {
      toml::Item copy = f;
      clear_table_positions(copy);
      existing.replace(key, std::move(copy));
      continue;
    }
    if (!toml_values_match(*e->as_value(), *f.as_value())) {
      existing.set_value(key, *f.as_value());
    }
  }
}

bool toml_values_match(const toml::Value& a, const toml::Value& b) {
  const toml::Array* x = a.as_array();
  const toml::Array* y = b.as_array();
  if (x && y) {
    // In the plain form only the elements' own text is left, and a nested
    // array keeps its layout in that text.
    if (x->size() != y->size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!same_text((*x)[i], (*y)[i])) return false;
    }
    return true;
  }
  return same_text(a, b);
}

bool toml_items_match(const toml::Item& a, const toml::Item& b) {
  const toml::Value* va = a.as_value();
  const toml::Value* vb = b.as_value();
  if (va && vb) return toml_values_match(*va, *vb);
  const toml::Table* ta = a.as_table_like();
  const toml::Table* tb = b.as_table_like();
  if (!ta || !tb || ta->size() != tb->size()) return false;
  for (const toml::Entry& e : ta->entries()) {
    const toml::Item* other = tb->get(e.key());
    if (!other || !toml_items_match(e.item(), *other)) return false;
  }
  return true;
}

void clear_table_positions(toml::Item& item) {
  item.clear_positions();
}

}  // namespace quillmar::app
