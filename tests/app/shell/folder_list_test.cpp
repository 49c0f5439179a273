/*
 * Checks the folder listing at two levels: list_folders called directly, and the same listing
 * requested as a command through a plugin host. Each test gets its own home tree in a temporary
 * directory, which SetUp fills with folders, a plain file, links and a name that is not UTF-8.
 * Expected paths are built from home(), the canonical form, because the listing answers resolved
 * paths. The last test changes HOME for the whole process and puts it back when it ends.
 */
#include "app/shell/folder_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "app/shell/plugin_host.hpp"
#include "plugin_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app::shell {
namespace {

namespace fs = std::filesystem;
using testing::call;

class FolderListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home" / "projects" / "alpha");
    fs::create_directories(root_ / "home" / ".hidden");
    fs::create_directories(root_ / "home" / "Beta");
    std::ofstream(root_ / "home" / "notes.txt") << "not a folder";
    // Only the first of these three links should be listed, since it leads to a folder; the others
    // lead to a file and to nothing.
    fs::create_directory_symlink(root_ / "home" / "projects", root_ / "home" / "linked");
    fs::create_symlink(root_ / "home" / "notes.txt", root_ / "home" / "file-link");
    fs::create_symlink(root_ / "nowhere", root_ / "home" / "dangling");
    // Not UTF-8: the page could neither show nor send it back.
    fs::create_directory(root_ / "home" / std::string("bad\xff"));
  }
  // Resolves links in the temporary directory's own path, which would otherwise differ from the
  // listing's answer. It throws when the folder does not exist, so it can only be called after
  // SetUp has made it.
  fs::path home() const { return fs::canonical(root_ / "home"); }

  qm::testing::TempDir root_{"qm-folders"};
};

TEST_F(FolderListTest, ListsOnlyFoldersSortedWithTheirParent) {
  // The same folder however it is written: empty and "~" are the home folder.
  for (const std::string& path : {std::string(), std::string("~"), home().string(),
                                  home().string() + "/", (home() / "projects" / "..").string()}) {
    SCOPED_TRACE(path);
    auto listed = list_folders(path, home());
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(listed->path, home().string());
    EXPECT_EQ(listed->parent, home().parent_path().string());
    // Missing on purpose are notes.txt, file-link, dangling and the name that is not UTF-8.
    // Leaving them out does not count as truncation. The link to a folder appears under its own
    // name.
    EXPECT_EQ(listed->folders, (std::vector<std::string>{".hidden", "Beta", "linked", "projects"}));
    EXPECT_FALSE(listed->truncated);
  }
  auto below = list_folders("~/linked", home());
  ASSERT_TRUE(below.has_value()) << below.error();
  // Opening the link answers the folder it leads to, so the path ends in projects and not in
  // linked.
  EXPECT_EQ(below->path, (home() / "projects").string());
  EXPECT_EQ(below->folders, std::vector<std::string>{"alpha"});

  auto root = list_folders("/", home());
  ASSERT_TRUE(root.has_value()) << root.error();
  EXPECT_EQ(root->path, "/");
  // The top folder has no parent at all, rather than being its own.
  EXPECT_EQ(root->parent, std::nullopt);
}

TEST_F(FolderListTest, RefusesWhatIsNotAReadableFolder) {
  struct Case {
    std::string path;
    AppErrorKind kind;
    std::string message;
  };
  const std::string h = home().string();
  // The first path is given its length, 4 + 1 + 4 = 9 bytes, to keep the NUL in the middle.
  // Without it the string would stop at "/tmp", which is a full path and no longer tests the
  // refusal.
  const std::vector<Case> cases = {
      {std::string("/tmp\0/etc", 9), AppErrorKind::Invalid,
       "a folder path can't contain a NUL byte"},
      {"projects", AppErrorKind::Invalid, "'projects' is not a full path: start it with / or ~/"},
      {h + "/missing", AppErrorKind::NotFound,
       "can't open '" + h + "/missing': No such file or directory"},
      {h + "/notes.txt", AppErrorKind::Invalid,
       "can't open '" + h + "/notes.txt': Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto listed = list_folders(c.path, home());
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), c.kind);
    EXPECT_EQ(listed.error().message(), c.message);
  }
  // What this user may not read is not listed (root reads everything).
  if (::geteuid() != 0) {
    fs::permissions(root_ / "home" / "Beta", fs::perms::none);
    auto listed = list_folders(h + "/Beta", home());
    // Put back before the ASSERT, which leaves the test at once when it fails and would leave Beta
    // closed.
    fs::permissions(root_ / "home" / "Beta", fs::perms::owner_all);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().message(), "can't open '" + h + "/Beta': Permission denied");
  }
}

