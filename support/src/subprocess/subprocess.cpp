#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

extern char** environ;

namespace qm {

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// The descriptors the guard gets besides the standard ones.
constexpr int kGuardLifeline = 3;
constexpr int kGuardReport = 4;
constexpr int kGuardEnvironment = 5;
constexpr int kFirstFreeFd = 6;

// Two close-on-exec ends, made by `make` and numbered from `min_fd` on, so
// that no end can collide with a descriptor the child gets.
template <class Make>
Result<std::pair<UniqueFd, UniqueFd>, std::error_code> make_pair_of_ends(int min_fd, Make make) {
  int fds[2];
  if (make(fds) != 0) return Unexpected{last_error()};
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() >= min_fd) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, min_fd);
    if (moved < 0) return Unexpected{last_error()};
    end.reset(moved);
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

Result<std::pair<UniqueFd, UniqueFd>, std::error_code> make_pipe(int min_fd = 3) {
  return make_pair_of_ends(min_fd, [](int* fds) { return ::pipe2(fds, O_CLOEXEC); });
}

// A socket pair rather than a pipe where the writer must not meet SIGPIPE:
// send() takes MSG_NOSIGNAL, write() on a pipe has nothing like it.
Result<std::pair<UniqueFd, UniqueFd>, std::error_code> make_socket_pair(int min_fd) {
  return make_pair_of_ends(
      min_fd, [](int* fds) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); });
}

// qm-child-guard beside this executable, when it is there.
const std::string* child_guard() {
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    std::string exe(buf, static_cast<std::size_t>(n));
    auto slash = exe.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string guard = exe.substr(0, slash + 1) + "qm-child-guard";
    if (::access(guard.c_str(), X_OK) != 0) return std::nullopt;
    return guard;
  }();
  return path ? &*path : nullptr;
}

// The read end of this process's lifeline, or -1 when there is none. The
// write end is held, never closed, for as long as the process lives: the
// guards read end of file from it once the process has died, whatever way.
int lifeline() {
  static const int read_end = [] {
    auto ends = make_pipe(kFirstFreeFd);
    if (!ends) return -1;
    (void)ends->second.release();
    return ends->first.release();
  }();
  return read_end;
}

// The search path for a program name without a '/': this process's own, as
// posix_spawnp uses, with the C library's default when it has none.
std::string search_path() {
  const char* path = std::getenv("PATH");
  return path ? std::string(path) : std::string("/bin:/usr/bin");
}

// What the guard reports about the start: nothing when the program was
// executed (the report pipe just ends), its errno when it could not be.
std::optional<int> read_start_report(int fd) {
  int error = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&error);
  while (got < sizeof error) {
    ssize_t n = ::read(fd, bytes + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof error) return std::nullopt;
  return error;
}

std::vector<std::string> build_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool changed =
        std::any_of(changes.begin(), changes.end(), [&](const auto& c) { return c.first == name; });
    if (!changed) out.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    // A later change of the same name wins.
    // An init-capture: clang before 16 cannot capture a structured binding.
    std::erase_if(out, [&name = name](const std::string& s) {
      return s.size() > name.size() && s.compare(0, name.size(), name) == 0 &&
             s[name.size()] == '=';
    });
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The guard's own environment: settings meant for the child (a preloaded
// library, a library path, allocator tuning) must not change the program
// that watches it, so it gets none of the child's and none of this
// process's, but for the sanitizers' settings, which are meant for every
// program of ours that runs, the guard included.
std::vector<std::string> guard_environment() {
  static constexpr std::string_view kKept[] = {
      "ASAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS=", "UBSAN_OPTIONS="};
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (std::any_of(std::begin(kKept), std::end(kKept),
                    [&](std::string_view kept) { return entry.starts_with(kept); })) {
      out.emplace_back(entry);
    }
  }
  return out;
}

