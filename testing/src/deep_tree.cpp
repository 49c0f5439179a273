/*
 * Builds file-system and process conditions near their limits: very long paths, very deep folder
 * chains, a small thread stack and few free descriptors. Failures of the system calls are thrown
 * as std::system_error, apart from the restoring of the descriptor limit, whose result is ignored.
 */
#include "testing/deep_tree.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/fs.hpp"

namespace qm::testing {

namespace {

// Takes the code from errno, so it must be called before anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::system_category(), what);
}

}  // namespace

std::filesystem::path path_of_length(const std::filesystem::path& base, std::size_t length) {
  std::filesystem::path out = base;
  while (out.string().size() < length) {
    // Each part "/" and 1 to 100 characters, leaving no part of none.
    std::size_t part = std::min<std::size_t>(100, length - out.string().size() - 1);
    // With 102 characters left, a part of 100 would leave room for a slash alone. Shortening it to
    // 99 uses 100 with its slash and leaves 2, enough for a slash and one character.
    if (length - out.string().size() - 1 - part == 1) --part;
    out /= std::string(part, 'p');
  }
  return out;
}

// Works from one open folder to the next, so the finished chain may be deeper than a single path
// string could reach. A depth of 0 puts the file and the link directly in top.
void make_folder_chain(const std::filesystem::path& top, std::size_t depth) {
  if (::mkdir(top.c_str(), 0700) != 0) fail("mkdir " + top.string());
  qm::UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) fail("open " + top.string());
  for (std::size_t level = 0; level < depth; ++level) {
    if (::mkdirat(dir.get(), "d", 0700) != 0) fail("mkdirat at level " + std::to_string(level));
    qm::UniqueFd next(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next) fail("openat at level " + std::to_string(level));
    dir = std::move(next);
  }
  qm::UniqueFd file(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) fail("creating the deepest file");
  if (::symlinkat("/", dir.get(), "l") != 0) fail("creating the deepest link");
}

// Runs body on a new thread with the given stack size and returns when it is done. The body must
// not let an exception out, since it would not reach the caller. The pthread calls return their
// error instead of setting errno, so fail() is not used here.
void run_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  if (const int err = ::pthread_attr_setstacksize(&attr, stack_bytes); err != 0) {
    ::pthread_attr_destroy(&attr);
    throw std::system_error(err, std::system_category(), "pthread_attr_setstacksize");
  }
  pthread_t thread;
  const int err = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&body));
  ::pthread_attr_destroy(&attr);
  if (err != 0) throw std::system_error(err, std::system_category(), "pthread_create");
  ::pthread_join(thread, nullptr);
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count - 1;  // the listing's own
}

DescriptorLimit::DescriptorLimit(std::size_t headroom) {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) fail("getrlimit");
  rlimit lowered = saved_;
  // The limit bounds descriptor numbers, not their count. With 0 to 4 open and a headroom of 3 it
  // becomes 8, leaving 5, 6 and 7; gaps in the open numbers change that sum.
  lowered.rlim_cur = static_cast<rlim_t>(open_descriptors() + headroom);
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) fail("setrlimit");
}

// Only the soft limit was lowered, so raising it back needs no privilege.
DescriptorLimit::~DescriptorLimit() {
  (void)::setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace qm::testing
