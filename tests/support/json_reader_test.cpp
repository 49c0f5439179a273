/*
 * Pins down how JSON text is read, written and decoded, down to the wording and position of
 * errors. Text goes through read into a Document, whose root Value is then walked, converted to
 * nlohmann's types or handed to a decoder; in the other direction a Writer, write_string or dump
 * produces text. Random inputs are checked against nlohmann's parser and against a slow
 * byte-by-byte escaper, from fixed seeds so that a failure repeats. The decoding cases run small
 * sample types through decode_text and compare either the decoded fields or the Error that comes
 * back.
 */
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_decode.hpp"
#include "support/json_reader.hpp"
#include "support/json_scan.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"

namespace qm::json {
namespace {

using ::testing::HasSubstr;

// For texts the test itself relies on. Without a Document there is nothing to return, so the
// error's wording is recorded first and the process then aborts.
Document must_read(std::string_view text) {
  auto doc = read(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().to_string());
  if (!doc) std::abort();
  return std::move(doc).value();
}

// The placeholder matches none of the expected wordings, so a text accepted by mistake shows up as
// an ordinary mismatch.
std::string read_error(std::string_view text) {
  auto doc = read(text);
  return doc ? "<no error>" : doc.error().to_string();
}

// --- Reading ------------------------------------------------------------------

// The plain-run scans work in blocks of bytes; a byte that ends the run must
// stop it at its own position wherever it falls, and the bytes that do not
// end it (DEL, space, the highest ASCII; for text known to be valid UTF-8,
// every byte of a multi-byte sequence) must not.
TEST(JsonScan, PlainRunStopsAtTheFirstSpecialByteWherever) {
  // Both scans share one signature, so one loop can drive them: a byte from stops must end the
  // run, a byte from plain must not.
  struct Scan {
    const char* name;
    std::size_t (*run)(const char*, std::size_t) noexcept;
    std::string_view stops;
    std::string_view plain;
  };
  // The stop lists contain a NUL, so their lengths are given explicitly; built from the bare
  // literal, each view would end after the quote and the backslash.
  const Scan scans[] = {
      {"plain_run", &plain_run, std::string_view("\"\\\0\x1F\n\x80\xC3\xFF", 8), "a ~\x7F/Z{"},
      {"plain_run_valid_utf8", &plain_run_valid_utf8, std::string_view("\"\\\0\x1F\n", 5),
       "a ~\x7F/\xC3\xA9Z{\xF0\x9F\x98\x80\xBF"},
  };
  for (const Scan& scan : scans) {
    // Each length from 0 to 48 is tried, so the bytes left over after the last whole block vary
    // too, and an empty run must give 0.
    for (std::size_t size = 0; size <= 48; ++size) {
      std::string text(size, 'x');
      // The plain bytes repeat to fill the text: the first scan has 7 of them, so positions 0 and
      // 7 both hold 'a'.
      for (std::size_t k = 0; k < size; ++k) text[k] = scan.plain[k % scan.plain.size()];
      EXPECT_EQ(scan.run(text.data(), text.size()), size)
          << scan.name << ": plain text of " << size;
      for (std::size_t at = 0; at < size; ++at) {
        for (char stop : scan.stops) {
          std::string with = text;
          with[at] = stop;
          // The last byte is left alone when it is the one under test; the quote would otherwise
          // replace it and that stop would go untried.
          if (at + 1 < size) with[size - 1] = '"';  // a later stop must not win
          EXPECT_EQ(scan.run(with.data(), with.size()), at)
              << scan.name << ": byte " << static_cast<int>(static_cast<unsigned char>(stop))
              << " at " << at << " of " << size;
        }
      }
    }
  }
}

// One document holds each value type, both ends of the 64-bit integer range and the first integer
// beyond it.
TEST(JsonReader, ReadsEveryKindOfValueInDocumentOrder) {
  const std::string text =
      R"({"z": null, "b": [true, false, 0, 18446744073709551615, -9223372036854775808,)"
      R"( 1.5, 1e2, 18446744073709551616], "a": {"k": "v"}, "e": [], "o": {}})";
  Document doc = must_read(text);
  Value root = doc.root();
  ASSERT_TRUE(root.is_object());
  std::vector<std::string_view> keys;
  for (auto m : root.members()) keys.push_back(m.name());
  EXPECT_THAT(keys, ::testing::ElementsAre("z", "b", "a", "e", "o"));

  EXPECT_TRUE(root.find("z")->is_null());
  // Copied into a vector so that elements can be reached by index. The two iterators come from
  // separate lookups, so iterators over the same array must work together across calls.
  std::vector<Value> b(root.find("b")->elements().begin(), root.find("b")->elements().end());
  // Must be an ASSERT: with fewer elements the indexing below would run past the end of the
  // vector.
  ASSERT_EQ(b.size(), 8u);
  EXPECT_TRUE(b[0].as_bool());
  EXPECT_FALSE(b[1].as_bool());
  // An integer without a minus sign is Unsigned, even one as small as 0; Signed appears below for
  // a negative one.
  EXPECT_EQ(b[2].type(), Type::Unsigned);
  EXPECT_EQ(b[3].as_unsigned(), UINT64_MAX);
  EXPECT_EQ(b[4].type(), Type::Signed);
  EXPECT_EQ(b[4].as_signed(), INT64_MIN);
  EXPECT_EQ(b[5].type(), Type::Float);
  EXPECT_EQ(b[5].as_double(), 1.5);
  EXPECT_EQ(b[6].type(), Type::Float);  // an exponent makes a float, as in every strict reader
  EXPECT_EQ(b[7].type(), Type::Float);  // past u64
  EXPECT_EQ(root.find("a")->find("k")->as_string(), "v");
  EXPECT_EQ(root.find("e")->size(), 0u);
  EXPECT_EQ(root.find("o")->size(), 0u);
  // A missing name gives an empty optional, not an error, so callers decide whether absence is a
  // fault.
  EXPECT_FALSE(root.find("missing").has_value());
}

// No integer type can hold a negative zero, so reading -0 as Signed would lose the sign. The sign
// bit is checked because -0.0 compares equal to 0.0.
TEST(JsonReader, NegativeZeroIsAFloat) {
  Document doc = must_read("-0");
  EXPECT_EQ(doc.root().type(), Type::Float);
  EXPECT_TRUE(std::signbit(doc.root().as_double()));
}

// The Document stores members as written, so size counts both a's and gives 3.
TEST(JsonReader, KeepsDuplicateMembers) {
  Document doc = must_read(R"({"a":1,"a":2,"b":3})");
  EXPECT_EQ(doc.root().size(), 3u);
  EXPECT_EQ(doc.root().find("a")->as_unsigned(), 1u);  // find gives the first
  // In the conversion the last duplicate wins but keeps the first one's place, so a is 2 here
  // although find gives 1.
  EXPECT_EQ(doc.root().to_ordered_json().dump(), R"({"a":2,"b":3})");
}

TEST(JsonReader, UnescapesStrings) {
  struct Case {
    std::string text;
    std::string value;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      // Ends like an unescaped string would, to catch a borrow of the wrong bytes.
      {R"("\"\"x")", "\"\"x"},
      {R"("\\")", "\\"},
      {R"("a\\\\")", "a\\\\"},
  };
  // The temporary Document lives until the comparison is over, so a string that refers to its
  // storage is still valid there.
  for (const auto& c : cases) EXPECT_EQ(must_read(c.text).root().as_string(), c.value) << c.text;
}

TEST(JsonReader, StringsSurviveManyEscapedValuesInOneDocument) {
  // Unescaped texts are stored in blocks; later stores must not move earlier ones.
  std::string text = "[";
  // The raw literal keeps \n as two characters in the JSON, so each element needs unescaping and a
  // stored text of its own. The comma goes before each element but the first, since a trailing one
  // would be refused.
  for (int i = 0; i < 2000; ++i)
    text += (i ? "," : "") + std::string(R"("x\ny)") + std::to_string(i) + "\"";
  text += "]";
  Document doc = must_read(text);
  int i = 0;
  // The check starts only after the whole text is read, so an early string damaged by a later
  // store would be seen here.
  for (Value e : doc.root().elements()) {
    ASSERT_EQ(e.as_string(), "x\ny" + std::to_string(i)) << i;
    ++i;
  }
}

TEST(JsonReader, SyntaxErrorsAreWordedWithLineAndColumn) {
  struct Case {
    // A std::string rather than a C string, because some inputs hold a NUL that must reach the
    // reader as a trailing byte instead of ending the text.
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"ab)", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"[1.", "EOF while parsing a value at line 1 column 3"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\)", "EOF while parsing a string at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {std::string("1\0x", 3), "trailing characters at line 1 column 2"},
      {std::string("{\"a\":[]} \0", 10), "trailing characters at line 1 column 10"},
      {"x", "expected value at line 1 column 1"},
      {"[}", "expected value at line 1 column 2"},
      {"trux", "expected ident at line 1 column 4"},
      {"[t7rue]", "expected ident at line 1 column 3"},
      {R"({"a":nul})", "expected ident at line 1 column 9"},
      {"[x]", "expected value at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{-:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,tru:2})", "key must be a string at line 1 column 8"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {R"("a\qb")", "invalid escape at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 3"},
      {"[-x]", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << "input: " << c.text;
}

// The default limit is 128 open containers, and the bracket that would open the 129th is refused
// at its own column.
TEST(JsonReader, RefusesNestingBeyondTheLimit) {
  EXPECT_TRUE(read(std::string(128, '[') + std::string(128, ']')).has_value());
  EXPECT_EQ(read_error(std::string(129, '[') + std::string(129, ']')),
            "recursion limit exceeded at line 1 column 129");
  // The limit belongs to the call: with max_depth at 200, a text well past the default is read.
  EXPECT_TRUE(read(std::string(200, '[') + std::string(200, ']'), {.max_depth = 200}).has_value());
  // Far deeper input is refused at the same place, without exhausting the stack.
  EXPECT_EQ(read_error(std::string(200'000, '[') + std::string(200'000, ']')),
            "recursion limit exceeded at line 1 column 129");
}

// Damaged documents: the reader must accept exactly what a conforming parser
// accepts, read the same values, and word every refusal with a position.
TEST(JsonReader, AgreesWithNlohmannOnDamagedDocuments) {
  // Between them the seeds hold escapes, nested containers, the literals, several kinds of number,
  // line breaks and a raw two-byte character, so that an edit can hit each of these.
  const std::string seeds[] = {
      R"({"role":"tool","content":[{"type":"tool_result","tool_call_id":"c1","content":"a\nb \"q\" \u00e9","is_error":true}]})",
      R"([1, -2.5e3, 0, true, false, null, {"a": [], "b": {}}, "x\\y", 18446744073709551615])",
      "{\n  \"meta\": {\n    \"skills\": [\n      \"caf\xC3\xA9\"\n    ]\n  }\n}",
  };
  // Mostly bytes that mean something in JSON, so that many edits stay close to valid text; the
  // rest are a control byte and pieces of UTF-8 sequences.
  const std::string alphabet = "{}[],:\"\\ \n0123456789-+.eEtrufalsn\x01\xC3\xA9\xFFu";
  // The standard fixes the numbers mt19937 gives for a seed. Taking remainders keeps the texts the
  // same everywhere, while a standard distribution may differ between libraries.
  std::mt19937 rng(7);
  for (const auto& seed : seeds) {
    for (int round = 0; round < 4000; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(rng() % 3);
      // Erasing can empty the text, and the remainder by a size of 0 below would be undefined, so
      // the edits stop there.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        // at is below the size, so erasing and replacing hit an existing byte, and an inserted
        // byte lands before one and is not appended.
        const std::size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0:
            text.erase(at, 1);
            break;
          case 1:
            text.insert(at, 1, alphabet[rng() % alphabet.size()]);
            break;
          default:
            text[at] = alphabet[rng() % alphabet.size()];
        }
      }
      auto doc = read(text);
      // accept only answers yes or no and does not throw on bad text, so it can judge the damaged
      // input first.
      const bool accepted = nlohmann::ordered_json::accept(text);
      ASSERT_EQ(doc.has_value(), accepted) << text << "\n" << (doc ? "" : doc.error().to_string());
      if (doc) {
        // parse cannot throw a syntax error here, because the assertion above has shown that
        // nlohmann accepts the same text.
        ASSERT_EQ(doc->root().to_ordered_json(), nlohmann::ordered_json::parse(text)) << text;
      } else {
        const Error& err = doc.error();
        ASSERT_FALSE(err.message.empty());
        ASSERT_GE(err.line, 1u) << text;
        // The offset may equal the size: that is the position of a fault found at the end of the
        // input.
        ASSERT_LE(err.offset, text.size());
      }
    }
  }
}

