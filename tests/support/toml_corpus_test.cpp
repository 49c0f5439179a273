// Round trip of the hand-written TOML corpus, and toml++ as an independent
// oracle for the values read from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "support/toml.hpp"

namespace qm::toml {
namespace {

namespace fs = std::filesystem;

// Reads the .toml files of the corpus directory and checks that Document writes them back
// unchanged, reads the same values as toml++, and stays readable after edits at many places. Each
// test loads the files afresh, so no state passes between tests. For the comparison, overloads of
// one function turn both libraries' trees into the same canonical text. For the edits, table_paths
// lists where the tables of a parsed document are, and resolve finds the same place again in a
// fresh copy.
struct CorpusFile {
  std::string name;
  std::string text;
};

std::vector<CorpusFile> load_corpus() {
  const fs::path dir = fs::path(QM_TEST_DATA_DIR) / "toml" / "valid";
  std::vector<CorpusFile> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".toml") continue;
    // Binary mode keeps CR LF pairs as they are on platforms that translate line breaks; otherwise
    // the byte-for-byte comparison and the CR LF test would see altered text.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    files.push_back({entry.path().filename().string(), text.str()});
  }
  // Directory iteration has no defined order; sorting by name makes runs and their failure output
  // repeatable.
  std::sort(files.begin(), files.end(),
            [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
  return files;
}

// Documents using TOML 1.1 additions carry "v1_1" in their name; toml++ 3.3
// reads TOML 1.0 only.
bool is_toml_1_0(const CorpusFile& f) {
  // The marker may stand anywhere in the file name. A 1.1 document without it would reach toml++
  // and fail the comparison test there.
  return f.name.find("v1_1") == std::string::npos;
}

// Control characters, quotes and backslashes become \xHH, so a string's content cannot be mistaken
// for the end of the string: a"b gives "a\x22b". Other bytes, UTF-8 included, pass through
// unchanged.
std::string show(std::string_view s) {
  std::string out = "\"";
  // The loop variable must be unsigned: as a negative char, a byte such as 0xC3 would count as
  // below 0x20 and be escaped.
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string float_text(double x) {
  // NaN is handled first because printf may add a sign to it, and the sign could differ between
  // the two parsers.
  if (std::isnan(x)) return "nan";
  char buf[40];
  // 17 significant digits tell any two different doubles apart, so equal text means equal values;
  // negative zero also stays distinct, as "-0".
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

std::string date_text(int y, int m, int d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}
std::string time_text(int h, int m, int s, unsigned ns) {
  char buf[32];
  // Nanoseconds are padded to nine digits, so 500000000 reads ".500000000" and 1 reads
  // ".000000001".
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%09u", h, m, s, ns);
  return buf;
}

// Both trees are written to one canonical text (sorted keys, typed scalars),
// so that a difference shows as a readable diff.
std::string canonical(const Item& item);

std::string canonical(const Table& t) {
  // The sorted map drops the order of keys in the source, which the two libraries need not report
  // alike.
  std::map<std::string, std::string> sorted;
  for (const Entry& e : t.entries()) sorted[e.key()] = canonical(e.item());
  std::string out = "{";
  for (const auto& [k, v] : sorted) out += show(k) + ": " + v + ", ";
  return out + "}";
}

std::string canonical(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kString:
      return "s" + show(*v.as_string());
    case ValueKind::kInteger:
      return "i" + std::to_string(*v.as_integer());
    case ValueKind::kFloat:
      return "f" + float_text(*v.as_float());
    case ValueKind::kBoolean:
      return *v.as_bool() ? "true" : "false";
    case ValueKind::kArray: {
      std::string out = "[";
      for (const Value& el : v.as_array()->values()) out += canonical(el) + ", ";
      return out + "]";
    }
    case ValueKind::kInlineTable:
      // An inline table is written like a header table, because the toml++ overload has a single
      // branch for tables and cannot show the difference.
      return canonical(*v.as_inline_table());
    default: {
      const Datetime& dt = *v.as_datetime();
      std::string out = "dt";
      if (dt.date) out += date_text(dt.date->year, dt.date->month, dt.date->day);
      if (dt.time) {
        out +=
            "T" + time_text(dt.time->hour, dt.time->minute, dt.time->second, dt.time->nanosecond);
      }
      // The offset appears only when present, so a local date-time differs from one at offset
      // zero, which ends in "@0".
      if (dt.offset_minutes) out += "@" + std::to_string(*dt.offset_minutes);
      return out;
    }
  }
}

std::string canonical(const Item& item) {
  if (const Table* t = item.as_table()) return canonical(*t);
  if (const ArrayOfTables* a = item.as_array_of_tables()) {
    std::string out = "[";
    for (const Table& t : a->tables()) out += canonical(t) + ", ";
    return out + "]";
  }
  return canonical(*item.as_value());
}

std::string canonical(const ::toml::node& n) {
  if (const auto* t = n.as_table()) {
    std::map<std::string, std::string> sorted;
    for (auto&& [k, v] : *t) sorted[std::string(k.str())] = canonical(v);
    std::string out = "{";
    for (const auto& [k, v] : sorted) out += show(k) + ": " + v + ", ";
    return out + "}";
  }
  // One branch covers plain arrays and arrays of tables here; the result matches because both
  // array forms above use the same brackets and separators.
  if (const auto* a = n.as_array()) {
    std::string out = "[";
    for (const auto& el : *a) out += canonical(el) + ", ";
    return out + "]";
  }
  if (const auto* s = n.as_string()) return "s" + show(s->get());
  if (const auto* i = n.as_integer()) return "i" + std::to_string(i->get());
  if (const auto* f = n.as_floating_point()) return "f" + float_text(f->get());
  if (const auto* b = n.as_boolean()) return b->get() ? "true" : "false";
  // What is left is a date, a time or both; the pieces must be put together exactly as in the
  // Datetime case above.
  std::string out = "dt";
  auto time = [](const ::toml::time& t) {
    return "T" + time_text(t.hour, t.minute, t.second, t.nanosecond);
  };
  if (const auto* d = n.as_date()) {
    out += date_text(d->get().year, d->get().month, d->get().day);
  } else if (const auto* t = n.as_time()) {
    out += time(t->get());
  } else if (const auto* dt = n.as_date_time()) {
    const auto& v = dt->get();
    out += date_text(v.date.year, v.date.month, v.date.day) + time(v.time);
    if (v.offset) out += "@" + std::to_string(v.offset->minutes);
  }
  return out;
}

TEST(TomlCorpus, EveryDocumentIsWrittenBackByteForByte) {
  const auto corpus = load_corpus();
  // The lower bound keeps the test from passing on an empty or misplaced directory.
  ASSERT_GE(corpus.size(), 10u);
  for (const CorpusFile& f : corpus) {
    SCOPED_TRACE(f.name);
    auto doc = Document::parse(f.text);
    ASSERT_TRUE(doc.has_value()) << doc.error().render(f.text);
    EXPECT_EQ(doc->to_string(), f.text);
    // A copy is independent and writes the same text.
    Document copy = *doc;
    copy.root().insert("added_to_copy", Item(Value::integer(1)));
    EXPECT_EQ(doc->to_string(), f.text);
  }
}

TEST(TomlCorpus, ValuesMatchTomlPlusPlus) {
  int compared = 0;
  for (const CorpusFile& f : load_corpus()) {
    if (!is_toml_1_0(f)) continue;
    SCOPED_TRACE(f.name);
    auto doc = Document::parse(f.text);
    ASSERT_TRUE(doc.has_value()) << doc.error().render(f.text);
    ::toml::table oracle;
    try {
      oracle = ::toml::parse(f.text);
    } catch (const ::toml::parse_error& e) {
      // FAIL returns from the test, so the first document toml++ rejects ends the comparison.
      FAIL() << "toml++ rejects the document: " << e.description();
    }
    EXPECT_EQ(canonical(doc->root()), canonical(oracle));
    ++compared;
  }
  // Counts only documents really compared; without it, skipping them all would pass.
  EXPECT_GE(compared, 10);
}

// Every table-like of a document, as a path of steps (key, and element index
// for arrays of tables), so that the same table can be found in a copy.
struct Step {
  std::string key;
  std::optional<std::size_t> element;
};
using TablePath = std::vector<Step>;

void table_paths(const Table& t, TablePath& path, std::vector<TablePath>& out) {
  // The table itself is recorded before its children, so the root comes first with an empty path.
  // The path is one shared buffer, and each push needs its pop. With two [[a.x]] elements the list
  // is: root, a, a.x[0], a.x[1].
  out.push_back(path);
  for (const Entry& e : t.entries()) {
    if (const Table* sub = e.item().as_table_like()) {
      path.push_back({e.key(), std::nullopt});
      table_paths(*sub, path, out);
      path.pop_back();
    } else if (const ArrayOfTables* a = e.item().as_array_of_tables()) {
      for (std::size_t i = 0; i < a->size(); ++i) {
        path.push_back({e.key(), i});
        table_paths((*a)[i], path, out);
        path.pop_back();
      }
    }
  }
}

// Checks nothing on the way, so the path must come from table_paths on a document of the same
// structure. The returned reference points into doc.
Table& resolve(Document& doc, const TablePath& path) {
  Table* t = &doc.root();
  for (const Step& s : path) {
    Item* item = t->get(s.key);
    t = s.element ? &(*item->as_array_of_tables())[*s.element] : item->as_table_like();
  }
  return *t;
}

// Whatever the layout around it, an edit anywhere in any corpus document
// writes a document that reads back as the edited data.
TEST(TomlCorpus, EditsAnywhereReadBack) {
  auto reads_back = [](const Document& edited, const std::string& what) {
    const std::string text = edited.to_string();
    auto again = Document::parse(text);
    // ASSERT inside the lambda leaves only the lambda, so the remaining edits are still tried
    // after a failure.
    ASSERT_TRUE(again.has_value()) << what << "\n" << text << again.error().render(text);
    EXPECT_TRUE(data_equal(again->root(), edited.root())) << what << "\n" << text;
  };
  for (const CorpusFile& f : load_corpus()) {
    SCOPED_TRACE(f.name);
    auto doc = Document::parse(f.text);
    ASSERT_TRUE(doc.has_value());
    std::vector<TablePath> paths;
    TablePath path;
    table_paths(doc->root(), path, paths);
    for (const TablePath& p : paths) {
      const Table& original = resolve(*doc, p);
      for (const Entry& e : original.entries()) {
        // Each edit works on its own copy; editing doc would disturb the entries being looped over
        // and mix the effects of several edits.
        Document removed = *doc;
        resolve(removed, p).remove(e.key());
        reads_back(removed, "remove " + e.key());
        if (e.item().as_value()) {
          Document set = *doc;
          // The text holds both kinds of quotes and a line break, so the writer has to escape it
          // properly whatever style the old value had.
          resolve(set, p).set_value(e.key(), Value::string("it's\n\"new\""));
          reads_back(set, "set " + e.key());
        }
      }
      Document added = *doc;
      // The space in the key forces the writer to quote it.
      resolve(added, p).insert("new key", Item(Value::array_of_strings({"a", "b"})));
      reads_back(added, "insert a value");
      Document table_added = *doc;
      Table fresh;
      fresh.insert("k", Item(Value::integer(1)));
      resolve(table_added, p).insert("new_table", Item(std::move(fresh)));
      reads_back(table_added, "insert a table");
      Document cleared = *doc;
      resolve(cleared, p).clear_positions();
      reads_back(cleared, "clear positions");
    }
  }
}

// The CR LF document means exactly what its LF twin means: line breaks inside
// multi-line strings read as "\n" either way.
TEST(TomlCorpus, CrLfDocumentReadsLikeItsLfTwin) {
  for (const CorpusFile& f : load_corpus()) {
    if (f.name != "crlf.toml") continue;
    ASSERT_NE(f.text.find("\r\n"), std::string::npos);
    std::string lf = f.text;
    // Erases just the CR and leaves the LF; each pass removes one pair, so the loop ends when none
    // is left.
    for (std::size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
    auto crlf_doc = Document::parse(f.text);
    auto lf_doc = Document::parse(lf);
    ASSERT_TRUE(crlf_doc && lf_doc);
    EXPECT_TRUE(data_equal(crlf_doc->root(), lf_doc->root()));
    EXPECT_EQ(crlf_doc->newline(), "\r\n");
    EXPECT_EQ(lf_doc->newline(), "\n");
    // Leaving here means the failure below is reached only if no file had the name.
    return;
  }
  FAIL() << "crlf.toml is missing from the corpus";
}

}  // namespace
}  // namespace qm::toml
