// Edits on a parsed document: each changes only the lines it is about and the
// result reads back as the edited data.
#include <gtest/gtest.h>

#include <string>

#include "support/toml.hpp"

namespace qm::toml {
namespace {

// Parses a small document, edits it through Document, Table or Array, and compares the complete
// written text, so a change to an untouched line shows up as well. On the way out, written parses
// the text again and compares its data with the edited tree. The helpers record a failure and go
// on with a fallback: an empty document here, the root table in table_at, the unparsable text in
// written. Expected strings therefore fix layout, while the reparse guards meaning.
Document parse_ok(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) ADD_FAILURE() << doc.error().render(text);
  return doc ? std::move(*doc) : Document();
}

// The edited document's text, checked to read back as the edited data.
std::string written(const Document& doc) {
  std::string text = doc.to_string();
  auto again = Document::parse(text);
  if (!again) {
    // The text is returned even when it does not parse, so the caller's comparison also shows how
    // it differs from the expected one.
    ADD_FAILURE() << "edited text does not parse:\n" << text << again.error().render(text);
  } else {
    EXPECT_TRUE(data_equal(again->root(), doc.root())) << text;
  }
  return text;
}

// Reaches header, dotted and inline tables alike. The path needs at least one key, since the
// failure message reads the first.
Table& table_at(Document& doc, std::initializer_list<std::string_view> path) {
  Item* item = doc.get(path);
  Table* t = item ? item->as_table_like() : nullptr;
  if (!t) {
    ADD_FAILURE() << "no table at " << *path.begin();
    return doc.root();
  }
  return *t;
}

// One line ends in CR LF and the others in LF, which shows that a line keeps its own break.
TEST(TomlEdit, SetValueKeepsTheLineAroundIt) {
  Document doc = parse_ok(
      "# limits\n"
      "max_iterations =   10   # per turn\r\n"
      "path = 'C:\\old' # where\n"
      "[t]\n"
      "  dotted.key=\"x\"#tight\n");
  ASSERT_TRUE(doc.root().set_value("max_iterations", Value::integer(25)));
  // The old value was a literal string, so the new one is written in single quotes too and its
  // backslash needs no escape.
  ASSERT_TRUE(doc.root().set_value("path", Value::string("D:\\new")));
  ASSERT_TRUE(table_at(doc, {"t", "dotted"}).set_value("key", Value::array_of_strings({"a", "b"})));
  EXPECT_EQ(written(doc),
            "# limits\n"
            "max_iterations =   25   # per turn\r\n"
            "path = 'D:\\new' # where\n"
            "[t]\n"
            "  dotted.key=[\"a\", \"b\"]#tight\n");
  // Only values can be set this way.
  EXPECT_FALSE(doc.root().set_value("t", Value::integer(1)));
  // set_value does not create keys: a missing key gives false and leaves the text as it was.
  EXPECT_FALSE(doc.root().set_value("absent", Value::integer(1)));
}

// The blank line above the comment block goes with it, so "a = 1" and "c = 3" end up adjacent. The
// two x lines are removed although "d = 4" stands between them.
TEST(TomlEdit, RemoveTakesTheCommentLinesAboveAKey) {
  Document doc = parse_ok(
      "a = 1\n"
      "\n"
      "# about b\n"
      "# more about b\n"
      "b = 2 # trailing\n"
      "c = 3\n"
      "x.y = 1\n"
      "d = 4\n"
      "x.z = 2\n");
  ASSERT_TRUE(doc.root().remove("b"));
  ASSERT_TRUE(doc.root().remove("x"));  // a dotted table: all of its lines
  EXPECT_FALSE(doc.root().remove("b"));
  EXPECT_EQ(written(doc), "a = 1\nc = 3\nd = 4\n");
}

// The removed stretch starts at the blank line and comment above [providers.b] and runs through
// its sub-table. The comment just above [providers.c] belongs to that header and survives.
TEST(TomlEdit, RemoveTableTakesItsSubTablesAndLeavesTheNextHeadersComments) {
  Document doc = parse_ok(
      "[providers.a]\n"
      "x = 1\n"
      "\n"
      "# the b provider\n"
      "[providers.b]\n"
      "y = 2\n"
      "\n"
      "[providers.b.sub]\n"
      "z = 3\n"
      "# about c, which stays\n"
      "[providers.c]\n"
      "w = 4\n"
      "# trailing text stays\n");
  ASSERT_TRUE(doc.remove({"providers", "b"}));
  EXPECT_EQ(written(doc),
            "[providers.a]\n"
            "x = 1\n"
            "# about c, which stays\n"
            "[providers.c]\n"
            "w = 4\n"
            "# trailing text stays\n");
}

// The new line must stand above the first header: written after it, allow_shell would read back as
// a key of providers.a.
TEST(TomlEdit, InsertedKeyFollowsTheLastKeyOfItsTable) {
  Document doc = parse_ok(
      "default_provider = \"x\"\n"
      "max_iterations = 10\n"
      "\n"
      "# Providers\n"
      "[providers.a]\n"
      "k = 1\n");
  ASSERT_NE(doc.root().insert("allow_shell", Item(Value::boolean(true))), nullptr);
  // Inserting an existing key is refused with null, and the first value, true, stays in the text.
  EXPECT_EQ(doc.root().insert("allow_shell", Item(Value::boolean(false))), nullptr);
  EXPECT_EQ(written(doc),
            "default_provider = \"x\"\n"
            "max_iterations = 10\n"
            "allow_shell = true\n"
            "\n"
            "# Providers\n"
            "[providers.a]\n"
            "k = 1\n");
}

// The table [u] has no key to copy indentation from, so its new line starts at the margin but
// still ends in CR LF.
TEST(TomlEdit, InsertedKeyTakesTheTablesIndentationAndLineBreaks) {
  Document doc = parse_ok("[t]\r\n  a = 1\r\n  b = 2\r\n[u]\r\n");
  table_at(doc, {"t"}).insert("c", Item(Value::string("x")));
  table_at(doc, {"u"}).insert("d", Item(Value::integer(4)));
  EXPECT_EQ(written(doc), "[t]\r\n  a = 1\r\n  b = 2\r\n  c = \"x\"\r\n[u]\r\nd = 4\r\n");
}

// Each form needs its own shape: the dotted table repeats its prefix as "tui.font", the one-line
// table gains ", b = 2", and the multi-line one gets an indented line with a trailing comma.
TEST(TomlEdit, InsertIntoDottedAndInlineTables) {
  Document doc = parse_ok(
      "tui.theme = \"dark\"\n"
      "other = 1\n"
      "inl = { a = 1 }\n"
      "ml = {\n"
      "  a = 1,\n"
      "}\n");
  table_at(doc, {"tui"}).insert("font", Item(Value::string("mono")));
  table_at(doc, {"inl"}).insert("b", Item(Value::integer(2)));
  table_at(doc, {"ml"}).insert("b", Item(Value::integer(2)));
  EXPECT_EQ(written(doc),
            "tui.theme = \"dark\"\n"
            "tui.font = \"mono\"\n"
            "other = 1\n"
            "inl = { a = 1, b = 2 }\n"
            "ml = {\n"
            "  a = 1,\n"
            "  b = 2,\n"
            "}\n");
}

TEST(TomlEdit, AppendTableGoesToTheEndBeforeTheTrailingText) {
  Document doc = parse_ok("a = 1\n\n[b]\nx = 1\n\n# comments at the end\n");
  Table* t = doc.append_table({"c", "d"});
  ASSERT_NE(t, nullptr);
  // Goes through the returned pointer, which must refer to the table inside the document for the
  // key to be written.
  t->insert("k", Item(Value::string("v")));
  EXPECT_EQ(doc.append_table({"c", "d"}), nullptr);  // already a header table
  EXPECT_EQ(doc.append_table({"a", "x"}), nullptr);  // `a` is a value
  EXPECT_EQ(written(doc),
            "a = 1\n"
            "\n"
            "[b]\n"
            "x = 1\n"
            "\n"
            "[c.d]\n"
            "k = \"v\"\n"
            "\n"
            "# comments at the end\n");
  // An implicit table becomes a header table in place of a new one.
  Document implicit = parse_ok("[p.q]\nx = 1\n");
  // Table p exists only through [p.q] at this point, so the call succeeds; its header lands at the
  // end, after its own sub-table, which TOML allows.
  ASSERT_NE(implicit.append_table({"p"}), nullptr);
  table_at(implicit, {"p"}).insert("y", Item(Value::integer(2)));
  EXPECT_EQ(written(implicit), "[p.q]\nx = 1\n\n[p]\ny = 2\n");
}

TEST(TomlEdit, NewTableWithoutPositionFollowsItsSubtree) {
  Document doc = parse_ok("[p.a]\nx = 1\n\n[q]\ny = 2\n");
  Table fresh;
  fresh.insert("z", Item(Value::integer(3)));
  // The new table goes after the last table under p, not at the end of the document, so [q] stays
  // last.
  ASSERT_NE(table_at(doc, {"p"}).insert("b", Item(std::move(fresh))), nullptr);
  EXPECT_EQ(written(doc), "[p.a]\nx = 1\n\n[p.b]\nz = 3\n\n[q]\ny = 2\n");

  // In a document without tables, the first new table gets no blank line.
  Document empty = parse_ok("");
  Table t;
  t.insert("k", Item(Value::boolean(true)));
  empty.root().insert("t", Item(std::move(t)));
  EXPECT_EQ(written(empty), "[t]\nk = true\n");
}

TEST(TomlEdit, ClearPositionsWritesTablesInTreeOrder) {
  Document doc = parse_ok("[b]\nx = 1\n[a]\ny = 2\n[b.c]\nz = 3\n");
  // Before the positions are cleared, the source order is kept even though [a] splits b from b.c.
  EXPECT_EQ(written(doc), "[b]\nx = 1\n[a]\ny = 2\n[b.c]\nz = 3\n");
  doc.root().clear_positions();
  EXPECT_FALSE(table_at(doc, {"b", "c"}).position().has_value());
  // With no positions left, b's sub-table is written before a.
  EXPECT_EQ(written(doc), "[b]\nx = 1\n[b.c]\nz = 3\n[a]\ny = 2\n");
}

// Sub-tables of an array-of-tables element belong to the last element written
// before them, so elements keep their order whatever their positions say.
TEST(TomlEdit, ArrayOfTablesElementsKeepTheirOrderWithoutPositions) {
  // The [x.sub] header belongs to the first x element. That element loses its position below yet
  // must stay ahead of the second, or the sub-table would read back under the wrong one.
  Document doc = parse_ok("[a]\n[[x]]\nn = 1\n[x.sub]\n[[x]]\nn = 2\n[a.late]\n");
  (*doc.get({"x"})->as_array_of_tables())[0].clear_positions();
  EXPECT_EQ(written(doc), "[a]\n[a.late]\n[[x]]\nn = 1\n[x.sub]\n[[x]]\nn = 2\n");
}

// The writer has to end the last source line first: without the break, "b = 2" would become part
// of the comment, and in the second document the key would follow the header on one line, which is
// invalid.
TEST(TomlEdit, EditsAtTheEndOfAFileWithoutALineBreak) {
  Document doc = parse_ok("a = 1 # no line break");
  doc.root().insert("b", Item(Value::integer(2)));
  EXPECT_EQ(written(doc), "a = 1 # no line break\nb = 2\n");

  Document header = parse_ok("a = 1\n[[t]]");
  (*header.get({"t"})->as_array_of_tables())[0].insert("k", Item(Value::integer(1)));
  EXPECT_EQ(written(header), "a = 1\n[[t]]\nk = 1\n");
}

// Unlike set_value, replace drops what followed the old value: "# note" goes, while the comment
// above the key stays.
TEST(TomlEdit, ReplaceSwapsTheItemKeepingTheKeyLine) {
  Document doc = parse_ok("# keep me\nk = [1, 2] # note\nt = { a = 1 }\n");
  Value fresh = Value::string("x");
  ASSERT_NE(doc.root().replace("k", Item(fresh)), nullptr);
  EXPECT_EQ(written(doc), "# keep me\nk = \"x\"\nt = { a = 1 }\n");
  EXPECT_EQ(doc.root().replace("absent", Item(fresh)), nullptr);
}

// A pushed element copies the array's habits: "one" keeps the space before its bracket, "multi"
// keeps its four-space indentation and trailing comma.
TEST(TomlEdit, ArraysGrowInTheirOwnLayout) {
  Document doc = parse_ok(
      "one = [1, 2 ]\n"
      "multi = [\n"
      "    \"a\",\n"
      "    \"b\",\n"
      "]\n"
      "empty = []\n");
  doc.get({"one"})->as_value()->as_array()->push_back(Value::integer(3));
  doc.get({"multi"})->as_value()->as_array()->push_back(Value::string("c"));
  doc.get({"empty"})->as_value()->as_array()->push_back(Value::boolean(true));
  EXPECT_EQ(written(doc),
            "one = [1, 2, 3 ]\n"
            "multi = [\n"
            "    \"a\",\n"
            "    \"b\",\n"
            "    \"c\",\n"
            "]\n"
            "empty = [true]\n");

  Array* multi = doc.get({"multi"})->as_value()->as_array();
  multi->erase(0);
  // Gives up the one-element-per-line form, so the two remaining strings are written on a single
  // line.
  multi->reset_layout();
  // Index 2 is the 3 pushed above; erasing it brings back the source text "[1, 2 ]".
  doc.get({"one"})->as_value()->as_array()->erase(2);
  EXPECT_EQ(written(doc), "one = [1, 2 ]\nmulti = [\"b\", \"c\"]\nempty = [true]\n");
}

// Dropping the emptied tables from the text would lose the keys x and p, and the reparse in
// written would then find different data.
TEST(TomlEdit, EmptiedTablesKeepTheirMeaning) {
  // A dotted table that loses its last key can only stay as an empty inline
  // table; an implicit table that loses its last sub-table gets a header.
  Document doc = parse_ok("x.y = 1\n[p.q]\nk = 1\n");
  table_at(doc, {"x"}).remove("y");
  table_at(doc, {"p"}).remove("q");
  EXPECT_EQ(written(doc), "x = {}\n\n[p]\n");
}

}  // namespace
}  // namespace qm::toml