// The expected columns are byte positions within a line, so any change to the text, even a space,
// moves them.
TEST(JsonReader, ValuesKnowTheirPathAndPosition) {
  const std::string text = "{\"a\": {\"b\": [1, {\"c\": \"x\"}]},\n \"d\": 5}";
  Document doc = must_read(text);
  // Goes from a to b, steps to the array's second element, the object, and takes its c; that index
  // shows up as [1] in the path.
  Value c = *(*std::next(doc.root().find("a")->find("b")->elements().begin())).find("c");
  EXPECT_EQ(c.path(), "a.b[1].c");
  EXPECT_EQ(doc.root().path(), ".");
  Error e = c.invalid_type("u64");
  // A scalar's error is placed on its last byte: the string "x" fills columns 23 to 25, so its
  // closing quote gives 25.
  EXPECT_EQ(e.to_string(), "invalid type: string \"x\", expected u64 at line 1 column 25");
  EXPECT_EQ(e.path, "a.b[1].c");
  EXPECT_EQ(doc.root().find("d")->error("bad").to_string(), "bad at line 2 column 7");
  Value b = *doc.root().find("a")->find("b");
  EXPECT_EQ(b.error("at open").column, 13u);         // just after '['
  EXPECT_EQ(b.error("at close", true).column, 27u);  // just after ']'
}

