// Fuzzes the TOML document layer: any input either fails with a renderable
// error, or parses into a document that writes back byte for byte and reads
// back to the same data; edits on it must also read back to the edited data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/toml.hpp"

namespace {

using qm::toml::Document;
using qm::toml::Item;
using qm::toml::Table;
using qm::toml::Value;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "toml_fuzz: %s\n", what);
    std::abort();
  }
}

// Writes the edited document and reads it back: it must parse and hold the
// same data as the edited model.
void require_reads_back(const Document& edited, const char* what) {
  const std::string text = edited.to_string();
  auto again = Document::parse(text);
  if (!again) std::fprintf(stderr, "%s\n%s", text.c_str(), again.error().render(text).c_str());
  require(again.has_value(), what);
  require(qm::toml::data_equal(again->root(), edited.root()), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = Document::parse(text);
  if (!parsed) {
    const auto& e = parsed.error();
    require(e.line >= 1 && e.column >= 1, "error position");
    require(e.render(text).starts_with("TOML parse error at line "), "error form");
    return 0;
  }
  const Document& doc = *parsed;
  require(doc.to_string() == text, "unchanged document not written back byte for byte");
  auto again = Document::parse(text);
  require(again && qm::toml::data_equal(again->root(), doc.root()), "re-parse differs");

  const auto entries = doc.root().entries();
  if (!entries.empty()) {
    Document removed = doc;
    removed.root().remove(entries.front().key());
    require_reads_back(removed, "removing the first key");
  }
  {
    Document added = doc;
    if (added.root().insert("fuzz \"key\"", Item(Value::string("line\nbreak 'q'")))) {
      require_reads_back(added, "adding a top-level key");
    }
  }
  for (const auto& e : entries) {
    if (e.item().as_table() == nullptr) continue;
    Document added = doc;
    Table* t = added.root().get(e.key())->as_table();
    if (t->insert("fuzz_key", Item(Value::integer(-1))))
      require_reads_back(added, "adding a key to a table");
    Document replaced = doc;
    for (const auto& inner : replaced.root().get(e.key())->as_table()->entries()) {
      if (inner.item().as_value()) {
        std::string key = inner.key();
        replaced.root().get(e.key())->as_table()->set_value(key, Value::boolean(true));
        require_reads_back(replaced, "replacing a value");
        break;
      }
    }
    break;
  }
  {
    // Without positions every table is written in tree order, which must
    // still be a valid document with the same data.
    Document cleared = doc;
    cleared.root().clear_positions();
    require_reads_back(cleared, "clearing table positions");
  }
  for (const auto& e : entries) {
    if (e.item().as_array_of_tables() == nullptr) continue;
    // One element without a position among elements with positions.
    Document partly = doc;
    (*partly.root().get(e.key())->as_array_of_tables())[0].clear_positions();
    require_reads_back(partly, "clearing the positions of one array element");
    break;
  }
  {
    Document appended = doc;
    // The path may run through an array of tables, where get() does not go:
    // use the table handed back.
    if (Table* t = appended.append_table({"fuzz", "new table"})) {
      t->insert("k", Item(Value::floating(0.5)));
      require_reads_back(appended, "appending a table");
    }
  }
  return 0;
}
