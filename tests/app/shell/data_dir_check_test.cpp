#include "app/shell/data_dir_check.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "access_acl.hpp"
#include "other_user.hpp"
#include "testing/deep_tree.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app::shell {
namespace {

using qm::testing::path_of_length;

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // nobody
constexpr const char* kAdvice =
    "; Quillmar Studio uses only a folder that no other user can change: start it with another "
    "--data-dir";
using namespace std::chrono_literals;

// Why open_data_dir() refuses `dir`, or nullopt when it opened it: then its
// descriptor is the folder at `dir`, made when it was missing.
std::optional<std::string> refusal(const fs::path& dir, const BeforeMakingPart& before = {},
                                   const AfterMakingPart& after = {}) {
  auto opened = open_data_dir(dir, before, after);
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

// Every entry under `dir`, with its type and mode, and time of change.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    tree[entry.path().lexically_relative(dir).string()] = std::to_string(st.st_mode) + " " +
                                                          std::to_string(st.st_mtim.tv_sec) + "." +
                                                          std::to_string(st.st_mtim.tv_nsec);
  }
  return tree;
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

// A part of the data folder's path that vanishes between its making and its
// opening (someone else made the name first, then removed it) is made
// again, and what is there then is judged: the program's own folder is
// taken, another user's refused. One removed every time it is made ends the
// start, naming it. Never a descriptor-less "go on".
TEST(DataDirCheck, MakesAgainAPartRemovedBeforeItIsOpened) {
  qm::testing::TempDir tmp;
  const fs::path t = tmp.path();
  ASSERT_EQ(::chmod(t.c_str(), 0755), 0);  // for the other user to reach in
  const fs::path sticky = t / "sticky";
  ASSERT_TRUE(fs::create_directory(sticky));
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const bool other_user = !testing::OtherUser::unavailable();

  // What someone else does at the part's name: as another user when this
  // process may run one, else as this one (the walk cannot tell).
  auto at_name = [&](const fs::path& part, bool make) {
    const std::string at = part.string();
    auto act = [at, make]() { return make ? ::mkdir(at.c_str(), 0777) : ::rmdir(at.c_str()); };
    if (!other_user) {
      ASSERT_EQ(act(), 0) << at << ": " << std::strerror(errno);
      return;
    }
    auto other = testing::OtherUser::start([&](int report) {
      const char result = act() == 0 && (!make || ::chmod(at.c_str(), 0777) == 0) ? 'y' : 'n';
      return ::write(report, &result, 1) == 1 ? 0 : 1;
    });
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(other->started(30s));
    EXPECT_EQ(other->finish(30s), "y") << (make ? "making " : "removing ") << at;
  };

  struct Case {
    const char* name;
    fs::path data;
    fs::path part;                       // made and removed by someone else
    int removals;                        // times it is removed once made (made again after each)
    std::optional<std::string> refusal;  // nullopt: the program's own folder, opened
  };
  const std::string removed_each_time =
      " was removed each of the 8 times it was made: another program keeps removing it";
  const std::vector<Case> cases = {
      {"the data folder, removed once", sticky / "a", sticky / "a", 1, std::nullopt},
      {"a folder on the way, removed once", sticky / "b" / "data", sticky / "b", 1, std::nullopt},
      {"removed twice", sticky / "c", sticky / "c", 2, std::nullopt},
      {"the data folder, removed every time", sticky / "d", sticky / "d", 100,
       "the data folder " + (sticky / "d").string() +
           " cannot be used: " + (sticky / "d").string() + removed_each_time},
      {"a folder on the way, removed every time", sticky / "e" / "data", sticky / "e", 100,
       "the data folder " + (sticky / "e" / "data").string() +
           " cannot be used: " + (sticky / "e").string() + removed_each_time},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int made = 0;
    int removed = 0;
    auto before = [&](const fs::path& part) {
      // Taken first, so that the program finds the name in use.
      if (part == c.part && made++ == 0) at_name(part, true);
    };
    auto after = [&](const fs::path& part) {
      if (part != c.part || removed == c.removals) return;
      ++removed;
      // The program's own folder, made after a removal, goes the same way.
      if (removed > 1) {
        ASSERT_EQ(::rmdir(part.c_str()), 0) << std::strerror(errno);
      } else {
        at_name(part, false);
      }
    };
    EXPECT_EQ(refusal(c.data, before, after), c.refusal);
    EXPECT_EQ(removed, std::min(c.removals, 8));
    if (!c.refusal) {
      struct stat st {};
      ASSERT_EQ(::lstat(c.part.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
  }

  // The race as another user runs it: their folder, made at the name the
  // program found missing, removed once the program found the name taken,
  // and made again, open to all, before the program's next look.
  if (!other_user) GTEST_SKIP() << *testing::OtherUser::unavailable();
  const fs::path data = sticky / "raced";
  int made = 0;
  bool removed = false;
  auto before = [&](const fs::path& part) {
    if (part == data && made++ < 2) at_name(part, true);
  };
  auto after = [&](const fs::path& part) {
    if (part == data && !std::exchange(removed, true)) at_name(part, false);
  };
  EXPECT_EQ(refusal(data, before, after),
            "the data folder " + data.string() +
                " belongs to another user of this computer (nobody, uid 65534); Quillmar Studio "
                "uses only a folder of its own user: start it with another --data-dir");
  EXPECT_EQ(made, 2);
}

// A part that can be neither opened nor made ends the start with a message
// that names it and why, instead of leaving the folder unchecked for later.
TEST(DataDirCheck, NamesAPartThatCannotBeUsed) {
  qm::testing::TempDir tmp;
  const fs::path t = tmp.path();
  std::ofstream(t / "file") << "not a folder";
  fs::create_directory_symlink(t / "loop-b", t / "loop-a");
  fs::create_directory_symlink(t / "loop-a", t / "loop-b");
  struct Case {
    fs::path data;
    std::string why;
  };
  const std::vector<Case> cases = {
      {t / "file", (t / "file").string() + " is not a folder"},
      {t / "file" / "data", (t / "file").string() + " is not a folder"},
      {t / "loop-a" / "data",
       (t / "loop-a").string() + " cannot be followed (Too many levels of symbolic links)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.string());
    EXPECT_EQ(refusal(c.data), "the data folder " + c.data.string() + " cannot be used: " + c.why);
  }
}

// A data folder whose path, links resolved, leaves no room for the
// program's databases (SQLite opens none whose path is longer than 504
// characters) is refused before any part of it is made; one at the limit
// is made and opened.
TEST(DataDirCheck, RefusesAPathTooLongForItsDatabasesBeforeMakingAnything) {
  qm::testing::TempDir tmp;
  const fs::path t = tmp.path();
  const fs::path long_one = path_of_length(t / "made", 600);
  fs::create_directories(long_one);
  fs::create_directory_symlink(long_one, t / "short-link");
  struct Case {
    const char* name;
    fs::path data;
    std::optional<std::string> refusal;  // nullopt: accepted
  };
  auto why = [](const fs::path& data, std::size_t length, const std::string& resolved = {}) {
    return "the data folder " + data.string() + " has a path of " + std::to_string(length) +
           " characters" + resolved + ", longer than the " + std::to_string(kLongestDataDirPath) +
           " that Quillmar Studio can use: SQLite opens no database whose path is longer than "
           "504 characters, and the program's databases lie up to " +
           std::to_string(kLongestDatabaseInside) +
           " characters deeper; start it with a shorter --data-dir";
  };
  const fs::path at_limit = path_of_length(t / "limit", kLongestDataDirPath);
  const fs::path past_limit = path_of_length(t / "past", kLongestDataDirPath + 1);
  const fs::path deep = t / "deep";
  fs::path levels = deep;
  while (levels.string().size() < 1130) levels /= "level-of-a-deep-path";
  const std::vector<Case> cases = {
      {"at the limit, made", at_limit, std::nullopt},
      {"one past the limit", past_limit, why(past_limit, kLongestDataDirPath + 1)},
      {"600 characters", path_of_length(t / "new", 600), why(path_of_length(t / "new", 600), 600)},
      {"many levels", levels, why(levels, levels.string().size())},
      {"an existing folder", long_one, why(long_one, 600)},
      {"reached by a short link", t / "short-link",
       why(t / "short-link", 600, " (" + long_one.string() + " with its links resolved)")},
      {"below a short link", t / "short-link" / "more",
       why(t / "short-link" / "more", 605,
           " (" + (long_one / "more").string() + " with its links resolved)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = tree_of(t);
    EXPECT_EQ(refusal(c.data), c.refusal);
    if (c.refusal) {
      EXPECT_EQ(tree_of(t), before) << "made or changed something";
    }
  }
  EXPECT_TRUE(fs::is_directory(at_limit));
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
