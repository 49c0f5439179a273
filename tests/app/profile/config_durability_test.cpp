// What a save leaves behind when the write fails or the process dies part-way,
// and the file's mode, links and writers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/profile/config_file.hpp"
#include "testing/child_process.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::read_file;
using qm::testing::TempDir;
using qm::testing::write_file;

constexpr std::string_view kOldText =
    "# my agent\n"
    "default_provider = \"old\"\n"
    "\n"
    "[providers.old]\n"
    "api_base = \"https://old.invalid\"\n"
    "default_model = \"m\"\n"
    "models = []\n"
    "api_key = \"sk-keep-me\"\n";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A record unlike the old one in every part of the file.
Config new_record() {
  Config c;
  c.default_provider = "new";
  c.max_iterations = 99;
  c.providers["new"].api_base = std::string(100'000, 'x');  // several write(2) calls' worth
  c.providers["new"].default_model = "n";
  return c;
}

// Breaks one step of a write: the caller's `fault` runs in place of it.
class FaultyFiles : public qm::FileOpsWrapper {
 public:
  enum class Step { kWrite, kSync, kRename };
  FaultyFiles(Step step, std::function<qm::FsResult<void>(int fd, std::string_view bytes)> fault)
      : FileOpsWrapper(qm::system_file_ops()), step_(step), fault_(std::move(fault)) {}

  qm::FsResult<void> write(int fd, std::string_view bytes) override {
    if (step_ == Step::kWrite) return fault_(fd, bytes);
    return FileOpsWrapper::write(fd, bytes);
  }
  qm::FsResult<void> sync(int fd) override {
    if (step_ == Step::kSync) return fault_(fd, {});
    return FileOpsWrapper::sync(fd);
  }
  qm::FsResult<void> rename(const fs::path& from, const fs::path& to) override {
    if (step_ == Step::kRename) return fault_(-1, {});
    return FileOpsWrapper::rename(from, to);
  }

 private:
  Step step_;
  std::function<qm::FsResult<void>(int, std::string_view)> fault_;
};

qm::FsResult<void> fail_with(std::errc e) {
  return qm::Unexpected{std::make_error_code(e)};
}

TEST(ConfigWriteFailure, LeavesTheOldFileWholeAndNothingBeside) {
  using Step = FaultyFiles::Step;
  struct Case {
    const char* name;
    Step step;
    std::function<qm::FsResult<void>(int, std::string_view)> fault;
    AppError error;
  };
  const Case cases[] = {
      {"the disk fills up half-way through the content", Step::kWrite,
       [](int fd, std::string_view bytes) -> qm::FsResult<void> {
         TRY(qm::system_file_ops().write(fd, bytes.substr(0, bytes.size() / 2)));
         return fail_with(std::errc::no_space_on_device);
       },
       AppError::other("No space left on device")},
      {"the content cannot be made durable", Step::kSync,
       [](int, std::string_view) { return fail_with(std::errc::io_error); },
       AppError::other("Input/output error")},
      {"the rename fails", Step::kRename,
       [](int, std::string_view) { return fail_with(std::errc::permission_denied); },
       AppError::other("Permission denied")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "config.toml", kOldText);
    FaultyFiles files(c.step, c.fault);
    auto saved = save_profile_config(dir.path(), new_record(), files);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(read_file(dir / "config.toml"), kOldText);
    EXPECT_EQ(load_profile_config(dir.path()).value().default_provider, "old");
    // No half-written copy of the API keys is left beside it.
    EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("config.toml"));

    // The same goes for the shared providers file and its first seed.
    write_file(dir / "providers.toml", "[providers]\n");
    EXPECT_FALSE(save_providers_file(dir / "providers.toml", new_record().providers, files));
    EXPECT_EQ(read_file(dir / "providers.toml"), "[providers]\n");
    fs::remove(dir / "providers.toml");
    EXPECT_FALSE(load_providers(dir / "providers.toml", files));
    EXPECT_THAT(names_in(dir.path()), testing::ElementsAre("config.toml"));
  }
}

// Child job: saves a new record into QM_CHILD_DIR and stops at the rename,
// once the new content is fully written and synced, until it is killed.
class StallAtRename : public qm::FileOpsWrapper {
 public:
  StallAtRename() : FileOpsWrapper(qm::system_file_ops()) {}
  qm::FsResult<void> rename(const fs::path& from, const fs::path&) override {
    qm::testing::child_report(from.filename().string());
    qm::testing::child_wait_for_stdin_close(30s);
    ::_exit(3);  // never reached when the parent kills us first
  }
};

class ConfigChildJobs : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qm::testing::child_action() != "config-save-stall") return;
    StallAtRename files;
    auto saved = save_profile_config(qm::testing::child_env("QM_CHILD_DIR"), new_record(), files);
    qm::testing::child_report(saved ? "saved without renaming" : saved.error().message());
    ::_exit(2);
  }
};
[[maybe_unused]] ::testing::Environment* const kConfigChildJobs =
    ::testing::AddGlobalTestEnvironment(new ConfigChildJobs);

