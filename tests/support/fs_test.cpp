#include "support/fs.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <stop_token>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/mount.hpp"
#include "testing/child_process.hpp"
#include "testing/deep_tree.hpp"
#include "testing/file_faults.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qm::testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Both writers share the contract: the target ends up with exactly the bytes
// and nothing is left beside it.
TEST(FsWriteTest, WritersCreateAndReplaceWithoutLeftovers) {
  for (auto writer : {&qm::write_then_rename, &qm::write_file_atomic}) {
    TempDir dir;
    fs::path target = dir / "a.json";
    ASSERT_TRUE(writer(target, "first", 0666, qm::system_file_ops()).has_value());
    EXPECT_EQ(slurp(target), "first");
    std::string big(3 << 20, 'x');  // larger than one write(2) of a pipe; several MB
    big[12345] = '\n';
    ASSERT_TRUE(writer(target, big, 0666, qm::system_file_ops()).has_value());
    EXPECT_EQ(slurp(target), big);
    ASSERT_TRUE(writer(target, "", 0666, qm::system_file_ops()).has_value());
    EXPECT_EQ(slurp(target), "");
    EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("a.json"));
  }
}

// A write that fails, whatever the step, leaves the target as it was and
// nothing beside it: a temporary left behind would be removed by nobody, and
// may hold what only the target's readers were to see.
TEST(FsWriteTest, AFailedWriteLeavesTheTargetAndNothingBesideIt) {
  using Writer = std::function<qm::FsResult<void>(const fs::path&, qm::FileOps&)>;
  const std::pair<const char*, Writer> writers[] = {
      {"write_then_rename",
       [](const fs::path& p, qm::FileOps& ops) {
         return qm::write_then_rename(p, "new", 0600, ops);
       }},
      {"write_file_atomic",
       [](const fs::path& p, qm::FileOps& ops) {
         return qm::write_file_atomic(p, "new", 0600, ops);
       }},
      {"write_file_durable",
       [](const fs::path& p, qm::FileOps& ops) {
         qm::DurableWriteOptions options;
         options.ops = &ops;
         return qm::write_file_durable(p, "new", options);
       }},
  };
  for (const auto& [writer_name, write] : writers) {
    SCOPED_TRACE(writer_name);
    {
      // The rename fails: a non-empty directory cannot be replaced by a file.
      TempDir dir;
      fs::create_directory(dir / "t.json");
      put(dir / "t.json" / "inside", "keep");
      auto r = write(dir / "t.json", qm::system_file_ops());
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), std::errc::is_a_directory);
      EXPECT_EQ(slurp(dir / "t.json" / "inside"), "keep");
      EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("t.json"));
    }
    {
      // The disk fills up in the middle of the content.
      TempDir dir;
      put(dir / "t.json", "old");
      qm::testing::FullDisk two_bytes(2);
      auto r = write(dir / "t.json", two_bytes);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), std::errc::no_space_on_device);
      EXPECT_EQ(slurp(dir / "t.json"), "old");
      EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("t.json"));
    }
    {
      // The content never reaches the disk.
      TempDir dir;
      put(dir / "t.json", "old");
      qm::testing::FailNthCall sync(qm::testing::FileOp::Sync, 1);
      auto r = write(dir / "t.json", sync);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(sync.fired());
      EXPECT_EQ(slurp(dir / "t.json"), "old");
      EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("t.json"));
    }
  }
}

// The temporary name of write_file_atomic: target, pid, a lowercase v4
// UUID, ".tmp".
TEST(FsWriteTest, AtomicWritesUseATemporaryNameOfTheirOwn) {
  TempDir dir;
  std::vector<std::string> opened;
  class Recording final : public qm::FileOpsWrapper {
   public:
    explicit Recording(std::vector<std::string>& names)
        : FileOpsWrapper(qm::system_file_ops()), names_(names) {}
    qm::FsResult<qm::UniqueFd> open(const fs::path& path, int flags, unsigned mode) override {
      names_.push_back(path.filename().string());
      return FileOpsWrapper::open(path, flags, mode);
    }

   private:
    std::vector<std::string>& names_;
  } recording(opened);
  ASSERT_TRUE(qm::write_file_atomic(dir / "t.jsonl", "atomic", 0666, recording).has_value());
  ASSERT_FALSE(opened.empty());
  std::regex pattern(
      "t\\.jsonl\\." + std::to_string(::getpid()) +
      "\\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.tmp");
  EXPECT_TRUE(std::regex_match(opened.front(), pattern)) << opened.front();
  EXPECT_EQ(slurp(dir / "t.jsonl"), "atomic");
}

