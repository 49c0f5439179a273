// A directory walker that honours ignore files the way git-aware search tools
// do, and the gitignore pattern matcher it is built on.
//
// The walk is single-threaded and depth-first; each directory's entries come
// in the order the system lists them, a directory before its contents.
// Symbolic links are reported, never followed. Below the starting path:
//   - names starting with "." are skipped (which also keeps the walk out of
//     `.git`);
//   - `.ignore` files apply everywhere;
//   - `.gitignore` files, the repository's `info/exclude` and the user's
//     global excludes file apply only inside a repository: a tree whose root
//     directory holds an entry named `.git` or `.jj`; ignore files above the
//     nearest repository root do not count;
//   - the ignore files of the starting directory's ancestors count as well;
//   - when the kinds disagree, a match in an `.ignore` file wins over
//     `.gitignore`, which wins over `info/exclude`, which wins over the
//     global file; within a kind, the nearest directory with a matching
//     pattern decides, and within a file the last matching pattern.
// The starting path itself is never filtered.
//
// Blocking file-system work; no shared state, safe from any number of
// threads. Nothing is cached between walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/fs.hpp"

namespace qm {

// The patterns of one ignore file (gitignore syntax). Immutable once parsed.
class IgnorePatterns {
 public:
  enum class Match : std::uint8_t {
    kNone,       // no pattern matched
    kIgnore,     // the last matching pattern ignores the path
    kWhitelist,  // the last matching pattern is a negation ("!pattern")
  };

  // Blank lines and "#" comments are skipped; unescaped trailing spaces are
  // dropped; a leading UTF-8 byte-order mark and a "\r" before each line
  // break are tolerated. Never fails: a line that cannot match is kept and
  // simply never matches.
  static IgnorePatterns parse(std::string_view text);

  bool empty() const noexcept { return patterns_.empty(); }
  std::size_t size() const noexcept { return patterns_.size(); }

  // `path` is relative to the directory holding the file, "/"-separated,
  // without a leading "/". Matching is case-sensitive.
  Match matched(std::string_view path, bool is_dir) const;

 private:
  struct Pattern {
    enum class Kind : std::uint8_t { kLiteral, kSuffix, kPrefix, kGlob };
    std::string glob;     // the pattern text without "!", leading "/" and trailing "/"
    std::string literal;  // kLiteral: the whole text; kSuffix/kPrefix: the fixed part
    Kind kind = Kind::kGlob;
    bool negated = false;
    bool dir_only = false;
    bool basename = false;  // no "/" inside: matched against the last component
  };
  static bool pattern_matches(const Pattern& p, std::string_view path,
                              std::string_view base) noexcept;

  std::vector<Pattern> patterns_;
};

// Git's wildmatch with pathname semantics: "*", "?" and "[...]" never match
// "/", "**" between separators (or at either end) matches any number of
// directories, "\" escapes the next character, "[!...]" and "[^...]" negate
// a class, and POSIX classes such as "[:alpha:]" are known.
bool wildmatch(std::string_view pattern, std::string_view text) noexcept;

// The user's global git excludes file: core.excludesFile from the global git
// configuration ($XDG_CONFIG_HOME/git/config, then ~/.gitconfig, the later
// winning; "~/" expanded), else $XDG_CONFIG_HOME/git/ignore, else
// ~/.config/git/ignore. nullopt when neither a home nor an XDG directory is
// known. The file need not exist.
std::optional<std::filesystem::path> git_excludes_file(
    std::optional<std::string_view> home, std::optional<std::string_view> xdg_config_home);
// The same from the HOME and XDG_CONFIG_HOME environment variables.
std::optional<std::filesystem::path> git_excludes_file();

struct WalkOptions {
  // The global excludes file (see git_excludes_file); nullopt for none.
  std::optional<std::filesystem::path> git_global_excludes;
};

enum class WalkKind : std::uint8_t {
  kFile,  // a regular file
  kDirectory,
  kSymlink,  // never followed
  kOther,    // FIFO, socket, device
  kError,    // the entry could not be read; `error` says why
};

// One item of the walk; everything it refers to is valid only during the
// visitor's call.
struct WalkItem {
  WalkKind kind = WalkKind::kError;
  // The absolute path: the starting path as given (made absolute) followed
  // by the names below it.
  std::string_view path;
  // 0 for the starting path, 1 for its entries, and so on.
  std::size_t depth = 0;
  // The open directory holding the item and the item's name in it, for
  // openat(); for the starting path, AT_FDCWD and the whole path (for
  // walk_directory, the directory's descriptor and "."). `name` is
  // NUL-terminated.
  int dir_fd = -1;
  std::string_view name;
  std::error_code error;  // kError only
};

enum class WalkStep : std::uint8_t {
  kContinue,
  kSkip,  // for a directory: do not enter it; otherwise as kContinue
  kStop,  // end the walk now
};

using WalkVisitor = std::function<WalkStep(const WalkItem&)>;

// Walks the tree at `root` (a directory or a single file) and calls `visit`
// for each item that the filters let through, the starting path first. A
// starting path that does not exist gives one kError item. Neither the
// descriptors nor the stack the walk uses grow with the tree's depth: only
// the innermost directories of the current branch stay open, and one further
// out is opened again as its child's "..", checked by device and inode; a
// directory moved out of the tree meanwhile ends the walk with a kError item
// (FsErrc::tree_moved; its dir_fd is -1 and its name ".", its path the
// directory's).
void walk_tree(const std::filesystem::path& root, const WalkOptions& options,
               const WalkVisitor& visit);

// The same walk over a directory the caller has already opened, so that the
// walk reads what the caller checked even if a link has since been put in
// place of the path: nothing below `dir` is reached by path. `path` is the
// directory's absolute path, used for the items' paths and to find the ignore
// files of its ancestors (those are opened by path). `dir` is borrowed for
// the call and left as it was (the walk lists through its own descriptor).
// When `dir` is no directory the walk is one kError item.
void walk_directory(int dir, const std::filesystem::path& path, const WalkOptions& options,
                    const WalkVisitor& visit);

// Opens a kFile item for reading: read-only, close-on-exec, without
// following a symbolic link and without blocking on a FIFO swapped in since
// the listing.
FsResult<UniqueFd> open_walk_item(const WalkItem& item);

}  // namespace qm
