#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/walk.hpp"
#include "testing/deep_tree.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qm::IgnorePatterns;
using qm::testing::TempDir;

// Writes a file, creating its directories.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  qm::testing::write_file(p, bytes);
}

// Runs a shell command and returns its standard output; fails the test when
// the command fails.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << command;
  return out;
}

std::string quote(const fs::path& p) {
  std::string s = "'";
  for (char c : p.string()) {
    if (c == '\'') {
      s += "'\\''";
    } else {
      s += c;
    }
  }
  return s + "'";
}

// git with a private home, so that nobody's own configuration takes part.
std::string git(const fs::path& home, const fs::path& dir, const std::string& args) {
  return run("HOME=" + quote(home) + " XDG_CONFIG_HOME= GIT_CONFIG_NOSYSTEM=1 git -C " +
             quote(dir) + " " + args);
}

void git_init(const fs::path& home, const fs::path& dir) {
  fs::create_directories(dir);
  git(home, dir, "init -q");
}

struct Walked {
  std::vector<std::string> files;   // relative paths of regular files, sorted
  std::vector<std::string> others;  // relative paths of everything else reported, sorted
};

// Runs `start` with a visitor that collects what the walk reports.
Walked collect(const std::function<void(const qm::WalkVisitor&)>& start) {
  Walked w;
  std::string root_text;
  start([&](const qm::WalkItem& item) {
    if (item.depth == 0) {
      root_text = std::string(item.path);
      return qm::WalkStep::kContinue;
    }
    std::string rel(item.path.substr(root_text.size() + 1));
    (item.kind == qm::WalkKind::kFile ? w.files : w.others).push_back(rel);
    return qm::WalkStep::kContinue;
  });
  std::sort(w.files.begin(), w.files.end());
  std::sort(w.others.begin(), w.others.end());
  return w;
}

Walked walk(const fs::path& root, std::optional<fs::path> global = std::nullopt) {
  qm::WalkOptions options;
  options.git_global_excludes = std::move(global);
  return collect([&](const qm::WalkVisitor& visit) { qm::walk_tree(root, options, visit); });
}

using Strings = std::vector<std::string>;

// --- wildmatch ----------------------------------------------------------------

struct WildCase {
  const char* pattern;
  const char* text;
  bool match;
};