TEST(FsWriteTest, WriteThenRenameNeverWritesThroughAPlantedLink) {
  TempDir dir;
  fs::path victim = dir / "victim";
  put(victim, "untouched");
  fs::create_symlink(victim, dir / "target.tmp");
  auto r = qm::write_then_rename(dir / "target", "payload");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(slurp(victim), "untouched");
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(FsWriteTest, ModeIsAppliedAndAStaleTemporaryFileIsNarrowed) {
  TempDir dir;
  fs::path target = dir / "secret.toml";
  put(dir / "secret.toml.tmp", "old");
  ::chmod((dir / "secret.toml.tmp").c_str(), 0644);
  ASSERT_TRUE(qm::write_then_rename(target, "k=1", 0600).has_value());
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(qm::write_file_atomic(dir / "other", "x", 0600).has_value());
  EXPECT_EQ(mode_of(dir / "other"), 0600u);
}

TEST(FsWriteTest, CreateExclusiveRefusesAnyExistingEntry) {
  TempDir dir;
  ASSERT_TRUE(qm::create_exclusive(dir / "f", "one").has_value());
  EXPECT_EQ(slurp(dir / "f"), "one");
  auto again = qm::create_exclusive(dir / "f", "two");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(slurp(dir / "f"), "one");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  auto through_link = qm::create_exclusive(dir / "dangling", "x");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error(), std::errc::file_exists);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// Records each call of a durable write, with the names it touches.
class CallLog : public qm::FileOpsWrapper {
 public:
  explicit CallLog(const fs::path& dir) : FileOpsWrapper(qm::system_file_ops()), dir_(dir) {}
  qm::FsResult<qm::UniqueFd> open(const fs::path& path, int flags, unsigned mode) override {
    auto fd = FileOpsWrapper::open(path, flags, mode);
    if (fd) names_[fd->get()] = name(path);
    calls.push_back("open " + name(path));
    return fd;
  }
  qm::FsResult<void> write(int fd, std::string_view bytes) override {
    calls.push_back("write " + names_[fd] + " " + std::to_string(bytes.size()));
    return FileOpsWrapper::write(fd, bytes);
  }
  qm::FsResult<void> sync(int fd) override {
    calls.push_back("sync " + names_[fd]);
    return FileOpsWrapper::sync(fd);
  }
  qm::FsResult<void> rename(const fs::path& from, const fs::path& to) override {
    calls.push_back("rename " + name(from) + " " + name(to));
    return FileOpsWrapper::rename(from, to);
  }
  std::vector<std::string> calls;

 private:
  // Names relative to the test's directory, the random part of a temporary
  // name left out.
  std::string name(const fs::path& p) const {
    std::string n = p.lexically_relative(dir_).string();
    if (n.ends_with(".tmp")) n = n.substr(0, n.find('.', n.find('.') + 1)) + ".<tmp>";
    return n;
  }
  fs::path dir_;
  std::map<int, std::string> names_;
};

TEST(FsDurableWriteTest, SyncsTheContentBeforeTheRenameAndTheDirectoryAfter) {
  TempDir dir;
  fs::create_directory(dir / "d");
  put(dir / "d" / "f.toml", "old");
  CallLog log(dir.path());
  qm::DurableWriteOptions options;
  options.ops = &log;
  ASSERT_TRUE(qm::write_file_durable(dir / "d" / "f.toml", "new!", options).has_value());
  EXPECT_THAT(log.calls, testing::ElementsAre(
                             "open d/f.toml.<tmp>", "write d/f.toml.<tmp> 4", "sync d/f.toml.<tmp>",
                             "rename d/f.toml.<tmp> d/f.toml", "open d", "sync d"));
  EXPECT_EQ(slurp(dir / "d" / "f.toml"), "new!");
  EXPECT_THAT(names_in(dir / "d"), testing::ElementsAre("f.toml"));
}

TEST(FsDurableWriteTest, FollowsLinksToTheFileTheyName) {
  TempDir dir;
  fs::create_directories(dir / "real");
  put(dir / "real" / "target", "old");
  fs::create_symlink("real/target", dir / "relative");     // relative to its directory
  fs::create_symlink(dir / "relative", dir / "absolute");  // a chain
  fs::create_symlink("real/not-yet", dir / "dangling");    // names a file to create
  ASSERT_TRUE(qm::write_file_durable(dir / "absolute", "via chain").has_value());
  EXPECT_EQ(slurp(dir / "real" / "target"), "via chain");
  EXPECT_TRUE(fs::is_symlink(dir / "absolute"));
  EXPECT_TRUE(fs::is_symlink(dir / "relative"));
  ASSERT_TRUE(qm::write_file_durable(dir / "dangling", "created").has_value());
  EXPECT_EQ(slurp(dir / "real" / "not-yet"), "created");
  EXPECT_EQ(mode_of(dir / "real" / "not-yet"), 0600u);
  EXPECT_THAT(names_in(dir / "real"), testing::ElementsAre("not-yet", "target"));

  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  auto loop = qm::write_file_durable(dir / "loop-a", "x");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(qm::follow_symlinks(dir / "plain").value(), dir / "plain");
}

TEST(FsDurableWriteTest, KeepsTheModeOfTheFileItReplaces) {
  TempDir dir;
  put(dir / "shared", "old");
  ::chmod((dir / "shared").c_str(), 0644);
  ASSERT_TRUE(qm::write_file_durable(dir / "shared", "new").has_value());
  EXPECT_EQ(mode_of(dir / "shared"), 0644u);
  qm::DurableWriteOptions options;
  options.new_file_mode = 0640;
  ASSERT_TRUE(qm::write_file_durable(dir / "fresh", "x", options).has_value());
  EXPECT_EQ(mode_of(dir / "fresh"), 0640u & ~current_umask());
}

constexpr std::size_t kBound = 1 << 20;

// The writers reach the disk only through the calls they are given: a
// fault there is what the caller gets, and the target is untouched.
TEST(FsWriteTest, WritersFailWithTheCallsTheyAreGiven) {
  TempDir dir;
  qm::testing::FullDisk three_bytes(3);
  auto r = qm::create_exclusive(dir / "f", "abcdef", 0666, three_bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::no_space_on_device);
  EXPECT_EQ(slurp(dir / "f"), "abc");

  put(dir / "g", "old");
  for (auto* writer : {&qm::write_then_rename, &qm::write_file_atomic}) {
    qm::testing::FailNthCall rename(qm::testing::FileOp::Rename, 1);
    auto w = writer(dir / "g", "new", 0666, rename);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(rename.fired());
    EXPECT_EQ(w.error(), std::errc::io_error);
    EXPECT_EQ(slurp(dir / "g"), "old");
  }
  ASSERT_TRUE(qm::write_then_rename(dir / "g", "whole").has_value());
  EXPECT_EQ(slurp(dir / "g"), "whole");
}

TEST(FsReadTest, TextFilesMustBeUtf8) {
  TempDir dir;
  put(dir / "ok", "h\xC3\xA9llo\n");
  put(dir / "bad", "abc\xC3(");
  EXPECT_EQ(qm::read_text_file(dir / "ok", kBound).value(), "h\xC3\xA9llo\n");
  auto bad = qm::read_text_file(dir / "bad", kBound);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), qm::FsErrc::invalid_utf8);
  EXPECT_EQ(qm::read_file(dir / "bad", kBound).value(), "abc\xC3(");
  auto missing = qm::read_text_file(dir / "missing", kBound);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // Files that report no size (proc) are read to their end all the same.
  EXPECT_THAT(qm::read_file("/proc/self/status", kBound).value(), testing::HasSubstr("Pid:"));
}

