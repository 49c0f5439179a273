/*
 * Checks what open_url and reveal_item_in_dir pass to `xdg-open` and how they word its failures,
 * by running a real script in its place. The fixture writes the script into a temporary folder and
 * puts that folder first on PATH. The script and the tests talk through two files there: runs()
 * reads back the recorded arguments, and a test writes an exit code to make the script fail. PATH
 * belongs to the whole process, so it is saved before each test and restored after it.
 */
#include "app/shell/opener.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace quillmar::app::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts a recording `xdg-open` first on PATH: each run appends its arguments,
// each ended by a NUL, and a line feed to `argv` beside it, then exits with
// the code in `exit_code` (0 when that file is missing).
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path script = bin_ / "xdg-open";
    // The temporary stream closes at the end of the statement, so the script is complete before
    // anything runs it. It finds its folder from $0 and needs no variable from the test.
    std::ofstream(script) << "#!/bin/sh\n"
                             "dir=$(dirname \"$0\")\n"
                             "printf '%s\\0' \"$@\" >> \"$dir/argv\"\n"
                             "printf '\\n' >> \"$dir/argv\"\n"
                             "[ -f \"$dir/exit_code\" ] && exit \"$(cat \"$dir/exit_code\")\"\n"
                             "exit 0\n";
    fs::permissions(script, fs::perms::owner_all);
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    // The old PATH stays behind the new entry because the script itself calls `dirname` and `cat`.
    // "/usr/bin" becomes the temporary folder, a colon and "/usr/bin".
    const std::string path = bin_.path().string() + (saved_path_ ? ":" + *saved_path_ : "");
    ::setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  // The argument vectors of every run so far.
  std::vector<std::vector<std::string>> runs() const {
    // Before the first run there is no file, the loop reads nothing and the result is empty, which
    // is how a test sees that nothing ran.
    std::ifstream in(bin_ / "argv", std::ios::binary);
    std::vector<std::vector<std::string>> out;
    std::string line;
    while (std::getline(in, line, '\n')) {
      std::vector<std::string> args;
      std::istringstream fields(line);
      // Each NUL ends an argument, so "a", NUL, "b", NUL gives two arguments and no empty third.
      // An argument holding a line feed would be read as two runs.
      for (std::string arg; std::getline(fields, arg, '\0');) args.push_back(arg);
      out.push_back(args);
    }
    return out;
  }

  qm::testing::TempDir bin_{"qm-opener"};
  // Empty when PATH was not set at all, so that TearDown unsets it again and does not leave an
  // empty value.
  std::optional<std::string> saved_path_;
};

TEST_F(OpenerTest, AllowedLinksReachXdgOpenAsOneArgument) {
  const std::vector<std::string> urls = {
      "https://example.com/a?b=c&d=e",
      "http://example.com/",
      "mailto:someone@example.com?subject=hi",
      "HTTPS://EXAMPLE.COM/",
      "MailTo:x@example.com",
      // Nothing in here may be taken as shell syntax or split apart.
      "https://example.com/a b 'c' \"d\" ;rm -rf x; $(id) `id` |cat >f",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    // The script appends, so the record of the previous link has to go first.
    fs::remove(bin_ / "argv");
    auto opened = open_url(url);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // One run with one argument, equal to the link byte for byte: the case of the scheme, spaces
    // and quotes are all kept.
    EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>{{url}}));
  }
}

// Covers upper case, a leading space, an option in place of a link, and "httpx", which a bare test
// for the prefix "http" would let through.
TEST_F(OpenerTest, OtherSchemesAreRefusedAndNothingRuns) {
  const std::vector<std::string> urls = {
      "file:///etc/passwd",
      "FILE:///etc/passwd",
      "javascript:alert(1)",
      "tel:+123",
      "ftp://example.com/",
      "/etc/passwd",
      "--help",
      " https://example.com/",
      "httpx://example.com/",
      "",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(is_openable_url(url));
    auto opened = open_url(url);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), AppErrorKind::Invalid);
    EXPECT_EQ(opened.error().message(),
              "refusing to open '" + url + "': only http, https and mailto links are opened");
  }
  // Looked at once, after the loop: nothing clears the record in between, so it speaks for all the
  // links.
  EXPECT_TRUE(runs().empty());
}

