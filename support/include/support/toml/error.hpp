// Positions in TOML text and the parse error with its multi-line rendering.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::toml {

// A byte range [begin, end) of the text a document was parsed from. Spans
// describe the text as it was read: items created or changed later have none.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// A place in the text, line and column both counted from 1. The column counts
// characters (Unicode scalar values), not bytes; a byte-order mark at the start
// of the text is not counted, so a file reads the same with and without one.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
  friend bool operator==(const Position&, const Position&) = default;
};

Position position_at(std::string_view source, std::size_t offset);

// The five-line error form, each line ending with "\n":
//   TOML parse error at line L, column C
//   <gutter>|
//   L | <the whole source line>
//   <gutter>|<C blanks><carets over the span, at least one, clipped to the line>
//   <message>
// where <gutter> is one blank more than L has digits. Only the one line that
// holds the start of the span is quoted (invalid UTF-8 in it is shown as
// U+FFFD); the message itself never repeats source text.
std::string render_error(std::string_view source, Span span, std::string_view message);

struct ParseError {
  std::size_t line = 1;
  std::size_t column = 1;
  std::string message;
  Span span;

  // An error at `span` of `source`, with line and column filled in.
  static ParseError at(std::string_view source, Span span, std::string message);
  // The five-line form above; `source` must be the text that was parsed.
  std::string render(std::string_view source) const;
};

}  // namespace qm::toml
