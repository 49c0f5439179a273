// The `search` tool.
//
// The line searcher does not split files into lines up front: it reads a
// block, runs the expression over all of its complete lines at once and only
// locates the line around each match, as fast grep-like tools do. The
// expression is compiled with RE2's never_nl, so no match spans a line break,
// and in multi-line mode, so that ^ and $ mean the ends of each line; every
// candidate line is then matched once more on its own, which keeps the
// reported lines exactly those that match as single lines.

#include "engine/tools/search.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "engine/tools/paths.hpp"
#include "support/concurrency.hpp"
#include "support/json_decode.hpp"
#include "support/utf8.hpp"
#include "support/walk.hpp"

namespace quillmar {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

constexpr std::string_view kDescription =
    "Search files under a path for lines matching a regex pattern (Perl-style regex syntax as "
    "in common command-line search tools; no look-around or back-references). Respects "
    ".gitignore and skips hidden and binary files. Returns matches as 'path:line: content', "
    "capped at 200 results.";

struct SearchArgs {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<bool> case_insensitive;
};

constexpr std::string_view kSearchArgFields[] = {"pattern", "path", "case_insensitive"};
constexpr qm::json::RecordSpec kSearchArgsSpec{"struct SearchArgs", kSearchArgFields, 3};

qm::json::Decoded<SearchArgs> decode_search_args(qm::json::Value v) {
  auto r = TRY(qm::json::Record::open(v, kSearchArgsSpec));
  SearchArgs a;
  a.pattern = TRY(r.required("pattern", qm::json::decode_string));
  a.path = TRY(r.optional("path", qm::json::decode_string));
  a.case_insensitive = TRY(r.optional("case_insensitive", qm::json::decode_bool));
  return a;
}

// Removes trailing Unicode White_Space from valid UTF-8 text.
std::string_view trim_end_white_space(std::string_view s) noexcept {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!qm::is_white_space(qm::decode_utf8_at(s, i))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::size_t count_newlines(const char* begin, const char* end) noexcept {
  std::size_t n = 0;
  while (begin < end) {
    auto* nl = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
    if (!nl) break;
    ++n;
    begin = nl + 1;
  }
  return n;
}

// Where matching lines go. add() returns false when the file's search should
// end (the result limit was reached, or the line is not UTF-8).
class Results {
 public:
  explicit Results(std::size_t limit) : limit_(limit) {}

  void start_file(std::string display) { display_ = std::move(display); }

  bool add(std::uint64_t line_number, std::string_view line) {
    if (!qm::is_valid_utf8(line)) return false;
    std::string out;
    std::string_view content = trim_end_white_space(line);
    std::string number = std::to_string(line_number);
    out.reserve(display_.size() + number.size() + content.size() + 3);
    out += display_;
    out += ':';
    out += number;
    out += ": ";
    out += content;
    lines_.push_back(std::move(out));
    return lines_.size() < limit_;
  }

  bool full() const noexcept { return lines_.size() >= limit_; }
  const std::vector<std::string>& lines() const noexcept { return lines_; }

 private:
  std::size_t limit_;
  std::string display_;
  std::vector<std::string> lines_;
};

// Streaming UTF-16 to UTF-8, for files that start with a UTF-16 byte-order
// mark. Unpaired surrogates and a dangling odd byte become U+FFFD.
class Utf16Decoder {
 public:
  explicit Utf16Decoder(bool big_endian) : big_endian_(big_endian) {}

  // Appends the UTF-8 form of `n` more bytes at `out` (room for 3 bytes per
  // 2 input bytes plus 8 is needed); returns the number of bytes written.
  std::size_t decode(const unsigned char* in, std::size_t n, char* out) {
    char* o = out;
    for (std::size_t i = 0; i < n; ++i) {
      if (!has_odd_) {
        odd_ = in[i];
        has_odd_ = true;
        continue;
      }
      has_odd_ = false;
      char16_t unit = big_endian_ ? static_cast<char16_t>((odd_ << 8) | in[i])
                                  : static_cast<char16_t>((in[i] << 8) | odd_);
      o = unit_out(unit, o);
    }
    return static_cast<std::size_t>(o - out);
  }

  // What is left at the end of the input.
  std::size_t finish(char* out) {
    char* o = out;
    if (high_) o = put(0xFFFD, o);
    if (has_odd_) o = put(0xFFFD, o);
    high_ = 0;
    has_odd_ = false;
    return static_cast<std::size_t>(o - out);
  }

 private:
  char* unit_out(char16_t unit, char* o) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (high_) o = put(0xFFFD, o);
      high_ = unit;
      return o;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!high_) return put(0xFFFD, o);
      char32_t c = 0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) + (unit - 0xDC00);
      high_ = 0;
      return put(c, o);
    }
    if (high_) {
      o = put(0xFFFD, o);
      high_ = 0;
    }
    return put(unit, o);
  }

  static char* put(char32_t c, char* o) {
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (c >> 12));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (c >> 18));
      *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return o;
  }

  bool big_endian_;
  bool has_odd_ = false;
  unsigned char odd_ = 0;
  char16_t high_ = 0;
};

