#include "engine/tools/search.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qm::testing::TempDir;

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  qm::testing::write_file(p, bytes);
}

void git_init(const fs::path& dir) {
  fs::create_directories(dir);
  std::string cmd = "GIT_CONFIG_NOSYSTEM=1 git init -q '" + dir.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  auto v = lines_of(text);
  std::sort(v.begin(), v.end());
  return v;
}

std::string repeat_lines(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

// UTF-16 with a byte-order mark, from ASCII or UTF-8 text of the BMP and
// beyond.
std::string utf16(std::u16string_view text, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : text) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

class SearchToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::canonical(tmp_.path()) / "work";
    fs::create_directories(work_);
    // The user's global excludes file comes from the environment: keep it
    // ours.
    home_ = fs::canonical(tmp_.path()) / "home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ctx_.work_dir = work_;
    ctx_.cwd = work_;
    ctx_.file_system = local_only_file_system();
  }

  EngineResult<std::string> search(const json& args) { return tool_->execute(args.dump(), ctx_); }

  std::string ok(const json& args) {
    auto r = search(args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? *r : std::string();
  }

  TempDir tmp_;
  fs::path work_;
  fs::path home_;
  ToolContext ctx_;
  std::shared_ptr<const Tool> tool_ = make_search_tool();
};

TEST_F(SearchToolTest, DefinitionAndTraits) {
  ToolDefinition d = tool_->definition();
  EXPECT_EQ(d.name, "search");
  EXPECT_EQ(d.type, "function");
  EXPECT_TRUE(
      d.description.starts_with("Search files under a path for lines matching a regex pattern ("));
  EXPECT_TRUE(d.description.ends_with(
      "). Respects .gitignore and skips hidden and binary files. Returns matches as "
      "'path:line: content', capped at 200 results."));
  EXPECT_EQ(d.parameters.dump(),
            R"({"type":"object","properties":{"pattern":{"type":"string","description":)"
            R"("The regex pattern to search for"},"path":{"type":"string","description":)"
            R"("The file or directory to search. Defaults to the current working directory )"
            R"(if omitted."},"case_insensitive":{"type":"boolean","description":)"
            R"("Match case-insensitively. Defaults to false."}},"required":["pattern"]})");
  EXPECT_EQ(tool_->traits(), search_tool_traits());
}

TEST_F(SearchToolTest, ReportsEachMatchingLineWithPathAndNumber) {
  put(work_ / "src/main.rs", "fn main() {\n    let answer = 42;  \t\r\n}\nanswer\n");
  EXPECT_EQ(ok({{"pattern", "answer"}}),
            "src/main.rs:2:     let answer = 42;\nsrc/main.rs:4: answer");
  EXPECT_EQ(ok({{"pattern", "nothing like it"}}), "(no matches found)");
}

TEST_F(SearchToolTest, MatchesLineByLine) {
  put(work_ / "f.txt", "ABC\nabc\n\nab\nb\nend");
  put(work_ / "g/g.txt", "one\n\ntwo\n");
  struct Case {
    json args;
    std::string expected;
  };
  const Case cases[] = {
      {{{"pattern", "abc"}}, "f.txt:2: abc"},
      {{{"pattern", "abc"}, {"case_insensitive", true}}, "f.txt:1: ABC\nf.txt:2: abc"},
      {{{"pattern", "abc"}, {"case_insensitive", nullptr}}, "f.txt:2: abc"},
      // ^ and $ belong to each line.
      {{{"pattern", "^b"}}, "f.txt:5: b"},
      {{{"pattern", "b$"}}, "f.txt:4: ab\nf.txt:5: b"},
      // No match spans a line break, however the pattern is written.
      {{{"pattern", "c\\n"}}, "(no matches found)"},
      {{{"pattern", "c\\s+a"}}, "(no matches found)"},
      {{{"pattern", "b[^x]e"}}, "(no matches found)"},
      // The last line needs no line break; an empty line is a line.
      {{{"pattern", "^$"}, {"path", "f.txt"}}, "f.txt:3: "},
      {{{"pattern", "end"}}, "f.txt:6: end"},
      // An empty pattern matches every line, and no line follows the last
      // line break.
      {{{"pattern", ""}, {"path", "g"}}, "g.txt:1: one\ng.txt:2: \ng.txt:3: two"},
  };
  for (const auto& c : cases) {
    // A single file as the root shows its full path.
    std::string expected = c.expected;
    if (c.args.contains("path") && c.args["path"] == "f.txt") {
      expected = (work_ / "f.txt").string() + expected.substr(5);
    }
    EXPECT_EQ(ok(c.args), expected) << c.args.dump();
  }
}

TEST_F(SearchToolTest, SingleFileRootShowsItsFullPath) {
  put(work_ / "dir/f.txt", "  x y  \n");
  EXPECT_EQ(ok({{"pattern", "x"}, {"path", "dir/f.txt"}}),
            (work_ / "dir/f.txt").string() + ":1:   x y");
  EXPECT_EQ(ok({{"pattern", "x"}, {"path", (work_ / "dir").string()}}), "f.txt:1:   x y");
}