// Whole-file reads take regular files within their bound and nothing else:
// a device or a FIFO named where a file belongs must neither exhaust memory
// nor block.
TEST(FsReadTest, WholeFileReadsTakeOnlyRegularFilesWithinTheBound) {
  TempDir dir;
  put(dir / "exact", std::string(64, 'a'));
  put(dir / "long", std::string(65, 'a'));
  fs::create_symlink(dir / "exact", dir / "link");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "sub");
  struct Case {
    const char* path;
    std::error_code error;  // none: read whole
  } cases[] = {
      {"exact", {}},
      {"link", {}},
      {"long", qm::FsErrc::too_large},
      {"/dev/zero", qm::FsErrc::not_regular_file},
      {"zero", qm::FsErrc::not_regular_file},
      {"/dev/null", qm::FsErrc::not_regular_file},
      {"sub", std::make_error_code(std::errc::is_a_directory)},
      // proc files report no size: the bound is kept while reading.
      {"/proc/self/maps", qm::FsErrc::too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto bytes = qm::read_file(dir / c.path, 64);
    if (!c.error) {
      EXPECT_EQ(bytes.value(), std::string(64, 'a'));
    } else {
      ASSERT_FALSE(bytes.has_value());
      EXPECT_EQ(bytes.error(), c.error) << bytes.error().message();
      EXPECT_EQ(qm::read_text_file(dir / c.path, 64).error(), c.error);
    }
  }

  qm::testing::make_fifo(dir / "fifo");
  for (bool with_writer : {false, true}) {
    SCOPED_TRACE(with_writer ? "FIFO with a writer" : "FIFO without a writer");
    // A writer that holds the FIFO open and never writes: a reader would wait
    // for data instead of for the open.
    qm::UniqueFd writer;
    if (with_writer) writer.reset(::open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC));
    bool in_time = false;
    auto bytes = qm::testing::read_fifo_bounded(
        dir / "fifo", [&] { return qm::read_file(dir / "fifo", kBound); }, in_time);
    EXPECT_TRUE(in_time);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), qm::FsErrc::not_regular_file);
  }
}