// Hands the child's environment to the guard (which reads it up to the end
// of the stream before it does anything else): each entry ended by a NUL.
Result<void, std::error_code> send_environment(UniqueFd socket, char** env) {
  std::string block;
  for (char** e = env; *e != nullptr; ++e) {
    block += *e;
    block.push_back('\0');
  }
  std::string_view rest = block;
  while (!rest.empty()) {
    const ssize_t n = ::send(socket.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected{last_error()};
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.code = -1;
    s.signal = WTERMSIG(raw);
  }
  return s;
}

// Milliseconds to pass to poll() for a deadline: rounded up so that the wait
// never ends before the deadline; -1 without one.
int poll_timeout(std::optional<Deadline> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 24 * 3600 * 1000));
}

// An eventfd that becomes readable when `stop` fires.
class StopWake {
 public:
  explicit StopWake(std::stop_token stop)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), callback_(std::move(stop), [fd = fd_.get()] {
          if (fd < 0) return;
          std::uint64_t one = 1;
          [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
        }) {}
  int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace

struct Subprocess::State {
  Mutex mu;
  bool reaped QM_GUARDED_BY(mu) = false;
  ExitStatus status QM_GUARDED_BY(mu);
};

Result<Subprocess, std::error_code> Subprocess::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return Unexpected{std::make_error_code(std::errc::invalid_argument)};

  UniqueFd in_read, in_write, out_read, out_write, err_read, err_write;
  if (options.pipe_stdin) std::tie(in_read, in_write) = TRY(make_pipe());
  if (options.pipe_stdout) std::tie(out_read, out_write) = TRY(make_pipe());
  if (options.pipe_stderr) std::tie(err_read, err_write) = TRY(make_pipe());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);

  // dup2 clears close-on-exec on the copy; everything else above 2 is closed
  // in the child, whether or not someone forgot O_CLOEXEC on it.
  if (in_read) {
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_write) {
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_write) {
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  const std::string* guard = options.end_with_program ? child_guard() : nullptr;
  const int lifeline_fd = guard ? lifeline() : -1;
  if (lifeline_fd < 0) guard = nullptr;
  UniqueFd report_read, report_write, env_send, env_receive;
  if (guard) {
    std::tie(report_read, report_write) = TRY(make_pipe(kFirstFreeFd));
    std::tie(env_send, env_receive) = TRY(make_socket_pair(kFirstFreeFd));
    posix_spawn_file_actions_adddup2(&actions, lifeline_fd, kGuardLifeline);
    posix_spawn_file_actions_adddup2(&actions, report_write.get(), kGuardReport);
    posix_spawn_file_actions_adddup2(&actions, env_receive.get(), kGuardEnvironment);
    posix_spawn_file_actions_addclosefrom_np(&actions, kFirstFreeFd);
  } else {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A new session is also a new process group; asking for both would fail,
  // since a session leader may not change its group.
  flags |= options.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals stay ignored across exec; the child starts clean.
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.env.empty()) {
    env_strings = build_environment(options.env);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  // Behind the guard, `env` is the child's, handed over once the guard runs;
  // the guard itself starts with its own.
  std::vector<std::string> guard_env_strings;
  std::vector<char*> guard_envp;
  char** spawn_env = env;
  if (guard) {
    guard_env_strings = guard_environment();
    for (auto& s : guard_env_strings) guard_envp.push_back(s.data());
    guard_envp.push_back(nullptr);
    spawn_env = guard_envp.data();
  }
  std::vector<std::string> args;
  if (guard) {
    args.push_back(*guard);
    args.push_back(search_path());
  }
  args.insert(args.end(), options.argv.begin(), options.argv.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool has_slash = args[0].find('/') != std::string::npos;
  int rc = has_slash ? ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), spawn_env)
                     : ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), spawn_env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Unexpected{std::error_code(rc, std::system_category())};
  if (guard) {
    report_write.reset();
    env_receive.reset();
    if (auto sent = send_environment(std::move(env_send), env); !sent) {
      // The guard stopped reading, so it is ending: it may have said why
      // (an environment too large to execute with).
      const auto error = read_start_report(report_read.get());
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return Unexpected{error ? std::error_code(*error, std::system_category()) : sent.error()};
    }
    // Blocks until the guard has executed the program or failed to: a
    // missing program fails here, as it does without the guard.
    if (auto error = read_start_report(report_read.get())) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return Unexpected{std::error_code(*error, std::system_category())};
    }
  }

  Subprocess child;
  child.pid_ = pid;
  child.state_ = std::make_unique<State>();
  // Without pidfds (old kernels, some sandboxes) the waits poll instead.
  // (Called directly: the C library's declaration is not usable from C++ on
  // every system we build on.) The descriptor is close-on-exec.
  child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child.stdin_ = std::move(in_write);
  child.stdout_ = std::move(out_read);
  child.stderr_ = std::move(err_read);
  return child;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      state_(std::move(other.state_)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Subprocess::~Subprocess() {
  release();
}

void Subprocess::release() noexcept {
  if (pid_ <= 0 || !state_) return;
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  auto ended = try_wait();
  if (ended && ended->has_value()) {
    pid_ = -1;
    pidfd_.reset();
    state_.reset();
    return;
  }
  kill_group(SIGKILL);
  // SIGKILL takes effect quickly but not at once; a short look saves the
  // extra thread in the usual case.
  if (pidfd_) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  auto done = try_wait();
  if (!done || !done->has_value()) {
    if (done || done.error() != std::errc::no_child_process) {
      pid_t pid = pid_;
      try {
        std::thread([pid] {
          while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
          }
        }).detach();
      } catch (...) {
        // No thread to be had: the zombie stays until this process ends.
      }
    }
  }
  pid_ = -1;
  pidfd_.reset();
  state_.reset();
}

