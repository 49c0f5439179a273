// Reading a parsed document: values, table kinds, entry order and positions,
// and the spelling of values created in code.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/toml.hpp"

namespace qm::toml {
namespace {

Document parse_ok(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) ADD_FAILURE() << doc.error().render(text);
  return doc ? std::move(*doc) : Document();
}

const Value& value_at(const Document& doc, std::initializer_list<std::string_view> path) {
  const Item* item = doc.get(path);
  static const Value kMissing = Value::string("<missing>");
  if (!item || !item->as_value()) {
    ADD_FAILURE() << "no value at " << *path.begin();
    return kMissing;
  }
  return *item->as_value();
}

TEST(TomlQuery, StringsDecodeEveryForm) {
  const Document doc = parse_ok(
      "basic = \"tab\\there \\\"q\\\" \\u00E9 \\U0001F600 \\\\\"\n"
      "ml = \"\"\"\n  first\\\n    second \\\n\n  third\"\"\"\n"
      "quotes = \"\"\"\"\"one and two\"\"\"\"\"\n"
      "lit = 'C:\\path\\'\n"
      "mllit = '''\nno \\escapes\n'''\n"
      "litq = ''''quoted'''''\n"
      "v11 = \"\\e \\x41\\xFF\"\n");
  EXPECT_EQ(value_at(doc, {"basic"}).as_string(), "tab\there \"q\" \xC3\xA9 \xF0\x9F\x98\x80 \\");
  EXPECT_EQ(value_at(doc, {"ml"}).as_string(), "  firstsecond third");
  EXPECT_EQ(value_at(doc, {"quotes"}).as_string(), "\"\"one and two\"\"");
  EXPECT_EQ(value_at(doc, {"lit"}).as_string(), "C:\\path\\");
  EXPECT_EQ(value_at(doc, {"mllit"}).as_string(), "no \\escapes\n");
  EXPECT_EQ(value_at(doc, {"litq"}).as_string(), "'quoted''");
  EXPECT_EQ(value_at(doc, {"v11"}).as_string(), "\x1B A\xC3\xBF");
  EXPECT_EQ(value_at(doc, {"basic"}).raw(), "\"tab\\there \\\"q\\\" \\u00E9 \\U0001F600 \\\\\"");
}

TEST(TomlQuery, NumbersAndBooleans) {
  const Document doc = parse_ok(
      "max = 9_223_372_036_854_775_807\nmin = -9223372036854775808\nhex = 0xDEAD_beef\n"
      "oct = 0o755\nbin = 0b1101\nplus = +17\nzero = -0\n"
      "f = 6.626e-34\nneg0 = -0.0\nexp = 1E+2\ninf = -inf\nnan = +nan\nbig = 1e400\n"
      "yes = true\nno = false\n");
  EXPECT_EQ(value_at(doc, {"max"}).as_integer(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(value_at(doc, {"min"}).as_integer(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(value_at(doc, {"hex"}).as_integer(), 0xDEADBEEF);
  EXPECT_EQ(value_at(doc, {"oct"}).as_integer(), 0755);
  EXPECT_EQ(value_at(doc, {"bin"}).as_integer(), 13);
  EXPECT_EQ(value_at(doc, {"plus"}).as_integer(), 17);
  EXPECT_EQ(value_at(doc, {"zero"}).as_integer(), 0);
  EXPECT_DOUBLE_EQ(*value_at(doc, {"f"}).as_float(), 6.626e-34);
  EXPECT_TRUE(std::signbit(*value_at(doc, {"neg0"}).as_float()));
  EXPECT_EQ(value_at(doc, {"exp"}).as_float(), 100.0);
  EXPECT_EQ(value_at(doc, {"inf"}).as_float(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*value_at(doc, {"nan"}).as_float()));
  EXPECT_EQ(value_at(doc, {"big"}).as_float(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(value_at(doc, {"yes"}).as_bool(), true);
  EXPECT_EQ(value_at(doc, {"no"}).as_bool(), false);
  // Accessors of another kind give nothing rather than converting.
  EXPECT_FALSE(value_at(doc, {"max"}).as_float().has_value());
  EXPECT_FALSE(value_at(doc, {"f"}).as_integer().has_value());
  EXPECT_FALSE(value_at(doc, {"yes"}).as_string().has_value());
}

TEST(TomlQuery, DateTimeKinds) {
  const Document doc = parse_ok(
      "odt = 1979-05-27T00:32:00.999999-07:00\nz = 1979-05-27 07:32z\n"
      "ldt = 1979-05-27T07:32:00\nld = 2000-02-29\nlt = 07:32\nfine = 00:00:00.1234567891\n");
  const Datetime* odt = value_at(doc, {"odt"}).as_datetime();
  ASSERT_NE(odt, nullptr);
  EXPECT_EQ(value_at(doc, {"odt"}).kind(), ValueKind::kOffsetDateTime);
  EXPECT_EQ(odt->date, (Date{1979, 5, 27}));
  EXPECT_EQ(odt->time, (Time{0, 32, 0, 999'999'000}));
  EXPECT_EQ(odt->offset_minutes, -7 * 60);
  EXPECT_EQ(value_at(doc, {"z"}).as_datetime()->offset_minutes, 0);
  EXPECT_EQ(value_at(doc, {"ldt"}).kind(), ValueKind::kLocalDateTime);
  EXPECT_EQ(value_at(doc, {"ld"}).kind(), ValueKind::kLocalDate);
  EXPECT_EQ(value_at(doc, {"lt"}).kind(), ValueKind::kLocalTime);
  EXPECT_EQ(value_at(doc, {"lt"}).as_datetime()->time, (Time{7, 32, 0, 0}));
  EXPECT_EQ(value_at(doc, {"fine"}).as_datetime()->time->nanosecond, 123'456'789u);
  EXPECT_EQ(kind_name(value_at(doc, {"odt"}).kind()), "offset date-time");
}

TEST(TomlQuery, TableKindsAndStructure) {
  const Document doc = parse_ok(
      "top.dotted = 1\n"
      "inl = { a = 1, b.c = 2 }\n"
      "arr = [1, [2, 3], { x = 1 }]\n"
      "[a.b.c]\n"
      "[[aot]]\nn = 1\n[aot.sub]\n[[aot]]\nn = 2\n"
      "[a]\n");
  EXPECT_EQ(doc.root().kind(), TableKind::kRoot);
  EXPECT_EQ(doc.get({"top"})->as_table()->kind(), TableKind::kDotted);
  EXPECT_EQ(doc.get({"a"})->as_table()->kind(), TableKind::kStandard);
  EXPECT_EQ(doc.get({"a", "b"})->as_table()->kind(), TableKind::kImplicit);
  EXPECT_EQ(doc.get({"a", "b", "c"})->as_table()->kind(), TableKind::kStandard);

  const Item* inl = doc.get({"inl"});
  ASSERT_NE(inl, nullptr);
  EXPECT_EQ(inl->kind(), ItemKind::kValue);
  EXPECT_EQ(inl->as_table(), nullptr);
  ASSERT_NE(inl->as_table_like(), nullptr);
  EXPECT_EQ(inl->as_table_like()->kind(), TableKind::kInline);
  EXPECT_EQ(doc.get({"inl", "b", "c"})->as_value()->as_integer(), 2);

  const Array* arr = value_at(doc, {"arr"}).as_array();
  ASSERT_NE(arr, nullptr);
  ASSERT_EQ(arr->size(), 3u);
  EXPECT_EQ((*arr)[1].as_array()->size(), 2u);
  EXPECT_EQ((*arr)[2].kind(), ValueKind::kInlineTable);

  const ArrayOfTables* aot = doc.get({"aot"})->as_array_of_tables();
  ASSERT_NE(aot, nullptr);
  ASSERT_EQ(aot->size(), 2u);
  EXPECT_EQ((*aot)[0].get("n")->as_value()->as_integer(), 1);
  EXPECT_TRUE((*aot)[0].contains("sub"));
  EXPECT_FALSE((*aot)[1].contains("sub"));
  EXPECT_EQ(doc.get({"aot", "n"}), nullptr);  // paths do not go into arrays
  EXPECT_EQ(doc.get({"missing"}), nullptr);
}

TEST(TomlQuery, EntriesComeInDocumentOrder) {
  const Document doc = parse_ok("z = 1\n[m]\n[a]\nk = 1\n[b.c]\n[b]\n");
  std::vector<std::string> keys;
  for (const Entry& e : doc.root().entries()) keys.push_back(e.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "m", "a", "b"}));
}

TEST(TomlQuery, PositionsOfKeysAndValues) {
  const std::string text =
      "\xEF\xBB\xBF"
      "default = \"x\"\n"
      "[providers.\"my \xC3\xA9 one\"]\n"
      "  api_key = { v = \"s\" }\n"
      "models = [\n  \"a\",\n]\n";
  const Document doc = parse_ok(text);
  const Table* provider = doc.get({"providers", "my \xC3\xA9 one"})->as_table();
  ASSERT_NE(provider, nullptr);
  ASSERT_TRUE(provider->span());
  EXPECT_EQ(position_at(text, provider->span()->begin), (Position{2, 1}));

  const Entry* key = provider->entry("api_key");
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(key->key_span());
  EXPECT_EQ(position_at(text, key->key_span()->begin), (Position{3, 3}));
  ASSERT_TRUE(key->item().span());
  EXPECT_EQ(position_at(text, key->item().span()->begin), (Position{3, 13}));
  EXPECT_EQ(
      text.substr(key->item().span()->begin, key->item().span()->end - key->item().span()->begin),
      "{ v = \"s\" }");

  const Item* models = provider->get("models");
  EXPECT_EQ(position_at(text, models->span()->begin), (Position{4, 10}));
  EXPECT_EQ(position_at(text, models->span()->end), (Position{6, 2}));
  // The BOM is skipped on line 1; columns count characters, not bytes.
  EXPECT_EQ(position_at(text, doc.root().entry("default")->item().span()->begin),
            (Position{1, 11}));
  const Entry* provider_entry = doc.get({"providers"})->as_table()->entry("my \xC3\xA9 one");
  EXPECT_EQ(position_at(text, provider_entry->key_span()->end), (Position{2, 22}));
}

TEST(TomlQuery, DataEqualityIgnoresLayout) {
  const Document a = parse_ok("[t]\nx = 1\ny = [1, 2]\n[[arr]]\nk = 'v'\n");
  const Document b = parse_ok("t = { y = [ 1,\n 2, ], x = 0x1 }\narr = [{ k = \"v\" }]\n");
  const Document c = parse_ok("t = { x = 1, y = [1, 3] }\narr = [{ k = \"v\" }]\n");
  EXPECT_TRUE(data_equal(a.root(), b.root()));
  EXPECT_FALSE(data_equal(a.root(), c.root()));
  EXPECT_TRUE(data_equal(Value::floating(std::nan("")), Value::floating(-std::nan(""))));
  EXPECT_FALSE(data_equal(Value::floating(0.0), Value::floating(-0.0)));
  EXPECT_FALSE(data_equal(Value::integer(1), Value::floating(1.0)));
}

// New values are spelt by the default rules; each spelling must read back as
// the same value.
TEST(TomlQuery, NewValuesAreSpeltSoTheyReadBack) {
  struct Case {
    Value value;
    std::string text;
  };
  const Case cases[] = {
      {Value::string("plain"), "\"plain\""},
      {Value::string("tab\there"), "\"tab\there\""},
      {Value::string("C:\\Users\\me"), "'C:\\Users\\me'"},
      {Value::string("say \"hi\""), "'say \"hi\"'"},
      {Value::string("it's \"x\""), "\"\"\"it's \"x\"\"\"\""},
      {Value::string("two\nlines"), "\"\"\"\ntwo\nlines\"\"\""},
      {Value::string("it's\\\n"), "'''\nit's\\\n'''"},
      {Value::string("'''\\\"\"\"\n"), "\"\"\"\n'''\\\\\\\"\\\"\\\"\n\"\"\""},
      {Value::string("bell\x07"), "\"bell\\u0007\""},
      {Value::string("cr\ronly"), "\"cr\\ronly\""},
      // A raw CR LF inside a multi-line string may be read as a lone LF.
      {Value::string("cr\r\nlf"), "\"\"\"\ncr\\r\nlf\"\"\""},
      {Value::string(""), "\"\""},
      {Value::integer(-42), "-42"},
      {Value::floating(1.0), "1.0"},
      {Value::floating(0.1), "0.1"},
      {Value::floating(1e300), "1e+300"},
      {Value::floating(-0.0), "-0.0"},
      {Value::floating(std::numeric_limits<double>::infinity()), "inf"},
      {Value::floating(std::numeric_limits<double>::quiet_NaN()), "nan"},
      {Value::boolean(false), "false"},
      {Value::datetime(Datetime{Date{2024, 2, 29}, Time{7, 5, 9, 120'000'000}, -90}),
       "2024-02-29T07:05:09.12-01:30"},
      {Value::datetime(Datetime{std::nullopt, Time{23, 59, 60, 0}, std::nullopt}), "23:59:60"},
      {Value::array_of_strings({"a", "b c"}), "[\"a\", \"b c\"]"},
      {Value::array(), "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.to_toml(), c.text);
    const std::string doc_text = "k = " + c.value.to_toml() + "\n";
    auto doc = Document::parse(doc_text);
    ASSERT_TRUE(doc.has_value()) << doc.error().render(doc_text);
    EXPECT_TRUE(data_equal(*doc->get({"k"})->as_value(), c.value));
  }

  Table inner;
  inner.insert("name", Item(Value::string("x")));
  inner.insert("needs quotes", Item(Value::integer(1)));
  inner.insert("", Item(Value::boolean(true)));
  inner.insert("it's \"odd\"", Item(Value::boolean(false)));
  const Value table = Value::inline_table(inner);
  EXPECT_EQ(table.to_toml(),
            "{ name = \"x\", \"needs quotes\" = 1, \"\" = true, \"it's \\\"odd\\\"\" = false }");
  EXPECT_EQ(Value::inline_table(Table()).to_toml(), "{}");
}

}  // namespace
}  // namespace qm::toml
