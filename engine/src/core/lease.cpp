#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "engine/core/conversation_store.hpp"
#include "engine/core/lease.hpp"
#include "engine/file_read.hpp"
#include "support/fs.hpp"
#include "support/subprocess.hpp"
#include "support/utf8.hpp"

namespace quillmar {

namespace {

constexpr std::string_view kUnknownHost = "unknown";

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

// The lease record in the file, or nullopt when the file cannot be read as
// UTF-8 text or does not decode (why is never reported).
std::optional<LeaseInfo> read_lease(const std::filesystem::path& path) {
  auto text = qm::read_text_file(path, kMaxSettingsFileBytes);
  if (!text) return std::nullopt;
  auto info = parse_lease_info(*text);
  if (!info) return std::nullopt;
  return std::move(*info);
}

// Whether a lease's host is this one. Leases written before the identity
// came from the machine's id name the identity of that time, which the
// host-id file still holds until the machine restarts.
bool is_this_host(const std::string& hostname) {
  const HostId& me = host_id();
  return hostname == me.host || (!me.earlier_host.empty() && hostname == me.earlier_host);
}

bool names_this_process(const LeaseInfo& info) {
  return info.pid == current_pid() && is_this_host(info.hostname);
}

// What a lease tells of whether its holder is still at work.
enum class Holder {
  // A process of this host that no longer exists: it crashed or was killed
  // without letting go, and its lease is free at once.
  Gone,
  // The very process of this host that wrote the lease, told by its start
  // ticks in the same boot: its lease is kept whatever the file's age.
  Alive,
  // May be the holder (another host's, or one that cannot be told apart):
  // its lease ages out.
  Unknown,
};

// Only this host's processes can be asked after, and only by an id that
// names one process: 0 or an id beyond pid_t would address whole process
// groups. A process that exists but is not ours to signal (EPERM) may be the
// holder. Where the lease records the holder's start ticks and boot, the
// process now holding its id is the holder exactly when it started at those
// ticks of that boot; the real-time clock plays no part, so no setting of it
// makes a live holder look like a later process, nor a later one like the
// holder however soon after the lease the holder was killed. Another boot's
// holder ended with that boot. Without them (a lease written before they
// were recorded), a process that started before the lease's process_start
// (which a holder takes after its own start) may be the holder; one that
// started clearly after it took the id over once the holder had gone.
// Where the start cannot be read, the process may be the holder.
Holder judge_holder(const LeaseInfo& info, qm::ProcessTable& processes) {
  if (!is_this_host(info.hostname)) return Holder::Unknown;
  if (info.pid == 0 || info.pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return Holder::Unknown;
  }
  const auto pid = static_cast<pid_t>(info.pid);
  if (::kill(pid, 0) != 0 && errno == ESRCH) return Holder::Gone;
  if (info.process_start_ticks && info.boot_id) {
    if (const std::optional<std::string> boot = processes.boot_id()) {
      if (*boot != *info.boot_id) return Holder::Gone;
      const std::optional<std::uint64_t> ticks = processes.start_ticks(pid);
      if (!ticks) return Holder::Unknown;
      return *ticks == *info.process_start_ticks ? Holder::Alive : Holder::Gone;
    }
  }
  const std::optional<qm::Timestamp> started = processes.start_time(pid);
  if (!started) return Holder::Unknown;
  // Moved back rather than the lease's time forward: a lease may say any time.
  const qm::Timestamp allowing{started->secs - qm::kProcessStartSlack.count(), started->nanos};
  return allowing > info.process_start ? Holder::Gone : Holder::Unknown;
}

// Sets the lease file's modification time to now when it still names this
// process. Reads and touches through one descriptor, so a file that another
// process put in its place meanwhile is never touched.
void touch_if_ours(const std::filesystem::path& path) {
  auto fd = qm::open_fd(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return;
  // Far more than any lease record; a bigger file is not ours.
  constexpr std::size_t kMaxBytes = 64 * 1024;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxBytes) return;
  }
  if (!qm::is_valid_utf8(text)) return;
  auto info = parse_lease_info(text);
  if (!info || !names_this_process(*info)) return;
  (void)::futimens(fd->get(), nullptr);
}

// Whether the file's last modification is at most `limit` ago (a time in the
// future counts as age 0); nullopt when its attributes cannot be read.
std::optional<bool> modified_within(const std::filesystem::path& path, std::chrono::seconds limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // 128-bit nanoseconds: modification times may be anything a user set.
  __int128 age = (static_cast<__int128>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
                 (now.tv_nsec - st.st_mtim.tv_nsec);
  if (age < 0) age = 0;
  return age <= static_cast<__int128>(limit.count()) * 1'000'000'000;
}

EngineError locked(const qm::Uuid& id, std::uint32_t pid, std::string host) {
  return EngineError::session_locked(id.to_string(), pid, std::move(host));
}

// The conversations whose leases this process holds, by canonical history
// directory and id. The lease file alone cannot tell two holders inside one
// process apart: both would write the same pid and host.
struct Claims {
  qm::Mutex mu;
  std::set<std::string> held QM_GUARDED_BY(mu);
};
Claims& claims() {
  static Claims* all = new Claims();  // never destroyed: leases may be let go during exit
  return *all;
}

std::string claim_key(const std::filesystem::path& history_dir, const qm::Uuid& id) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::weakly_canonical(history_dir, ec);
  if (ec) dir = std::filesystem::absolute(history_dir, ec).lexically_normal();
  return (dir / id.to_string()).string();
}

void drop_claim(const std::string& key) noexcept {
  if (key.empty()) return;
  Claims& c = claims();
  qm::MutexLock lk(c.mu);
  c.held.erase(key);
}

EngineResult<SessionLease> take_over(const std::filesystem::path& path, std::string_view record,
                                     qm::FileOps& ops) {
  // One rename replaces the old file, so a reader never sees a partial take-over.
  TRY(write_file_atomic(path, record, ops));
  return SessionLease(path);
}

}  // namespace