Result<std::optional<ExitStatus>, std::error_code> Subprocess::try_wait() {
  return try_wait(false);
}

Result<std::optional<ExitStatus>, std::error_code> Subprocess::try_wait(bool end_group) {
  if (!state_) return Unexpected{std::make_error_code(std::errc::no_child_process)};
  MutexLock lk(state_->mu);
  if (state_->reaped) return std::optional<ExitStatus>{state_->status};
  if (end_group) {
    // Looked at without reaping, so that the group id is still the child's
    // when the group is killed.
    siginfo_t info{};
    int r = 0;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == pid_) ::kill(-pid_, SIGKILL);
  }
  for (;;) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      state_->reaped = true;
      state_->status = decode_status(raw);
      return std::optional<ExitStatus>{state_->status};
    }
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno == EINTR) continue;
    return Unexpected{last_error()};
  }
}

Result<ExitStatus, WaitError> Subprocess::wait(std::optional<Deadline> deadline,
                                               std::stop_token stop) {
  return wait(deadline, std::move(stop), false);
}

Result<ExitStatus, WaitError> Subprocess::wait_and_end_group(std::optional<Deadline> deadline,
                                                             std::stop_token stop) {
  return wait(deadline, std::move(stop), true);
}

Result<ExitStatus, WaitError> Subprocess::wait(std::optional<Deadline> deadline,
                                               std::stop_token stop, bool end_group) {
  StopWake wake(stop);
  for (;;) {
    auto done = try_wait(end_group);
    if (!done) return Unexpected{WaitError{WaitError::Kind::kSystem, done.error()}};
    if (done->has_value()) return **done;
    if (stop.stop_requested()) return Unexpected{WaitError{WaitError::Kind::kStopped, {}}};
    if (deadline && SteadyClock::now() >= *deadline) {
      return Unexpected{WaitError{WaitError::Kind::kTimedOut, {}}};
    }
    if (pidfd_ && wake.fd() >= 0) {
      pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
      if (::poll(fds, 2, poll_timeout(deadline)) < 0 && errno != EINTR) {
        return Unexpected{WaitError{WaitError::Kind::kSystem, last_error()}};
      }
    } else {
      // No descriptor to wait on: look again every few milliseconds.
      auto next = SteadyClock::now() + std::chrono::milliseconds(5);
      sleep_until(deadline ? std::min(next, *deadline) : next, stop);
    }
  }
}

void Subprocess::kill_group(int signal) noexcept {
  if (pid_ <= 0 || !state_) return;
  MutexLock lk(state_->mu);
  // While the child is unreaped its id cannot be reused, so the group id is
  // still ours.
  if (!state_->reaped) ::kill(-pid_, signal);
}

