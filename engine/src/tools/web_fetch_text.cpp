// What web_fetch makes of a body: HTML to plain text, and status lines.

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

std::string http_status_text(std::uint16_t status) {
  std::string_view phrase;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: phrase = "<unknown status code>"; break;
  }
  return std::to_string(status) + " " + std::string(phrase);
}

}  // namespace quillmar