std::filesystem::path lease_path(const std::filesystem::path& history_dir, const qm::Uuid& id) {
  return history_dir / (id.to_string() + ".lock");
}

SessionLease& SessionLease::operator=(SessionLease&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
    claim_ = std::exchange(other.claim_, {});
    refresher_ = std::move(other.refresher_);
  }
  return *this;
}

void SessionLease::keep_fresh(std::shared_ptr<const qm::WaitClock> clock) {
  if (path_.empty() || refresher_.joinable() || !clock) return;
  try {
    refresher_ = std::jthread([path = path_, clock = std::move(clock)](std::stop_token stop) {
      while (clock->sleep_until(clock->now() + kLeaseRefreshEvery, stop)) touch_if_ours(path);
    });
  } catch (const std::system_error&) {
    // No thread to spare: the lease still holds for kLeaseStaleAfter, which
    // covers all but the longest turns.
  }
}

void SessionLease::release() noexcept {
  // The refresher goes first, so that no touch lands after the file is
  // deleted. It takes no lock and never calls into this hold, so joining it
  // cannot wait on anything the releasing thread holds; its sleep ends at
  // the stop request.
  if (refresher_.joinable()) {
    refresher_.request_stop();
    refresher_.join();
  }
  if (!path_.empty()) release_session_lease(path_);
  path_.clear();
  drop_claim(std::exchange(claim_, {}));
}

namespace {

EngineResult<SessionLease> acquire_file_lease(const std::filesystem::path& history_dir,
                                              const qm::Uuid& id, qm::FileOps& ops,
                                              qm::ProcessTable& processes) {
  std::filesystem::path path = lease_path(history_dir, id);
  const HostId& me = host_id();
  std::string record =
      encode_lease_info(LeaseInfo{current_pid(), me.host, qm::Timestamp::now(), me.process_start,
                                  me.process_start_ticks, me.boot_id});

  if (auto holder = read_lease(path)) {
    if (names_this_process(*holder)) return take_over(path, record, ops);
    const Holder judged = judge_holder(*holder, processes);
    if (judged == Holder::Gone) return take_over(path, record, ops);
    // A live holder's file may look old: a long turn whose refresher could
    // not start, or a clock set forward since it was touched.
    if (judged == Holder::Alive || modified_within(path, kLeaseStaleAfter).value_or(false)) {
      return qm::Unexpected{locked(id, holder->pid, std::move(holder->hostname))};
    }
    return take_over(path, record, ops);
  }

  // A failed write takes its file away again: left empty or cut off, it
  // would lock this session for kUnreadableLeaseStaleAfter.
  auto created = create_file_exclusive(path, record, 0666, ops);
  if (created) return SessionLease(path);
  if (created.error() != std::errc::file_exists) {
    return qm::Unexpected{EngineError::io(created.error())};
  }
  // Someone else's file appeared, or the one found above does not decode.
  // A decodable one belongs to a process that won the creation just now
  // (unless that process is already gone); an undecodable one may still be
  // being written.
  if (auto holder = read_lease(path)) {
    if (judge_holder(*holder, processes) == Holder::Gone) return take_over(path, record, ops);
    return qm::Unexpected{locked(id, holder->pid, std::move(holder->hostname))};
  }
  auto fresh = modified_within(path, kUnreadableLeaseStaleAfter);
  if (fresh.value_or(false)) {
    return qm::Unexpected{locked(id, 0, std::string(kUnknownHost))};
  }
  return take_over(path, record, ops);
}

}  // namespace

