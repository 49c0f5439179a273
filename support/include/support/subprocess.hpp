// Child processes: started with posix_spawn in a process group of their own,
// talked to through close-on-exec pipes, waited for with a deadline and a stop
// token, and never left behind: a child that is still running when its handle
// goes away is killed with its whole group and reaped.
//
// Nor left behind by a program that dies without running any of that (kill
// -9, a crash): unless asked otherwise, a child is started behind the small
// guard program qm-child-guard found beside this executable, which stays the
// child's parent and kills the child's whole group once the program has died
// (it watches a pipe whose write end only the program holds). A parent-death
// signal alone would not do: it is tied to the thread that started the child,
// and it reaches neither a shell's children nor anything else in the group.
// The child's process id is the guard's, and the guard ends as the child did
// (same exit code, same signal), so callers see no difference. The guard
// runs with an environment of its own (the sanitizers' settings alone) and
// hands the child exactly the one asked for, so that what is set for the
// child (LD_PRELOAD, LD_LIBRARY_PATH, MALLOC_*) never changes the guard. A
// program without the guard beside it starts its children directly.
//
// Descriptors: every pipe end the parent keeps is close-on-exec, and the child
// closes every descriptor above 2 before it executes, so it inherits exactly
// its standard input, output and error, whatever other threads have open.
//
// Pipes: each pipe end the parent reads is read continuously by its own
// thread (PipeReader), so a child never stalls on a full pipe that nobody
// drains. Writes to a child's standard input go through the caller's own
// writer; a plain write to a child that has gone raises SIGPIPE unless the
// program ignores it (write_all then reports EPIPE). The JSON-RPC descriptor
// stream never raises it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/concurrency.hpp"
#include "support/fs.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace qm {