// These descriptions go into the "invalid type" and "invalid value" messages, so 2.0 must keep its
// fraction to be told from an integer. 18446744073709551616 shows the shortest digits that give
// the same double, filled up with zeros.
TEST(JsonReader, DescribesUnexpectedValues) {
  struct Case {
    std::string text;
    std::string unexpected;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"7", "integer `7`"},
      {"-7", "integer `-7`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {R"("a\"b\n")", R"(string "a\"b\n")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_read(c.text).root().unexpected(), c.unexpected);
}

TEST(JsonReader, ConvertsToNlohmann) {
  Document doc = must_read(R"({"b":[1,-2,1.5,"s",null,true],"a":{}})");
  EXPECT_EQ(doc.root().to_ordered_json().dump(), R"({"b":[1,-2,1.5,"s",null,true],"a":{}})");
  // nlohmann::json sorts its keys, so a comes before b here, while ordered_json above keeps the
  // document's order.
  EXPECT_EQ(doc.root().to_json().dump(), R"({"a":{},"b":[1,-2,1.5,"s",null,true]})");
}

// --- Writing ------------------------------------------------------------------

std::string written(std::string_view s) {
  // write_string appends, quotes included, so starting from an empty string leaves just the one
  // literal.
  std::string out;
  write_string(out, s);
  return out;
}