TEST(FsReadTest, SmallFileReaderRefusesWhatOthersCouldPlant) {
  TempDir dir;
  put(dir / "id", "host-1\n");
  EXPECT_EQ(qm::read_small_file_nofollow(dir / "id", 256).value(), "host-1\n");

  put(dir / "exact", std::string(256, 'a'));
  EXPECT_EQ(qm::read_small_file_nofollow(dir / "exact", 256).value().size(), 256u);
  put(dir / "long", std::string(257, 'a'));
  EXPECT_EQ(qm::read_small_file_nofollow(dir / "long", 256).error(), qm::FsErrc::too_large);

  fs::create_symlink(dir / "id", dir / "link");
  EXPECT_EQ(qm::read_small_file_nofollow(dir / "link", 256).error(),
            std::errc::too_many_symbolic_link_levels);

  // A FIFO without a writer would block a plain open; this must return at once.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(qm::read_small_file_nofollow(dir / "fifo", 256).error(), qm::FsErrc::not_regular_file);
  EXPECT_EQ(qm::read_small_file_nofollow(dir.path(), 256).error(), qm::FsErrc::not_regular_file);

  if (::geteuid() == 0) {  // only root can give a file away
    ASSERT_EQ(::chown((dir / "id").c_str(), 65534, 65534), 0);
    EXPECT_EQ(qm::read_small_file_nofollow(dir / "id", 256).error(), qm::FsErrc::not_owned);
  }
}

class RuntimeDirTest : public testing::Test {
 protected:
  fs::path per_user() const { return tmp_ / ("quillmar-" + std::to_string(::geteuid())); }
  TempDir tmp_;
  TempDir xdg_;
};

TEST_F(RuntimeDirTest, UsesAPrivateXdgRuntimeDir) {
  ::chmod(xdg_.path().c_str(), 0700);
  EXPECT_EQ(qm::runtime_directory(xdg_.path().string(), tmp_.path()).value(), xdg_.path());
  EXPECT_FALSE(fs::exists(per_user()));
}

TEST_F(RuntimeDirTest, FallsBackToAPrivateDirectoryUnderTemp) {
  ::chmod(xdg_.path().c_str(), 0755);
  // Unset, empty, relative, or open to others: all ignored.
  for (std::optional<std::string_view> xdg :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
        std::optional<std::string_view>{"relative/dir"},
        std::optional<std::string_view>{xdg_.path().native()}}) {
    auto dir = qm::runtime_directory(xdg, tmp_.path());
    ASSERT_TRUE(dir.has_value()) << dir.error().error.message();
    EXPECT_EQ(*dir, per_user());
    EXPECT_EQ(mode_of(per_user()), 0700u);
  }
}

