/*
 * Table-driven checks of text handling: labels resolve to WHATWG encoding names, bytes in those
 * encodings become UTF-8, a charset is read from a media type, and text is lowercased by Unicode
 * rules. The pieces fit together, as a charset parameter is a label and a resolved name is what
 * decode_whatwg() takes. Malformed bytes are expected to become U+FFFD, not to fail the call.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/encoding.hpp"

namespace qm {
namespace {

TEST(WhatwgLabels, ResolveToCanonicalEncodings) {
  struct Case {
    std::string label;
    std::optional<std::string_view> encoding;
  };
  // Case and surrounding whitespace do not matter, so "  UTF8\t" resolves, but a space inside a
  // label, as in "utf 8", makes it unknown.
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {"  UTF8\t", "UTF-8"},
      {"iso-8859-1", "windows-1252"},
      {"Latin1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"utf-16", "UTF-16LE"},
      {"utf-16be", "UTF-16BE"},
      {"shift_jis", "Shift_JIS"},
      {"gb2312", "GBK"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"iso-2022-kr", "replacement"},
      {"x-user-defined", "x-user-defined"},
      {"utf-32", std::nullopt},
      {"bogus", std::nullopt},
      {"", std::nullopt},
      {"utf 8", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whatwg_encoding_for_label(c.label), c.encoding) << "label '" << c.label << "'";
  }
}

TEST(DecodeWhatwg, ByteOrderMarksOverrideAndAreDropped) {
  EXPECT_EQ(decode_whatwg("\xEF\xBB\xBF{\"a\":1}", "UTF-8"), "{\"a\":1}");
  // The mark wins over the encoding the caller names.
  EXPECT_EQ(decode_whatwg("\xEF\xBB\xBFok", "windows-1252"), "ok");
  // The explicit length keeps the NUL bytes, at which a plain C string would end.
  EXPECT_EQ(decode_whatwg(std::string("\xFF\xFEh\0i\0", 6), "UTF-8"), "hi");
  EXPECT_EQ(decode_whatwg(std::string("\xFE\xFF\0h\0i", 6), "windows-1252"), "hi");
  // Only one mark is removed; a second one is text (U+FEFF).
  EXPECT_EQ(decode_whatwg("\xEF\xBB\xBF\xEF\xBB\xBFx", "UTF-8"), "\xEF\xBB\xBFx");
}

TEST(DecodeWhatwg, LegacyAndUnicodeEncodings) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string_view encoding;
    std::string text;
  };
  // Bytes 3D D8 00 DE are the units D83D DE00, one pair for U+1F600. In the lone surrogate case
  // D800 gives U+FFFD, 0041 gives A, and the leftover byte 42 gives a second U+FFFD. Literals are
  // split before a letter such as b, which would otherwise extend the hex escape.
  const Case cases[] = {
      {"windows-1252 upper half", "\x80 \x93q\x94 \xE9", "windows-1252",
       "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D \xC3\xA9"},
      {"windows-1252 keeps C1 holes", "\x81", "windows-1252", "\xC2\x81"},
      {"invalid UTF-8 repaired",
       "a\xFF"
       "b\xC3",
       "UTF-8",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"UTF-16LE surrogate pair", std::string("\x3D\xD8\x00\xDE", 4), "UTF-16LE",
       "\xF0\x9F\x98\x80"},
      {"UTF-16LE lone surrogate and odd byte", std::string("\x00\xD8\x41\x00\x42", 5), "UTF-16LE",
       "\xEF\xBF\xBD"
       "A\xEF\xBF\xBD"},
      {"Shift_JIS", "\x82\xA0", "Shift_JIS", "\xE3\x81\x82"},
      {"GBK decodes as gb18030", "\xC4\xE3", "GBK", "\xE4\xBD\xA0"},
      {"KOI8-R", "\xC1", "KOI8-R", "\xD0\xB0"},
      {"ISO-8859-16", "\xA4\xAA", "ISO-8859-16", "\xE2\x82\xAC\xC8\x98"},
      {"replacement", "anything", "replacement", "\xEF\xBF\xBD"},
      {"replacement of nothing", "", "replacement", ""},
      {"x-user-defined", "a\x80", "x-user-defined", "a\xEF\x9E\x80"},
      {"malformed legacy byte", "\x82", "Shift_JIS", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_whatwg(c.bytes, c.encoding), c.text) << c.what;
  }
}

TEST(MediaTypeCharset, ReadsTheParameter) {
  struct Case {
    std::string content_type;
    std::optional<std::string> charset;
  };
  // The parameter name ignores case, the value keeps its own, and quoted values are unescaped. The
  // first charset wins; a type without a slash, a missing value or an unclosed quote gives
  // nullopt.
  const Case cases[] = {
      {"application/json; charset=utf-8", "utf-8"},
      {"text/html;charset=ISO-8859-1", "ISO-8859-1"},
      {"text/plain; format=flowed; CHARSET=\"shift_jis\"", "shift_jis"},
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain; charset=x; charset=y", "x"},
      {"text/plain;", std::nullopt},
      {"application/json", std::nullopt},
      {"json; charset=utf-8", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"text/plain; charset=\"open", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_type_charset(c.content_type), c.charset) << c.content_type;
  }
}

TEST(LowerUnicode, FullMappingIndependentOfLocale) {
  EXPECT_EQ(to_lower_unicode("Maximum Context LENGTH"), "maximum context length");
  EXPECT_EQ(to_lower_unicode("\xE2\x84\xAA"), "k");                       // KELVIN SIGN
  // One code point can become two: U+0130 turns into i and U+0307, so two bytes grow to three.
  EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87");                   // I WITH DOT ABOVE
  EXPECT_EQ(to_lower_unicode("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  // An invalid byte is replaced and does not stop the mapping.
  EXPECT_EQ(to_lower_unicode("A\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qm