// Slash, DEL and well-formed multi-byte characters pass through unescaped. Of the broken ones, E2
// 82 is the cut-off start of a real sequence and gives one replacement, while in ED A0 80 the A0
// may not follow ED, so each byte gives its own, three in all. The literal with \xFF is split
// before the b because b is a hex digit and would join the escape.
TEST(JsonWriter, EscapesExactlyQuoteBackslashAndControlBytes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\t\n\"\\\x01/\x7F\xC3\xA9", "\"\\t\\n\\\"\\\\\\u0001/\x7F\xC3\xA9\""},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string("\0\x1f\x0b", 3), R"("\u0000\u001f\u000b")"},
      {"\xF0\x9F\x98\x80 \xE2\x82\xAC", "\"\xF0\x9F\x98\x80 \xE2\x82\xAC\""},
      // Ill-formed UTF-8: one U+FFFD per maximal ill-formed subsequence.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xE2\x82x", "\"\xEF\xBF\xBDx\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
      {"0123456789abcdef\"0123456789", "\"0123456789abcdef\\\"0123456789\""},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.in), c.out) << c.in;
}

// A byte-at-a-time model of the escaping, to check the word-at-a-time fast
// path on arbitrary input.
std::string reference_escape(std::string_view s) {
  // Repairing first leaves only well-formed text for the loop, so bytes from 0x80 up can be copied
  // one at a time without looking at sequences.
  const std::string valid = repair_utf8(s);
  std::string out = "\"";
  // The type must be unsigned: as a signed char, a byte from 0x80 up would be negative and pass
  // for a control byte below.
  for (unsigned char c : valid) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          // The escape is six characters and its terminating NUL, seven in all, so eight bytes are
          // enough.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

TEST(JsonWriter, ArbitraryBytesGiveValidJsonThatReadsBackRepaired) {
  std::mt19937 rng(42);
  // Mostly ASCII with some of everything, so runs of plain bytes alternate
  // with escapes and (broken) multi-byte sequences at every alignment.
  const std::string alphabet =
      "abcdefgh \"\\\n\t\x01\x1f\x7f/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80\xBF\xFF\xED\xA0";
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    // Lengths run from 0 to 39, so the empty string and short tails come up as well as longer
    // runs.
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    const std::string out = written(s);
    // Comparing with the model comes first: reading back alone would not notice a needless escape,
    // since it still gives the right string.
    ASSERT_EQ(out, reference_escape(s)) << "round " << round;
    auto doc = read(out);
    ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
    // The result is compared with the repaired input, not with s, because a broken byte does not
    // survive: \xFF comes back as EF BF BD.
    ASSERT_EQ(doc->root().as_string(), repair_utf8(s));
  }
}

