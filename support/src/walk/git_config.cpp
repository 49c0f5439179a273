// Where the user's global git excludes file is: just enough of git's
// configuration syntax to read core.excludesFile.

#include <fcntl.h>
#include <cctype>
#include <cstdlib>

#include "support/walk.hpp"
#include "walk/internal.hpp"

namespace qm {

namespace {

// Leaves out '\n', so loops that skip blanks with it stop at the end of the line. Counting '\r'
// lets parse_value trim the one before a CRLF line break.
bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Parses a value starting at `i` of `text` (after "="): quotes, escapes,
// comments and line continuations as git reads them. Advances `i` to the
// start of the next line.
std::string parse_value(std::string_view text, std::size_t& i) {
  std::string out;
  bool quoted = false;
  // Unquoted blanks are appended to `out` at once but stay provisional until a later character
  // moves this mark past them. For `a b  # x`, `out` grows to "a b  " while the mark stays at 3,
  // so the result is "a b".
  std::size_t trim_to = 0;  // length of `out` without trailing unquoted space
  while (i < text.size() && is_space(text[i])) ++i;
  for (; i < text.size(); ++i) {
    char c = text[i];
    // Tested before the quote state, so a raw line break ends the value even inside an open quote.
    if (c == '\n') {
      ++i;
      break;
    }
    if (!quoted && (c == '#' || c == ';')) {
      while (i < text.size() && text[i] != '\n') ++i;
      if (i < text.size()) ++i;  // the line break ends the value
      break;
    }
    if (c == '"') {
      quoted = !quoted;
      // Moving the mark at a quote keeps blanks inside the quotes: `"a "` yields "a " with its
      // space.
      trim_to = out.size();
      continue;
    }
    // A backslash that is the last character of the text fails this test and is kept as an
    // ordinary character.
    if (c == '\\' && i + 1 < text.size()) {
      char e = text[++i];
      switch (e) {
        case '\n':
          // Continues the for loop, not the switch, so the mark stays put and blanks before the
          // continuation can still be trimmed.
          continue;  // line continuation
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          if (!out.empty()) out.pop_back();
          break;
        default:
          out += e;
      }
      trim_to = out.size();
      continue;
    }
    out += c;
    if (quoted || !is_space(c)) trim_to = out.size();
  }
  out.resize(trim_to);
  return out;
}

// The last core.excludesFile value of one configuration text.
std::optional<std::string> core_excludes_file(std::string_view text) {
  std::optional<std::string> found;
  bool in_core = false;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (is_space(text[i]) || text[i] == '\n')) ++i;
    if (i >= text.size()) break;
    char c = text[i];
    if (c == '#' || c == ';') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '[') {
      // An unclosed header ends the scan, but a value found earlier is still returned.
      auto close = text.find(']', i);
      if (close == std::string_view::npos) break;
      std::string_view header = text.substr(i + 1, close - i - 1);
      // "[core]" only; "[core "sub"]" and "[core.sub]" are other sections.
      in_core = ascii_lower(header) == "core";
      // Resumes right after the bracket, so a key on the same line as its header is read too.
      i = close + 1;
      continue;
    }
    std::size_t k = i;
    while (k < text.size() && (std::isalnum(static_cast<unsigned char>(text[k])) || text[k] == '-'))
      ++k;
    std::string key = ascii_lower(text.substr(i, k - i));
    i = k;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i < text.size() && text[i] == '=') {
      ++i;
      // Parsed for every key, wanted or not, so that continued lines are consumed with their value
      // and not read as new keys.
      std::string value = parse_value(text, i);
      if (in_core && key == "excludesfile") found = std::move(value);
    } else {
      while (i < text.size() && text[i] != '\n') ++i;  // a boolean key, or junk
    }
  }
  return found;
}

std::filesystem::path expand_home(const std::string& value, std::optional<std::string_view> home) {
  if (home && (value == "~" || value.starts_with("~/"))) {
    // "~/x" drops two characters and "~" drops one; "~name/x" never gets here and stays as
    // written.
    return std::filesystem::path(std::string(*home)) / value.substr(value.size() > 1 ? 2 : 1);
  }
  return std::filesystem::path(value);
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  // The view points into the environment's own storage, so it must not be used after the variable
  // is changed.
  return std::string_view(v);
}

}  // namespace

std::optional<std::filesystem::path> git_excludes_file(
    std::optional<std::string_view> home, std::optional<std::string_view> xdg_config_home) {
  if (home && home->empty()) home.reset();
  if (xdg_config_home && xdg_config_home->empty()) xdg_config_home.reset();
  std::optional<std::filesystem::path> xdg;
  if (xdg_config_home) {
    xdg = std::filesystem::path(std::string(*xdg_config_home));
  } else if (home) {
    xdg = std::filesystem::path(std::string(*home)) / ".config";
  }

  std::optional<std::string> value;
  std::vector<std::filesystem::path> configs;
  if (xdg) configs.push_back(*xdg / "git" / "config");
  // Comes second because the loop below lets a later file override an earlier one.
  if (home) configs.push_back(std::filesystem::path(std::string(*home)) / ".gitconfig");
  for (const auto& file : configs) {
    auto text = walk_detail::read_regular_file(AT_FDCWD, file.c_str(), std::size_t{1} << 20);
    if (!text) continue;
    if (auto v = core_excludes_file(*text)) value = std::move(v);
  }
  // An empty setting in the later file still replaces an earlier path, which leads to the default
  // below.
  if (value && !value->empty()) return expand_home(*value, home);
  if (xdg) return *xdg / "git" / "ignore";
  return std::nullopt;
}

std::optional<std::filesystem::path> git_excludes_file() {
  return git_excludes_file(env("HOME"), env("XDG_CONFIG_HOME"));
}

}  // namespace qm