void Subprocess::kill_and_reap(std::chrono::milliseconds grace) noexcept {
  kill_group(SIGKILL);
  (void)wait(SteadyClock::now() + grace, {});
}

// ---------------------------------------------------------------------------

struct PipeReader::Shared {
  Mutex mu;
  std::condition_variable_any cv;
  // Set by stop(); the eventfd wakes the thread, the flag serves when there
  // is no eventfd to be had.
  std::atomic<bool> stopping{false};
  bool done QM_GUARDED_BY(mu) = false;
  std::optional<std::error_code> error QM_GUARDED_BY(mu);
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

namespace {

void read_pipe(UniqueFd fd, PipeReader::Sink sink, std::size_t chunk_size,
               const std::shared_ptr<PipeReader::Shared>& shared, int wake) {
  std::vector<char> buf(std::max<std::size_t>(chunk_size, 1));
  std::optional<std::error_code> error;
  bool open = true;
  while (open) {
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 100);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      break;
    }
    if ((wake >= 0 && (fds[1].revents & POLLIN) != 0) || shared->stopping.load()) {
      // Stop: hand over what the pipe holds now, wait for nothing more.
      int available = 0;
      if (::ioctl(fd.get(), FIONREAD, &available) != 0) available = 0;
      while (available > 0) {
        ssize_t r = ::read(fd.get(), buf.data(), std::min<std::size_t>(buf.size(), available));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        available -= static_cast<int>(r);
        if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(r)))) break;
      }
      break;
    }
    if (fds[0].revents == 0) continue;
    ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r > 0) {
      open = sink(std::string_view(buf.data(), static_cast<std::size_t>(r)));
    } else if (r == 0) {
      open = false;
    } else if (errno != EINTR && errno != EAGAIN) {
      error = last_error();
      open = false;
    }
  }
  fd.reset();
  MutexLock lk(shared->mu);
  shared->done = true;
  shared->error = error;
  shared->cv.notify_all();
}

}  // namespace

PipeReader::PipeReader(UniqueFd fd, Sink sink, std::size_t chunk_size)
    : shared_(std::make_shared<Shared>()) {
  if (!fd) {
    shared_->done = true;
    return;
  }
  thread_ = std::jthread(
      [fd = std::move(fd), sink = std::move(sink), chunk_size, shared = shared_]() mutable {
        read_pipe(std::move(fd), std::move(sink), chunk_size, shared, shared->wake.get());
      });
}

PipeReader::~PipeReader() {
  stop();
}

bool PipeReader::wait(std::optional<Deadline> deadline, std::stop_token stop) {
  MutexLock lk(shared_->mu);
  auto done = [this]() QM_REQUIRES(shared_->mu) { return shared_->done; };
  if (deadline) return shared_->cv.wait_until(lk, stop, *deadline, done);
  return shared_->cv.wait(lk, stop, done);
}

bool PipeReader::finished() const {
  MutexLock lk(shared_->mu);
  return shared_->done;
}

std::optional<std::error_code> PipeReader::error() const {
  MutexLock lk(shared_->mu);
  return shared_->error;
}

void PipeReader::stop() {
  if (!thread_.joinable()) return;
  shared_->stopping.store(true);
  if (shared_->wake) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(shared_->wake.get(), &one, sizeof one);
  }
  thread_.join();
}

CappedCapture::CappedCapture(UniqueFd fd, std::size_t cap, AtCap at_cap, std::size_t chunk_size)
    : buffer_(std::make_shared<Buffer>(cap)),
      reader_(
          std::move(fd),
          [buffer = buffer_, at_cap](std::string_view chunk) {
            MutexLock lk(buffer->mu);
            std::size_t room = buffer->cap - buffer->data.size();
            buffer->data.append(chunk.substr(0, room));
            return at_cap == AtCap::kDiscard || buffer->data.size() < buffer->cap;
          },
          chunk_size) {}

std::string CappedCapture::bytes() const {
  MutexLock lk(buffer_->mu);
  return buffer_->data;
}

bool CappedCapture::full() const {
  MutexLock lk(buffer_->mu);
  return buffer_->data.size() >= buffer_->cap;
}

}  // namespace qm