EngineResult<SessionLease> acquire_session_lease(const std::filesystem::path& history_dir,
                                                 const qm::Uuid& id, qm::FileOps& ops,
                                                 qm::ProcessTable& processes) {
  std::string key = claim_key(history_dir, id);
  {
    Claims& c = claims();
    qm::MutexLock lk(c.mu);
    if (!c.held.insert(key).second) {
      return qm::Unexpected{EngineError::session_busy(id.to_string())};
    }
  }
  auto lease = acquire_file_lease(history_dir, id, ops, processes);
  if (!lease) {
    drop_claim(key);
    return lease;
  }
  lease->claim_ = std::move(key);
  // The conversation's files are only replaced under its lease, so a
  // temporary of theirs found now is what a killed holder left.
  for (const std::filesystem::path& target :
       {meta_path(history_dir, id), messages_path(history_dir, id)}) {
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    ::unlink(temporary.c_str());
  }
  return lease;
}

namespace {

// The id whose file `name` may be: "<id>.lock", "<id>.json.tmp",
// "<id>.jsonl.tmp" or "<id>.json", with the id spelt as the writers spell it.
std::optional<qm::Uuid> session_file_id(std::string_view name) {
  for (std::string_view suffix : {".lock", ".json.tmp", ".jsonl.tmp", ".json"}) {
    if (!name.ends_with(suffix)) continue;
    std::string_view stem = name.substr(0, name.size() - suffix.size());
    auto id = qm::Uuid::parse(stem);
    if (id && id->to_string() == stem) return *id;
    return std::nullopt;
  }
  return std::nullopt;
}

bool name_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether the lease file names a holder that may still be at work: this
// process, or another of this host that exists. Takes no account of age: a
// live holder that has not refreshed its file is still not ours to end.
bool held_by_a_live_process(const std::filesystem::path& path) {
  auto holder = read_lease(path);
  if (!holder) return false;
  if (names_this_process(*holder)) return true;
  return is_this_host(holder->hostname) &&
         judge_holder(*holder, qm::system_process_table()) != Holder::Gone;
}

}  // namespace

void remove_unowned_session_files(const std::filesystem::path& history_dir) {
  std::set<std::string> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(history_dir, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (auto id = session_file_id(it->path().filename().native())) ids.insert(id->to_string());
  }
  for (const std::string& text : ids) {
    const qm::Uuid id = *qm::Uuid::parse(text);
    const std::filesystem::path meta = meta_path(history_dir, id);
    // A conversation with messages keeps its files: its next turn takes
    // over a lease its holder left and clears the temporaries then. One
    // stored when its session was made, and never prompted since, is kept
    // as long as an idle session is.
    auto unowned = [&] {
      if (name_exists(messages_path(history_dir, id))) return false;
      return !name_exists(meta) ||
             modified_within(meta, kUnpromptedConversationKeptFor) == std::optional<bool>(false);
    };
    if (!unowned() || held_by_a_live_process(lease_path(history_dir, id))) continue;
    // A holder that took the lease since is refused here; so is one of
    // another host whose lease is still fresh.
    auto lease = acquire_session_lease(history_dir, id);
    if (!lease) continue;
    if (unowned()) ::unlink(meta.c_str());
    lease->release();
  }
}

