#include "app/shell/data_dir_check.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access_acl.hpp"
#include "other_user.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app::shell {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // nobody
constexpr const char* kAdvice =
    "; Quillmar Studio uses only a folder that no other user can change: start it with another "
    "--data-dir";
using namespace std::chrono_literals;

// Why open_data_dir() refuses `dir`, or nullopt when it opened it: then its
// descriptor is the folder at `dir`, made when it was missing.
std::optional<std::string> refusal(const fs::path& dir, const BeforeMakingPart& hook = {}) {
  auto opened = open_data_dir(dir, hook);
  if (!opened) return opened.error();
  struct stat by_fd {};
  struct stat by_name {};
  EXPECT_TRUE(opened.value()) << "no descriptor for " << dir;
  if (opened.value()) {
    EXPECT_EQ(::fstat(opened.value().get(), &by_fd), 0);
    EXPECT_EQ(::stat(dir.c_str(), &by_name), 0) << dir;
    EXPECT_TRUE(by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino)
        << "the descriptor is not the folder at " << dir;
  }
  return std::nullopt;
}

// This process's user as messages name it.
std::string this_user() {
  const passwd* me = ::getpwuid(::geteuid());
  const std::string uid = "uid " + std::to_string(::geteuid());
  return me != nullptr && me->pw_name != nullptr ? std::string(me->pw_name) + ", " + uid : uid;
}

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
    EXPECT_EQ(refusal(c.data), c.refusal);
  }
  // Made as the program makes its folders.
  EXPECT_EQ(fs::status(t / "home2" / "new").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(t / "home2" / "new" / "data").permissions(), fs::perms::owner_all);
}

// Another user who makes a part of the data folder's path first, after it
// was found missing and before the program makes it, in a folder that all
// may write to (as /tmp): what they made is refused, naming it, never taken
// for the program's own.
TEST(DataDirCheck, RefusesWhatAnotherUserMakesInTheMeantime) {
  if (auto why = testing::OtherUser::unavailable()) GTEST_SKIP() << *why;
  qm::testing::TempDir tmp;
  const fs::path t = tmp.path();
  ASSERT_EQ(::chmod(t.c_str(), 0755), 0);  // for the other user to reach in
  const fs::path sticky = t / "sticky";
  ASSERT_TRUE(fs::create_directory(sticky));
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const fs::path theirs = t / "theirs";
  ASSERT_TRUE(fs::create_directory(theirs));
  ASSERT_EQ(::chown(theirs.c_str(), testing::OtherUser::kUid, testing::OtherUser::kUid), 0);

  enum class Plant { kOpenFolder, kLink };
  struct Case {
    const char* name;
    fs::path data;
    fs::path part;  // what they make, when the program is about to
    Plant plant;
    std::string refusal;
  };
  const std::string nobody = "nobody, uid 65534";
  const std::vector<Case> cases = {
      {"the data folder, open to all", sticky / "data", sticky / "data", Plant::kOpenFolder,
       "the data folder " + (sticky / "data").string() +
           " belongs to another user of this computer (" + nobody +
           "); Quillmar Studio uses only a folder of its own user: start it with another "
           "--data-dir"},
      {"a folder on the way", sticky / "new" / "data", sticky / "new", Plant::kOpenFolder,
       "the data folder " + (sticky / "new" / "data").string() + " lies in the folder " +
           (sticky / "new").string() + ", which belongs to another user of this computer (" +
           nobody + "), who could swap it" + kAdvice},
      {"a link to their own folder in place of the data folder", sticky / "linked",
       sticky / "linked", Plant::kLink,
       "the data folder " + (sticky / "linked").string() + " is reached through the link " +
           (sticky / "linked").string() + ", which belongs to another user of this computer (" +
           nobody + "), who could point it elsewhere" + kAdvice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool planted = false;
    auto hook = [&](const fs::path& part) {
      if (part != c.part) return;
      // Everything the child uses is made before it starts.
      const std::string at = part.string();
      const std::string target = theirs.string();
      const Plant plant = c.plant;
      auto other = testing::OtherUser::start([&](int report) {
        const bool made = plant == Plant::kLink
                              ? ::symlink(target.c_str(), at.c_str()) == 0
                              : ::mkdir(at.c_str(), 0777) == 0 && ::chmod(at.c_str(), 0777) == 0;
        const char result = made ? 'y' : 'n';
        return ::write(report, &result, 1) == 1 ? 0 : 1;
      });
      ASSERT_NE(other, nullptr);
      ASSERT_TRUE(other->started(30s));
      EXPECT_EQ(other->finish(30s), "y");
      planted = true;
    };
    EXPECT_EQ(refusal(c.data, hook), c.refusal);
    EXPECT_TRUE(planted) << "the program never went to make " << c.part;
  }
}

// An access ACL that lets another user or group write to the data folder or
// to a folder on its way is refused like a mode that does; the group bits
// then show the ACL's mask, which a look at the mode alone took for the
// private group's. Entries that the mask holds back, or that name only this
// user, leave the folder as it was.
TEST(DataDirCheck, RefusesAFolderItsAccessAclLetsAnotherUserWrite) {
  qm::testing::TempDir tmp;
  const fs::path t = tmp.path();
  if (auto why = testing::acls_unavailable(t)) GTEST_SKIP() << *why;
  using testing::acl;
  using testing::AclEntry;
  constexpr auto kUser = AclEntry::kUser;
  constexpr auto kGroup = AclEntry::kGroup;
  const std::uint32_t me = ::geteuid();
  // Any user but this one, who need not exist.
  const std::uint32_t other = me == 65534 ? 65533 : 65534;
  const std::string other_id = std::to_string(other);
  struct Case {
    const char* name;
    fs::path with_acl;
    std::vector<AclEntry> entries;
    fs::path data;
    std::optional<std::string> refusal;  // nullopt: accepted
  };
  const std::string mine = this_user();
  const std::vector<Case> cases = {
      {"the data folder writable by another user", t / "a" / "data", acl({{kUser, 07, other}}, 07),
       t / "a" / "data",
       "the data folder " + (t / "a" / "data").string() + " (" + mine +
           ") may be written to by other users of this computer (an access ACL that lets uid " +
           other_id + " write), who could plant files in it" + kAdvice},
      {"a folder on the way writable by another user", t / "b", acl({{kUser, 07, other}}, 07),
       t / "b" / "data",
       "the data folder " + (t / "b" / "data").string() + " lies in the folder " +
           (t / "b").string() + " (" + mine +
           "), which other users of this computer may write to (an access ACL that lets uid " +
           other_id + " write, without the sticky bit) and could swap it in" + kAdvice},
      {"the data folder writable by another group", t / "c" / "data",
       acl({{kGroup, 03, other}}, 07), t / "c" / "data",
       "the data folder " + (t / "c" / "data").string() + " (" + mine +
           ") may be written to by other users of this computer (an access ACL that lets gid " +
           other_id + " write), who could plant files in it" + kAdvice},
      {"another user's write held back by the mask", t / "d" / "data",
       acl({{kUser, 07, other}}, 05), t / "d" / "data", std::nullopt},
      {"write for this user alone, named", t / "e" / "data", acl({{kUser, 07, me}}, 07),
       t / "e" / "data", std::nullopt},
      {"another user may read only", t / "f", acl({{kUser, 05, other}}, 07), t / "f" / "data",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.data);
    ASSERT_EQ(testing::set_access_acl(c.with_acl, c.entries), 0);
    EXPECT_EQ(refusal(c.data), c.refusal);
  }
}

}  // namespace
}  // namespace quillmar::app::shell