TEST_F(FolderListTest, AFolderOfManyEntriesAnswersItsFirstFoldersByName) {
  // Counting from 100 gives each name three digits, so sorting by name matches sorting by number:
  // p100 to p139.
  for (int i = 0; i < 40; ++i)
    fs::create_directory(root_ / "home" / "projects" / ("p" + std::to_string(100 + i)));
  // These names sort between "alpha" and "p100", so a limit that counted files would cut the
  // folders short.
  for (int i = 0; i < 40; ++i)
    std::ofstream(root_ / "home" / "projects" / ("f" + std::to_string(i)));
  const std::string path = (home() / "projects").string();

  auto few_folders = list_folders(path, home(), {.max_folders = 5});
  ASSERT_TRUE(few_folders.has_value());
  EXPECT_THAT(few_folders->folders,
              ::testing::ElementsAre("alpha", "p100", "p101", "p102", "p103"));
  EXPECT_TRUE(few_folders->truncated);

  auto all = list_folders(path, home());
  ASSERT_TRUE(all.has_value());
  // The 40 new folders and alpha make 41, which the default limit must hold.
  EXPECT_EQ(all->folders.size(), 41u);
  EXPECT_FALSE(all->truncated);
}

// Folders among far more files than a listing could hold: every one is
// found, whichever order the file system reads them in.
TEST_F(FolderListTest, FoldersAmongTensOfThousandsOfFilesAreAllFound) {
  const fs::path crowded = home() / "crowded";
  fs::create_directory(crowded);
  // Created first: some file systems read the newest entries first.
  for (const char* name : {"b", "d", "a", "c"}) fs::create_directory(crowded / name);
  // Each descriptor is closed at once, so 30000 files do not use up the process's limit on open
  // files. The ASSERT stops at the first file that cannot be made.
  for (int i = 0; i < 30000; ++i) {
    const std::string name = (crowded / ("file" + std::to_string(i))).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }

  auto listed = list_folders(crowded.string(), home());
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_THAT(listed->folders, ::testing::ElementsAre("a", "b", "c", "d"));
  EXPECT_FALSE(listed->truncated);

  // The limit must keep the first names of the whole folder, not the first entries read. With the
  // creation order b, d, a, c, a listing that stopped after two folders could answer b and d.
  auto first = list_folders(crowded.string(), home(), {.max_folders = 2});
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(first->folders, ::testing::ElementsAre("a", "b"));
  EXPECT_TRUE(first->truncated);
}

TEST_F(FolderListTest, ThePluginAnswersTheListingWithOrWithoutADisplay) {
  const char* saved = std::getenv("HOME");
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  const std::optional<std::string> saved_home =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("HOME", home().string().c_str(), 1);
  // The destructor also runs when an ASSERT leaves the test early. A HOME that was not set before
  // is removed again, not set to an empty value.
  struct Restore {
    std::optional<std::string> home;
    ~Restore() {
      if (home) {
        ::setenv("HOME", home->c_str(), 1);
      } else {
        ::unsetenv("HOME");
      }
    }
  } restore{saved_home};
  // Served: no window, no desktop; the home folder as the program finds it.
  PluginHostDeps deps;
  // HOME already points to the test's tree here, so it makes no difference whether the host calls
  // this function now or for each command.
  deps.home_dir = app::user_home_dir;
  auto plugins = make_plugin_host(std::move(deps));
  // No path is given, which must list the home folder just as an empty path does.
  const IpcAnswer home_listing = call(*plugins, "plugin:dialog|list_folders", "{}");
  ASSERT_TRUE(home_listing.ok) << home_listing.json;
  const auto json = nlohmann::json::parse(home_listing.json);
  EXPECT_EQ(json["path"], home().string());
  EXPECT_EQ(json["parent"], home().parent_path().string());
  EXPECT_EQ(json["folders"], (nlohmann::json{".hidden", "Beta", "linked", "projects"}));
  EXPECT_EQ(json["truncated"], false);

  const IpcAnswer bad = call(*plugins, "plugin:dialog|list_folders", R"({"path":"/a\u0000b"})");
  EXPECT_FALSE(bad.ok);
  // Errors travel as JSON strings too, hence the quotes inside the expected text.
  EXPECT_EQ(bad.json, R"("a folder path can't contain a NUL byte")");
  const IpcAnswer wrong_type = call(*plugins, "plugin:dialog|list_folders", R"({"path":3})");
  EXPECT_FALSE(wrong_type.ok);
  EXPECT_EQ(wrong_type.json,
            R"("invalid args `path` for command `plugin:dialog|list_folders`: expected a string")");

  // A host given no home folder lists none, and says so.
  auto homeless = make_plugin_host({});
  // The path "~" cannot be resolved without a home folder, so it reaches this refusal.
  const IpcAnswer no_home = call(*homeless, "plugin:dialog|list_folders", R"({"path":"~"})");
  EXPECT_FALSE(no_home.ok);
  EXPECT_EQ(no_home.json, R"("the home folder is not known")");
}

}  // namespace
}  // namespace quillmar::app::shell