TEST(ConfigWriteFailure, AProcessKilledBeforeTheRenameLeavesTheOldFile) {
  TempDir dir;
  write_file(dir / "config.toml", kOldText);
  auto child = qm::testing::ChildProcess::spawn_self(
      {{qm::testing::kChildActionVar, "config-save-stall"}, {"QM_CHILD_DIR", dir.path().string()}});
  const std::optional<std::string> temporary = child.read_line(30s);
  ASSERT_TRUE(temporary.has_value()) << "the child never reached the rename";
  // The whole new content was on disk, under another name.
  EXPECT_EQ(load_profile_config(dir.path()).value().default_provider, "old");
  ASSERT_TRUE(fs::exists(dir / *temporary)) << *temporary;
  EXPECT_NE(read_file(dir / *temporary).find("max_iterations = 99"), std::string::npos);

  EXPECT_EQ(child.wait(0ms), std::nullopt);  // killed with SIGKILL
  EXPECT_EQ(read_file(dir / "config.toml"), kOldText);
  EXPECT_EQ(load_profile_config(dir.path()).value().default_provider, "old");
  // The left-over temporary file is in no one's way, and as private as the
  // file it was to replace.
  EXPECT_EQ(mode_of(dir / *temporary), mode_of(dir / "config.toml"));
  ASSERT_TRUE(save_profile_config(dir.path(), new_record()));
  EXPECT_EQ(load_profile_config(dir.path()).value(), new_record());
}

TEST(ConfigFileMode, NewFilesArePrivateAndExistingOnesKeepTheirMode) {
  TempDir dir;
  const mode_t umask = ::umask(022);  // a permissive one: the 0600 must not come from it
  ASSERT_TRUE(save_profile_config(dir.path(), new_record()));
  EXPECT_EQ(mode_of(dir / "config.toml"), 0600u);
  ASSERT_TRUE(load_providers(dir / "providers.toml"));
  EXPECT_EQ(mode_of(dir / "providers.toml"), 0600u);

  ASSERT_EQ(::chmod((dir / "config.toml").c_str(), 0640), 0);
  ASSERT_TRUE(write_profile_providers(dir.path(), {}));
  EXPECT_EQ(mode_of(dir / "config.toml"), 0640u);
  ASSERT_EQ(::chmod((dir / "providers.toml").c_str(), 0644), 0);
  ASSERT_TRUE(save_providers_file(dir / "providers.toml", new_record().providers));
  EXPECT_EQ(mode_of(dir / "providers.toml"), 0644u);
  ::umask(umask);
}

TEST(ConfigFileLinks, ALinkedFileStaysLinkedAndItsTargetChanges) {
  TempDir dir;
  fs::create_directories(dir / "dotfiles");
  fs::create_directories(dir / "agent");
  write_file(dir / "dotfiles" / "config.toml", kOldText);
  fs::create_symlink("../dotfiles/config.toml", dir / "agent" / "config.toml");

  ASSERT_TRUE(save_profile_config(dir / "agent", new_record()));
  EXPECT_TRUE(fs::is_symlink(dir / "agent" / "config.toml"));
  EXPECT_EQ(fs::read_symlink(dir / "agent" / "config.toml"), "../dotfiles/config.toml");
  EXPECT_EQ(load_profile_config(dir / "dotfiles").value(), new_record());
  EXPECT_THAT(names_in(dir / "dotfiles"), testing::ElementsAre("config.toml"));
}

// Counts the writes between the creation of a temporary file and its rename
// that are under way at once.
class OverlapProbe : public qm::FileOpsWrapper {
 public:
  OverlapProbe() : FileOpsWrapper(qm::system_file_ops()) {}
  qm::FsResult<qm::UniqueFd> open(const fs::path& path, int flags, unsigned mode) override {
    if (flags & O_CREAT) {
      const int now = ++in_flight_;
      int seen = most_.load();
      while (now > seen && !most_.compare_exchange_weak(seen, now)) {
      }
      // Widens the window in which a second writer would show up.
      std::this_thread::sleep_for(1ms);
    }
    return FileOpsWrapper::open(path, flags, mode);
  }
  qm::FsResult<void> rename(const fs::path& from, const fs::path& to) override {
    auto r = FileOpsWrapper::rename(from, to);
    --in_flight_;
    return r;
  }
  qm::FsResult<void> sync(int) override { return {}; }  // durability is not the point here
  int most() const { return most_.load(); }

 private:
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_{0};
};

TEST(ConfigFileWriters, WritersOfOneFileTakeTurnsAlsoThroughALink) {
  TempDir dir;
  fs::create_directories(dir / "agent");
  fs::create_directories(dir / "alias");
  fs::create_symlink("../agent/config.toml", dir / "alias" / "config.toml");
  write_file(dir / "agent" / "config.toml", kOldText);
  OverlapProbe probe;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      const fs::path agent = t % 2 ? dir / "agent" : dir / "alias";
      for (int i = 0; i < 5; ++i) {
        ProviderMap providers;
        providers["p" + std::to_string(t)] = new_record().providers["new"];
        EXPECT_TRUE(write_profile_providers(agent, providers, probe));
      }
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(probe.most(), 1);
  EXPECT_EQ(load_profile_config(dir / "agent").value().providers.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(dir / "alias" / "config.toml"));
}

}  // namespace
}  // namespace quillmar::app