struct SpawnOptions {
  // argv[0] names the program: a name with a '/' is used as it is, a bare
  // name is looked up in PATH. Must not be empty.
  std::vector<std::string> argv;
  // Changes on top of this process's environment, in order: set `first` to
  // `second`, or remove it when `second` is nullopt.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // The child's working directory; absent: this process's own. A directory
  // that cannot be entered makes spawn() fail with its error.
  std::optional<std::filesystem::path> cwd;
  // Standard input from a pipe (take_stdin()) instead of /dev/null.
  bool pipe_stdin = false;
  // Standard output and error to pipes (take_stdout(), take_stderr())
  // instead of /dev/null.
  bool pipe_stdout = true;
  bool pipe_stderr = true;
  // Also start a new session, leaving this process's controlling terminal
  // behind, so that the child cannot read from or stop on the terminal. The
  // child is its own process group either way.
  bool new_session = false;
  // End the child and its group when this program dies (see above). Off for
  // a child that is meant to outlive the program, such as the handler that
  // opens a link (it may become the user's browser).
  bool end_with_program = true;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // the exit code when it exited (signal == 0)
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool success() const noexcept { return signal == 0 && code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Why a wait produced no status.
struct WaitError {
  enum class Kind {
    kTimedOut,  // the deadline passed; the child still runs
    kStopped,   // the stop token fired; the child still runs
    kSystem,    // the wait itself failed (`code`), e.g. the child was reaped elsewhere
  };
  Kind kind = Kind::kSystem;
  std::error_code code;
};

// One child process. Move-only. kill_group() and the waits may be called from
// different threads: the child's process id is never signalled once it has
// been reaped, so a reused id is never hit.
class Subprocess {
 public:
  // Starts the child. Fails with the error of the pipe, the spawn, the
  // change of directory or the program lookup (ENOENT for a missing program
  // or directory, EACCES ...). Signals start with their default actions and
  // an empty mask in the child.
  static Result<Subprocess, std::error_code> spawn(const SpawnOptions& options);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // A child that has not been reaped is killed with its group (SIGKILL) and
  // reaped, without blocking: one that takes its time to die is reaped by a
  // detached thread.
  ~Subprocess();

  pid_t pid() const noexcept { return pid_; }

  // The parent's ends of the pipes; each can be taken once (then empty).
  UniqueFd take_stdin() noexcept { return std::move(stdin_); }
  UniqueFd take_stdout() noexcept { return std::move(stdout_); }
  UniqueFd take_stderr() noexcept { return std::move(stderr_); }

  // Blocks until the child ends and reaps it, or until `deadline` passes or
  // `stop` fires (the child then still runs). After a successful wait every
  // later wait returns the same status at once.
  Result<ExitStatus, WaitError> wait(std::optional<Deadline> deadline = std::nullopt,
                                     std::stop_token stop = {});
  // The status when the child has ended (reaping it), nullopt while it runs.
  Result<std::optional<ExitStatus>, std::error_code> try_wait();
  // wait(), except that once the child has ended, and before it is reaped,
  // its whole group is killed (SIGKILL): while the child is unreaped its id
  // cannot name another group, so whatever it left running in its group
  // ends with it instead of outliving it unnoticed.
  Result<ExitStatus, WaitError> wait_and_end_group(std::optional<Deadline> deadline = std::nullopt,
                                                   std::stop_token stop = {});

  // Sends `signal` to the child's whole process group, as long as the child
  // has not been reaped (then nothing happens). Errors are ignored: the
  // group may be gone already.
  void kill_group(int signal) noexcept;

  // SIGKILL to the group, then a wait of at most `grace` for the child's
  // end; the outcome of that wait is not reported.
  void kill_and_reap(std::chrono::milliseconds grace) noexcept;

 private:
  struct State;
  Subprocess() = default;
  void release() noexcept;
  Result<std::optional<ExitStatus>, std::error_code> try_wait(bool end_group);
  Result<ExitStatus, WaitError> wait(std::optional<Deadline> deadline, std::stop_token stop,
                                     bool end_group);

  pid_t pid_ = -1;
  UniqueFd pidfd_;  // a descriptor that becomes readable when the child ends
  UniqueFd stdin_, stdout_, stderr_;
  std::unique_ptr<State> state_;
};

// Reads one pipe on a thread of its own and hands every chunk to a sink,
// until end of file, a read error, the sink's refusal or stop(); then closes
// the pipe (so the writer gets EPIPE from then on).
class PipeReader {
 public:
  // Called on the reader thread with each chunk read (at most `chunk_size`
  // bytes); returning false ends the reader. The sink must not destroy the
  // reader.
  using Sink = std::function<bool(std::string_view chunk)>;

  PipeReader(UniqueFd fd, Sink sink, std::size_t chunk_size = 8192);
  // stop(); the destroyer must not hold anything the sink waits for.
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Blocks until the reader has ended (true), or `deadline` passes or `stop`
  // fires (false).
  bool wait(std::optional<Deadline> deadline = std::nullopt, std::stop_token stop = {});
  bool finished() const;
  // The read error that ended the reader, if one did.
  std::optional<std::error_code> error() const;

  // Ends the reader: what is in the pipe already still goes to the sink, but
  // nothing more is waited for. Returns once the thread has ended; after
  // that the sink is never called again.
  void stop();

  struct Shared;  // internal: the state the reader thread shares

 private:
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

// The first `cap` bytes of a pipe. Thread-safe.
class CappedCapture {
 public:
  // What happens once `cap` bytes have arrived.
  enum class AtCap {
    // The reader ends and closes the pipe: the writer's later writes fail
    // (by default a writer dies of SIGPIPE).
    kClose,
    // The reader goes on reading to the end of the pipe and drops what it
    // reads, so that the writer is not disturbed by the cap.
    kDiscard,
  };

  CappedCapture(UniqueFd fd, std::size_t cap, AtCap at_cap = AtCap::kClose,
                std::size_t chunk_size = 8192);

  bool wait(std::optional<Deadline> deadline = std::nullopt, std::stop_token stop = {}) {
    return reader_.wait(deadline, std::move(stop));
  }
  void stop() { reader_.stop(); }

  // The bytes so far (all of them once the reader has ended or stopped).
  std::string bytes() const;
  // Whether the cap was reached, i.e. the pipe carried at least `cap` bytes.
  bool full() const;

 private:
  struct Buffer {
    explicit Buffer(std::size_t c) : cap(c) {}
    mutable Mutex mu;
    std::string data QM_GUARDED_BY(mu);
    std::size_t cap = 0;
  };
  std::shared_ptr<Buffer> buffer_;
  PipeReader reader_;
};

// When the process with this id started, as the kernel counts it: the boot
// time of /proc/stat (whole seconds of the real-time clock) plus the start
// in clock ticks after boot of /proc/PID/stat. Nullopt when it cannot be
// told (no such process, /proc hidden or unreadable). Any process may be
// asked after, ours or not.
std::optional<Timestamp> process_start_time(pid_t pid);
// How far two start times of one process may lie apart: the boot time they
// are counted from is given in whole seconds. A process that started more
// than this after a moment is not one that was running then.
inline constexpr std::chrono::seconds kProcessStartSlack{2};

// When the process with this id started, in clock ticks after the boot
// (the 22nd field of /proc/PID/stat). The kernel's own count: no setting of
// the real-time clock moves it, and it tells a process from a later one that
// was given the same id, but only within one boot (see current_boot_id).
// Nullopt when it cannot be told.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);
// The id of the running boot of this machine (/proc/sys/kernel/random/
// boot_id), new at every start of the kernel, in the canonical spelling of
// a UUID; nullopt when it cannot be read.
std::optional<std::string> current_boot_id();

// What the kernel tells of this host's processes, for checks that decide
// whether a process named by its id is one seen before. Contract: calls may
// come from any thread at once; each blocks at most on reading /proc, with
// nothing to cancel; what cannot be told is nullopt, never an error. Callers
// borrow an instance for the call that is given it, never keeping it.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::optional<Timestamp> start_time(pid_t pid) = 0;       // process_start_time
  virtual std::optional<std::uint64_t> start_ticks(pid_t pid) = 0;  // process_start_ticks
  virtual std::optional<std::string> boot_id() = 0;                 // current_boot_id
};

// The kernel's answers. One instance for the process.
ProcessTable& system_process_table();

// Forwards every call to `target`; a test overrides the reading it wants to
// change. `target` must outlive the wrapper.
class ProcessTableWrapper : public ProcessTable {
 public:
  explicit ProcessTableWrapper(ProcessTable& target) : target_(target) {}
  std::optional<Timestamp> start_time(pid_t pid) override { return target_.start_time(pid); }
  std::optional<std::uint64_t> start_ticks(pid_t pid) override { return target_.start_ticks(pid); }
  std::optional<std::string> boot_id() override { return target_.boot_id(); }

 private:
  ProcessTable& target_;
};

}  // namespace qm