TEST_F(SearchToolTest, SearchesTheCurrentDirectoryWhenNoPathIsGiven) {
  put(work_ / "top.txt", "needle\n");
  put(work_ / "sub/inner.txt", "needle\n");
  ctx_.cwd = work_ / "sub";
  EXPECT_EQ(ok({{"pattern", "needle"}}), "inner.txt:1: needle");
  EXPECT_EQ(ok({{"pattern", "needle"}, {"path", nullptr}}), "inner.txt:1: needle");
}

TEST_F(SearchToolTest, StopsAtTheMatchLimitWithANote) {
  const std::string note = "... [results truncated at 200 matches]";
  // 350 matching lines over several files.
  for (int i = 0; i < 7; ++i) put(work_ / ("many/f" + std::to_string(i)), repeat_lines("m", 50));
  auto lines = lines_of(ok({{"pattern", "m"}, {"path", "many"}}));
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines.back(), note);

  // One file with 300: its first 200, in order.
  put(work_ / "one/f.txt", repeat_lines("hit", 300));
  lines = lines_of(ok({{"pattern", "hit"}, {"path", "one"}}));
  ASSERT_EQ(lines.size(), 201u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(lines[i], "f.txt:" + std::to_string(i + 1) + ": hit");
  EXPECT_EQ(lines.back(), note);

  // Exactly 200 in the tree: the search cannot know there are no more.
  put(work_ / "exact/f.txt", repeat_lines("hit", 200));
  lines = lines_of(ok({{"pattern", "hit"}, {"path", "exact"}}));
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines.back(), note);
}

TEST_F(SearchToolTest, FileLimitHasANoteOfItsOwn) {
  for (int i = 0; i < 8; ++i) put(work_ / ("f" + std::to_string(i)), "match\n");
  SearchRequest request;
  request.root = work_;
  request.limits.max_files = 5;

  request.pattern = "match";
  auto found = run_search(request);
  ASSERT_TRUE(found.has_value());
  auto lines = lines_of(*found);
  ASSERT_EQ(lines.size(), 6u);  // five files searched, then the note
  EXPECT_EQ(lines.back(), "... [search stopped after 5 files]");
  EXPECT_EQ(found->find("truncated"), std::string::npos);

  request.pattern = "absent";
  EXPECT_EQ(run_search(request).value(), "(no matches found; search stopped after 5 files)");
}

TEST_F(SearchToolTest, SearchesAtMostFiftyThousandFiles) {
  const fs::path many = work_ / "many";
  fs::create_directories(many);
  for (int i = 0; i < 50000; ++i) qm::testing::write_file(many / std::to_string(i), "");
  EXPECT_EQ(ok({{"pattern", "x"}, {"path", "many"}}), "(no matches found)");
  qm::testing::write_file(many / "one-more", "");
  EXPECT_EQ(ok({{"pattern", "x"}, {"path", "many"}}),
            "(no matches found; search stopped after 50000 files)");
}

TEST_F(SearchToolTest, BinaryFilesAndEncodings) {
  // A NUL byte ends a file's search before the lines of the read that holds
  // it; what earlier reads found stays.
  put(work_ / "bin/starts-with-nul", std::string("\0match\n", 7));
  put(work_ / "bin/same-read", std::string("match\n\0", 7));
  put(work_ / "late/f",
      "match early\n" + repeat_lines("filler", 12000) + std::string("\0", 1) + "match late\n");
  EXPECT_EQ(ok({{"pattern", "match"}, {"path", "bin"}}), "(no matches found)");
  EXPECT_EQ(ok({{"pattern", "match"}, {"path", "late"}}), "f:1: match early");

  // UTF-16 with a byte-order mark is transcoded; a UTF-8 mark is dropped.
  put(work_ / "enc/le", utf16(u"hello\r\n\U0001F600 match here\r\n", false));
  put(work_ / "enc/be", utf16(u"match in big endian\n", true));
  put(work_ / "enc/bom8", "\xEF\xBB\xBFmatch at start\n");
  EXPECT_EQ(sorted_lines(ok({{"pattern", "^(\U0001F600 )?match"}, {"path", "enc"}})),
            (std::vector<std::string>{"be:1: match in big endian", "bom8:1: match at start",
                                      "le:2: \U0001F600 match here"}));

  // A matching line that is not UTF-8 ends the file's search; a line that
  // does not match may be anything.
  put(work_ / "bad/a", "match 1\nmatch \xFF\nmatch 3\n");
  put(work_ / "bad2/b", "\xFF\nmatch\n");
  EXPECT_EQ(ok({{"pattern", "match"}, {"path", "bad"}}), "a:1: match 1");
  EXPECT_EQ(ok({{"pattern", "match"}, {"path", "bad2"}}), "b:2: match");
}

TEST_F(SearchToolTest, CountsLinesAcrossReadsAndKeepsLongLines) {
  std::string text;
  for (int i = 1; i <= 30000; ++i)
    text += (i == 25000 ? "needle" : "line " + std::to_string(i)) + "\n";
  const std::string long_line = std::string(100000, 'a') + "needle";
  text += long_line + "\n";
  put(work_ / "big/f", text);
  EXPECT_EQ(ok({{"pattern", "needle"}, {"path", "big"}}), "f:25000: needle\nf:30001: " + long_line);
}

