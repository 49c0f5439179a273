// One running application per user and data directory. The first launch
// listens on a Unix socket in the per-user runtime directory; a later launch
// finds it, hands over its arguments and working directory so that the
// running instance can bring its window forward, takes the running
// instance's reply (a served program's address), and then exits without
// touching any data. Only the same user reaches the socket: the runtime
// directory is private, and the listener ignores a peer of another user;
// a launch, likewise, sends nothing to a socket of another user.
//
// Where no socket can be made in the runtime directory (none can be made
// there, a full file system, or a path too long for a socket address), the
// first instance listens in the abstract namespace under a random name,
// which it writes to instance.address, and the data directory's lock alone
// decides who is first; where it cannot even do that, it listens nowhere
// and says why (unreachable_reason()), for a warning.
//
// Who is first is decided by an exclusive lock on a file beside the socket,
// held for the first instance's lifetime and released by the kernel when it
// dies, so a socket file left behind by a crash never blocks a new start.
//
// The runtime directory is not the same for every launch (a shell without
// XDG_RUNTIME_DIR finds another), so the first instance also holds a lock in
// the data directory itself ("instance.lock") and writes there where its
// socket is ("instance.address"). A launch that finds that lock taken hands
// over to the holder through that socket, and when it cannot reach it, it
// does not start: two programs on one data directory would each overwrite
// what the other writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace quillmar::app::shell {

// What a second launch hands to the running instance.
struct Activation {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const Activation&, const Activation&) = default;
};

// Called on the first instance's listener thread for every later launch.
// It should hand the work to the main loop and return; it must not drop the
// SingleInstanceGuard nor wait on a lock held by whoever drops it.
using ActivateCallback = std::function<void(Activation)>;

struct SingleInstanceOptions {
  // Where the socket and its lock live; absent: qm::runtime_directory().
  std::optional<std::filesystem::path> runtime_dir;
  // Handed to the running instance by a second launch.
  std::vector<std::string> args;
  std::optional<std::string> cwd;  // absent: this process's working directory
  // How long a second launch waits for the first one's listener, which may
  // still be starting up, and for its acknowledgement.
  std::chrono::milliseconds connect_wait = std::chrono::seconds(5);
  // How long a second launch, once heard, waits for the running instance's
  // reply, which a starting instance may not know yet.
  std::chrono::milliseconds reply_wait = std::chrono::seconds(30);
  // For the first instance: later launches are answered only once
  // SingleInstanceGuard::set_reply() was called. Otherwise they get an
  // empty reply until then.
  bool reply_later = false;
  // The data directory as the caller opened and checked it (see
  // open_data_dir()), borrowed for the call: its lock is made in that
  // folder, and nothing is made by name until the lock is held and the
  // path found to lead to that folder still (else DataDirNotHeld). -1: the
  // directory is made by name when missing, and its lock taken only in a
  // folder of this user.
  int data_dir_fd = -1;
};

// The most bytes of a reply.
inline constexpr std::size_t kMaxInstanceReply = 4096;

// Held by the first instance. Dropping it stops the listener (waiting for
// its thread, which is prompt unless on_activate blocks), removes the socket
// and releases the lock, after which the next launch is first again.
class SingleInstanceGuard {
 public:
  virtual ~SingleInstanceGuard() = default;
  // Where later launches reach it: a path, or "@name" in the abstract
  // namespace; empty when it listens nowhere.
  virtual const std::filesystem::path& socket_path() const noexcept = 0;
  // Why later launches cannot reach it (no socket could be made for them);
  // empty when they can.
  virtual const std::string& unreachable_reason() const noexcept = 0;
  // Whether it holds the data directory's lock: a later launch that cannot
  // reach it then stops, naming the directory in use, instead of starting
  // a second program on it.
  virtual bool holds_data_dir() const noexcept = 0;
  // What every later launch is told once it was heard (text without NUL,
  // at most kMaxInstanceReply bytes, the rest cut). With reply_later, later launches
  // wait for it until it is set (each up to its reply_wait, the listener up
  // to 30 s); set it, empty when there is nothing to tell, as soon as it is
  // known. The last one set counts. Any thread.
  virtual void set_reply(std::string reply) = 0;
};

// Another instance runs, was told to activate and replied: the caller
// exits with 0. `reply`: what it set with set_reply() (empty for a window).
struct AnotherInstanceRuns {
  std::string reply;
};

// Another program holds the data directory, and this launch got no reply
// from it: the caller exits with 1, naming the directory and why.
struct DataDirInUse {
  enum class Why {
    // Nothing took this launch within options.connect_wait: a program
    // stopped or frozen, or its socket gone.
    kUnreachable,
    // The program took this launch but sent no reply within
    // options.reply_wait (or gave up on it, still without one).
    kNoReply,
    // The program took this launch but ended before it replied.
    kEnded,
    // The socket named for the data directory is another user's: nothing
    // was sent to it.
    kOtherUser,
  };
  std::filesystem::path data_dir;
  Why why = Why::kUnreachable;
  std::filesystem::path socket;  // kOtherUser: the socket
  uid_t owner = 0;               // kOtherUser: its user (-1 when unknown)
};

// The data directory the caller checked (options.data_dir_fd) cannot be
// held by this launch: its lock cannot be made or taken in that folder, or
// the path no longer leads to it (it was removed or replaced since the
// check). Nothing was written by path. The caller exits with 1, telling why.
struct DataDirNotHeld {
  std::filesystem::path data_dir;
  std::string why;  // a sentence naming the folder, for the user
};

using SingleInstance = std::variant<std::unique_ptr<SingleInstanceGuard>, AnotherInstanceRuns,
                                    DataDirInUse, DataDirNotHeld>;

// `<runtime_dir>/quillmar-studio-<16 hex digits>.sock`, the digits a hash of
// the absolute, normalised data directory path, so that each data directory
// has its own instance and the name stays short enough for a socket address.
std::filesystem::path single_instance_socket_path(const std::filesystem::path& runtime_dir,
                                                  const std::filesystem::path& data_dir);

// Becomes the first instance for `data_dir` (its listener then calls
// `on_activate` for every later launch), or tells the running one to
// activate, or finds the data directory held by a program it cannot reach.
// Without options.data_dir_fd, the first instance creates `data_dir` (0700)
// when it is missing; when the directory or its lock file cannot be made, or
// the directory is another user's, it starts without that lock and leaves
// the error to whoever uses the directory next. With it, a lock that cannot
// be had there, or a path that no longer leads there, is DataDirNotHeld.
// Blocks for at most options.connect_wait, then, once heard,
// options.reply_wait. A running program of an earlier version, which ends
// its reply with the end of the stream instead of a mark, is answered all
// the same. Fails only where the listener's own descriptors cannot be had.
// Thread-safe.
qm::Result<SingleInstance, std::error_code> acquire_single_instance(
    const std::filesystem::path& data_dir, ActivateCallback on_activate,
    SingleInstanceOptions options = {});

}  // namespace quillmar::app::shell
