// Default spellings for keys and values that edits create.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "toml/internal.hpp"

namespace qm::toml::detail {
namespace {

// Control characters other than tab must be escaped in every TOML string.
bool is_control(unsigned char c) {
  // Bytes of 0x80 and above belong to UTF-8 sequences and do not count as controls.
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

void append_u_escape(std::string& out, unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04X", c);
  out += buf;
}

// Escapes for a basic string. Line feeds stay raw in a multi-line string;
// every double quote is escaped so that no run of three can close it early.
// A carriage return is always escaped: readers may turn a raw CR LF inside a
// multi-line string into a lone LF.
std::string escape_basic(std::string_view text, bool multiline) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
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
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += multiline ? "\n" : "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (is_control(c)) {
          append_u_escape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace

bool is_bare_key(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Spells a key bare if it can, in single quotes if a double quote or backslash would otherwise
// need escaping, and as an escaped basic string in the remaining cases. The name `a\b` becomes
// `'a\b'`; an empty name is not bare and becomes `""`.
std::string encode_key(std::string_view name) {
  if (is_bare_key(name)) return std::string(name);
  bool has_special = false, has_single = false, has_control = false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    has_special |= c == '"' || c == '\\';
    has_single |= c == '\'';
    has_control |= is_control(c);
  }
  if (has_special && !has_single && !has_control) return "'" + std::string(name) + "'";
  return "\"" + escape_basic(name, false) + "\"";
}

// Tries the spellings from plainest to most escaped and returns the first that holds the text
// unchanged. `C:\dir` has a backslash but no single quote and becomes `'C:\dir'`; `it's "x" y` has
// both quotes and goes between triple double quotes. A control character leaves just the two
// escaping forms at the end, since the raw forms cannot hold one.
std::string encode_string(std::string_view text) {
  bool dq = false, bs = false, sq = false, line_break = false, control = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') dq = true;
    if (c == '\\') bs = true;
    if (c == '\'') sq = true;
    if (c == '\n') {
      line_break = true;
    } else if (is_control(c)) {
      control = true;  // CR included, also before LF (see escape_basic)
    }
  }
  // TOML drops a line break right after the opening delimiter, so this one adds nothing to the
  // value, and a text that itself begins with a line break keeps its own.
  const std::string_view lead = line_break ? "\n" : "";
  if (!dq && !bs && !line_break && !control) return "\"" + std::string(text) + "\"";
  if (!sq && !line_break && !control) return "'" + std::string(text) + "'";
  if (!control && !bs && text.find("\"\"\"") == std::string_view::npos) {
    return "\"\"\"" + std::string(lead) + std::string(text) + "\"\"\"";
  }
  if (!control && text.find("'''") == std::string_view::npos) {
    return "'''" + std::string(lead) + std::string(text) + "'''";
  }
  if (line_break) return "\"\"\"" + std::string(lead) + escape_basic(text, true) + "\"\"\"";
  return "\"" + escape_basic(text, false) + "\"";
}

std::string encode_integer(std::int64_t n) {
  return std::to_string(n);
}

std::string encode_float(double x) {
  if (std::isnan(x)) return std::signbit(x) ? "-nan" : "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  std::string out(buf, ec == std::errc() ? end : buf);
  // to_chars without a precision gives the shortest digits that read back as the same double. 1.0
  // comes out as `1`, which TOML would read as an integer, so `.0` is added; `1e+30` is left alone
  // because of its `e`.
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return out;
}

std::string encode_datetime(const Datetime& dt) {
  std::string out;
  char buf[48];
  if (dt.date) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", dt.date->year, dt.date->month, dt.date->day);
    out += buf;
  }
  if (dt.time) {
    if (dt.date) out += 'T';
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", dt.time->hour, dt.time->minute,
                  dt.time->second);
    out += buf;
    if (dt.time->nanosecond != 0) {
      std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(dt.time->nanosecond));
      // Padding to nine digits comes before the zeros are cut: 120000000 gives `.12` and 5000
      // gives `.000005`. The loop stops at a digit because the value is not zero.
      std::string frac(buf);
      while (frac.back() == '0') frac.pop_back();
      out += frac;
    }
    // Only a full date-time can carry an offset in TOML, so one set on a lone time is left out.
    if (dt.date && dt.offset_minutes) {
      const int off = *dt.offset_minutes;
      if (off == 0) {
        out += 'Z';
      } else {
        // The sign is written apart, because `/` and `%` would leave it on both parts: -330 gives
        // a = 330 and `-05:30`.
        const int a = off < 0 ? -off : off;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', a / 60, a % 60);
        out += buf;
      }
    }
  }
  return out;
}

std::string display_path(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += encode_key(parts[i]);
  }
  return out;
}

}  // namespace qm::toml::detail
