/*
 * Runs the list_dir tool against a fresh temporary directory and compares the text it returns. The
 * fixture points both the work directory and the current directory of a ToolContext at the same
 * folder, and call() folds success and failure into one string, so a test can state either outcome
 * as plain text. A test creates its files first, may then move ctx.cwd, and only after that calls
 * the tool, since the listing reflects the disk at that moment.
 */
#include "engine/tools/list_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using qm::testing::write_file;

class ListDirTest : public ::testing::Test {
 protected:
  ListDirTest() {
    fs::create_directories(work);
    ctx.work_dir = work;
    ctx.cwd = work;
    ctx.file_system = local_only_file_system();
  }

  std::string call(const std::string& arguments) {
    auto r = tool->execute(arguments, ctx);
    return r ? *r : "error: " + r.error().display();
  }

  // Creates `count` empty files named e0000, e0001, ... in a shuffled order,
  // so that the directory's own order is not the name order.
  void make_entries(const fs::path& dir, int count) {
    fs::create_directories(dir);
    std::vector<int> order(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
    // The fixed seed repeats the same order on each run, so a failure can be reproduced.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (int i : order) write_file(dir / name(i), "");
  }
  // Pads to four digits so that byte order equals number order: name(42) is "e0042" and sorts
  // before name(100), "e0100". Needs 0 <= i <= 9999, because with five digits the unsigned 4 -
  // digits.size() wraps to a huge count.
  static std::string name(int i) {
    std::string digits = std::to_string(i);
    return "e" + std::string(4 - digits.size(), '0') + digits;
  }
  // Covers the half-open range [from, to) with no newline at the end: names(0, 2) is
  // "e0000\ne0001".
  static std::string names(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += (i == from ? "" : "\n") + name(i);
    return out;
  }

  qm::testing::TempDir tmp;
  fs::path work = tmp / "work";
  ToolContext ctx;
  std::shared_ptr<const Tool> tool = make_list_dir_tool();
};

TEST_F(ListDirTest, DefinitionAndTraits) {
  ToolDefinition d = tool->definition();
  EXPECT_EQ(d.name, "list_dir");
  EXPECT_EQ(d.description,
            "List the immediate contents of a directory (not recursive). Directories are suffixed "
            "with '/' and symlinks are shown as 'name -> target'. Defaults to the current working "
            "directory if no path is given.");
  EXPECT_EQ(
      d.parameters.dump(),
      R"({"type":"object","properties":{"path":{"type":"string","description":"The directory to list. Defaults to the current working directory if omitted."}}})");
  EXPECT_EQ(tool->traits(), (ToolTraits{true, false, ToolKind::Read}));
}

TEST_F(ListDirTest, EntriesSortedByteWiseAndMarked) {
  // Byte order puts B (0x42) before _ (0x5F) before a (0x61); a sort that ignores case would put a
  // before B.
  write_file(work / "B", "");
  write_file(work / "a", "");
  write_file(work / "_c", "");
  write_file(work / ".hidden", "");
  // The byte 0xFF cannot occur in UTF-8, so the listing shows U+FFFD, the bytes EF BF BD, in its
  // place.
  write_file(work / "bad\xFFname", "");
  fs::create_directory(work / "src");
  fs::create_directories(tmp / "shared");
  // Stored targets are shown as written, even when they lead outside.
  fs::create_symlink("../shared/cfg", work / "cfg");
  fs::create_symlink("src", work / "src_link");
  EXPECT_EQ(call("{}"),
            ".hidden\nB\n_c\na\nbad\xEF\xBF\xBDname\ncfg -> ../shared/cfg\nsrc/\nsrc_link -> src");
}

TEST_F(ListDirTest, EmptyAndHiddenOnlyDirectories) {
  fs::create_directory(work / "empty");
  EXPECT_EQ(call(R"({"path":"empty"})"), "(empty directory)");
  fs::create_directory(work / "hidden");
  write_file(work / "hidden" / ".only", "");
  EXPECT_EQ(call(R"({"path":"hidden"})"), ".only");
}

TEST_F(ListDirTest, KeepsTheFirst500ByName) {
  make_entries(work / "d500", 500);
  EXPECT_EQ(call(R"({"path":"d500"})"), names(0, 500));

  make_entries(work / "d501", 501);
  EXPECT_EQ(call(R"({"path":"d501"})"), names(0, 500) + "\n... [1 more entries omitted]");

  // The shuffled creation order matters here: keeping the first 500 entries read, instead of the
  // first 500 by name, would give other names.
  make_entries(work / "d1200", 1200);
  EXPECT_EQ(call(R"({"path":"d1200"})"), names(0, 500) + "\n... [700 more entries omitted]");
}

TEST_F(ListDirTest, DefaultsToTheCurrentDirectory) {
  fs::create_directory(work / "sub");
  write_file(work / "sub" / "inner.txt", "");
  ctx.cwd = work / "sub";
  for (std::string arguments : {"{}", R"({"path":null})", R"({"path":"."})", R"({"other":1})"}) {
    EXPECT_EQ(call(arguments), "inner.txt") << arguments;
  }
  // From work/sub, ".." leads to the work directory itself, which is still allowed; the same
  // request made from work is refused, as Failures checks.
  EXPECT_EQ(call(R"({"path":".."})"), "sub/");
}

TEST_F(ListDirTest, Failures) {
  write_file(work / "file.txt", "");
  const struct {
    std::string arguments;
    std::string expected_prefix;
  } cases[] = {
      {R"({"path":"file.txt"})", "error: IO error: Not a directory"},
      {R"({"path":"missing"})", "error: IO error: No such file or directory"},
      {R"({"path":".."})", "error: Tool execution error: path '..' is outside the work directory"},
      {R"({"path":"a","path":"b"})",
       "error: Parse error: failed to parse arguments: duplicate field `path`"},
      {R"({"path":3})", "error: Parse error: failed to parse arguments: invalid type: integer `3`"},
      {"", "error: Parse error: failed to parse arguments: "},
  };
  for (const auto& c : cases) {
    std::string got = call(c.arguments);
    EXPECT_EQ(got.substr(0, c.expected_prefix.size()), c.expected_prefix) << got;
  }
}

}  // namespace
}  // namespace quillmar
