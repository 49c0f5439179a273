#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "support/concurrency.hpp"
#include "support/fs.hpp"

namespace quillmar::app::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A launch hands over little more than its command line.
constexpr std::size_t kMaxMessage = std::size_t{1} << 20;
// A client that connects but does not finish its message in this time is
// dropped, so that it cannot hold up the next launch.
constexpr auto kReadLimit = 2s;
// How long the listener holds a heard launch while the reply is not known
// yet (the instance is still starting); the launch leaves without one then.
constexpr auto kReplyLimit = 30s;
// How often launches that wait look for the reply.
constexpr auto kReplyPoll = 20ms;
constexpr char kAck = 'A';
// Ends the reply, so that a launch tells a reply (empty for a window) from a
// program that went, or gave up on it, before it had one.
constexpr char kReplyEnd = '\0';
// Sent alone instead of a reply, then the stream ends: the program ends
// with the launch still waiting (kEnding), or it waited kReplyLimit for a
// reply it never had (kGaveUp). A program of an earlier version ended its
// reply with the stream and no mark, so a stream that ends without either
// carries such a program's reply, an empty one (a window's) included.
constexpr char kEnding = '\x04';
constexpr char kGaveUp = '\x15';
// In the data directory: the lock its program holds, and where that
// program's socket is.
constexpr std::string_view kDataLockFile = "instance.lock";
constexpr std::string_view kAddressFile = "instance.address";

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// A Unix socket's address with its length, which for a name in the
// abstract namespace is part of the name.
struct UnixAddress {
  sockaddr_un address{};
  socklen_t size = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// `path`, or, written "@name", the abstract socket `name`.
qm::Result<UnixAddress, std::error_code> socket_address(const fs::path& path) {
  UnixAddress out;
  out.address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof out.address.sun_path) {
    return qm::Unexpected{std::make_error_code(std::errc::filename_too_long)};
  }
  if (text.starts_with('@')) {
    // The leading NUL in place of '@' marks the abstract namespace.
    std::memcpy(out.address.sun_path + 1, text.data() + 1, text.size() - 1);
    out.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size());
  } else {
    std::memcpy(out.address.sun_path, text.c_str(), text.size() + 1);
    out.size = sizeof out.address;
  }
  return out;
}

// Milliseconds left until `deadline`, rounded up, for poll().
int ms_until(qm::Deadline deadline) {
  const auto left = deadline - qm::SteadyClock::now();
  if (left <= qm::SteadyClock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits until `fd` has `events`, `deadline` passes or `wake_fd` (when >= 0)
// is signalled; true only for the first.
bool wait_for(int fd, short events, qm::Deadline deadline, int wake_fd = -1) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (wake_fd >= 0 && fds[1].revents != 0) return false;
    return fds[0].revents != 0;
  }
}

// cwd, then each argument, each ended by a NUL.
std::string encode(const Activation& activation) {
  std::string out = activation.cwd;
  out.push_back('\0');
  for (const auto& arg : activation.args) {
    out += arg;
    out.push_back('\0');
  }
  return out;
}

std::optional<Activation> decode(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  Activation activation;
  bool first = true;
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    std::string field(bytes.substr(0, end));
    if (first) {
      activation.cwd = std::move(field);
      first = false;
    } else {
      activation.args.push_back(std::move(field));
    }
    bytes.remove_prefix(end + 1);
  }
  return activation;
}

// The user at the other end of a connected Unix socket; nullopt when the
// kernel does not say.
std::optional<uid_t> peer_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

bool peer_is_us(int fd) {
  return peer_user(fd) == ::geteuid();
}

// Reads one launch's message until the client's end of file.
std::optional<Activation> read_activation(int fd, int wake_fd) {
  const qm::Deadline deadline = qm::SteadyClock::now() + kReadLimit;
  std::string message;
  char buffer[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline, wake_fd)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    if (n == 0) return decode(message);
    message.append(buffer, static_cast<std::size_t>(n));
    if (message.size() > kMaxMessage) return std::nullopt;
  }
}

// The data directory's lock: taken, held by another program, or not to be
// had at all (a directory that cannot be made, a file system without
// locks), when the start goes on without it.
struct DataDirLock {
  qm::UniqueFd fd;
  bool held_elsewhere = false;
  // The folder the caller checked cannot be held: why, for the user.
  std::string not_held;
};