// Where the name is taken (someone else may have planted what is there),
// what is there stays as it is, and the directory is one of our own beside
// it, the same one for every later call.
TEST_F(RuntimeDirTest, PassesOverAPlantedOrOpenDirectoryForOneOfItsOwn) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  TempDir elsewhere;
  std::vector<Case> cases = {
      {"link to a private directory",
       [&](const fs::path& p) {
         ::chmod(elsewhere.path().c_str(), 0700);
         fs::create_symlink(elsewhere.path(), p);
       }},
      {"regular file", [](const fs::path& p) { put(p, "planted"); }},
      {"open to the group",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0750);
       }},
  };
  if (::geteuid() == 0) {
    cases.push_back(
        {"owned by another user, as is one of the names beside it", [](const fs::path& p) {
           for (const fs::path& dir : {p, fs::path(p.string() + "-0")}) {
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0700);
             ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
           }
         }});
  }
  const std::string own_prefix = per_user().filename().string() + "-";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(tmp_.path())) fs::remove_all(entry.path());
    c.plant(per_user());
    const auto planted = fs::symlink_status(per_user());
    struct stat before {};
    ASSERT_EQ(::lstat(per_user().c_str(), &before), 0);

    auto dir = qm::runtime_directory(std::nullopt, tmp_.path());
    ASSERT_TRUE(dir.has_value()) << dir.error().error.message();
    EXPECT_EQ(dir->parent_path(), tmp_.path());
    EXPECT_TRUE(dir->filename().string().starts_with(own_prefix)) << *dir;
    EXPECT_EQ(mode_of(*dir), 0700u);
    struct stat own {};
    ASSERT_EQ(::lstat(dir->c_str(), &own), 0);
    EXPECT_EQ(own.st_uid, ::geteuid());
    EXPECT_EQ(qm::runtime_directory(std::nullopt, tmp_.path()).value(), *dir);

    struct stat after {};
    ASSERT_EQ(::lstat(per_user().c_str(), &after), 0);
    EXPECT_EQ(fs::symlink_status(per_user()).type(), planted.type());
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
  // The planted link was not followed: its target is left as it was.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// Only a temporary directory where nothing can be made stops it, and then
// the error names that directory.
TEST_F(RuntimeDirTest, NamesTheTemporaryDirectoryWhereNothingCanBeMade) {
  const fs::path missing = tmp_ / "missing";
  auto dir = qm::runtime_directory(std::nullopt, missing);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().dir, missing);
  EXPECT_EQ(dir.error().error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(RuntimeDirTest, ReusesItsOwnDirectoryAndRestoresOwnerAccess) {
  fs::create_directory(per_user());
  ::chmod(per_user().c_str(), 0500);
  EXPECT_EQ(qm::runtime_directory(std::nullopt, tmp_.path()).value(), per_user());
  EXPECT_EQ(mode_of(per_user()), 0700u);
}

// --- remove_tree_at ---------------------------------------------------------

TEST(RemoveTreeTest, RemovesWhatIsNamedAndNeverFollowsALink) {
  TempDir tmp;
  TempDir outside;
  put(outside / "keep.txt", "keep");
  struct Case {
    const char* name;
    void (*make)(const fs::path& at, const fs::path& outside);
  };
  const Case cases[] = {
      {"a file", [](const fs::path& at, const fs::path&) { put(at, "x"); }},
      {"a link to a folder outside",
       [](const fs::path& at, const fs::path& out) { fs::create_directory_symlink(out, at); }},
      {"an empty folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
      {"a tree with files, links and empty folders",
       [](const fs::path& at, const fs::path& out) {
         fs::create_directories(at / "a" / "b" / "c");
         fs::create_directories(at / "a" / "empty");
         fs::create_directories(at / "z");
         put(at / "top.txt", "x");
         put(at / "a" / "b" / "c" / "deep.txt", "x");
         fs::create_directory_symlink(out, at / "a" / "b" / "to_outside");
         fs::create_symlink(out / "keep.txt", at / "z" / "to_file");
         ::mkfifo((at / "a" / "fifo").c_str(), 0600);
       }},
      {"a folder of many subfolders",
       [](const fs::path& at, const fs::path&) {
         for (int i = 0; i < 300; ++i) fs::create_directories(at / std::to_string(i) / "x");
       }},
  };
  qm::UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(tmp / "entry", outside.path());
    EXPECT_EQ(qm::remove_tree_at(dir.get(), "entry"), std::error_code());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "entry")));
    EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{"keep.txt"});
  }
  EXPECT_EQ(qm::remove_tree_at(dir.get(), "entry"),
            std::error_code(ENOENT, std::system_category()));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A chain deeper than the descriptors the process may open, removed on a