// Searches one file at a time; reuses its buffers across files.
class LineSearcher {
 public:
  explicit LineSearcher(const RE2& re) : re_(re) {}

  // Searches the open file, feeding matching lines to `results` in line
  // order. A failing read ends the file quietly.
  void search(int fd, Results& results);

 private:
  // Searches the lines in [0, end) of the buffer. Unless `final`, `end`
  // follows a line break and the count of lines is carried on in
  // `line_base`. Returns false when the file's search is over.
  bool search_region(std::size_t end, bool final, std::uint64_t& line_base, Results& results);
  void reserve(std::size_t size) {
    if (buf_.size() < size) buf_.resize(std::max(size, buf_.size() * 2));
  }

  const RE2& re_;
  std::vector<char> buf_ = std::vector<char>(2 * kReadSize);
  std::vector<unsigned char> raw_ = std::vector<unsigned char>(kReadSize);
};

bool LineSearcher::search_region(std::size_t end, bool final, std::uint64_t& line_base,
                                 Results& results) {
  const char* data = buf_.data();
  const re2::StringPiece text(data, end);
  std::size_t pos = 0;
  std::size_t counted = 0;
  std::uint64_t lines_before = line_base;  // lines before `counted`
  while (pos < end) {
    re2::StringPiece m;
    if (!re_.Match(text, pos, end, RE2::UNANCHORED, &m, 1)) break;
    std::size_t start = static_cast<std::size_t>(m.data() - data);
    // An empty match after the last line break is no line of the file.
    if (start == end && data[end - 1] == '\n') break;
    const void* nl_before = start > pos ? memrchr(data + pos, '\n', start - pos) : nullptr;
    std::size_t line_start = nl_before ? static_cast<const char*>(nl_before) - data + 1 : pos;
    auto* nl_after = static_cast<const char*>(std::memchr(data + start, '\n', end - start));
    std::size_t line_end = nl_after ? static_cast<std::size_t>(nl_after - data) : end;

    lines_before += count_newlines(data + counted, data + line_start);
    counted = line_start;
    std::string_view line(data + line_start, line_end - line_start);
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re_)) {
      if (!results.add(lines_before + 1, line)) return false;
    }
    pos = line_end + 1;
  }
  if (!final) line_base = lines_before + count_newlines(data + counted, data + end);
  return true;
}