// The data directory and whatever of its parents is missing, private like
// every directory the program makes.
std::error_code make_private_dirs(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return {err, std::system_category()};
    if (auto ec = make_private_dirs(parent)) return ec;
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    err = errno;
  }
  if (err != EEXIST) return {err, std::system_category()};
  return {};
}

// The data directory made and opened by its path, when it is a folder of
// this user: a folder that someone else made at its name first, mkdir()
// failing as if it were ours, is not taken for it.
qm::UniqueFd open_private_dir(const fs::path& dir) {
  if (make_private_dirs(dir)) return {};
  auto fd = qm::open_fd(dir, O_PATH | O_DIRECTORY);
  struct stat st {};
  if (!fd.has_value() || ::fstat(fd.value().get(), &st) != 0 || st.st_uid != ::geteuid()) {
    return {};
  }
  return std::move(fd.value());
}

// Whether the path `dir` leads to the folder `fd`.
bool leads_to(const fs::path& dir, int fd) {
  struct stat by_path {};
  struct stat held {};
  return ::stat(dir.c_str(), &by_path) == 0 && ::fstat(fd, &held) == 0 &&
         by_path.st_dev == held.st_dev && by_path.st_ino == held.st_ino;
}

// The lock in the data directory: in the folder `data_dir_fd` when the
// caller opened it (>= 0), else in the one at `data_dir`.
//
// The caller's folder must be held, and its path must still lead to it once
// it is: whatever the program makes there later by path (the address
// below, its databases, its agents) then goes into the folder checked. A
// folder removed after the check (by a cleaner of temporary folders, say)
// could be made again at its name by anyone who may write to its parent.
DataDirLock lock_data_dir(const fs::path& data_dir, int data_dir_fd) {
  qm::UniqueFd opened;
  const bool checked = data_dir_fd >= 0;
  if (!checked) {
    opened = open_private_dir(data_dir);
    if (!opened) return {};
    data_dir_fd = opened.get();
  }
  qm::UniqueFd fd(::openat(data_dir_fd, std::string(kDataLockFile).c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  const char* step = "made";
  if (fd) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      if (!checked || leads_to(data_dir, data_dir_fd)) return {std::move(fd), false, {}};
      errno = 0;
    } else if (errno == EWOULDBLOCK) {
      return {{}, true, {}};
    }
    step = "taken";
  }
  if (!checked) return {};
  const int error = errno;
  DataDirLock lost;
  if (error == 0 || !leads_to(data_dir, data_dir_fd)) {
    lost.not_held = fmt::format(
        "the data folder {} was removed or replaced after this start checked it: "
        "another program changes it; start again, or with another --data-dir",
        data_dir.string());
  } else {
    lost.not_held = fmt::format(
        "the data folder {} cannot be held by this start: its lock {} cannot be {} "
        "({}), and without it a second start could use the folder at the same time",
        data_dir.string(), (data_dir / kDataLockFile).string(), step, std::strerror(error));
  }
  return lost;
}

// The socket of the program that holds the data directory, as it wrote it.
std::optional<fs::path> data_dir_holder(const fs::path& data_dir) {
  auto text = qm::read_small_file_nofollow(data_dir / kAddressFile, 4096);
  if (!text.has_value()) return std::nullopt;
  std::string_view path = text.value();
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.remove_suffix(1);
  if (path.size() < 2 || (path.front() != '/' && path.front() != '@')) return std::nullopt;
  return fs::path(path);
}

// Where a first instance listens, once it has a listener: the socket's
// path, or "@name" in the abstract namespace; and whether it is a file to
// remove at the end.
struct Listening {
  fs::path where;
  qm::UniqueFd fd;
  bool is_file = false;
};

class FirstInstance final : public SingleInstanceGuard {
 public:
  FirstInstance(Listening listening, qm::UniqueFd lock_fd, qm::UniqueFd wake_fd,
                ActivateCallback on_activate, qm::UniqueFd data_lock_fd, fs::path address_file,
                std::string unreachable_reason)
      : socket_path_(std::move(listening.where)),
        socket_is_file_(listening.is_file),
        unreachable_reason_(std::move(unreachable_reason)),
        lock_fd_(std::move(lock_fd)),
        data_lock_fd_(std::move(data_lock_fd)),
        address_file_(std::move(address_file)),
        listen_fd_(std::move(listening.fd)),
        wake_fd_(std::move(wake_fd)) {
    if (!listen_fd_) return;  // nothing to listen on: no launch can reach us
    thread_ = std::jthread([this, on_activate = std::move(on_activate)](std::stop_token stop) {
      listen_loop(stop, on_activate);
    });
  }

