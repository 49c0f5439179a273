// Invalid TOML: where the parser stops and what it says, and the five-line
// error form.
#include <gtest/gtest.h>

#include <string>

#include "support/toml.hpp"

namespace qm::toml {
namespace {

using namespace std::string_literals;

// Feeds broken documents to the parser and checks the line, column and wording of the error, then
// the rendered form that quotes the source line with carets below it. Lines and columns count from
// one, and columns count characters rather than bytes. An error does its rendering from source
// text passed in again, so callers hand over the same text they parsed. Further tests cover
// documents that must be accepted, errors built from a span after a successful parse, and keeping
// source text out of messages.
struct InvalidCase {
  std::string text;
  std::size_t line;
  std::size_t column;
  std::string message_part;
};

// A key of `parts` dotted parts: a.a.a...
std::string dotted(int parts) {
  // Gives 2 * parts - 1 characters: three parts make "a.a.a", 255 parts make 509 characters. The
  // nesting cases below get their columns from this.
  std::string key = "a";
  for (int i = 1; i < parts; ++i) key += ".a";
  return key;
}

// The reported place depends on the error: a second definition points at the repeated key, an
// unterminated string or array at its opening, a misplaced character at itself. In "k = {a = 1, a
// = 2}" the second a is character 13. With two three-byte characters in a string, the stray x is
// at column 10 although it is byte 14.
TEST(TomlErrors, InvalidDocumentsFailAtTheOffendingPlace) {
  // Nesting fails when key parts plus enclosing arrays reach 257: one part and 256 brackets put
  // the error on the 257th bracket, column 4 + 257 = 261; 255 parts and two brackets put it on the
  // 1 at column 515. Texts holding a NUL need the s suffix, since a plain literal would end there,
  // and literals are split after a hex escape that would otherwise swallow the next letter.
  const InvalidCase cases[] = {
      // Keys and tables defined twice, and tables that cannot be extended.
      {"a = 1\na = 2\n", 2, 1, "duplicate key `a`"},
      {"[t]\nx = 1\nx = 2\n", 3, 1, "duplicate key `t.x`"},
      {"spelling = 1\n\"spelling\" = 2\n", 2, 1, "duplicate key `spelling`"},
      {"a.b = 1\na = 2\n", 2, 1, "duplicate key `a`"},
      {"a = 1\na.b = 2\n", 2, 1, "it already holds a value"},
      {"a = {b = 1}\na.c = 2\n", 2, 1, "it already holds a value"},
      {"k = {a = 1, a = 2}\n", 1, 13, "duplicate key `k.a`"},
      {"[a]\nx = 1\n[a]\n", 3, 1, "table `a` is defined more than once"},
      {"[x.y]\n[x]\n[x.y]\n", 3, 1, "table `x.y` is defined more than once"},
      {"[fruit]\napple.color = 1\n[fruit.apple]\n", 3, 1, "already defined by dotted keys"},
      {"a.b = 1\n[a]\n", 2, 1, "table `a` is already defined by dotted keys"},
      {"a = {}\n[a.b]\n", 2, 2, "key `a` already holds a value"},
      {"a = [1]\n[[a]]\n", 2, 1, "key `a` already holds a value"},
      {"[[a]]\n[a]\n", 2, 1, "`a` is already an array of tables"},
      {"[a]\n[[a]]\n", 2, 1, "`a` is already a table"},
      {"[a.b.c]\nz = 9\n[a]\nb.c.t = 1\n", 4, 3, "dotted keys cannot extend it"},
      {"[[a.b]]\n[a]\nb.y = 2\n", 3, 1, "`a.b` is an array of tables"},
      // Line structure.
      {"a = 1 b = 2\n", 1, 7, "expected a line break or a comment after a value"},
      {"[a]b = 1\n", 1, 4, "after the table header"},
      {"= 1\n", 1, 1, "expected a key"},
      {"k\n", 1, 2, "expected `=` after the key"},
      {"k =\n", 1, 4, "expected a value"},
      {"k = # no value\n", 1, 5, "expected a value"},
      {"[]\n", 1, 2, "expected a key"},
      {"[a\n", 1, 3, "expected `]`"},
      {"[[a]\n", 1, 4, "expected `]]`"},
      {"[[a] ]\n", 1, 4, "expected `]]`"},
      {"\"\"\"k\"\"\" = 1\n", 1, 1, "a multi-line string cannot be a key"},
      {"k\xC3\xA9 = 1\n", 1, 2, "bare keys may only hold ASCII letters"},
      {"a = 1\n\xEF\xBB\xBF"
       "b = 2\n",
       2, 1, "bare keys may only hold ASCII letters"},
      // Strings.
      {"k = \"\\q\"\n", 1, 6, "invalid escape sequence"},
      {"k = \"\\x4\"\n", 1, 6, "expected 2 hexadecimal digits"},
      {"k = \"\\uD800\"\n", 1, 6, "not a Unicode scalar value"},
      {"k = \"\\U00110000\"\n", 1, 6, "not a Unicode scalar value"},
      {"k = \"abc\nx = 1\n", 1, 5, "unterminated string"},
      {"k = 'abc\n", 1, 5, "unterminated literal string"},
      {"k = \"\"\"abc", 1, 5, "unterminated multi-line string"},
      {"k = \"\"\"a\\   b\"\"\"\n", 1, 9, "must end the line"},
      {"k = \"a\x01"
       "b\"\n",
       1, 7, "control characters must be escaped"},
      {"k = \"a\x7F\"\n", 1, 7, "control characters must be escaped"},
      {"k = '''a\0'''\n"s, 1, 9, "not allowed in literal strings"},
      {"k = \"\xFF\"\n", 1, 6, "invalid UTF-8"},
      {"k = \"\xED\xA0\x80\"\n", 1, 6, "invalid UTF-8"},  // an encoded surrogate
      {"# bad \x7F comment\n", 1, 7, "not allowed in comments"},
      {"k = 1 # \0\n"s, 1, 9, "not allowed in comments"},
      {"k = 1\rx = 2\n", 1, 6, "carriage return without a line feed"},
      {"# comment\r", 1, 10, "carriage return without a line feed"},
      // Numbers.
      {"k = 0123\n", 1, 5, "leading zeros are not allowed"},
      {"k = -01\n", 1, 6, "leading zeros are not allowed"},
      {"k = 9223372036854775808\n", 1, 5, "integer out of range"},
      {"k = -9223372036854775809\n", 1, 5, "integer out of range"},
      {"k = 0x8000000000000000\n", 1, 5, "integer out of range"},
      {"k = 1__0\n", 1, 6, "`_` must stand between two digits"},
      {"k = 1_\n", 1, 6, "`_` must stand between two digits"},
      {"k = 0x_1\n", 1, 7, "expected digits after the base prefix"},
      {"k = +0x1\n", 1, 7, "invalid value"},
      {"k = 0X1\n", 1, 6, "invalid value"},
      {"k = 1.\n", 1, 7, "expected digits after the decimal point"},
      {"k = .5\n", 1, 5, "invalid value"},
      {"k = 1e\n", 1, 7, "expected digits in the exponent"},
      {"k = 1.2.3\n", 1, 8, "invalid value"},
      {"k = Inf\n", 1, 5, "invalid value"},
      {"k = truee\n", 1, 9, "invalid value"},
      // Dates and times.
      {"k = 2023-02-29\n", 1, 5, "invalid date"},
      {"k = 2023-13-01\n", 1, 5, "invalid date"},
      {"k = 1979-5-27\n", 1, 5, "invalid date"},
      {"k = 1979-05-27T\n", 1, 16, "invalid time"},
      {"k = 24:00:00\n", 1, 5, "invalid time"},
      {"k = 07:60\n", 1, 5, "invalid time"},
      {"k = 7:32:00\n", 1, 6, "invalid value"},
      {"k = 07:32:00.\n", 1, 14, "expected digits after `.`"},
      {"k = 1979-05-27T07:32:00+25:00\n", 1, 24, "invalid time offset"},
      {"k = 07:32:00Z\n", 1, 13, "invalid value"},
      // Arrays and inline tables.
      {"k = [1, 2\n", 1, 5, "unterminated array"},
      {"k = [1 2]\n", 1, 8, "expected `,` or `]`"},
      {"k = [1,,2]\n", 1, 8, "expected a value before `,`"},
      {"k = [,]\n", 1, 6, "expected a value before `,`"},
      {"k = {a = 1 b = 2}\n", 1, 12, "expected `,` or `}`"},
      {"k = {,}\n", 1, 6, "expected a key"},
      {"k = {a = 1,,}\n", 1, 12, "expected a key"},
      {"k = {a\n= 1}\n", 1, 7, "expected `=` after the key"},
      {"k = {a = 1\n", 1, 5, "unterminated inline table"},
      {"k = " + std::string(300, '[') + std::string(300, ']') + "\n", 1, 261, "nested too deeply"},
      // Dotted key parts count towards the nesting, so the tree stays shallow.
      {dotted(255) + " = [[1]]\n", 1, 515, "nested too deeply"},
      {"[" + dotted(300) + "]\n", 1, 1, "nested too deeply"},
      // Positions count characters, and a byte-order mark is not one.
      {"k = \"\xE6\x97\xA5\xE6\x9C\xAC\" x\n", 1, 10, "expected a line break"},
      {"\xEF\xBB\xBFk =\n", 1, 4, "expected a value"},
  };
  for (const InvalidCase& c : cases) {
    // The rows carry no names, so the traced text identifies the failing one.
    SCOPED_TRACE(c.text);
    auto doc = Document::parse(c.text);
    // The error may be read only when there is no value, so a document that parses by mistake
    // stops the test here.
    ASSERT_FALSE(doc.has_value());
    const ParseError& e = doc.error();
    EXPECT_EQ(e.line, c.line);
    EXPECT_EQ(e.column, c.column);
    // Only a fragment is compared, which leaves the rest of the wording free to change.
    EXPECT_NE(e.message.find(c.message_part), std::string::npos) << e.message;
  }
}

TEST(TomlErrors, TomlOneOneAdditionsAreAccepted) {
  // Covers line breaks, comments and a trailing comma in inline tables, the \e and \x escapes, and
  // times without seconds. Malformed uses of the same forms still appear among the invalid cases
  // above, such as \x with a single digit.
  const char* const valid[] = {
      "t = {\n  a = 1, # comment\n  b = 2,\n}\n",
      "t = { a = 1, }\n",
      "t = {\n}\n",
      "s = \"\\e[1m \\x41\\xe9\"\n",
      "t = 07:32\n",
      "t = 1979-05-27 07:32\n",
      "t = 1979-05-27T07:32+01:00\n",
  };
  for (const char* text : valid) {
    auto doc = Document::parse(text);
    EXPECT_TRUE(doc.has_value()) << text << (doc ? "" : doc.error().render(text));
  }
}

// The span covers the whole repeated header, hence three carets for "[t]". The gutter is as wide
// as the line number, here one digit, and the message comes last.
TEST(TomlErrors, RenderShowsTheLineWithAGutterAndCarets) {
  const std::string text = "a = 1\n[t]\nx = 1\n[t]\n";
  auto doc = Document::parse(text);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().render(text),
            "TOML parse error at line 4, column 1\n"
            "  |\n"
            "4 | [t]\n"
            "  | ^^^\n"
            "table `t` is defined more than once\n");
}

TEST(TomlErrors, RenderGutterGrowsWithTheLineNumber) {
  std::string text;
  for (int i = 0; i < 11; ++i) text += "k" + std::to_string(i) + " = 1\r\n";
  text += "bad = \"\\q\"\r\n";
  auto doc = Document::parse(text);
  ASSERT_FALSE(doc.has_value());
  // The CR of a CR LF line break is not part of the quoted line.
  EXPECT_EQ(doc.error().render(text),
            "TOML parse error at line 12, column 8\n"
            "   |\n"
            "12 | bad = \"\\q\"\n"
            "   |        ^^\n"
            "invalid escape sequence\n");
}

// An unterminated string marks just its opening quotes, so three carets stand at column 5 and the
// rest of the line has none. In the direct call, offsets count from zero: Span{1, 5} starts at the
// b and runs past the line break, and only the b gets a caret.
TEST(TomlErrors, RenderClipsCaretsAtTheEndOfTheLine) {
  const std::string text = "k = \"\"\"never\nclosed\n";
  auto doc = Document::parse(text);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().render(text),
            "TOML parse error at line 1, column 5\n"
            "  |\n"
            "1 | k = \"\"\"never\n"
            "  |     ^^^\n"
            "unterminated multi-line string\n");
  // A span running over several lines stops at the end of its first line.
  EXPECT_EQ(render_error("ab\ncd\n", Span{1, 5}, "m"),
            "TOML parse error at line 1, column 2\n  |\n1 | ab\n  |  ^\nm\n");
}