// stack a recursion per level would overflow many times over.
TEST(RemoveTreeTest, TakesAChainDeeperThanTheDescriptorLimitOnASmallStack) {
  TempDir tmp;
  qm::testing::make_folder_chain(tmp / "top", 3'000);
  qm::UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  std::error_code removed = std::make_error_code(std::errc::interrupted);
  {
    const qm::testing::DescriptorLimit limit(16);
    qm::testing::run_with_stack(64 * 1024, [&] { removed = qm::remove_tree_at(dir.get(), "top"); });
  }
  EXPECT_EQ(removed, std::error_code()) << removed.message();
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A removal whose stop is requested ends, leaving what is left for the next.
TEST(RemoveTreeTest, AStoppedRemovalLeavesTheRestForTheNext) {
  TempDir tmp;
  qm::testing::make_folder_chain(tmp / "top", 100);
  put(tmp / "top" / "file", "x");
  qm::UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(qm::remove_tree_at(dir.get(), "top", stop.get_token()),
            std::make_error_code(std::errc::operation_canceled));
  EXPECT_TRUE(fs::exists(tmp / "top" / "file"));
  EXPECT_EQ(qm::remove_tree_at(dir.get(), "top", std::stop_source().get_token()),
            std::error_code());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A tree with mounts in it, as a user may bind a folder into an agent's
// workspace: a folder bound from outside (same device, its own mount), a
// file system of its own, and a file bound over a file.
struct MountedTree {
  explicit MountedTree(fs::path at) : base(std::move(at)) {}
  fs::path base;
  fs::path top() const { return base / "top"; }
  fs::path bound_from() const { return base / "outside"; }
  fs::path bound_at() const { return top() / "ws" / "bound"; }
  fs::path tmpfs_at() const { return top() / "ws" / "tmpfs"; }
  fs::path file_from() const { return base / "outside.txt"; }
  fs::path file_at() const { return top() / "ws" / "file.txt"; }
  void make() const {
    fs::create_directories(bound_from() / "inner");
    put(bound_from() / "inner" / "keep.txt", "keep");
    put(file_from(), "keep file");
    fs::create_directories(bound_at());
    fs::create_directories(tmpfs_at());
    fs::create_directories(top() / "ws" / "plain" / "deep");
    put(top() / "ws" / "plain" / "deep" / "x.txt", "x");
    put(top() / "top.txt", "x");
    put(file_at(), "");
  }
};

// Child job: in a mount namespace of its own, mounts into the tree that
// the parent made, removes it, and reports what the removal answered and
// whether what the mounts hold is still there.
class RemoveTreeChildJobs : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qm::testing::child_action() == "remove-tree-on-another-mount") remove_on_another_mount();
    if (qm::testing::child_action() == "remove-tree-with-a-subvolume") remove_with_a_subvolume();
    if (qm::testing::child_action() != "remove-tree-with-mounts") return;
    const MountedTree tree(qm::testing::child_env("QM_CHILD_DIR"));
    auto fail = [](const char* step) {
      qm::testing::child_report(std::string("unavailable: ") + step + ": " + std::strerror(errno));
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private");
    if (::mount(tree.bound_from().c_str(), tree.bound_at().c_str(), nullptr, MS_BIND, nullptr) !=
        0) {
      fail("bind");
    }
    if (::mount("none", tree.tmpfs_at().c_str(), "tmpfs", 0, "size=64k") != 0) fail("tmpfs");
    put(tree.tmpfs_at() / "in-tmpfs.txt", "keep");
    if (::mount(tree.file_from().c_str(), tree.file_at().c_str(), nullptr, MS_BIND, nullptr) != 0) {
      fail("bind a file");
    }
    qm::UniqueFd dir(::open(tree.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::error_code ec = qm::remove_tree_at(dir.get(), "top");
    qm::testing::child_report("removed: " + ec.message());
    qm::testing::child_report(std::string("tmpfs kept: ") +
                              (fs::exists(tree.tmpfs_at() / "in-tmpfs.txt") ? "yes" : "no"));
    ::_exit(0);
  }

  // In a mount namespace of its own, mounts a file system in the folder the
  // parent made (QM_CHILD_DIR/mnt), with the current folder outside it, and
  // removes a tree on it named by paths that go through other folders.
  // Reports, for each, what the removal answered and whether the tree went.
  static void remove_on_another_mount() {
    const fs::path base = qm::testing::child_env("QM_CHILD_DIR");
    auto fail = [](const char* step) {
      qm::testing::child_report(std::string("unavailable: ") + step + ": " + std::strerror(errno));
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private");
    if (::mount("none", (base / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0) fail("tmpfs");
    if (::chdir(base.c_str()) != 0) fail("chdir");
    qm::UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct Case {
      const char* name;
      int dir_fd;
      std::string path;
    };
    const Case cases[] = {
        {"absolute", AT_FDCWD, (base / "mnt" / "top").string()},
        {"relative to the current folder", AT_FDCWD, "mnt/top"},
        {"relative to a folder", dir.get(), "mnt/top"},
        {"with a trailing slash", dir.get(), "mnt/top/"},
    };
    for (const Case& c : cases) {
      const fs::path top = base / "mnt" / "top";
      fs::create_directories(top / "a" / "b");
      put(top / "a" / "b" / "x.txt", "x");
      put(top / "y.txt", "y");
      const std::error_code ec = qm::remove_tree_at(c.dir_fd, c.path.c_str());
      qm::testing::child_report(std::string(c.name) + ": " + ec.message() +
                                (fs::exists(top) ? ", left" : ", gone"));
    }
    qm::testing::child_report("done");
    ::_exit(0);
  }

  // In a mount namespace of its own, mounts a btrfs file system made in
  // QM_CHILD_DIR/image at QM_CHILD_DIR/mnt, makes a tree there with a
  // subvolume in it (a device of its own on the same mount), removes the
  // tree and reports what the removal answered and whether the tree went.
  static void remove_with_a_subvolume() {
    const fs::path base = qm::testing::child_env("QM_CHILD_DIR");
    auto fail = [](const std::string& step) {
      qm::testing::child_report("unavailable: " + step);
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private");
    const fs::path mnt = base / "mnt";
    const fs::path top = mnt / "top";
    auto run = [&](const std::string& command) {
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) fail(command);
    };
    run("mkfs.btrfs -q '" + (base / "image").string() + "'");
    run("mount -o loop '" + (base / "image").string() + "' '" + mnt.string() + "'");
    fs::create_directories(top / "a");
    run("btrfs subvolume create '" + (top / "a" / "sub").string() + "'");
    fs::create_directories(top / "a" / "sub" / "deep");
    put(top / "a" / "sub" / "deep" / "x.txt", "x");
    put(top / "y.txt", "y");
    struct stat outer {};
    struct stat inner {};
    if (::stat((top / "a").c_str(), &outer) != 0 ||
        ::stat((top / "a" / "sub").c_str(), &inner) != 0 || outer.st_dev == inner.st_dev) {
      fail("a subvolume with a device of its own");
    }
    qm::UniqueFd dir(::open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::error_code ec = qm::remove_tree_at(dir.get(), "top");
    qm::testing::child_report("removed: " + ec.message() + (fs::exists(top) ? ", left" : ", gone"));
    dir.reset();
    (void)::umount2(mnt.c_str(), MNT_DETACH);
    ::_exit(0);
  }
};
[[maybe_unused]] auto* const remove_tree_child_jobs =
    ::testing::AddGlobalTestEnvironment(new RemoveTreeChildJobs);

// The removal stays on the tree's own mount: what is mounted in it (a bind
// mount too, which shares the tree's device) keeps what it holds, and the
// mount point stays with the folders above it; everything else goes, and
// the answer says that mounts were left.
TEST(RemoveTreeTest, LeavesMountsInTheTreeAndWhatTheyHold) {
  TempDir tmp;
  const MountedTree tree(tmp.path());
  tree.make();
  auto child = qm::testing::ChildProcess::spawn_self(
      {{qm::testing::kChildActionVar, "remove-tree-with-mounts"},
       {"QM_CHILD_DIR", tmp.path().string()}});
  const auto removed = child.read_line(std::chrono::seconds(30));
  ASSERT_TRUE(removed.has_value());
  if (removed->starts_with("unavailable")) {
    GTEST_SKIP() << "this test mounts in a mount namespace of its own, which needs root (as CI "
                    "runs the tests): "
                 << *removed;
  }
  EXPECT_EQ(*removed, "removed: " + qm::make_error_code(qm::FsErrc::mount_left).message());
  EXPECT_EQ(child.read_line(std::chrono::seconds(30)), "tmpfs kept: yes");
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
  // The namespace ended with the child: here the mount points show what
  // lies beneath them, on the tree's own file system.
  EXPECT_EQ(slurp(tree.bound_from() / "inner" / "keep.txt"), "keep");
  EXPECT_EQ(slurp(tree.file_from()), "keep file");
  EXPECT_TRUE(fs::is_directory(tree.bound_at()));
  EXPECT_TRUE(fs::is_directory(tree.tmpfs_at()));
  EXPECT_TRUE(fs::exists(tree.file_at()));
  EXPECT_EQ(names_in(tree.top()), std::vector<std::string>{"ws"});
  EXPECT_EQ(names_in(tree.top() / "ws"), (std::vector<std::string>{"bound", "file.txt", "tmpfs"}));
}

// A tree on another mount than the current folder (or than the folder a
// path starts from) is removed: the mount measured is the one the tree
// lies on.
TEST(RemoveTreeTest, RemovesATreeNamedByAPathOnAnotherMount) {
  TempDir tmp;
  fs::create_directory(tmp / "mnt");
  auto child = qm::testing::ChildProcess::spawn_self(
      {{qm::testing::kChildActionVar, "remove-tree-on-another-mount"},
       {"QM_CHILD_DIR", tmp.path().string()}});
  std::vector<std::string> said;
  for (;;) {
    const auto line = child.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line.has_value());
    if (line->starts_with("unavailable")) {
      GTEST_SKIP() << "this test mounts in a mount namespace of its own, which needs root (as CI "
                      "runs the tests): "
                   << *line;
    }
    if (*line == "done") break;
    said.push_back(*line);
  }
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
  const std::string removed = std::error_code().message() + ", gone";
  EXPECT_THAT(said, testing::ElementsAre(
                        "absolute: " + removed, "relative to the current folder: " + removed,
                        "relative to a folder: " + removed, "with a trailing slash: " + removed));
}

// A btrfs subvolume in a tree has a device of its own, but is on the tree's
// mount: it goes with the tree. Needs root and the btrfs tools.
TEST(RemoveTreeTest, RemovesABtrfsSubvolumeInTheTree) {
  TempDir tmp;
  fs::create_directory(tmp / "mnt");
  ASSERT_TRUE(std::ofstream(tmp / "image", std::ios::binary).good());
  // Sparse; btrfs takes no file system much smaller.
  fs::resize_file(tmp / "image", 256 << 20);
  auto child = qm::testing::ChildProcess::spawn_self(
      {{qm::testing::kChildActionVar, "remove-tree-with-a-subvolume"},
       {"QM_CHILD_DIR", tmp.path().string()}});
  const auto said = child.read_line(std::chrono::seconds(120));
  ASSERT_TRUE(said.has_value());
  if (said->starts_with("unavailable")) {
    GTEST_SKIP() << "this test makes a btrfs file system in a mount namespace of its own, which "
                    "needs root, loop devices and the btrfs tools: "
                 << *said;
  }
  EXPECT_EQ(*said, "removed: " + std::error_code().message() + ", gone");
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
}

// Whether two files are on one mount: the mount ids decide where both are
// known, the devices elsewhere.
TEST(RemoveTreeTest, MountsAreToldApartByTheirIdsWhereBothAreKnown) {
  using qm::fs_detail::MountOf;
  struct Case {
    const char* name;
    MountOf a;
    MountOf b;
    bool same;
  };
  const Case cases[] = {
      {"one mount, one device", {5, 40, true}, {5, 40, true}, true},
      {"a btrfs subvolume: its own device on the same mount", {5, 40, true}, {6, 40, true}, true},
      {"a bind mount: the same device on another mount", {5, 40, true}, {5, 41, true}, false},
      {"another file system", {5, 40, true}, {6, 41, true}, false},
      {"no id for one: the devices decide", {5, 40, true}, {5, 0, false}, true},
      {"no id for one, other devices", {5, 40, true}, {6, 40, false}, false},
      {"no ids, one device", {5, 0, false}, {5, 0, false}, true},
      {"no ids, other devices", {5, 0, false}, {6, 0, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qm::fs_detail::same_mount(c.a, c.b), c.same);
    EXPECT_EQ(qm::fs_detail::same_mount(c.b, c.a), c.same);
  }
}

}  // namespace
