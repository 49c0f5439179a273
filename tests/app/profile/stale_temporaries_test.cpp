// The start-up clean-up of temporary files that a killed write left.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "app/profile/stale_temporaries.hpp"
#include "support/uuid.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace quillmar::app {
namespace {

namespace fs = std::filesystem;
using qm::testing::TempDir;

std::string temporary(std::string_view target, long pid) {
  return std::string(target) + "." + std::to_string(pid) + "." + qm::Uuid::new_v4().to_string() +
         ".tmp";
}

// A pid no process has: a child that has exited and been waited for.
long gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A process that stays until the test ends it.
class Running {
 public:
  // A copy of this test program, waiting on a pipe.
  static Running same_program() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[1]);
      char c;
      (void)::read(fds[0], &c, 1);
      ::_exit(0);
    }
    ::close(fds[0]);
    return Running(child, fds[1]);
  }
  // Another program.
  static Running other_program() {
    pid_t child = 0;
    char sleep[] = "sleep";
    char seconds[] = "600";
    char* argv[] = {sleep, seconds, nullptr};
    EXPECT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    return Running(child, -1);
  }
  Running(Running&& other) noexcept : pid_(std::exchange(other.pid_, -1)), pipe_(other.pipe_) {}
  ~Running() {
    if (pid_ <= 0) return;
    if (pipe_ >= 0) ::close(pipe_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  long pid() const { return pid_; }

 private:
  Running(pid_t pid, int pipe) : pid_(pid), pipe_(pipe) {}
  pid_t pid_;
  int pipe_;
};

TEST(StaleTemporaries, OnlyOurOwnTemporariesOfGoneWritersAreRemoved) {
  TempDir data;
  const fs::path agent = data / "profiles" / "a1";
  for (const char* sub : {"agents", "skills", "workspace"}) fs::create_directories(agent / sub);
  const long gone = gone_pid();
  const long me = ::getpid();
  Running sibling = Running::same_program();
  Running stranger = Running::other_program();

  std::set<fs::path> removed, kept;
  auto make = [](const fs::path& path, std::set<fs::path>& into) {
    qm::testing::write_file(path, "partial");
    into.insert(path);
  };
  make(data / temporary("providers.toml", gone), removed);
  make(agent / temporary("config.toml", gone), removed);
  make(agent / temporary("system.md", gone), removed);
  make(agent / "skills" / temporary("review.md", gone), removed);
  make(agent / "agents" / temporary("helper.md", gone), removed);
  // Written before the process that now has the pid started: the pid was
  // used again, by this program or another.
  for (const long pid : {me, stranger.pid()}) {
    const fs::path earlier = agent / temporary("config.toml", pid);
    make(earlier, removed);
    fs::last_write_time(earlier, fs::last_write_time(earlier) - std::chrono::hours(24));
  }

  // Writes that may still be going on, by a process that started before
  // them: this process, another copy of it, any other program.
  make(agent / temporary("config.toml", me), kept);
  make(data / temporary("providers.toml", sibling.pid()), kept);
  make(agent / temporary("system.md", stranger.pid()), kept);
  make(agent / "skills" / temporary("notes.md", stranger.pid()), kept);
  make(agent / "agents" / temporary("helper.md", stranger.pid()), kept);
  // Not the pattern of our writes, or not a file we write there.
  make(data / "providers.toml.tmp", kept);
  make(data / ("providers.toml." + std::to_string(gone) + ".not-a-uuid.tmp"), kept);
  make(data / ("providers.toml." + std::to_string(gone) + "." + qm::Uuid::new_v4().to_string() +
               ".TMP"),
       kept);
  make(data / temporary("config.toml", gone), kept);
  make(agent / temporary("notes.md", gone), kept);
  make(agent / "skills" / temporary("review.txt", gone), kept);
  make(agent / "workspace" / temporary("config.toml", gone), kept);
  // A link and a folder of that name are not our files.
  const fs::path link = agent / temporary("config.toml", gone);
  fs::create_symlink(agent / "workspace", link);
  const fs::path folder = agent / temporary("system.md", gone);
  fs::create_directory(folder);

  remove_stale_temporary_files(data.path());
  for (const fs::path& path : removed) EXPECT_FALSE(fs::exists(path)) << path;
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(folder));

  // A data folder without profiles, or none at all, is no error.
  TempDir bare;
  remove_stale_temporary_files(bare.path());
  remove_stale_temporary_files(bare / "absent");
}

TEST(StaleTemporaries, TheNamePattern) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string name;
    const char* target;  // null: not the pattern
    long pid;
  };
  const Case cases[] = {
      {"config.toml.42." + uuid + ".tmp", "config.toml", 42},
      {"my.skill.md.7." + uuid + ".tmp", "my.skill.md", 7},
      {"config.toml.042." + uuid + ".tmp", nullptr, 0},
      {"config.toml.-4." + uuid + ".tmp", nullptr, 0},
      {"config.toml.99999999999." + uuid + ".tmp", nullptr, 0},
      {"config.toml.42.0F8FAD5B-D9CB-469F-A165-70867728950E.tmp", nullptr, 0},
      {"config.toml.42" + uuid + ".tmp", nullptr, 0},
      {".42." + uuid + ".tmp", nullptr, 0},
      {"42." + uuid + ".tmp", nullptr, 0},
      {"config.toml.42." + uuid, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view target;
    long pid = 0;
    EXPECT_EQ(parse_temporary_name(c.name, target, pid), c.target != nullptr);
    if (c.target) {
      EXPECT_EQ(target, c.target);
      EXPECT_EQ(pid, c.pid);
    }
  }
}

}  // namespace
}  // namespace quillmar::app