TEST(JsonWriter, LaysOutCompactAndIndentedDocuments) {
  // The same calls drive both writers, so the two outputs may differ only in white space. Each key
  // is followed by exactly one value, which may be a whole array or object.
  auto build = [](Writer& w) {
    w.begin_object();
    w.key("a").u64(1);
    w.key("list").begin_array().string("x").i64(-2).boolean(true).null().end_array();
    w.key("empty").begin_array().end_array();
    w.key("obj").begin_object().end_object();
    w.key("nested").begin_object().key("k").f64(0.5).end_object();
    w.end_object();
  };
  std::string compact, pretty;
  // The strings are compared while both writers are still alive, so the text must be complete
  // after the last end_object, without waiting for a destructor.
  Writer c(compact);
  build(c);
  // The 2 is the number of spaces per level. Empty containers stay on one line as [] and {} even
  // when indented.
  Writer p(pretty, 2);
  build(p);
  EXPECT_EQ(compact, R"({"a":1,"list":["x",-2,true,null],"empty":[],"obj":{},"nested":{"k":0.5}})");
  EXPECT_EQ(pretty,
            "{\n  \"a\": 1,\n  \"list\": [\n    \"x\",\n    -2,\n    true,\n    null\n  ],\n"
            "  \"empty\": [],\n  \"obj\": {},\n  \"nested\": {\n    \"k\": 0.5\n  }\n}");
}

// The digits are the fewest that read back as the same double. Whole numbers keep a ".0", since
// without it they would be read back as integers. Large values switch to an exponent between 1e15
// and 1e16, small ones somewhere below 1e-5. JSON has no NaN or infinity, so these become null.
TEST(JsonWriter, WritesShortestFloats) {
  struct Case {
    double d;
    std::string text;
  } cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},     {1.0, "1.0"},
      {0.1, "0.1"},       {-2.5, "-2.5"},     {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1.5e20, "1.5e20"}, {0.001, "0.001"},
      {1.5e-7, "1.5e-7"}, {1e-5, "0.00001"},  {123.456, "123.456"},
      {NAN, "null"},      {INFINITY, "null"},
  };
  for (const auto& c : cases) {
    // write_f64 appends, so each case needs a fresh string.
    std::string out;
    write_f64(out, c.d);
    EXPECT_EQ(out, c.text) << c.d;
  }
}

TEST(JsonWriter, DumpsNlohmannValuesInTheirOrderWithOurEscaping) {
  // nlohmann turns a list of pairs that each begin with a string into an object; {1, ...} begins
  // with a number and becomes an array.
  nlohmann::ordered_json j = {
      {"z", 1}, {"a", {1, "x/\x7F"}}, {"m", nlohmann::ordered_json::object()}};
  EXPECT_EQ(dump(j), "{\"z\":1,\"a\":[1,\"x/\x7F\"],\"m\":{}}");
  // nlohmann's own dump throws on ill-formed UTF-8 by default, whereas this one must write the
  // replacement character.
  EXPECT_EQ(dump(nlohmann::ordered_json("bad \xFF")), "\"bad \xEF\xBF\xBD\"");
  EXPECT_EQ(dump(nlohmann::json::array(), 2), "[]");
  EXPECT_EQ(dump(nlohmann::ordered_json::parse(R"({"a":[1,{"b":[]}],"c":{}})"), 2),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {}\n}");
}