void LineSearcher::search(int fd, Results& results) {
  std::size_t len = 0;
  std::uint64_t line_base = 0;
  bool first = true;
  std::optional<Utf16Decoder> utf16;
  for (;;) {
    const std::size_t fresh = len;  // where the bytes of this read start
    ssize_t n;
    if (utf16) {
      n = ::read(fd, raw_.data(), kReadSize);
      if (n > 0) {
        reserve(len + kReadSize * 3 / 2 + 8);
        len += utf16->decode(raw_.data(), static_cast<std::size_t>(n), buf_.data() + len);
      }
    } else {
      reserve(len + kReadSize);
      n = ::read(fd, buf_.data() + len, kReadSize);
      if (n > 0) len += static_cast<std::size_t>(n);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) {
      if (utf16) {
        reserve(len + 8);
        len += utf16->finish(buf_.data() + len);
      }
      search_region(len, true, line_base, results);
      return;
    }
    std::size_t checked_from = fresh;
    if (first) {
      first = false;
      auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
      if (len >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
        utf16.emplace(b[0] == 0xFE);
        std::memcpy(raw_.data(), b + 2, len - 2);
        std::size_t raw_len = len - 2;
        reserve(raw_len * 3 / 2 + 8);
        len = utf16->decode(raw_.data(), raw_len, buf_.data());
      } else if (len >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        std::memmove(buf_.data(), buf_.data() + 3, len - 3);
        len -= 3;
      }
      checked_from = 0;
    }
    // A NUL byte marks a binary file: the search ends before the lines of
    // this read, keeping what earlier reads found.
    if (std::memchr(buf_.data() + checked_from, 0, len - checked_from)) {
      if (checked_from > 0) {
        if (auto* nl = static_cast<const char*>(memrchr(buf_.data(), '\n', checked_from))) {
          search_region(static_cast<std::size_t>(nl - buf_.data()) + 1, false, line_base, results);
        }
      }
      return;
    }
    if (len >= kReadSize) {
      auto* nl = static_cast<const char*>(memrchr(buf_.data(), '\n', len));
      if (nl) {
        std::size_t end = static_cast<std::size_t>(nl - buf_.data()) + 1;
        if (!search_region(end, false, line_base, results)) return;
        std::memmove(buf_.data(), buf_.data() + end, len - end);
        len -= end;
      }
    }
  }
}

std::string display_text(std::string_view path) {
  return qm::is_valid_utf8(path) ? std::string(path) : qm::repair_utf8(path);
}

class SearchTool final : public Tool {
 public:
  ToolDefinition definition() const override {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    params["type"] = "object";
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    props["pattern"] = {{"type", "string"}, {"description", "The regex pattern to search for"}};
    props["path"] = {{"type", "string"},
                     {"description",
                      "The file or directory to search. Defaults to the current working "
                      "directory if omitted."}};
    props["case_insensitive"] = {{"type", "boolean"},
                                 {"description", "Match case-insensitively. Defaults to false."}};
    params["properties"] = std::move(props);
    params["required"] = nlohmann::ordered_json::array({"pattern"});
    return new_tool_definition("search", std::string(kDescription), std::move(params));
  }

  EngineResult<std::string> execute(std::string_view arguments,
                                    const ToolContext& ctx) const override {
    SearchArgs args = TRY(parse_tool_args(arguments, decode_search_args));
    const std::string requested = args.path ? *args.path : std::string(".");
    ResolvedPath resolved = TRY(resolve_tool_target(ctx, requested));
    // The walk starts from this descriptor and goes on by descriptors alone,
    // so what it reads cannot be redirected by a link put in place after
    // the check.
    ResolvedPath opened = resolved;
    auto root = open_resolved(ctx, requested, resolved, OpenIntent::Search, &opened);
    // A root that is missing, unreadable or of another kind is searched as
    // an empty tree; only the rule's verdict on a link met on the way fails.
    if (!root && !root.error().is(EngineErrorKind::Io)) return qm::Unexpected{root.error()};
    SearchRequest request;
    request.root = std::move(opened.path);
    request.pattern = std::move(args.pattern);
    request.case_insensitive = args.case_insensitive.value_or(false);
    request.git_global_excludes = qm::git_excludes_file();
    try {
      return run_search(request, root ? root->get() : -1);
    } catch (...) {
      return qm::Unexpected{
          EngineError::tool_execution("search task panicked: " + qm::describe_current_exception())};
    }
  }