// Errors found after parsing (a missing key, a value of the wrong type) use
// the same form at the span of the offending value or table.
TEST(TomlErrors, ErrorsAtSpansOfReadValues) {
  const ParseError empty = ParseError::at("", Span{0, 0}, "missing field `default_provider`");
  EXPECT_EQ(empty.line, 1u);
  EXPECT_EQ(empty.column, 1u);
  EXPECT_EQ(empty.render(""),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | \n"
            "  | ^\n"
            "missing field `default_provider`\n");

  const std::string text = "[providers.a]\nmodels = \"one\"\n";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc.has_value());
  const Item* models = doc->get({"providers", "a", "models"});
  ASSERT_NE(models, nullptr);
  // The span is optional, so it is checked before it is dereferenced below; a value read from
  // source text is expected to have one.
  ASSERT_TRUE(models->span().has_value());
  // The span is that of the value, not of the key: it starts at column 10, after "models = ", and
  // its five carets include both quotes.
  EXPECT_EQ(
      render_error(text, *models->span(), "invalid type: string \"one\", expected a sequence"),
      "TOML parse error at line 2, column 10\n"
      "  |\n"
      "2 | models = \"one\"\n"
      "  |          ^^^^^\n"
      "invalid type: string \"one\", expected a sequence\n");
}

