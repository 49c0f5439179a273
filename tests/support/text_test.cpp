#include <gtest/gtest.h>

#include "support/time.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace qm {
namespace {

TEST(Utf8, ValidationAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  const Case cases[] = {
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true,
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFFz", false, "a\xEF\xBF\xBDz"},
      // Overlong encoding of '/' and a UTF-16 surrogate are both ill-formed.
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A truncated 3-byte sequence is one maximal subpart: one replacement.
      {"x\xE2\x82", false, "x\xEF\xBF\xBD"},
      {"\xE2\x82x", false, "\xEF\xBF\xBDx"},
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("nul\0inside", 10), true, std::string("nul\0inside", 10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(repair_utf8(c.in), c.repaired) << c.in;
    EXPECT_TRUE(is_valid_utf8(repair_utf8(c.in)));
  }
}

// The sequence check against the definition of well-formed UTF-8, for every
// lead and second and third byte, every fourth byte that matters, and every
// sequence cut short by the end of the text.
TEST(Utf8, SequenceLengthMatchesTheDefinitionForEveryByteCombination) {
  auto reference = [](const unsigned char* b, std::size_t n) -> std::size_t {
    const unsigned b0 = b[0];
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) return 1;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07;
    } else {
      return 0;
    }
    if (n < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
      if ((b[k] & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b[k] & 0x3F);
    }
    const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return len;
  };
  std::size_t mismatches = 0;
  for (unsigned b0 = 0; b0 < 256; ++b0) {
    for (unsigned b1 = 0; b1 < 256; ++b1) {
      for (unsigned b2 = 0; b2 < 256; ++b2) {
        for (unsigned b3 : {0x00u, 0x7Fu, 0x80u, 0xBFu, 0xC0u, 0xFFu}) {
          const unsigned char bytes[] = {
              static_cast<unsigned char>(b0), static_cast<unsigned char>(b1),
              static_cast<unsigned char>(b2), static_cast<unsigned char>(b3)};
          for (std::size_t n = 1; n <= 4; ++n) {
            const std::string_view text(reinterpret_cast<const char*>(bytes), n);
            if (utf8_sequence_length(text, 0) != reference(bytes, n) && ++mismatches <= 5) {
              ADD_FAILURE() << std::hex << "bytes " << b0 << ' ' << b1 << ' ' << b2 << ' ' << b3
                            << " of which " << n;
            }
          }
          if (b0 < 0xF0) break;  // the fourth byte matters to four-byte leads only
        }
        if (b0 < 0xE0) break;  // nor the third to shorter ones
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Validation skips ASCII in blocks; a bad or good sequence must be seen
// wherever it falls relative to them, the last bytes of the text included.
TEST(Utf8, ValidationFindsASequenceAtEveryOffset) {
  struct Case {
    std::string_view sequence;
    bool valid;
  };
  const Case cases[] = {
      {"\xC3\xA9", true},      {"\xF0\x9F\x98\x80", true},
      {"\xFF", false},         {"\xE2\x82", false},  // cut short by the end or by ASCII
      {"\xED\xA0\x80", false}, {"\x80", false},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {0, 1, 17}) {
        const std::string text =
            std::string(before, 'a') + std::string(c.sequence) + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), c.valid)
            << "sequence " << c.sequence.size() << " bytes after " << before << ", " << after
            << " after";
      }
    }
  }
}

// Long texts are validated 32 bytes at a time where the processor allows;
// that path must agree with the byte-at-a-time one for every combination of
// byte classes in a four-byte window, wherever the window falls relative to
// the blocks (straddling their boundary, or cut off by the end), and after
// ASCII or non-ASCII text (the vector path skips ASCII blocks).
TEST(Utf8, BlockValidationAgreesWithTheByteAtATimeOne) {
  const unsigned char kBytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                  0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                  0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  const std::string ascii(64, 'a');
  const std::string cjk = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // 9 bytes
  std::string lead = ascii;
  for (int i = 0; i < 7; ++i) lead += cjk;  // non-ASCII up to byte 127
  std::size_t checked = 0;
  std::size_t mismatches = 0;
  for (unsigned char b0 : kBytes) {
    for (unsigned char b1 : kBytes) {
      for (unsigned char b2 : kBytes) {
        for (unsigned char b3 : kBytes) {
          const char window[] = {static_cast<char>(b0), static_cast<char>(b1),
                                 static_cast<char>(b2), static_cast<char>(b3)};
          for (std::size_t at : {29u, 31u, 32u, 126u}) {
            for (std::size_t cut : {4u, 2u}) {
              std::string text = (at < 64 ? ascii : lead).substr(0, at);
              text.append(window, cut);
              if (cut == 4) text += ascii.substr(0, 40);
              ++checked;
              if (is_valid_utf8(text) != is_valid_utf8_scalar(text) && ++mismatches <= 5) {
                ADD_FAILURE() << std::hex << "bytes " << +b0 << ' ' << +b1 << ' ' << +b2 << ' '
                              << +b3 << std::dec << " at " << at << ", " << cut << " of them";
              }
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << checked;
  // And a long valid text of every sequence length, then one flipped byte at
  // each position.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
  ASSERT_TRUE(is_valid_utf8(text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string bad = text;
    bad[i] = static_cast<char>(static_cast<unsigned char>(bad[i]) ^ 0x40);
    EXPECT_EQ(is_valid_utf8(bad), is_valid_utf8_scalar(bad)) << "flipped byte " << i;
  }
}

TEST(Utf8, PrefixCountsScalarValues) {
  const std::string euro3 = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  EXPECT_EQ(utf8_prefix_bytes(euro3, 2), 6u);
  EXPECT_EQ(utf8_prefix_bytes(euro3, 10), 9u);
  EXPECT_EQ(utf8_char_count(euro3), 3u);
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("  \t name \r\n"), "name");
  // NO-BREAK SPACE and IDEOGRAPHIC SPACE are White_Space; ZERO WIDTH SPACE is not.
  EXPECT_EQ(trim_white_space("\xC2\xA0x y\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_TRUE(is_blank(" \xE2\x80\xA8 "));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(Rfc3339, FormatsWithShortestExactFraction) {
  struct Case {
    Timestamp t;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1700000000, 500'000'000}, "2023-11-14T22:13:20.500Z"},
      {{1700000000, 123'456'000}, "2023-11-14T22:13:20.123456Z"},
      {{1700000000, 123'456'789}, "2023-11-14T22:13:20.123456789Z"},
      {{1700000000, 1}, "2023-11-14T22:13:20.000000001Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
      {{-62167219201, 0}, "-0001-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.t), c.text);
}

TEST(Rfc3339, ParsesVariantsToUtc) {
  struct Case {
    const char* text;
    Timestamp want;
  };
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", {1700000000, 0}},
      {"2023-11-14t22:13:20z", {1700000000, 0}},
      {"2023-11-15 00:13:20+02:00", {1700000000, 0}},
      {"2023-11-14T20:13:20.25-02:00", {1700000000, 250'000'000}},
      {"2023-11-14T22:13:20.123456789123Z", {1700000000, 123'456'789}},
      {"2023-11-14T22:13:20UTC", {1700000000, 0}},
      {"2023-11-14T22:13:20utc", {1700000000, 0}},
      {"2024-02-29T00:00:00Z", {1709164800, 0}},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(Rfc3339, RejectsMalformedText) {
  const char* bad[] = {"",
                       "2023-11-14",
                       "2023-11-14T22:13:20",
                       "2023-11-14X22:13:20Z",
                       "2023-13-01T00:00:00Z",
                       "2023-02-29T00:00:00Z",
                       "2023-11-14T24:00:00Z",
                       "2023-11-14T22:13:20.Z",
                       "2023-11-14T22:13:20Z ",
                       "2023-11-14T22:13:20+2:00"};
  for (const char* text : bad) EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

TEST(Rfc3339, RoundTripsFormattedText) {
  for (Timestamp t : {Timestamp{1, 1}, Timestamp{1234567890, 120'000'000}, Timestamp::now()}) {
    auto r = parse_rfc3339(format_rfc3339(t));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, t);
  }
}

TEST(Uuid, ParsesTheFourFormsToOneValue) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* f : forms) {
    auto r = Uuid::parse(f);
    ASSERT_TRUE(r.has_value()) << f << ": " << r.error();
    EXPECT_EQ(r->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
}

TEST(Uuid, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* fragment;
  };
  const Case cases[] = {
      {"", "invalid length"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cz", "found `z` at 36"},
      {"67e5504410b1426f9247bb680e5fe0c8-ab", "invalid length"},
      {"67e55044a10b1-426f-9247-bb680e5fe0c8", "group"},
      {"(67e55044-10b1-426f-9247-bb680e5fe0c8)", "invalid character"},
      {"urn:uuud:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character"},
  };
  for (const auto& c : cases) {
    auto r = Uuid::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.fragment), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(Uuid, NewV4HasVersionAndVariantBits) {
  const Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
  EXPECT_NE(a, b);
  const std::string s = a.to_string();
  EXPECT_EQ(s[14], '4');
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
}

}  // namespace
}  // namespace qm