  ~FirstInstance() override {
    thread_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    // Still ours: the lock, released only below, kept anyone else from
    // replacing it.
    if (socket_is_file_) ::unlink(socket_path_.c_str());
    // Ours too while the data directory's lock is.
    if (!address_file_.empty()) ::unlink(address_file_.c_str());
  }

  const fs::path& socket_path() const noexcept override { return socket_path_; }
  const std::string& unreachable_reason() const noexcept override { return unreachable_reason_; }
  bool holds_data_dir() const noexcept override { return static_cast<bool>(data_lock_fd_); }

  void set_reply(std::string reply) override {
    if (reply.size() > kMaxInstanceReply) reply.resize(kMaxInstanceReply);
    qm::MutexLock lk(reply_mu_);
    reply_ = std::move(reply);
  }

 private:
  std::optional<std::string> reply() {
    qm::MutexLock lk(reply_mu_);
    return reply_;
  }

  // Best effort: a launch that has gone meanwhile loses nothing.
  static void send_all(int fd, std::string_view bytes, int wake_fd) {
    const qm::Deadline deadline = qm::SteadyClock::now() + kReadLimit;
    while (!bytes.empty()) {
      if (!wait_for(fd, POLLOUT, deadline, wake_fd)) return;
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // A launch heard before the reply is known waits for it without holding
  // up the launches behind it: the first program may take a while to start.
  struct Waiting {
    qm::UniqueFd fd;
    qm::Deadline until;
  };

  void listen_loop(std::stop_token stop, const ActivateCallback& on_activate) {
    std::vector<Waiting> waiting;
    while (!stop.stop_requested()) {
      if (!waiting.empty()) {
        const auto known = reply();
        const auto now = qm::SteadyClock::now();
        std::erase_if(waiting, [&](const Waiting& w) {
          if (known) {
            send_all(w.fd.get(), *known + kReplyEnd, wake_fd_.get());
          } else if (now >= w.until) {
            // Only the acknowledgement went before: there is room for one
            // byte, and a launch that has gone loses nothing.
            [[maybe_unused]] const ssize_t n =
                ::send(w.fd.get(), &kGaveUp, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          return known || now >= w.until;
        });
      }
      // While launches wait, look for the reply again shortly.
      const qm::Deadline next =
          waiting.empty() ? qm::Deadline::max() : qm::SteadyClock::now() + kReplyPoll;
      if (!wait_for(listen_fd_.get(), POLLIN, next, wake_fd_.get())) continue;
      qm::UniqueFd client(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;  // the client gave up already, or EINTR
      // A socket in the private runtime directory is reached by our own
      // user only, but one in the abstract namespace by anyone: a peer of
      // another user is ignored.
      if (!peer_is_us(client.get())) continue;
      auto activation = read_activation(client.get(), wake_fd_.get());
      if (!activation) continue;
      // The acknowledgement lets the second launch know it was heard; the
      // reply follows, up to its end mark.
      [[maybe_unused]] const ssize_t n = ::send(client.get(), &kAck, 1, MSG_NOSIGNAL);
      if (on_activate) on_activate(std::move(*activation));
      waiting.push_back({std::move(client), qm::SteadyClock::now() + kReplyLimit});
    }
    // Ending: those still waiting learn that no reply will come, rather
    // than taking the end of the stream for an empty reply.
    for (const Waiting& w : waiting) {
      [[maybe_unused]] const ssize_t n =
          ::send(w.fd.get(), &kEnding, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  fs::path socket_path_;  // empty: not listening
  bool socket_is_file_ = false;
  std::string unreachable_reason_;
  qm::UniqueFd lock_fd_;       // may be empty: not listening in the runtime directory
  qm::UniqueFd data_lock_fd_;  // may be empty: started without it
  fs::path address_file_;      // empty without the data directory's lock
  qm::UniqueFd listen_fd_;
  qm::UniqueFd wake_fd_;
  qm::Mutex reply_mu_;
  std::optional<std::string> reply_ QM_GUARDED_BY(reply_mu_);
  std::jthread thread_;  // last: it stops before the descriptors close
};

qm::Result<qm::UniqueFd, std::error_code> listen_at(const UnixAddress& address) {
  qm::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return qm::Unexpected{last_error()};
  if (::bind(fd.get(), address.get(), address.size) != 0 || ::listen(fd.get(), 16) != 0) {
    return qm::Unexpected{last_error()};
  }
  return fd;
}

// A name in the abstract namespace that no one can have taken first: the
// namespace is open to every user of the machine, so a name anyone could
// work out could be bound by someone else before us.
std::optional<fs::path> random_abstract_name() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) return std::nullopt;
  return fs::path(fmt::format("@quillmar-studio-{}-{:016x}", ::geteuid(), bits));
}

// The runtime directory's socket of a data directory, with the lock that
// decides who listens there.
struct RuntimeSlot {
  fs::path socket_path;
  UnixAddress address;
  qm::UniqueFd lock_fd;
};

// Listens for later launches: at the runtime directory's socket when it has
// that slot, else, holding the data directory, in the abstract namespace,
// where instance.address tells launches to look; else nowhere, and says why.
qm::Result<std::unique_ptr<SingleInstanceGuard>, std::error_code> become_first(
    std::optional<RuntimeSlot> slot, std::string unreachable_reason, ActivateCallback on_activate,
    bool reply_later, qm::UniqueFd data_lock_fd, const fs::path& data_dir) {
  qm::UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd) return qm::Unexpected{last_error()};
  Listening listening;
  qm::UniqueFd lock_fd;
  if (slot) {
    // With the lock ours, any socket file is what a dead instance left
    // behind.
    qm::Result<qm::UniqueFd, std::error_code> fd = qm::Unexpected{std::error_code{}};
    if (::unlink(slot->socket_path.c_str()) == 0 || errno == ENOENT) {
      fd = listen_at(slot->address);
    } else {
      fd = qm::Unexpected{last_error()};
    }
    if (fd.has_value()) {
      listening = {slot->socket_path, std::move(fd.value()), true};
      lock_fd = std::move(slot->lock_fd);
    } else {
      // Not listening there, the slot is not ours to hold: a launch that
      // takes it finds the data directory held and looks where
      // instance.address says.
      unreachable_reason = fmt::format("its socket {} cannot be made: {}",
                                       slot->socket_path.string(), fd.error().message());
    }
  }
  if (!listening.fd && data_lock_fd) {
    if (auto name = random_abstract_name()) {
      if (auto address = socket_address(*name); address.has_value()) {
        if (auto fd = listen_at(address.value()); fd.has_value()) {
          listening = {std::move(*name), std::move(fd.value()), false};
        }
      }
    }
  }
  if (listening.fd) {
    unreachable_reason.clear();
  } else if (unreachable_reason.empty()) {
    unreachable_reason = "it has no socket for them";
  }
  // Where launches from another runtime directory find us; best effort,
  // since such a launch that finds nothing only says the directory is taken.
  // Without a socket, what an earlier program wrote there goes.
  fs::path address_file;
  if (data_lock_fd) {
    address_file = data_dir / kAddressFile;
    if (listening.fd) {
      (void)qm::write_file_atomic(address_file, listening.where.native() + "\n", 0600);
    } else {
      ::unlink(address_file.c_str());
    }
  }
  auto first = std::make_unique<FirstInstance>(
      std::move(listening), std::move(lock_fd), std::move(wake_fd), std::move(on_activate),
      std::move(data_lock_fd), std::move(address_file), std::move(unreachable_reason));
  if (!reply_later) first->set_reply("");
  return std::unique_ptr<SingleInstanceGuard>(std::move(first));
}

// How the reply that follows the acknowledgement ended.
struct Reply {
  enum class Kind { kReplied, kEnded, kNoReply };
  Kind kind = Kind::kNoReply;
  std::string text;  // kReplied
};

// The reply that follows the acknowledgement, up to its end mark, or, from
// a program of an earlier version, up to the end of the stream. No reply
// when `deadline` passes first or kMaxInstanceReply bytes come without an
// end; ended when the program says it gave up on it, or the stream breaks.
Reply read_reply(int fd, qm::Deadline deadline) {
  std::string reply;
  char buffer[1024];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return {};
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return {Reply::Kind::kEnded};
    }
    if (n == 0) {
      if (reply.size() == 1 && reply[0] == kEnding) return {Reply::Kind::kEnded};
      if (reply.size() == 1 && reply[0] == kGaveUp) return {Reply::Kind::kNoReply};
      return {Reply::Kind::kReplied, std::move(reply)};
    }
    reply.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = reply.find(kReplyEnd); end != std::string::npos) {
      reply.resize(end);
      return {Reply::Kind::kReplied, std::move(reply)};
    }
    if (reply.size() > kMaxInstanceReply) return {};
  }
}

// What one attempt to tell the running instance came to.
struct Told {
  enum class Kind {
    kNobody,     // nobody listens (yet), or nothing acknowledged in time
    kOtherUser,  // the socket is another user's: nothing was sent
    kNoReply,    // heard, but no reply within reply_wait
    kEnded,      // heard, but the program ended before it replied
    kReplied,
  };
  Kind kind = Kind::kNobody;
  std::string reply;  // kReplied
  uid_t owner = 0;    // kOtherUser
};

Told tell_running_instance(const UnixAddress& address, const std::string& message,
                           qm::Deadline deadline, std::chrono::milliseconds reply_wait) {
  // Non-blocking: a program that is stopped with its backlog full makes
  // connect() fail at once (EAGAIN) rather than wait past the deadline.
  qm::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  if (::connect(fd.get(), address.get(), address.size) != 0) return {};
  // The working directory and the arguments are this user's, and the reply
  // is printed as the program's address: both only with a program of the
  // same user, as the listener takes launches only from its own user.
  if (const auto owner = peer_user(fd.get()); owner != ::geteuid()) {
    return {Told::Kind::kOtherUser, {}, owner.value_or(static_cast<uid_t>(-1))};
  }
  std::string_view rest = message;
  while (!rest.empty()) {
    if (!wait_for(fd.get(), POLLOUT, deadline)) return {};
    const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return {};
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd.get(), SHUT_WR);
  char ack = 0;
  if (!wait_for(fd.get(), POLLIN, deadline) || ::recv(fd.get(), &ack, 1, 0) != 1 || ack != kAck) {
    return {};
  }
  Reply reply = read_reply(fd.get(), qm::SteadyClock::now() + reply_wait);
  switch (reply.kind) {
    case Reply::Kind::kReplied:
      return {Told::Kind::kReplied, std::move(reply.text)};
    case Reply::Kind::kEnded:
      return {Told::Kind::kEnded};
    case Reply::Kind::kNoReply:
      break;
  }
  return {Told::Kind::kNoReply};
}

DataDirInUse data_dir_in_use(const fs::path& data_dir, DataDirInUse::Why why) {
  std::error_code ec;
  fs::path absolute = fs::absolute(data_dir, ec);
  return {ec ? data_dir : absolute.lexically_normal(), why};
}

// What a launch that told, or tried to tell, the running program ends with;
// nullopt when it found nobody listening and may try again.
std::optional<SingleInstance> told_outcome(Told told, const fs::path& data_dir,
                                           const fs::path& socket) {
  using Why = DataDirInUse::Why;
  switch (told.kind) {
    case Told::Kind::kNobody:
      return std::nullopt;
    case Told::Kind::kReplied:
      return SingleInstance{AnotherInstanceRuns{std::move(told.reply)}};
    case Told::Kind::kNoReply:
      return SingleInstance{data_dir_in_use(data_dir, Why::kNoReply)};
    case Told::Kind::kEnded:
      return SingleInstance{data_dir_in_use(data_dir, Why::kEnded)};
    case Told::Kind::kOtherUser: {
      DataDirInUse in_use = data_dir_in_use(data_dir, Why::kOtherUser);
      in_use.socket = socket;
      in_use.owner = told.owner;
      return SingleInstance{std::move(in_use)};
    }
  }
  return std::nullopt;
}

// The runtime directory's socket for `data_dir`, with its lock file open;
// an error when the directory cannot be had or made, the path is too long
// for a socket address, or the lock file cannot be made there.
qm::Result<RuntimeSlot, std::string> runtime_slot(const fs::path& data_dir,
                                                  const SingleInstanceOptions& options) {
  fs::path runtime_dir;
  if (options.runtime_dir) {
    runtime_dir = *options.runtime_dir;
  } else {
    auto found = qm::runtime_directory();
    if (!found.has_value()) {
      return qm::Unexpected{fmt::format("no private runtime folder could be made in {}: {}",
                                        found.error().dir.string(), found.error().error.message())};
    }
    runtime_dir = std::move(found.value());
  }
  RuntimeSlot slot;
  slot.socket_path = single_instance_socket_path(runtime_dir, data_dir);
  auto address = socket_address(slot.socket_path);
  if (!address.has_value()) {
    return qm::Unexpected{fmt::format("its socket {} cannot be made: {}", slot.socket_path.string(),
                                      address.error().message())};
  }
  slot.address = address.value();
  fs::path lock_path = slot.socket_path;
  lock_path.replace_extension(".lock");
  auto lock_fd = qm::open_fd(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!lock_fd.has_value()) {
    return qm::Unexpected{
        fmt::format("{} cannot be made: {}", lock_path.string(), lock_fd.error().message())};
  }
  slot.lock_fd = std::move(lock_fd.value());
  return slot;
}

}  // namespace

fs::path single_instance_socket_path(const fs::path& runtime_dir, const fs::path& data_dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(data_dir, ec);
  if (ec) absolute = data_dir;
  const std::string normal = absolute.lexically_normal().native();
  // "/a/b/" and "/a/b" are one directory.
  std::string_view key = normal;
  while (key.size() > 1 && key.back() == '/') key.remove_suffix(1);
  return runtime_dir / fmt::format("quillmar-studio-{:016x}.sock", fnv1a(key));
}

qm::Result<SingleInstance, std::error_code> acquire_single_instance(const fs::path& data_dir,
                                                                    ActivateCallback on_activate,
                                                                    SingleInstanceOptions options) {
  // Without a runtime directory's socket (none can be made there, or its
  // path is too long for an address), the data directory's lock alone
  // decides who is first, and launches find the first through
  // instance.address.
  std::optional<RuntimeSlot> slot;
  std::string no_slot;
  if (auto found = runtime_slot(data_dir, options); found.has_value()) {
    slot = std::move(found.value());
  } else {
    no_slot = std::move(found.error());
  }

  Activation activation{options.args, options.cwd.value_or("")};
  if (!options.cwd) {
    std::error_code ec;
    activation.cwd = fs::current_path(ec).native();
  }
  const std::string message = encode(activation);
  const qm::Deadline deadline = qm::SteadyClock::now() + options.connect_wait;
  for (;;) {
    int slot_error = 0;
    if (slot && ::flock(slot->lock_fd.get(), LOCK_EX | LOCK_NB) != 0) slot_error = errno;
    if (slot_error != 0 && slot_error != EWOULDBLOCK && slot_error != EINTR) {
      // A runtime directory without locks: as good as none.
      no_slot = fmt::format("its lock in {} cannot be taken: {}",
                            slot->socket_path.parent_path().string(),
                            std::generic_category().message(slot_error));
      slot.reset();
      continue;
    }
    if (slot_error == 0) {
      DataDirLock data_lock = lock_data_dir(data_dir, options.data_dir_fd);
      if (!data_lock.not_held.empty()) {
        if (slot) ::flock(slot->lock_fd.get(), LOCK_UN);
        return SingleInstance{DataDirNotHeld{data_dir, std::move(data_lock.not_held)}};
      }
      if (!data_lock.held_elsewhere) {
        auto first = become_first(std::move(slot), no_slot, std::move(on_activate),
                                  options.reply_later, std::move(data_lock.fd), data_dir);
        if (!first.has_value()) return qm::Unexpected{first.error()};
        return SingleInstance{std::move(first.value())};
      }
      // A program started from another runtime directory holds the data
      // directory: it is the one to hand over to. This runtime directory is
      // not ours to hold meanwhile.
      if (slot) ::flock(slot->lock_fd.get(), LOCK_UN);
      if (auto holder = data_dir_holder(data_dir)) {
        if (auto holder_address = socket_address(*holder); holder_address.has_value()) {
          if (auto outcome = told_outcome(tell_running_instance(holder_address.value(), message,
                                                                deadline, options.reply_wait),
                                          data_dir, *holder)) {
            return std::move(*outcome);
          }
        }
      }
    } else if (auto outcome = told_outcome(
                   tell_running_instance(slot->address, message, deadline, options.reply_wait),
                   data_dir, slot->socket_path)) {
      // Someone holds the lock; its listener may still be starting, and it
      // may also be exiting, in which case the lock comes free and we retry
      // it.
      return std::move(*outcome);
    }
    // Held, yet silent (a program stopped or frozen): named, whether it
    // holds the runtime directory's lock or the data directory's.
    if (qm::SteadyClock::now() >= deadline) {
      return SingleInstance{data_dir_in_use(data_dir, DataDirInUse::Why::kUnreachable)};
    }
    qm::sleep_for(20ms, {});
  }
}

}  // namespace quillmar::app::shell