TEST_F(SearchToolTest, SkipsWhatIsIgnoredHiddenOrALink) {
  const fs::path repo = work_ / "repo";
  git_init(repo);
  put(repo / ".gitignore", "ignored.txt\nbuild/\n");
  put(repo / ".ignore", "by-ignore.txt\n");
  put(repo / ".git/needle", "needle\n");
  put(home_ / ".config/git/ignore", "*.secret\n");
  for (const char* f : {"kept.txt", "ignored.txt", "build/x.txt", ".hidden.txt",
                        ".hidden-dir/x.txt", "by-ignore.txt", "a.secret", "target.txt"}) {
    put(repo / f, "needle\n");
  }
  fs::create_symlink(repo / "target.txt", repo / "link.txt");
  // Outside any repository a .gitignore counts for nothing, .ignore does.
  put(work_ / "plain/.gitignore", "plain.txt\n");
  put(work_ / "plain/.ignore", "skipped.txt\n");
  put(work_ / "plain/plain.txt", "needle\n");
  put(work_ / "plain/skipped.txt", "needle\n");

  EXPECT_EQ(sorted_lines(ok({{"pattern", "needle"}})),
            (std::vector<std::string>{"plain/plain.txt:1: needle", "repo/kept.txt:1: needle",
                                      "repo/target.txt:1: needle"}));
}

TEST_F(SearchToolTest, Failures) {
  auto invalid = search({{"pattern", "(abc"}});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), EngineErrorKind::ToolExecution);
  EXPECT_EQ(invalid.error().text(), "Invalid pattern '(abc': missing ): (abc");

  auto missing = search(json::object({{"path", "."}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), EngineErrorKind::Parse);
  EXPECT_TRUE(
      missing.error().text().starts_with("failed to parse arguments: missing field `pattern`"))
      << missing.error().text();

  auto wrong_type = tool_->execute(R"({"pattern": "x", "case_insensitive": "yes"})", ctx_);
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().kind(), EngineErrorKind::Parse);

  auto twice = tool_->execute(R"({"pattern": "x", "pattern": "y"})", ctx_);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind(), EngineErrorKind::Parse);

  auto outside = search({{"pattern", "x"}, {"path", "/etc"}});
  ASSERT_FALSE(outside.has_value());
  EXPECT_NE(outside.error().text().find("is outside the work directory"), std::string::npos);

  // A path inside the work directory that does not exist is no failure.
  EXPECT_EQ(ok({{"pattern", "x"}, {"path", "not/there"}}), "(no matches found)");
}

// A directory of the work directory is swapped for a link to an outside
// directory, and back, as fast as a second thread can, while searches run
// through it: as the root, as a file below it, as a directory below it and
// as an entry met on the way down. No search may see the outside text; each
// either finds the inside text, finds nothing, or is refused by the path rule.
TEST_F(SearchToolTest, DirectorySwappedForALinkNeverLeadsOutside) {
  const fs::path outside = fs::canonical(tmp_.path()) / "outside";
  for (const fs::path& base : {work_ / "d", outside}) {
    const std::string where = base == outside ? "outside" : "inside";
    put(base / "f.txt", "needle " + where + "\n");
    put(base / "sub/g.txt", "needle " + where + "\n");
  }
  fs::create_directory_symlink(outside, work_ / "d-swap");

  const fs::path d = work_ / "d", swap = work_ / "d-swap";
  std::atomic<bool> done{false};
  std::atomic<long> swaps{0};
  std::thread racer([&] {
    while (!done.load(std::memory_order_relaxed)) {
      if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0) {
        // Without an atomic exchange: the same two states, with a moment
        // of neither in between.
        ASSERT_EQ(errno, EINVAL);
        fs::rename(d, work_ / "d-real");
        fs::rename(swap, d);
        fs::rename(d, swap);
        fs::rename(work_ / "d-real", d);
      }
      swaps.fetch_add(1, std::memory_order_relaxed);
    }
  });

  // A walk that looked the root up by path again read the outside text in
  // dozens of 1,800 such calls; the deadline only bounds a slow machine.
  const char* const paths[] = {"d", "d/f.txt", "d/sub", "."};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int calls = 0, leaks = 0, refused = 0, found = 0;
  std::string leaked;
  for (; calls < 1800 && std::chrono::steady_clock::now() < deadline; ++calls) {
    const char* path = paths[calls % std::size(paths)];
    auto r = search({{"pattern", "needle"}, {"path", path}});
    if (!r) {
      EXPECT_NE(r.error().text().find("is outside the work directory"), std::string::npos)
          << r.error().display();
      ++refused;
      continue;
    }
    if (r->find("needle outside") != std::string::npos) {
      ++leaks;
      leaked = std::string(path) + ": " + *r;
    }
    if (r->find("needle inside") != std::string::npos) ++found;
  }
  done = true;
  racer.join();

  EXPECT_EQ(leaks, 0) << leaks << " of " << calls << " calls; the last: " << leaked;
  // The race was run: both states of the directory were seen.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace quillmar