// Codes 2, 3 and 4 have wording of their own; 1 stands for the rest and shows the number. Both
// functions are run with each code.
TEST_F(OpenerTest, AFailingHandlerIsReportedInWordsByItsExitCode) {
  const fs::path folder = bin_ / "project";
  fs::create_directory(folder);
  const std::string link = "the link 'https://example.com/'";
  // Revealing `project` opens the folder that holds it, so the message names the temporary folder
  // and not `project`.
  const std::string parent = "the folder '" + bin_.path().string() + "'";
  struct Case {
    int code;
    std::string url_message;
    std::string folder_message;
  };
  const Case cases[] = {
      {2, "Couldn't open " + link + ": it does not exist.",
       "Couldn't open " + parent + ": it does not exist."},
      // What a program without a display meets.
      {3,
       "Couldn't open " + link +
           ": no program to open it was found on this computer, or there is no display to show "
           "one on.",
       "Couldn't show " + parent +
           ": no file manager was found on this computer, or there is no display to show one on."},
      {4, "Couldn't open " + link + ": the program that opens it reported a failure.",
       "Couldn't open " + parent + ": the program that opens it reported a failure."},
      {1, "Couldn't open " + link + " (xdg-open failed with exit code 1).",
       "Couldn't open " + parent + " (xdg-open failed with exit code 1)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Opening the stream truncates the file, so each code replaces the one before.
    std::ofstream(bin_ / "exit_code") << c.code;
    auto opened = open_url("https://example.com/");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), AppErrorKind::Other);
    EXPECT_EQ(opened.error().message(), c.url_message);
    auto revealed = reveal_item_in_dir(folder);
    ASSERT_FALSE(revealed.has_value());
    EXPECT_EQ(revealed.error().message(), c.folder_message);
  }
}

// The folder handed on is the one the file system finds the item in: a ".."
// after a link climbs from the link's target, so a path through a link must
// never make the opener receive a sibling file of the link (a .desktop file
// there would run).
TEST_F(OpenerTest, RevealHandsOnTheFolderTheItemIsIn) {
  // Made canonical so that the expected folders match even when the temporary directory is itself
  // reached through a link.
  const fs::path root = fs::canonical(bin_.path()) / "tree";
  fs::create_directories(root / "dir");
  fs::create_directories(root / "target" / "sub");
  fs::create_directories(root / "target" / "name.desktop");
  std::ofstream(root / "dir" / "name.desktop") << "[Desktop Entry]\nExec=false\n";
  std::ofstream(root / "target" / "name.desktop" / "x") << "x";
  std::ofstream(root / "dir" / "plain.txt") << "x";
  fs::create_directory_symlink(root / "target" / "sub", root / "dir" / "link");
  struct Case {
    fs::path path;
    fs::path folder;
  };
  // In the first case dir/link leads to target/sub, so ".." gives target and the folder is
  // target/name.desktop. Folding "link/.." away as text would give dir/name.desktop, the decoy
  // file. In the last two, the path names a directory itself (target, then dir), and the folder
  // that holds it is root.
  const Case cases[] = {
      {root / "dir" / "link" / ".." / "name.desktop" / "x", root / "target" / "name.desktop"},
      {root / "dir" / "plain.txt", root / "dir"},
      {root / "dir" / "link" / "..", root},
      {root / "dir" / ".", root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    fs::remove(bin_ / "argv");
    auto revealed = reveal_item_in_dir(c.path);
    ASSERT_TRUE(revealed.has_value()) << revealed.error();
    EXPECT_EQ(runs(), (std::vector<std::vector<std::string>>{{c.folder.string()}}));
  }
}

// PATH is cut down to the temporary folder alone, so that an `xdg-open` installed on the machine
// is not found once the script is removed. TearDown puts the full PATH back.
TEST_F(OpenerTest, AMissingXdgOpenIsReported) {
  ::setenv("PATH", bin_.path().string().c_str(), 1);
  fs::remove(bin_ / "xdg-open");
  auto opened = open_url("https://example.com/");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), AppErrorKind::Other);
  EXPECT_EQ(opened.error().message().rfind("could not run xdg-open: ", 0), 0u)
      << opened.error().message();
}

}  // namespace
}  // namespace quillmar::app::shell