TEST(Wildmatch, FollowsGitPathnameRules) {
  const WildCase cases[] = {
      {"foo", "foo", true},
      {"foo", "foobar", false},
      {"???", "foo", true},
      {"??", "foo", false},
      {"*", "foo", true},
      {"*", "foo/bar", false},  // one star stays inside a component
      {"**", "foo/bar", true},
      {"f*o", "foo", true},
      {"*ob*a*r*", "foobar", true},
      {"*ab", "aaaaaaabababab", true},
      {"foo\\*", "foo*", true},
      {"foo\\*", "foobar", false},
      {"\\[x", "[x", true},
      {"foo/*", "foo/bar", true},
      {"foo/*", "foo/bar/baz", false},
      {"foo/**", "foo/bar/baz", true},
      {"foo/**", "foo", false},
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"**/foo", "a/foo/b", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"foo**bar", "foobar", true},  // "**" inside a name is a plain star
      {"foo**bar", "foo/bar", false},
      {"*.c", "dir/x.c", false},
      {"?", "/", false},
      {"a[/]b", "a/b", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"[[:digit:]]x", "5x", true},
      {"[[:alpha:]]", "5", false},
      {"[[:nope:]]", "n", false},
      {"[abc", "a", false},  // an unterminated class matches nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::wildmatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

// --- one ignore file ----------------------------------------------------------

TEST(IgnorePatterns, ReadsGitignoreSyntax) {
  auto p = IgnorePatterns::parse(
      "\xEF\xBB\xBF# a comment\r\n"
      "\n"
      "*.log\r\n"
      "!keep.log\n"
      "\\#hash\n"
      "\\!bang\n"
      "spaces   \n"
      "escaped\\ \n"
      "build/\n"
      "/root.txt\n"
      "doc/*.txt\n"
      "**/deep\n");
  using M = IgnorePatterns::Match;
  struct Case {
    const char* path;
    bool is_dir;
    M expected;
  };
  const Case cases[] = {
      {"# a comment", false, M::kNone},
      {"x.log", false, M::kIgnore},
      {"a/b/x.log", false, M::kIgnore},  // no slash: any depth
      {"keep.log", false, M::kWhitelist},
      {"#hash", false, M::kIgnore},
      {"!bang", false, M::kIgnore},
      {"spaces", false, M::kIgnore},
      {"spaces   ", false, M::kNone},
      {"escaped ", false, M::kIgnore},
      {"build", true, M::kIgnore},
      {"build", false, M::kNone},  // a directory pattern skips files
      {"src/build", true, M::kIgnore},
      {"root.txt", false, M::kIgnore},
      {"sub/root.txt", false, M::kNone},
      {"doc/a.txt", false, M::kIgnore},
      {"x/doc/a.txt", false, M::kNone},  // a slash inside anchors the pattern
      {"doc/sub/a.txt", false, M::kNone},
      {"deep", true, M::kIgnore},
      {"a/b/deep", false, M::kIgnore},
      {"Build", true, M::kNone},  // case matters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.matched(c.path, c.is_dir), c.expected) << c.path;
  }
}

// --- the global excludes file ---------------------------------------------------

TEST(GitExcludesFile, ReadsCoreExcludesFileFromGlobalConfiguration) {
  TempDir home;
  const std::string h = home.path().string();
  // Nothing configured: the default under the XDG directory.
  EXPECT_EQ(qm::git_excludes_file(h, std::nullopt), home / ".config/git/ignore");
  EXPECT_EQ(qm::git_excludes_file(h, std::string_view("/xdg")), fs::path("/xdg/git/ignore"));
  EXPECT_EQ(qm::git_excludes_file(std::nullopt, std::nullopt), std::nullopt);

  put(home / ".config/git/config", "[core]\n\texcludesFile = ~/from-xdg\n");
  EXPECT_EQ(qm::git_excludes_file(h, std::nullopt), home / "from-xdg");

  // ~/.gitconfig is read last and wins; section and key names ignore case,
  // quotes and comments are understood, other sections are not core.
  put(home / ".gitconfig",
      "[user]\n  excludesfile = /wrong\n"
      "[Core]\n  EXCLUDESFILE = \"/a b/#x\" ; comment\n"
      "[core \"sub\"]\n  excludesfile = /wrong-too\n");
  EXPECT_EQ(qm::git_excludes_file(h, std::nullopt), fs::path("/a b/#x"));
}

// --- the walk ----------------------------------------------------------------

// The files of a repository that the walk visits are exactly the untracked,
// not ignored files that git itself lists (leaving out hidden ones, which the
// walk skips by rule).
TEST(WalkTree, AgreesWithGitOnWhatARepositoryIgnores) {
  TempDir home;
  TempDir tmp;
  const fs::path repo = tmp / "repo";
  git_init(home.path(), repo);
  put(home / "global-ignore", "*.swp\nglobal-only/\n");
  git(home.path(), repo, "config --global core.excludesFile " + quote(home / "global-ignore"));

  put(repo / ".gitignore",
      "*.log\n!keep.log\nbuild/\n/top.txt\ndoc/*.tmp\n**/gen/**\n[abc]x.dat\n"
      "space\\ \n\\#hash\nnested/deep/\n!readme.md\n");
  put(repo / ".git/info/exclude", "excluded.txt\n*.md\n");
  put(repo / "sub/.gitignore", "!*.log\nlocal.txt\n");
  const char* files[] = {
      "a.log",           "keep.log",         "build/out.o",   "sub/build",
      "top.txt",         "sub/top.txt",      "doc/a.tmp",     "doc/sub/a.tmp",
      "src/gen/x.c",     "gen/y.c",          "src/main.c",    "ax.dat",
      "dx.dat",          "space ",           "#hash",         "nested/deep/f",
      "deep/nested/f",   "sub/x.log",        "sub/local.txt", "excluded.txt",
      "notes.md",        "readme.md",        "a.swp",         "global-only/f",
      "sub/global-only", "sub/deeper/y.log",
  };
  for (const char* f : files) put(repo / f, "x\n");
  put(repo / ".hidden", "x\n");
  put(repo / ".hidden-dir/f", "x\n");

  std::string listed = git(home.path(), repo, "ls-files -z --others --exclude-standard");
  Strings expected;
  for (std::size_t start = 0; start < listed.size();) {
    auto end = listed.find('\0', start);
    std::string path = listed.substr(start, end - start);
    start = end + 1;
    bool hidden = path.front() == '.' || path.find("/.") != std::string::npos;
    if (!hidden) expected.push_back(path);
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_FALSE(expected.empty());

  EXPECT_EQ(walk(repo, home / "global-ignore").files, expected);
}

TEST(WalkTree, AppliesIgnoreFilesByTheirScope) {
  TempDir home;
  TempDir tmp;

  // Outside a repository a .gitignore means nothing; .ignore applies anyway.
  const fs::path plain = tmp / "plain";
  put(plain / ".gitignore", "*.txt\n");
  put(plain / ".ignore", "*.tmp\n");
  put(plain / "a.txt", "x");
  put(plain / "a.tmp", "x");
  EXPECT_EQ(walk(plain).files, (Strings{"a.txt"}));

  // Inside one, .ignore wins over .gitignore, whichever says what.
  const fs::path repo = tmp / "outer/repo";
  git_init(home.path(), repo);
  put(repo / ".gitignore", "*.log\nkept-by-git.txt\n");
  put(repo / ".ignore", "!wanted.log\nkept-by-git.txt\n");
  put(repo / "a.log", "x");
  put(repo / "wanted.log", "x");
  put(repo / "kept-by-git.txt", "x");
  put(repo / "sub/b.log", "x");
  put(repo / "sub/c.txt", "x");
  EXPECT_EQ(walk(repo).files, (Strings{"sub/c.txt", "wanted.log"}));

  // Starting below the repository's root, the root's ignore files still
  // count; those above the repository's root do not.
  put(tmp / "outer/.gitignore", "*.txt\n");
  EXPECT_EQ(walk(repo / "sub").files, (Strings{"c.txt"}));

  // A directory holding .jj is a repository's root too.
  const fs::path jj = tmp / "jj";
  fs::create_directories(jj / ".jj");
  put(jj / ".gitignore", "*.o\n");
  put(jj / "a.o", "x");
  put(jj / "a.c", "x");
  EXPECT_EQ(walk(jj).files, (Strings{"a.c"}));

  // A linked worktree's .git is a file naming the real git directory, whose
  // common directory holds info/exclude.
  const fs::path wt = tmp / "worktree";
  put(tmp / "main.git/info/exclude", "*.bak\n");
  put(tmp / "main.git/worktrees/wt/commondir", "../..\n");
  put(wt / ".git", "gitdir: " + (tmp / "main.git/worktrees/wt").string() + "\n");
  put(wt / "a.bak", "x");
  put(wt / "a.c", "x");
  EXPECT_EQ(walk(wt).files, (Strings{"a.c"}));
}

TEST(WalkTree, ReportsLinksWithoutFollowingThemAndAlwaysTheStartingPath) {
  TempDir tmp;
  const fs::path root = tmp / ".hidden-root";  // the starting path is never filtered
  put(root / "dir/f.txt", "x");
  put(tmp / "outside/g.txt", "x");
  fs::create_directory_symlink(tmp / "outside", root / "link-dir");
  fs::create_symlink(root / "dir/f.txt", root / "link-file");
  ::mkfifo((root / "fifo").c_str(), 0600);

  Walked w = walk(root);
  EXPECT_EQ(w.files, (Strings{"dir/f.txt"}));
  EXPECT_EQ(w.others, (Strings{"dir", "fifo", "link-dir", "link-file"}));

  // A missing starting path is one error item.
  std::vector<qm::WalkKind> kinds;
  qm::walk_tree(tmp / "missing", {}, [&](const qm::WalkItem& item) {
    kinds.push_back(item.kind);
    return qm::WalkStep::kContinue;
  });
  EXPECT_EQ(kinds, (std::vector<qm::WalkKind>{qm::WalkKind::kError}));
}

// The caller checked the directory and opened it; the path may have been
// made a link to somewhere else since. The walk lists what was opened.
TEST(WalkTree, WalkDirectoryListsTheOpenedDirectoryNotWhatThePathNowNames) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  put(root / ".ignore", "skipped.txt\n");
  put(root / "kept.txt", "x");
  put(root / "skipped.txt", "x");
  put(root / "dir/f.txt", "x");
  put(tmp / "outside/secret.txt", "x");
  qm::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  fs::rename(root, tmp / "root-moved");
  fs::create_directory_symlink(tmp / "outside", root);

  auto walk_open = [&](int fd) {
    return collect([&](const qm::WalkVisitor& visit) { qm::walk_directory(fd, root, {}, visit); });
  };
  Walked w = walk_open(dir.get());
  EXPECT_EQ(w.files, (Strings{"dir/f.txt", "kept.txt"}));
  EXPECT_EQ(w.others, (Strings{"dir"}));
  // The caller's descriptor is left as it was: a second walk sees the same.
  EXPECT_EQ(walk_open(dir.get()).files, w.files);

  // Anything but a directory is one error item.
  qm::UniqueFd file(::open((tmp / "outside/secret.txt").c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::error_code> errors;
  qm::walk_directory(file.get(), tmp / "outside/secret.txt", {}, [&](const qm::WalkItem& item) {
    EXPECT_EQ(item.kind, qm::WalkKind::kError);
    errors.push_back(item.error);
    return qm::WalkStep::kContinue;
  });
  EXPECT_EQ(errors,
            (std::vector<std::error_code>{std::error_code(ENOTDIR, std::system_category())}));
}

// A tree deeper than the descriptors the process may open is walked whole,
// and the walk climbs back out of one deep branch into the next.
TEST(WalkTree, WalksBranchesDeeperThanTheDescriptorLimit) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  fs::create_directory(root);
  qm::testing::make_folder_chain(root / "a", 2'000);
  qm::testing::make_folder_chain(root / "b", 2'000);
  std::vector<std::size_t> file_depths;
  std::vector<std::error_code> errors;
  {
    const qm::testing::DescriptorLimit limit(32);
    qm::walk_tree(root, {}, [&](const qm::WalkItem& item) {
      if (item.kind == qm::WalkKind::kFile) file_depths.push_back(item.depth);
      if (item.kind == qm::WalkKind::kError) errors.push_back(item.error);
      return qm::WalkStep::kContinue;
    });
  }
  EXPECT_EQ(errors, std::vector<std::error_code>{});
  EXPECT_EQ(file_depths, (std::vector<std::size_t>{2'002, 2'002}));
}

// A directory moved out of the tree while the walk is below it: climbing
// back through its new parent would walk a tree that is not the one asked
// for, so the walk ends there.
TEST(WalkTree, ADirectoryMovedOutOfTheTreeEndsTheWalk) {
  TempDir tmp;
  const fs::path root = tmp / "root";
  fs::create_directory(root);
  qm::testing::make_folder_chain(root / "a", 100);
  put(tmp / "elsewhere" / "secret.txt", "x");
  std::vector<std::error_code> errors;
  std::vector<std::string> paths;
  qm::walk_tree(root, {}, [&](const qm::WalkItem& item) {
    paths.emplace_back(item.path);
    if (item.kind == qm::WalkKind::kError) errors.push_back(item.error);
    // Deep in the chain: its upper part goes to where the walk must not.
    if (item.depth == 50) fs::rename(root / "a" / "d", tmp / "elsewhere" / "d");
    return qm::WalkStep::kContinue;
  });
  EXPECT_EQ(errors, std::vector<std::error_code>{make_error_code(qm::FsErrc::tree_moved)});
  for (const std::string& path : paths) EXPECT_EQ(path.find("secret"), std::string::npos) << path;
}

TEST(WalkTree, IgnoreFileThatIsAFifoDoesNotHangTheWalk) {
  TempDir home;
  TempDir tmp;
  git_init(home.path(), tmp / "repo");
  ASSERT_EQ(::mkfifo((tmp / "repo/.gitignore").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((tmp / "repo/.ignore").c_str(), 0600), 0);
  put(tmp / "repo/a.txt", "x");
  EXPECT_EQ(walk(tmp / "repo").files, (Strings{"a.txt"}));
}

}  // namespace
