/*
 * Turns bytes in legacy web encodings into UTF-8 and offers the text helpers that go with it. A
 * charset can be pulled out of a media type, its label resolved to a canonical encoding name
 * through a sorted table, and that name handed to the decoder. The decoder lets a byte order mark
 * override the name, handles UTF-16 and a few special encodings itself, and passes the rest to
 * ICU. Malformed input becomes U+FFFD instead of an error, and whatever cannot be decoded
 * otherwise is treated as UTF-8 and repaired. Lower-casing also goes through ICU unless the text
 * is plain ASCII.
 */
#include "support/encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/utf8.hpp"

namespace qm {

namespace {

// One row of a lookup table. The first table maps a label to its canonical encoding name; the
// second reuses the type to map that canonical name to an ICU converter name.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// Every label of the Encoding Standard, sorted by label for binary search.
constexpr Label kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// The ICU converter that implements each WHATWG encoding served by ICU. The
// standard's Big5, Shift_JIS, EUC-KR and GBK are the Windows/HKSCS supersets
// (GBK decodes as gb18030).
constexpr Label kIcuNames[] = {
    {"Big5", "Big5-HKSCS"},
    {"EUC-JP", "EUC-JP"},
    {"EUC-KR", "windows-949"},
    {"GBK", "gb18030"},
    {"IBM866", "ibm-866"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-15", "ISO-8859-15"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-U"},
    {"Shift_JIS", "windows-31j"},
    {"gb18030", "gb18030"},
    {"macintosh", "macintosh"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-874", "windows-874"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
};

// ISO-8859-16 is missing from the ICU data Debian ships; its upper half.
constexpr std::array<char16_t, 96> kIso885916High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// Binary search over [begin, end), which must be sorted by byte value, so upper case comes before
// lower case: "Shift_JIS" precedes "gb18030". A row inserted out of order can make itself or its
// neighbours unfindable. The returned view points at a string literal in the table and therefore
// stays valid after key is gone.
std::optional<std::string_view> lookup(const Label* begin, const Label* end, std::string_view key) {
  auto it = std::lower_bound(begin, end, key,
                             [](const Label& l, std::string_view k) { return l.label < k; });
  // lower_bound yields the first row not less than key, which need not be a match: "latin7" lands
  // on "logical" and is rejected here.
  if (it != end && it->label == key) return it->encoding;
  return std::nullopt;
}

// Exactly these five characters count; vertical tab and NUL do not, unlike with isspace, which
// also depends on the locale.
constexpr bool is_ascii_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Touches only A to Z, so bytes of multi-byte UTF-8 characters pass through unchanged whatever the
// locale.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Decodes unit by unit and remembers a high surrogate until the next unit shows whether it forms a
// pair. Unpaired surrogates become U+FFFD, so the output never contains an encoded surrogate.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::optional<char16_t> lead;
  std::size_t i = 0;
  // Stops before an odd last byte, which leaves i below the size so that the check after the loop
  // can see it.
  for (; i + 1 < bytes.size(); i += 2) {
    auto b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]);
    char16_t unit =
        big_endian ? static_cast<char16_t>(b0 << 8 | b1) : static_cast<char16_t>(b1 << 8 | b0);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        append_utf8(out, 0x10000 + ((char32_t(*lead) - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      // The waiting lead had no partner. It is replaced, and the current unit is then judged on
      // its own: D800 0041 yields U+FFFD followed by "A".
      append_utf8(out, 0xFFFD);
      lead.reset();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // Nothing is written yet; the next unit or the end of input decides.
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  if (lead || i < bytes.size()) append_utf8(out, 0xFFFD);  // one for whatever is left over
  return out;
}

// The standard's decoders report every malformed sequence as one U+FFFD;
// ICU's default callback may write U+001A for single-byte converters.
void write_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  // ICU arrives here with err already set to the conversion error. Clearing it marks the sequence
  // as handled; if it stayed set, ucnv_toUnicode would stop at the first malformed bytes and the
  // whole decode would fail.
  static const UChar kReplacement[] = {0xFFFD};
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, kReplacement, 1, 0, err);
}

// Converts ICU output to UTF-8, replacing each surrogate that has no partner with U+FFFD so that
// the result is valid even if the input is not.
std::string utf16_to_utf8(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = s[i++];
    // i already points past c here, so s[i] is the following unit; the size test keeps a high
    // surrogate at the very end from reading beyond the string and sends it to the replacement
    // branch.
    if (c >= 0xD800 && c <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i++] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// Returns nullopt if ICU has no such converter or reports a failure, so the caller can fall back.
// Malformed bytes are not a failure, because write_replacement absorbs them.
std::optional<std::string> decode_icu(std::string_view bytes, const char* icu_name) {
  UErrorCode err = U_ZERO_ERROR;
  // The unique_ptr closes the converter on each return path, the early ones included.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(ucnv_open(icu_name, &err), &ucnv_close);
  if (U_FAILURE(err) || !cnv) return std::nullopt;
  ucnv_setToUCallBack(cnv.get(), write_replacement, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  // Multi-byte decoders yield at most one UTF-16 unit per input byte, plus
  // replacements for a truncated tail.
  std::u16string out(2 * bytes.size() + 16, u'\0');
  const char* src = bytes.data();
  const char* src_end = src + bytes.size();
  UChar* dst = reinterpret_cast<UChar*>(out.data());
  UChar* dst_end = dst + out.size();
  // Passing true for flush says that no more input follows, so a sequence cut off at the end is
  // reported now instead of being kept in the converter. Should the buffer be too small, ICU sets
  // a failure code and the partial text is discarded.
  ucnv_toUnicode(cnv.get(), &dst, dst_end, &src, src_end, nullptr, true, &err);
  if (U_FAILURE(err)) return std::nullopt;
  // ICU moved dst just past the last unit written, so the distance from the start is the real
  // length; the zero padding behind it is cut off.
  out.resize(static_cast<std::size_t>(dst - reinterpret_cast<UChar*>(out.data())));
  return utf16_to_utf8(out);
}

}  // namespace

// Resolves a label as found in the wild to its canonical name, ignoring surrounding whitespace and
// ASCII case: " UTF8 " becomes "utf8" and yields "UTF-8". An unknown label gives nullopt.
std::optional<std::string_view> whatwg_encoding_for_label(std::string_view label) noexcept {
  while (!label.empty() && is_ascii_ws(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_ws(label.back())) label.remove_suffix(1);
  // The limit matches buf below and must not exceed its size. It loses no valid label, since the
  // longest in the table has 19 characters.
  if (label.empty() || label.size() > 32) return std::nullopt;
  char buf[32];
  for (std::size_t i = 0; i < label.size(); ++i) buf[i] = ascii_lower(label[i]);
  // The key points into the local buffer, but the result refers to the table and may be returned.
  return lookup(std::begin(kLabels), std::end(kLabels), std::string_view(buf, label.size()));
}

// Expects the canonical spelling that whatwg_encoding_for_label() returns, as the comparisons are
// case-sensitive. It has no failure result: a name that nothing here recognises is decoded as
// UTF-8.
std::string decode_whatwg(std::string_view bytes, std::string_view encoding) {
  // A byte order mark wins over the encoding passed in and is removed, so it does not show up as
  // U+FEFF in the text. FF FE 41 00 labelled "windows-1252" is thus read as UTF-16LE and gives
  // "A".
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    encoding = "UTF-8";
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    encoding = "UTF-16LE";
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    encoding = "UTF-16BE";
    bytes.remove_prefix(2);
  }
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  // Any non-empty input collapses to a single U+FFFD, whatever its length; the content is
  // deliberately not decoded.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (encoding == "x-user-defined") {
    std::string out;
    for (char ch : bytes) {
      auto b = static_cast<unsigned char>(ch);
      // ASCII is kept and the upper half moves to a private-use range: 0x80 becomes U+F780 and
      // 0xFF becomes U+F7FF, so the original bytes can be recovered.
      append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
    }
    return out;
  }
  if (encoding == "ISO-8859-16") {
    std::string out;
    for (char ch : bytes) {
      auto b = static_cast<unsigned char>(ch);
      // Bytes below 0xA0 equal their code points. The table's 96 entries cover 0xA0 to 0xFF
      // exactly; 0xA4, for example, is entry 4, U+20AC.
      append_utf8(out, b < 0xA0 ? char32_t(b) : char32_t(kIso885916High[b - 0xA0]));
    }
    return out;
  }
  if (encoding != "UTF-8") {
    if (auto icu = lookup(std::begin(kIcuNames), std::end(kIcuNames), encoding)) {
      // The temporary string lives until decode_icu returns, which is as long as its pointer is
      // used. If decoding fails, control drops to the UTF-8 repair below.
      if (auto text = decode_icu(bytes, std::string(*icu).c_str())) return std::move(*text);
    }
  }
  return repair_utf8(bytes);
}

// Reads "type/subtype" and its parameters from the front of v, which the lambdas shrink as they
// consume it. The first charset value is returned with quotes and escapes removed but its case
// kept, so text/html; Charset="UTF-8" gives "UTF-8". Both a malformed value and one without a
// charset give nullopt, so callers cannot tell them apart.
std::optional<std::string> media_type_charset(std::string_view v) {
  auto is_tchar = [](char c) {
    // isalnum is undefined for negative values, which a plain char above 0x7F may be.
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) return true;
    return c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  auto skip_ows = [&] {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  };
  // Takes the longest run of token characters. An empty result means that nothing was consumed,
  // and callers treat that as a syntax error.
  auto token = [&]() -> std::string_view {
    std::size_t n = 0;
    while (n < v.size() && is_tchar(v[n])) ++n;
    auto t = v.substr(0, n);
    v.remove_prefix(n);
    return t;
  };
  skip_ows();
  // The order matters: token() must consume the type before v is tested for the slash.
  if (token().empty() || v.empty() || v.front() != '/') return std::nullopt;
  v.remove_prefix(1);
  if (token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  for (;;) {
    skip_ows();
    if (v.empty()) return charset;
    // After the subtype or a parameter only ";" or the end may follow. "text/html; charset=utf-8
    // x" is rejected as a whole, even though a charset was already found.
    if (v.front() != ';') return std::nullopt;
    v.remove_prefix(1);
    skip_ows();
    if (v.empty()) return charset;  // a trailing ";" is tolerated
    auto name = token();
    // No space is allowed before "=": in "charset =utf-8" the name ends at the space and the check
    // fails.
    if (name.empty() || v.empty() || v.front() != '=') return std::nullopt;
    v.remove_prefix(1);
    std::string value;
    if (!v.empty() && v.front() == '"') {
      v.remove_prefix(1);
      bool closed = false;
      while (!v.empty()) {
        char c = v.front();
        v.remove_prefix(1);
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string. A backslash at the very end is kept as is, but the value is then unclosed and
        // rejected.
        if (c == '\\' && !v.empty()) {
          c = v.front();
          v.remove_prefix(1);
        }
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      auto t = token();
      // An unquoted value must not be empty, whereas the quoted form accepts "" and can yield an
      // empty charset.
      if (t.empty()) return std::nullopt;
      value = t;
    }
    // The length is compared first because std::equal reads as many characters from the literal as
    // name has.
    bool is_charset =
        name.size() == 7 && std::equal(name.begin(), name.end(), "charset",
                                       [](char a, char b) { return ascii_lower(a) == b; });
    // Later charset parameters are ignored but still have to be well formed.
    if (is_charset && !charset) charset = std::move(value);
  }
}

// Repairs the text first, so ICU sees valid UTF-8. If ICU fails, the repaired text comes back
// without being lower-cased; the caller gets no sign of it.
std::string to_lower_unicode(std::string_view text) {
  std::string valid = repair_utf8(text);
  bool ascii = std::all_of(valid.begin(), valid.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Plain ASCII needs neither ICU nor a detour through UTF-16.
  if (ascii) {
    for (char& c : valid) c = ascii_lower(c);
    return valid;
  }
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  // A first pass without a buffer only measures the length. ICU reports a buffer overflow for it,
  // which is expected, so err is reset before the real conversion; otherwise the second call would
  // return at once.
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &err);
  err = U_ZERO_ERROR;
  std::u16string s16(static_cast<std::size_t>(len16), u'\0');
  // The buffer has exactly len16 units and no room for a terminator; ICU answers that with a
  // warning, which U_FAILURE does not count.
  u_strFromUTF8(reinterpret_cast<UChar*>(s16.data()), len16, nullptr, valid.data(),
                static_cast<int32_t>(valid.size()), &err);
  if (U_FAILURE(err)) return valid;
  // Lower-casing can grow the text (U+0130 becomes two code points).
  std::u16string lower(s16.size() * 3 + 1, u'\0');
  err = U_ZERO_ERROR;
  // Ten units get room for 31. If the result still did not fit, ICU would report an overflow and
  // the unchanged text would be returned.
  int32_t n = u_strToLower(
      reinterpret_cast<UChar*>(lower.data()), static_cast<int32_t>(lower.size()),
      reinterpret_cast<const UChar*>(s16.data()), static_cast<int32_t>(s16.size()), "", &err);
  if (U_FAILURE(err)) return valid;
  // n is the number of units ICU produced; without the cut, the zero padding would end up in the
  // result as NUL characters.
  lower.resize(static_cast<std::size_t>(n));
  return utf16_to_utf8(lower);
}

}  // namespace qm
