// qm-child-guard: what Subprocess::spawn starts in front of a child, so that
// the child and whatever it starts in its process group end when the program
// that started it dies, however it dies (kill -9 included).
//
//   qm-child-guard PATH PROGRAM [ARG]...
//
// Descriptor 3 is the read end of the program's lifeline: a pipe whose write
// end only the program holds, so it reads end of file once the program has
// died. Descriptor 4 is the write end of the start report: nothing is written
// to it when PROGRAM was executed, its errno (4 bytes) when it could not be.
// Descriptor 5 carries PROGRAM's environment, each entry ended by a NUL, up
// to its end of file: the guard's own environment is not the child's, so
// that what is meant for the child (LD_PRELOAD, LD_LIBRARY_PATH, MALLOC_*)
// never loads into or tunes the guard, and it is not on the command line,
// where any user could read it. PROGRAM is looked up in PATH (the program's
// own search path, not the child's) unless it contains a '/'.
//
// The guard stays the child's parent and the leader of its group. It passes
// on how the child ended (its exit code, or dies of the same signal), and
// when the lifeline ends it kills the whole group, itself included. The
// child gets a parent-death signal, so killing the guard alone ends it too.
// The guard ignores every signal it can ignore: what is sent to the group is
// meant for the child.
//
// Only the C library, so that the guard starts in a millisecond and weighs
// next to nothing while the child runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kLifeline = 3;
constexpr int kReport = 4;
constexpr int kEnvironment = 5;

void write_errno(int fd, int error) {
  const char* p = reinterpret_cast<const char*>(&error);
  std::size_t left = sizeof error;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Reads the child's environment from kEnvironment into `block` and points
// `envp` into it. An environment larger than exec could take anyway is
// refused with E2BIG, so that the guard's memory stays bounded; 0 when read.
int read_environment(std::string& block, std::vector<char*>& envp) {
  long limit = ::sysconf(_SC_ARG_MAX);
  if (limit <= 0) limit = 2 * 1024 * 1024;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(kEnvironment, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    if (block.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(limit)) return E2BIG;
    block.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(kEnvironment);
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t end = block.find('\0', at);
    if (end == std::string::npos) break;  // an unended entry is no entry
    envp.push_back(&block[at]);
    at = end + 1;
  }
  envp.push_back(nullptr);
  return 0;
}

// execvp's search with `path` in place of the environment's PATH; returns
// the errno to report when nothing could be executed.
int exec_searching(const char* path, char** argv, char** envp) {
  const char* file = argv[0];
  if (*file == '\0') return ENOENT;
  if (std::strchr(file, '/') != nullptr) {
    ::execve(file, argv, envp);
    return errno;
  }
  bool denied = false;
  const char* dir = path;
  for (;;) {
    const char* end = std::strchr(dir, ':');
    std::string candidate(dir, end ? static_cast<std::size_t>(end - dir) : std::strlen(dir));
    // An empty entry is the current directory.
    if (!candidate.empty()) candidate += '/';
    candidate += file;
    ::execve(candidate.c_str(), argv, envp);
    switch (errno) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return errno;
    }
    if (!end) break;
    dir = end + 1;
  }
  return denied ? EACCES : ENOENT;
}

// Ends this process the way the child ended.
[[noreturn]] void end_like(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The child's core, if any, was its own to write; the guard writes none.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 127;
  ::fcntl(kLifeline, F_SETFD, FD_CLOEXEC);
  ::fcntl(kReport, F_SETFD, FD_CLOEXEC);
  ::fcntl(kEnvironment, F_SETFD, FD_CLOEXEC);

  std::string env_block;
  std::vector<char*> envp;
  if (const int error = read_environment(env_block, envp); error != 0) {
    write_errno(kReport, error);
    return 127;
  }

  // SIGCHLD is read from a descriptor; everything else that can be ignored
  // is, in the guard only.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  const int chld_fd = ::signalfd(-1, &chld, SFD_CLOEXEC);

  int exec_report[2];
  if (::pipe2(exec_report, O_CLOEXEC) != 0) {
    write_errno(kReport, errno);
    return 127;
  }
  const pid_t guard = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    write_errno(kReport, errno);
    return 127;
  }
  if (child == 0) {
    ::close(exec_report[0]);
    // The guard may already be gone (the program killed the group); then
    // there is nothing left to run for.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guard) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    write_errno(exec_report[1], exec_searching(argv[1], argv + 2, envp.data()));
    ::_exit(127);
  }
  ::close(exec_report[1]);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD) ::signal(sig, SIG_IGN);
  }
  // Only the child holds the pipes the program reads and writes, so that the
  // program sees their end when the child ends them.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    ::close(null);
  }

  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(exec_report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    write_errno(kReport, error);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 127;
  }
  ::close(kReport);

  for (;;) {
    int status = 0;
    pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) end_like(status);
    if (ended < 0 && errno != EINTR) ::_exit(127);
    pollfd fds[2] = {{kLifeline, POLLIN, 0}, {chld_fd, POLLIN, 0}};
    // Without a signal descriptor the child's end is looked for twice a
    // second.
    const int n = ::poll(fds, chld_fd >= 0 ? 2 : 1, chld_fd >= 0 ? -1 : 500);
    if (n < 0) continue;
    if (fds[0].revents != 0) {
      // The program has died: its children go with it.
      ::kill(-::getpgrp(), SIGKILL);
      ::_exit(137);
    }
    if (chld_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      [[maybe_unused]] ssize_t r = ::read(chld_fd, &info, sizeof info);
    }
  }
}