  ToolTraits traits() const override { return search_tool_traits(); }
};

}  // namespace

EngineResult<std::string> run_search(const SearchRequest& request, int root) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!request.case_insensitive);
  options.set_max_mem(int64_t{64} << 20);
  {
    // The engine's error text must name the pattern as the user wrote it,
    // not the line-mode form compiled below.
    RE2 check(request.pattern, options);
    if (!check.ok()) {
      return qm::Unexpected{EngineError::tool_execution("Invalid pattern '" + request.pattern +
                                                        "': " + check.error())};
    }
  }
  options.set_never_nl(true);
  RE2 re("(?m)" + request.pattern, options);
  if (!re.ok()) {
    return qm::Unexpected{
        EngineError::tool_execution("Invalid pattern '" + request.pattern + "': " + re.error())};
  }

  enum class Stop { kNone, kMatches, kFiles };
  Stop stop = Stop::kNone;
  std::size_t files_searched = 0;
  Results results(request.limits.max_results);
  LineSearcher searcher(re);
  std::string root_path;

  // One regular file, opened by `open` (a descriptor, or -1 when it cannot
  // be opened) once the file limit allows it; false when the walk is over.
  auto search_file = [&](std::string_view shown, auto&& open) {
    if (files_searched == request.limits.max_files) {
      stop = Stop::kFiles;
      return false;
    }
    results.start_file(display_text(shown));
    if (int fd = open(); fd >= 0) searcher.search(fd, results);
    if (results.full()) {
      stop = Stop::kMatches;
      return false;
    }
    ++files_searched;
    return true;
  };

  struct stat st {};
  if (root >= 0 && ::fstat(root, &st) == 0 && S_ISREG(st.st_mode)) {
    // A single file is shown by its whole path.
    std::error_code ec;
    std::filesystem::path whole = std::filesystem::absolute(request.root, ec);
    if (ec) whole = request.root;
    search_file(whole.lexically_normal().string(), [root] { return root; });
  } else if (root >= 0 && S_ISDIR(st.st_mode)) {
    qm::WalkOptions walk_options;
    walk_options.git_global_excludes = request.git_global_excludes;
    qm::walk_directory(root, request.root, walk_options, [&](const qm::WalkItem& item) {
      if (item.depth == 0) root_path = std::string(item.path);
      if (item.kind != qm::WalkKind::kFile) return qm::WalkStep::kContinue;
      std::string_view shown = item.path;
      shown.remove_prefix(root_path.size() + (root_path == "/" ? 0 : 1));
      qm::UniqueFd fd;
      bool go_on = search_file(shown, [&] {
        if (auto opened = qm::open_walk_item(item)) fd = std::move(opened).value();
        return fd.get();
      });
      return go_on ? qm::WalkStep::kContinue : qm::WalkStep::kStop;
    });
  }

  const auto& lines = results.lines();
  if (lines.empty()) {
    if (stop == Stop::kFiles) {
      return "(no matches found; search stopped after " + std::to_string(request.limits.max_files) +
             " files)";
    }
    return std::string("(no matches found)");
  }
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  if (stop == Stop::kMatches) {
    out +=
        "\n... [results truncated at " + std::to_string(request.limits.max_results) + " matches]";
  } else if (stop == Stop::kFiles) {
    out += "\n... [search stopped after " + std::to_string(request.limits.max_files) + " files]";
  }
  return out;
}

EngineResult<std::string> run_search(const SearchRequest& request) {
  // Non-blocking, so that a FIFO at the root cannot hold the call; it is then
  // no file to search.
  qm::UniqueFd root{::open(request.root.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  return run_search(request, root.get());
}

std::shared_ptr<const Tool> make_search_tool() {
  return std::make_shared<const SearchTool>();
}

}  // namespace quillmar