// Values built in memory have no nesting limit; writing one must not recurse
// once per level, or a deep enough value overflows the stack.
TEST(JsonWriter, WritesValuesOfAnyDepth) {
  // Deep enough that one stack frame per level would be likely to overflow a usual stack.
  constexpr std::size_t kDepth = 200'000;
  std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  // Each round opens an object and an array, so this text is 400,000 levels deep. The 1 in front
  // of the nested value checks that a comma is placed correctly at each level.
  for (std::size_t i = 0; i < kDepth; ++i) objects += R"({"k":[1,)";
  objects += "null";
  // Closes the array before its object, in the reverse of the order in which they were opened.
  for (std::size_t i = 0; i < kDepth; ++i) objects += "]}";
  for (const std::string* text : {&arrays, &objects}) {
    // nlohmann's parser and destructor work without recursion too.
    EXPECT_TRUE(dump(nlohmann::ordered_json::parse(*text)) == *text);
    // Sorting the keys cannot change the text, as each object has only one. Comparing inside
    // EXPECT_TRUE keeps a failure from printing both huge strings.
    EXPECT_TRUE(dump(nlohmann::json::parse(*text)) == *text);
  }
}

// --- Decoding toolkit ---------------------------------------------------------

struct Item {
  std::string name;
  std::uint32_t n = 0;
  // Empty both when the member is left out and when it is null; the two cannot be told apart after
  // decoding.
  std::optional<std::string> note;
  bool flag = false;
};

// The order matters: the array form is matched by position, so ["e", 5, null, true] sets name, n,
// note and flag in turn.
constexpr std::string_view kItemFields[] = {"name", "n", "note", "flag"};
// The 2 is how many leading elements the array form must have: ["d", 4] is enough, ["a"] is
// refused. The fields after them may be left out.
constexpr RecordSpec kItemSpec{"struct Item", kItemFields, 2};

// Opening the record settles whether v is an object or an array, so the field calls are the same
// for both forms. A TRY that fails returns its error at once, and no half-filled Item gets out.
Decoded<Item> decode_item(Value v) {
  Record r = TRY(Record::open(v, kItemSpec));
  Item item;
  item.name = TRY(r.required("name", decode_string));
  // The range is checked as well as the type: -1 and 4294967296 are integers but not u32 values,
  // and 1.0 is refused as a float.
  item.n = TRY(r.required("n", decode_u32));
  item.note = TRY(r.optional("note", decode_string));
  // Unlike optional above, this gives the default only for an absent field; an explicit null goes
  // to decode_bool and is refused.
  item.flag = TRY(r.or_default("flag", decode_bool, false));
  return item;
}

std::string item_error(std::string_view text) {
  // decode_text wants the whole text used up, so a good item followed by " x" still fails with
  // trailing characters.
  auto item = decode_text(text, decode_item);
  return item ? "<no error>" : item.error().to_string();
}

TEST(JsonDecode, RecordsReadTheirObjectAndArrayForms) {
  // Members may come in any order. The unknown "extra" appears twice without an error, because
  // only the known fields are checked for duplicates.
  struct Case {
    std::string text;
    std::string name;
    std::uint32_t n;
    std::optional<std::string> note;
    bool flag;
  } cases[] = {
      {R"({"name":"a","n":1})", "a", 1, std::nullopt, false},
      {R"({"flag":true,"extra":[1,{"x":2}],"n":2,"extra":0,"note":"hi","name":"b"})", "b", 2, "hi",
       true},
      {R"({"name":"c","n":3,"note":null})", "c", 3, std::nullopt, false},
      {R"(["d", 4])", "d", 4, std::nullopt, false},
      {R"(["e", 5, null, true])", "e", 5, std::nullopt, true},
      {R"(["f", 6, "x"])", "f", 6, "x", false},
  };
  for (const auto& c : cases) {
    auto item = decode_text(c.text, decode_item);
    ASSERT_TRUE(item.has_value()) << c.text << ": " << item.error().to_string();
    EXPECT_EQ(item->name, c.name);
    EXPECT_EQ(item->n, c.n);
    EXPECT_EQ(item->note, c.note);
    EXPECT_EQ(item->flag, c.flag);
  }
}

