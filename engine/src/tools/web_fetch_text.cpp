// What web_fetch makes of a body: HTML to plain text.

#include <algorithm>

#include "engine/tools/web_fetch.hpp"
#include "support/utf8.hpp"

namespace quillmar {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// The tag's name: its text lower-cased, leading slashes skipped, up to the
// first white space.
bool is_line_breaking_tag(std::string_view inner) {
  std::string lowered = ascii_lower(inner);
  std::string_view rest(lowered);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::size_t i = 0;
  std::size_t name_end = rest.size();
  while (i < rest.size()) {
    std::size_t at = i;
    if (qm::is_white_space(qm::decode_utf8_at(rest, i))) {
      name_end = at;
      break;
    }
  }
  std::string_view name = rest.substr(0, name_end);
  static constexpr std::string_view kBreaking[] = {"p",  "div", "br", "li", "tr", "h1",
                                                   "h2", "h3",  "h4", "h5", "h6"};
  return std::find(std::begin(kBreaking), std::end(kBreaking), name) != std::end(kBreaking);
}

}  // namespace

std::string strip_element(std::string_view text, std::string_view name) {
  const std::string lowered = ascii_lower(text);
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto start = lowered.find(open, pos);
    if (start == std::string::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, start - pos));
    auto end = lowered.find(close, start);
    if (end == std::string::npos) break;  // never closed: dropped to the end
    pos = end + close.size();
  }
  return out;
}

std::string html_to_text(std::string_view html) {
  const std::string stripped = strip_element(strip_element(html, "script"), "style");
  std::string text;
  text.reserve(stripped.size());
  for (std::size_t i = 0; i < stripped.size();) {
    if (stripped[i] != '<') {
      text += stripped[i++];
      continue;
    }
    auto close = stripped.find('>', i + 1);
    std::size_t end = close == std::string::npos ? stripped.size() : close;
    if (is_line_breaking_tag(std::string_view(stripped).substr(i + 1, end - i - 1))) text += '\n';
    i = close == std::string::npos ? stripped.size() : close + 1;
  }

  // "&amp;" goes first, so "&amp;lt;" ends up as "<".
  replace_all(text, "&nbsp;", " ");
  replace_all(text, "&amp;", "&");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&apos;", "'");
  replace_all(text, "&#39;", "'");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");

  std::string out;
  out.reserve(text.size());
  bool previous_blank = true;  // blank lines at the start vanish
  std::string_view rest(text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = qm::trim_white_space(line);
    if (!line.empty()) {
      out += line;
      out += '\n';
      previous_blank = false;
    } else if (!previous_blank) {
      out += '\n';
      previous_blank = true;
    }
  }
  std::string_view trimmed(out);
  while (!trimmed.empty()) {
    std::size_t start = trimmed.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(trimmed[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!qm::is_white_space(qm::decode_utf8_at(trimmed, i))) break;
    trimmed.remove_suffix(trimmed.size() - start);
  }
  out.resize(trimmed.size());
  return out;
}

}  // namespace quillmar
