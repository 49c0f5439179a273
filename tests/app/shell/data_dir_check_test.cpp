#include "app/shell/data_dir_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace quillmar::app::shell {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // nobody
constexpr const char* kAdvice =
    "; Quillmar Studio uses only a folder that no other user can change: start it with another "
    "--data-dir";

// Data folders whose path another user could change, each refused naming the
// part and its owner, beside ordinary ones, which start. Making a folder or
// a link of another user takes root, as CI runs the tests.
TEST(DataDirCheck, RefusesAPathAnotherUserCouldChange) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give folders and links to another user (uid 65534); CI runs "
                    "the tests as root";
  }
  qm::testing::TempDir tmp;
  const fs::path t = tmp.path();
  auto folder = [](const fs::path& p, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  auto link = [](const fs::path& to, const fs::path& at, uid_t uid) {
    fs::create_directory_symlink(to, at);
    ASSERT_EQ(::lchown(at.c_str(), uid, uid), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path data;
    std::optional<std::string> refusal;  // nullopt: accepted
  };
  const std::vector<Case> cases = {
      {"an ordinary folder", [&] { folder(t / "home" / "me" / "data", 0700); },
       t / "home" / "me" / "data", std::nullopt},
      {"a folder not made yet", [&] { folder(t / "home2", 0755); }, t / "home2" / "new" / "data",
       std::nullopt},
      {"in a folder with the sticky bit that all may write",
       [&] {
         folder(t / "sticky", 01777);
         folder(t / "sticky" / "data", 0700);
       },
       t / "sticky" / "data", std::nullopt},
      {"in a folder that only its user's own group may also write",
       [&] {
         folder(t / "upg", 0775);  // root's group: root alone
         folder(t / "upg" / "data", 0700);
       },
       t / "upg" / "data", std::nullopt},
      {"through a link of ours",
       [&] {
         folder(t / "real" / "data", 0700);
         link(t / "real", t / "our-link", 0);
       },
       t / "our-link" / "data", std::nullopt},
      {"in a folder of another user",
       [&] {
         folder(t / "theirs", 0755, kOther, kOther);
         folder(t / "theirs" / "data", 0700);
       },
       t / "theirs" / "data",
       "the data folder " + (t / "theirs" / "data").string() + " lies in the folder " +
           (t / "theirs").string() +
           ", which belongs to another user of this computer (nobody, uid 65534), who could "
           "swap it" +
           kAdvice},
      {"deeper in a folder of another user",
       [&] {
         folder(t / "theirs2", 0755, kOther, kOther);
         folder(t / "theirs2" / "a" / "data", 0700);
       },
       t / "theirs2" / "a" / "data",
       "the data folder " + (t / "theirs2" / "a" / "data").string() + " lies in the folder " +
           (t / "theirs2").string() +
           ", which belongs to another user of this computer (nobody, uid 65534), who could "
           "swap it" +
           kAdvice},
      {"through a link of another user",
       [&] {
         folder(t / "mine" / "data", 0700);
         link(t / "mine", t / "their-link", kOther);
       },
       t / "their-link" / "data",
       "the data folder " + (t / "their-link" / "data").string() + " is reached through the link " +
           (t / "their-link").string() +
           ", which belongs to another user of this computer (nobody, uid 65534), who could "
           "point it elsewhere" +
           kAdvice},
      {"the data folder itself a link of another user",
       [&] {
         folder(t / "mine2" / "data", 0700);
         link(t / "mine2" / "data", t / "their-data-link", kOther);
       },
       t / "their-data-link",
       "the data folder " + (t / "their-data-link").string() + " is reached through the link " +
           (t / "their-data-link").string() +
           ", which belongs to another user of this computer (nobody, uid 65534), who could "
           "point it elsewhere" +
           kAdvice},
      {"through a link of ours into a folder of another user",
       [&] {
         folder(t / "theirs3", 0755, kOther, kOther);
         folder(t / "theirs3" / "data", 0700);
         link(t / "theirs3", t / "our-link3", 0);
       },
       t / "our-link3" / "data",
       "the data folder " + (t / "our-link3" / "data").string() + " lies in the folder " +
           (t / "theirs3").string() +
           ", which belongs to another user of this computer (nobody, uid 65534), who could "
           "swap it" +
           kAdvice},
      {"in a folder all may write, without the sticky bit",
       [&] {
         folder(t / "open", 0777);
         folder(t / "open" / "data", 0700);
       },
       t / "open" / "data",
       "the data folder " + (t / "open" / "data").string() + " lies in the folder " +
           (t / "open").string() +
           " (root, uid 0), which other users of this computer may write to (mode 0777, without "
           "the sticky bit) and could swap it in" +
           kAdvice},
      {"in a folder another group may write",
       [&] {
         folder(t / "group", 0775, 0, kOther);
         folder(t / "group" / "data", 0700);
       },
       t / "group" / "data",
       "the data folder " + (t / "group" / "data").string() + " lies in the folder " +
           (t / "group").string() +
           " (root, uid 0), which other users of this computer may write to (mode 0775, without "
           "the sticky bit) and could swap it in" +
           kAdvice},
      {"the data folder itself one that all may write, sticky bit or not",
       [&] { folder(t / "home3" / "data", 01777); }, t / "home3" / "data",
       "the data folder " + (t / "home3" / "data").string() +
           " (root, uid 0) may be written to by other users of this computer (mode 1777), who "
           "could plant files in it" +
           kAdvice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.make());
    EXPECT_EQ(data_dir_refusal(c.data), c.refusal);
  }
}

}  // namespace
}  // namespace quillmar::app::shell
