// Gitignore patterns: parsing one file and matching paths against it.

#include <algorithm>
#include <cctype>
#include <cstring>

#include "support/walk.hpp"

namespace qm {

namespace {

enum class Wild { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

bool is_glob_special(char c) noexcept {
  return c == '*' || c == '?' || c == '[' || c == '\\';
}

bool has_glob_special(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(), is_glob_special);
}

bool class_matches(std::string_view name, unsigned char c) noexcept {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// The matcher works on indices into views; `at(s, i)` reads a NUL past the
// end so that the algorithm can look one character ahead without checks.
inline unsigned char at(std::string_view s, std::size_t i) noexcept {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

// Git's dowild() with WM_PATHNAME, case-sensitive. A NUL inside the pattern
// or the text ends it, as it would in C; names never contain one.
Wild dowild(std::string_view pat, std::size_t p, std::string_view text, std::size_t t) noexcept {
  for (; at(pat, p) != 0; ++p, ++t) {
    unsigned char p_ch = at(pat, p);
    unsigned char t_ch = at(text, t);
    if (t_ch == 0 && p_ch != '*') return Wild::kAbortAll;
    switch (p_ch) {
      case '\\':
        // A literal match with the next character; a trailing backslash
        // matches nothing.
        p_ch = at(pat, ++p);
        [[fallthrough]];
      default:
        if (t_ch != p_ch) return Wild::kNoMatch;
        continue;
      case '?':
        if (t_ch == '/') return Wild::kNoMatch;
        continue;
      case '*': {
        bool match_slash = false;
        if (at(pat, ++p) == '*') {
          const bool at_start = p < 2 || at(pat, p - 2) == '/';
          while (at(pat, ++p) == '*') {
          }
          const unsigned char next = at(pat, p);
          if (at_start && (next == 0 || next == '/' || (next == '\\' && at(pat, p + 1) == '/'))) {
            // "**/" may match no directory at all: try the rest right here,
            // so that a/**/b matches a/b.
            if (next == '/' && dowild(pat, p + 1, text, t) == Wild::kMatch) return Wild::kMatch;
            match_slash = true;
          }
        }
        if (at(pat, p) == 0) {
          // A trailing "**" matches everything, a trailing "*" only the rest
          // of this component.
          if (!match_slash && text.find('/', t) != std::string_view::npos) return Wild::kNoMatch;
          return Wild::kMatch;
        }
        if (!match_slash && at(pat, p) == '/') {
          // One star before a slash consumes exactly one component.
          auto slash = text.find('/', t);
          if (slash == std::string_view::npos) return Wild::kNoMatch;
          t = slash;
          break;  // the slash itself is matched by the loop
        }
        for (;;) {
          if (t_ch == 0) break;
          if (!is_glob_special(static_cast<char>(at(pat, p)))) {
            // Skip ahead to the next occurrence of the literal that follows
            // the star; what lies before it belongs to the star.
            const unsigned char want = at(pat, p);
            while ((t_ch = at(text, t)) != 0 && (match_slash || t_ch != '/')) {
              if (t_ch == want) break;
              ++t;
            }
            if (t_ch != want) return Wild::kNoMatch;
          }
          Wild m = dowild(pat, p, text, t);
          if (m != Wild::kNoMatch) {
            if (!match_slash || m != Wild::kAbortToStarStar) return m;
          } else if (!match_slash && t_ch == '/') {
            return Wild::kAbortToStarStar;
          }
          t_ch = at(text, ++t);
        }
        return Wild::kAbortAll;
      }
      case '[': {
        p_ch = at(pat, ++p);
        const bool negated = p_ch == '!' || p_ch == '^';
        if (negated) p_ch = at(pat, ++p);
        unsigned char prev_ch = 0;
        bool matched = false;
        do {
          if (p_ch == 0) return Wild::kAbortAll;
          if (p_ch == '\\') {
            p_ch = at(pat, ++p);
            if (p_ch == 0) return Wild::kAbortAll;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch != 0 && at(pat, p + 1) != 0 && at(pat, p + 1) != ']') {
            p_ch = at(pat, ++p);
            if (p_ch == '\\') {
              p_ch = at(pat, ++p);
              if (p_ch == 0) return Wild::kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // a range does not start another range
          } else if (p_ch == '[' && at(pat, p + 1) == ':') {
            const std::size_t s = p + 2;
            std::size_t q = s;
            while (at(pat, q) != 0 && at(pat, q) != ']') ++q;
            if (at(pat, q) == 0) return Wild::kAbortAll;
            if (q == s || at(pat, q - 1) != ':') {
              // No ":]": an ordinary "[" in the set.
              if (t_ch == '[') matched = true;
              p_ch = '[';
            } else {
              std::string_view cls = pat.substr(s, q - 1 - s);
              static constexpr std::string_view kClasses[] = {"alnum", "alpha", "blank", "cntrl",
                                                              "digit", "graph", "lower", "print",
                                                              "punct", "space", "upper", "xdigit"};
              if (std::find(std::begin(kClasses), std::end(kClasses), cls) == std::end(kClasses))
                return Wild::kAbortAll;
              if (t_ch != 0 && class_matches(cls, t_ch)) matched = true;
              p = q;
              p_ch = 0;
            }
          } else if (t_ch == p_ch) {
            matched = true;
          }
          prev_ch = p_ch;
          p_ch = at(pat, ++p);
        } while (p_ch != ']');
        if (matched == negated || t_ch == '/') return Wild::kNoMatch;
        continue;
      }
    }
  }
  return t < text.size() ? Wild::kNoMatch : Wild::kMatch;
}

// Git's trailing-space rule: spaces at the end are dropped unless the first
// of them is escaped by a backslash.
std::string_view trim_trailing_spaces(std::string_view s) noexcept {
  std::size_t last_space = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
    } else if (s[i] == '\\') {
      if (++i == s.size()) return s;
      last_space = std::string_view::npos;
    } else {
      last_space = std::string_view::npos;
    }
  }
  return last_space == std::string_view::npos ? s : s.substr(0, last_space);
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) noexcept {
  return dowild(pattern, 0, text, 0) == Wild::kMatch;
}

IgnorePatterns IgnorePatterns::parse(std::string_view text) {
  IgnorePatterns out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    line = trim_trailing_spaces(line);
    if (line.empty()) continue;

    Pattern p;
    if (line.front() == '!') {
      p.negated = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.remove_prefix(1);  // the escaped character is literal
    }
    if (line.ends_with('/')) {
      p.dir_only = true;
      line.remove_suffix(1);
    }
    bool anchored = false;
    if (line.starts_with('/')) {
      anchored = true;
      line.remove_prefix(1);
    }
    if (line.empty()) continue;
    p.basename = !anchored && line.find('/') == std::string_view::npos;
    p.glob = std::string(line);
    if (!has_glob_special(line)) {
      p.kind = Pattern::Kind::kLiteral;
      p.literal = p.glob;
    } else if (p.basename && line.front() == '*' && !has_glob_special(line.substr(1))) {
      p.kind = Pattern::Kind::kSuffix;
      p.literal = std::string(line.substr(1));
    } else if (line.back() == '*' && !has_glob_special(line.substr(0, line.size() - 1))) {
      // "foo*", "dir/foo*", "dir/*": a trailing star never crosses a "/".
      p.kind = Pattern::Kind::kPrefix;
      p.literal = std::string(line.substr(0, line.size() - 1));
    }
    out.patterns_.push_back(std::move(p));
  }
  return out;
}

bool IgnorePatterns::pattern_matches(const Pattern& p, std::string_view path,
                                     std::string_view base) noexcept {
  std::string_view subject = p.basename ? base : path;
  switch (p.kind) {
    case Pattern::Kind::kLiteral:
      return subject == p.literal;
    case Pattern::Kind::kSuffix:
      return subject.ends_with(p.literal);
    case Pattern::Kind::kPrefix:
      return subject.starts_with(p.literal) &&
             subject.find('/', p.literal.size()) == std::string_view::npos;
    case Pattern::Kind::kGlob:
      return wildmatch(p.glob, subject);
  }
  return false;
}

IgnorePatterns::Match IgnorePatterns::matched(std::string_view path, bool is_dir) const {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (pattern_matches(*it, path, base)) return it->negated ? Match::kWhitelist : Match::kIgnore;
  }
  return Match::kNone;
}

}  // namespace qm