// The message of a syntax error never repeats the text it is about: only the
// one quoted line of the rendered form shows source text.
TEST(TomlErrors, MessagesDoNotEchoSecrets) {
  const std::string secret = "sk-live-0123456789abcdef";
  // The texts fail for different reasons: a bad escape, a missing closing quote, a bare value, a
  // control character and a duplicate key. In the last one the secret is on two source lines, of
  // which only one may be quoted.
  const std::string texts[] = {
      "api_key = \"" + secret + "\\q\"\n",
      "api_key = \"" + secret + "\n",
      "api_key = " + secret + "\n",
      "api_key = '" + secret + "\x01'\n",
      "[p]\napi_key = \"" + secret + "\"\napi_key = \"" + secret + "\"\n",
  };
  for (const std::string& text : texts) {
    auto doc = Document::parse(text);
    ASSERT_FALSE(doc.has_value()) << text;
    // Looks for the first characters only, so a message that cuts the secret short after them is
    // caught too.
    EXPECT_EQ(doc.error().message.find("sk-live"), std::string::npos) << doc.error().message;
    const std::string rendered = doc.error().render(text);
    const std::size_t first = rendered.find("sk-live");
    // One appearance is allowed, in the quoted line. If there is none, first is npos and first + 1
    // wraps to 0, so the search simply runs over the whole text again and finds nothing.
    EXPECT_EQ(rendered.find("sk-live", first + 1), std::string::npos) << rendered;
  }
}

// The quoted line cannot be copied raw, or the rendered error would itself be invalid UTF-8; the
// byte 0xFF comes out as U+FFFD, the bytes EF BF BD.
TEST(TomlErrors, RenderShowsInvalidUtf8AsReplacementCharacters) {
  const std::string text = "k = \"a\xFF\"\n";
  auto doc = Document::parse(text);
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().render(text).find("1 | k = \"a\xEF\xBF\xBD\"\n"), std::string::npos);
}

}  // namespace
}  // namespace qm::toml