void release_session_lease(const std::filesystem::path& path) noexcept {
  auto holder = read_lease(path);
  if (!holder || !names_this_process(*holder)) return;  // gone, or taken over by another
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

const HostId& host_id() {
  static const HostId id = compute_host_id();
  return id;
}

std::optional<std::filesystem::path> default_host_id_file() {
  auto dir = qm::runtime_directory();
  if (!dir) return std::nullopt;
  return *dir / kHostIdFileName;
}

std::optional<std::string> read_host_id_file(const std::filesystem::path& path) {
  auto bytes = qm::read_small_file_nofollow(path, kHostIdFileMaxBytes);
  if (!bytes || !qm::is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view trimmed = qm::trim_white_space(*bytes);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> read_machine_id(std::span<const std::string_view> files) {
  for (std::string_view file : files) {
    auto bytes = qm::read_file(std::filesystem::path(file), 256);
    if (!bytes) continue;
    std::string id(qm::trim_white_space(*bytes));
    if (id.size() != 32) continue;
    bool hex = true;
    for (char& c : id) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    }
    if (!hex || id.find_first_not_of('0') == std::string::npos) continue;
    return id;
  }
  return std::nullopt;
}

std::optional<std::string> machine_host_id(const MachineInputs& machine) {
  // Fixed for this program: other programs that derive ids from the same
  // machine id get others.
  static constexpr std::string_view kKey = "io.quillmar.studio session lease host";
  const std::string data = machine.machine_id + "\n" + machine.pid_namespace;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
           &length) == nullptr ||
      length < 16) {
    return std::nullopt;
  }
  qm::Uuid id{};
  std::copy_n(digest, id.bytes.size(), id.bytes.begin());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return "host-" + id.to_string();
}

namespace {

// Sets the start ticks and boot id of this process in `id`, both or neither.
void record_own_start(HostId& id) {
  // A /proc of another pid namespace (a container given its host's) tells
  // of other processes by our ids: /proc/self then names another id, or none.
  const pid_t pid = ::getpid();
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self", ec);
  if (ec || self.native() != std::to_string(pid)) return;
  std::optional<std::uint64_t> ticks = qm::process_start_ticks(pid);
  std::optional<std::string> boot = qm::current_boot_id();
  if (!ticks || !boot) return;
  id.process_start_ticks = ticks;
  id.boot_id = std::move(boot);
}

}  // namespace

HostId compute_host_id(std::optional<std::string_view> computername,
                       const std::optional<MachineInputs>& machine,
                       const std::optional<std::filesystem::path>& host_id_file) {
  std::string earlier;
  auto identity = [&]() -> std::string {
    if (computername && qm::is_valid_utf8(*computername)) {
      std::string_view trimmed = qm::trim_white_space(*computername);
      if (!trimmed.empty()) return std::string(trimmed);
    }
    if (auto derived = machine ? machine_host_id(*machine) : std::nullopt) {
      // Lasts as the machine does. The host-id file is only read: what it
      // holds names this host in leases written before, until a restart
      // of the machine empties its folder.
      if (host_id_file) {
        if (auto stored = read_host_id_file(*host_id_file); stored && *stored != *derived) {
          earlier = std::move(*stored);
        }
      }
      return std::move(*derived);
    }
    if (!host_id_file) return "host-" + qm::Uuid::new_v4().to_string();
    if (auto stored = read_host_id_file(*host_id_file)) return *stored;
    std::string generated = "host-" + qm::Uuid::new_v4().to_string();
    // Exclusive creation: of two processes starting together, the one that
    // creates the file first gives both their identity.
    auto created = create_file_exclusive(*host_id_file, generated, 0600);
    if (!created && created.error() == std::errc::file_exists) {
      if (auto stored = read_host_id_file(*host_id_file)) return *stored;
    }
    return generated;
  }();
  HostId id{std::move(identity), qm::Timestamp::now(), std::nullopt, std::nullopt,
            std::move(earlier)};
  record_own_start(id);
  return id;
}

HostId compute_host_id(std::optional<std::string_view> computername,
                       const std::optional<std::filesystem::path>& host_id_file) {
  return compute_host_id(computername, std::nullopt, host_id_file);
}

HostId compute_host_id() {
  const char* computername = std::getenv("COMPUTERNAME");
  std::optional<std::string_view> value;
  if (computername != nullptr) value = computername;
  if (value) {
    // No file is needed (or created) when the variable decides.
    if (qm::is_valid_utf8(*value) && !qm::trim_white_space(*value).empty()) {
      return compute_host_id(value, std::nullopt, std::nullopt);
    }
  }
  // Without the namespace a process of a container that shares the
  // machine's id could not be told from one outside: the file decides then.
  std::optional<MachineInputs> machine;
  std::error_code ec;
  const std::filesystem::path pid_namespace =
      std::filesystem::read_symlink("/proc/self/ns/pid", ec);
  if (auto id = read_machine_id(); id && !ec && !pid_namespace.empty()) {
    machine = MachineInputs{std::move(*id), pid_namespace.string()};
  }
  return compute_host_id(value, machine, default_host_id_file());
}

}  // namespace quillmar