TEST(JsonDecode, RecordErrorsNameTheFaultAndItsPlace) {
  // A missing field is reported at the closing brace, so {"n":1} gives column 7, and a duplicate
  // at the end of its second name. A wrong length is placed on the closing bracket. The raw text
  // spread over several lines is not indented, because leading spaces would shift the expected
  // columns.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"n":1})", "missing field `name` at line 1 column 7"},
      {R"({"name":"a",
"n":1,
"name":"b"})",
       "duplicate field `name` at line 3 column 6"},
      {R"({"name":"a","n":1,"flag":null})",
       "invalid type: null, expected a boolean at line 1 column 29"},
      {R"({"name":null,"n":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":{},"n":1})", "invalid type: map, expected a string at line 1 column 9"},
      {R"({"name":"a","n":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"({"name":"a","n":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"({"name":"a","n":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 19"},
      {R"({"name":"a","n":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 19"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Item at line 1 column 5"},
      {R"(["a"])", "invalid length 1, expected struct Item with 4 elements at line 1 column 5"},
      {R"(["a",1,null,false,5])",
       "invalid length 5, expected struct Item with 4 elements at line 1 column 20"},
      {R"([])", "invalid length 0, expected struct Item with 4 elements at line 1 column 2"},
      {R"({"name":"a","n":1} x)", "trailing characters at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(item_error(c.text), c.error) << c.text;
}

TEST(JsonDecode, ErrorsCarryThePathOfTheFaultyValue) {
  auto items = decode_text(R"({"items":[{"name":"a","n":1},{"name":"b","n":true}]})",
                           [](Value v) -> Decoded<std::vector<Item>> {
                             // The return type is spelled out because the two returns have
                             // different types and it could not be deduced from them.
                             auto found = v.find("items");
                             if (!found) return Unexpected{v.error("no items")};
                             return decode_seq(*found, decode_item);
                           });
  ASSERT_FALSE(items.has_value());
  // The path runs from the document's root, although decode_item knows only its own element: the
  // second item gives [1].
  EXPECT_EQ(items.error().path, "items[1].n");
  EXPECT_EQ(items.error().message, "invalid type: boolean `true`, expected u32");
}

TEST(JsonDecode, DenyUnknownRefusesOtherMembers) {
  static constexpr std::string_view kFields[] = {"a", "b", "c"};
  // Together the two flags switch off what kItemSpec lets through, the array form and unknown
  // members. The variables are static so that the lambdas below can use kStrict without capturing
  // it.
  static constexpr RecordSpec kStrict{"struct Strict", kFields, 0, false, true};
  auto open = [](std::string_view text) {
    return decode_text(text, [](Value v) -> Decoded<bool> {
      // The opened record is dropped, since the checks for unknown members and for the array form
      // must already happen while opening.
      TRY(Record::open(v, kStrict));
      return true;
    });
  };
  EXPECT_TRUE(open(R"({"a":1})").has_value());
  EXPECT_EQ(open(R"({"a":1,"d":2})").error().message,
            "unknown field `d`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(open(R"([1])").error().message, "invalid type: sequence, expected struct Strict");
}

TEST(JsonDecode, NamesAndUnitEnums) {
  // Lists of one, two and three names are needed because the wording changes: a bare name, "or"
  // between two, and "one of" for three.
  static constexpr std::string_view kOne[] = {"only"};
  static constexpr std::string_view kTwo[] = {"code", "architect"};
  static constexpr std::string_view kThree[] = {"a", "b", "c"};
  // Success gives the position of the name in names, so "b" in kThree gives "1"; otherwise the
  // bare message without line and column.
  auto unit = [](std::string_view text, std::span<const std::string_view> names) -> std::string {
    auto r = decode_text(text, [&](Value v) { return decode_unit_enum(v, "enum E", names); });
    return r ? std::to_string(*r) : r.error().message;
  };
  EXPECT_EQ(unit(R"("b")", kThree), "1");
  EXPECT_EQ(unit(R"({"c":null})", kThree), "2");
  EXPECT_EQ(unit(R"( { "c" : null } )", kThree), "2");
  EXPECT_EQ(unit(R"("x")", kOne), "unknown variant `x`, expected `only`");
  // Names are matched with case, so "Code" is not "code".
  EXPECT_EQ(unit(R"("Code")", kTwo), "unknown variant `Code`, expected `code` or `architect`");
  EXPECT_EQ(unit(R"("x")", kThree), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unit(R"({"x":null})", kThree), "unknown variant `x`, expected one of `a`, `b`, `c`");
  // The object form stands for a variant without data, so its value must be null, and it must hold
  // exactly one key.
  EXPECT_EQ(unit(R"({"a":1})", kThree), "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(unit(R"({})", kThree), "invalid length 0, expected map with a single key");
  EXPECT_EQ(unit(R"({"a":null,"b":null})", kThree),
            "invalid length 2, expected map with a single key");
  EXPECT_EQ(unit("null", kThree), "invalid type: null, expected enum E");
  EXPECT_EQ(unit("3", kThree), "invalid type: integer `3`, expected enum E");

  // decode_name takes only the plain string, so the object form that decode_unit_enum accepts is
  // refused here as a map.
  auto name =
      decode_text(R"({"a":null})", [](Value v) { return decode_name(v, "enum E", kThree); });
  EXPECT_EQ(name.error().message, "invalid type: map, expected enum E");
}

TEST(JsonDecode, IntegersAndFloats) {
  auto u64 = [](std::string_view t) {
    auto r = decode_text(t, decode_u64);
    return r ? std::to_string(*r) : r.error().message;
  };
  EXPECT_EQ(u64("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(u64("0"), "0");
  // -1 is an integer outside the range, hence "invalid value"; -0 below was read as a float, hence
  // "invalid type".
  EXPECT_EQ(u64("-1"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(u64("-0"), "invalid type: floating point `-0.0`, expected u64");
  EXPECT_EQ(u64("18446744073709551616"),
            "invalid type: floating point `18446744073709552000.0`, expected u64");
  EXPECT_EQ(u64("null"), "invalid type: null, expected u64");
  // 2147483648 is one more than an i32 can hold, while its negative is exactly the lowest i32 and
  // must pass.
  auto i32 = decode_text("2147483648", decode_i32);
  EXPECT_EQ(i32.error().message, "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(*decode_text("-2147483648", decode_i32), INT32_MIN);
  // An integer is accepted where a double is wanted, though the u64 decoder does not take floats.
  EXPECT_EQ(*decode_text("7", decode_f64), 7.0);
  EXPECT_EQ(decode_text("true", decode_f64).error().message,
            "invalid type: boolean `true`, expected f64");
}

struct Shape {
  // Position in kShapeTags: 0 for a circle, 1 for a square.
  std::size_t kind;
  // The radius or the side, depending on kind.
  double size;
};
constexpr std::string_view kShapeTags[] = {"circle", "square"};
constexpr std::string_view kCircleFields[] = {"radius"};
constexpr std::string_view kSquareFields[] = {"side", "label"};
// Must stay in the order of kShapeTags, since the tag's position picks the variant. Only the first
// field of each is needed, so a square may leave out its label.
constexpr RecordSpec kShapeVariants[] = {
    {"struct variant Shape::Circle", kCircleFields, 1},
    {"struct variant Shape::Square", kSquareFields, 1},
};
// The first name is used in errors about the union as a whole, such as a value that is neither an
// object nor an array; once a tag is known, the variant's own name takes over.
constexpr TaggedSpec kShapeSpec{"internally tagged enum Shape", "type", kShapeTags, kShapeVariants};

Decoded<Shape> decode_shape(Value v) {
  Tagged t = TRY(open_tagged(v, kShapeSpec));
  // t.fields covers the variant's own fields without the tag, and the index tells which name holds
  // the size. A label is allowed but not read.
  double size = TRY(t.fields.required(t.index == 0 ? "radius" : "side", decode_f64));
  return Shape{t.index, size};
}

// In an object the tag may come after other members; in an array it must come first. Lengths count
// only what follows the tag, so ["square"] has length 0 and ["circle",1,2] has length 2.
TEST(JsonDecode, InternallyTaggedUnions) {
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {R"({"type":"circle","radius":2})", "0:2"},
      {R"({"radius":2,"x":[],"type":"circle"})", "0:2"},
      {R"(["square", 3])", "1:3"},
      {R"(["square", 3, "big"])", "1:3"},
      {R"({"radius":2})", "missing field `type`"},
      {R"({"type":"circle","type":"circle","radius":2})", "duplicate field `type`"},
      {R"({"type":"oval"})", "unknown variant `oval`, expected `circle` or `square`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"circle"})", "missing field `radius`"},
      {R"({"type":"circle","radius":1,"radius":2})", "duplicate field `radius`"},
      {R"([])", "invalid length 0, expected internally tagged enum Shape"},
      {R"(["square"])", "invalid length 0, expected struct variant Shape::Square with 2 elements"},
      {R"(["circle",1,2])",
       "invalid length 2, expected struct variant Shape::Circle with 1 element"},
      {R"("circle")", "invalid type: string \"circle\", expected internally tagged enum Shape"},
  };
  for (const auto& c : cases) {
    auto s = decode_text(c.text, decode_shape);
    // The cast to int makes a size of 2.0 print as "2", where to_string on the double would give
    // "2.000000".
    const std::string got =
        s ? std::to_string(s->kind) + ":" + std::to_string(static_cast<int>(s->size))
          : s.error().message;
    EXPECT_EQ(got, c.result) << c.text;
  }
}

}  // namespace
}  // namespace qm::json
