// Positions and the five-line error form.
#include <algorithm>

#include "toml/internal.hpp"

namespace qm::toml {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Characters in s, counting each byte that does not continue a sequence.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(c); }));
}

std::size_t line_start(std::string_view source, std::size_t offset) {
  const std::size_t nl = offset == 0 ? std::string_view::npos : source.rfind('\n', offset - 1);
  std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  if (start == 0 && source.starts_with(kBom)) start = kBom.size();
  return start;
}

// The line's text with invalid UTF-8 shown as U+FFFD, so that the message is
// always valid text.
std::string printable_line(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t n = detail::utf8_sequence_length(line, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(line.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

Position position_at(std::string_view source, std::size_t offset) {
  offset = std::min(offset, source.size());
  const std::size_t start = std::min(line_start(source, offset), offset);
  Position p;
  p.line = 1 + static_cast<std::size_t>(std::count(
                   source.begin(), source.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
  p.column = 1 + char_count(source.substr(start, offset - start));
  return p;
}

std::string render_error(std::string_view source, Span span, std::string_view message) {
  const std::size_t begin = std::min(span.begin, source.size());
  const Position pos = position_at(source, begin);
  const std::size_t start = std::min(line_start(source, begin), begin);
  std::size_t stop = source.find('\n', start);
  if (stop == std::string_view::npos) stop = source.size();
  std::string_view line = source.substr(start, stop - start);
  if (line.ends_with('\r')) line.remove_suffix(1);

  // Carets cover the span's characters on this line, never past its end, and
  // there is always at least one (an error at the end of a line or the file).
  const std::size_t span_end = std::clamp(span.end, begin, start + line.size());
  std::size_t carets = begin < span_end ? char_count(source.substr(begin, span_end - begin)) : 0;
  carets = std::max<std::size_t>(carets, 1);

  const std::string line_no = std::to_string(pos.line);
  const std::string gutter(line_no.size() + 1, ' ');
  std::string out =
      "TOML parse error at line " + line_no + ", column " + std::to_string(pos.column) + "\n";
  out += gutter + "|\n";
  out += line_no + " | " + printable_line(line) + "\n";
  out += gutter + "|" + std::string(pos.column, ' ') + std::string(carets, '^') + "\n";
  out += message;
  out += "\n";
  return out;
}

ParseError ParseError::at(std::string_view source, Span span, std::string message) {
  const Position p = position_at(source, span.begin);
  return ParseError{p.line, p.column, std::move(message), span};
}

std::string ParseError::render(std::string_view source) const {
  return render_error(source, span, message);
}

}  // namespace qm::toml
