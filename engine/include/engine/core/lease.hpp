// Session leases: a lease file keeps two processes from running turns of one
// conversation at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/error.hpp"
#include "support/concurrency.hpp"
#include "support/fs.hpp"
#include "support/subprocess.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace quillmar {

struct LeaseInfo {
  std::uint32_t pid = 0;
  std::string hostname;
  qm::Timestamp acquired_at;
  qm::Timestamp process_start;
  // The holder's start in clock ticks after the boot and the boot's id, as
  // the kernel told them (HostId). Leases written before they were recorded,
  // or by a holder that could not read them, have neither.
  std::optional<std::uint64_t> process_start_ticks;
  std::optional<std::string> boot_id;
  friend bool operator==(const LeaseInfo&, const LeaseInfo&) = default;
};

// Indented JSON (two spaces), members pid, hostname, acquired_at,
// process_start, then process_start_ticks and boot_id where known; no final
// line feed. Readers skip members they do not know, so a lease with the
// last two still reads as before where they are not known.
std::string encode_lease_info(const LeaseInfo& info);
// Any decoding failure means "unreadable lease"; callers never report why.
EngineResult<LeaseInfo> parse_lease_info(std::string_view text);

// A readable lease of another holder is fresh up to this age (inclusive); an
// older one is taken over, its holder presumed gone.
inline constexpr std::chrono::seconds kLeaseStaleAfter{1800};
// How often a hold that keeps its lease fresh touches the file: well inside
// kLeaseStaleAfter, so a long turn never looks abandoned.
inline constexpr std::chrono::seconds kLeaseRefreshEvery{60};
// The same for a lease file that does not decode: a holder may still be
// writing it.
inline constexpr std::chrono::seconds kUnreadableLeaseStaleAfter{10};

inline constexpr std::string_view kHostIdFileName = "quillmar-host-id";
// The host-id file holds "host-" + a UUID; anything much longer is not ours.
inline constexpr std::size_t kHostIdFileMaxBytes = 256;

// Where the machine's own id is read, the first usable one (machine-id(5)).
inline constexpr std::string_view kMachineIdFiles[] = {"/etc/machine-id",
                                                       "/var/lib/dbus/machine-id"};

// The host identity of this process and the moment the process recorded as
// its start (when it computed the identity).
struct HostId {
  std::string host;
  qm::Timestamp process_start;
  // This process's start in clock ticks after the boot, and the boot's id:
  // what tells it from a later process given its id whatever the real-time
  // clock does. Both or neither: neither where /proc cannot tell them for
  // this process (or tells of another pid namespace's).
  std::optional<std::uint64_t> process_start_ticks;
  std::optional<std::string> boot_id;
  // Another identity this host had since it started, which leases written
  // then may name: the host-id file's, when `host` comes from the machine's
  // id. Empty when there is none.
  std::string earlier_host;
  friend bool operator==(const HostId&, const HostId&) = default;
};

// history_dir / (id text + ".lock")
std::filesystem::path lease_path(const std::filesystem::path& history_dir, const qm::Uuid& id);

// A process's hold on one session's lease file. Move-only; letting go of it
// (release() or destruction) stops the refresher (keep_fresh), then calls
// release_session_lease, which deletes the file only while it still names
// this process. Not thread-safe itself; the holder is one turn.
class SessionLease {
 public:
  SessionLease() = default;  // holds nothing
  explicit SessionLease(std::filesystem::path path) : path_(std::move(path)) {}
  SessionLease(SessionLease&& other) noexcept
      : path_(std::exchange(other.path_, {})),
        claim_(std::exchange(other.claim_, {})),
        refresher_(std::move(other.refresher_)) {}
  SessionLease& operator=(SessionLease&& other) noexcept;
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;
  ~SessionLease() { release(); }

  bool held() const noexcept { return !path_.empty(); }
  const std::filesystem::path& path() const noexcept { return path_; }

  // Starts a thread that touches the lease file every kLeaseRefreshEvery of
  // `clock` for as long as this hold lasts, so that no other process takes
  // over a lease whose turn runs longer than kLeaseStaleAfter. It only sets
  // the modification time of a file that still names this process; a file
  // taken over or removed meanwhile is left alone, never recreated. Returns at
  // once. Does nothing when nothing is held or a refresher runs already; when
  // no thread can be started the file simply is not refreshed. The thread
  // owns copies of the path and the clock and takes no lock, so letting go
  // may always stop and join it.
  void keep_fresh(std::shared_ptr<const qm::WaitClock> clock);
  void release() noexcept;

 private:
  friend EngineResult<SessionLease> acquire_session_lease(const std::filesystem::path&,
                                                          const qm::Uuid&, qm::FileOps&,
                                                          qm::ProcessTable&);
  std::filesystem::path path_;
  // This process's claim on the conversation (see acquire_session_lease).
  std::string claim_;
  std::jthread refresher_;
};

// Takes the session's lease: creates the lease file, or replaces it when it
// names this process and host, when it names this host and a process that no
// longer exists (a holder that crashed or was killed, whose id may since
// name another process), when another holder's file is older than
// kLeaseStaleAfter, or when an undecodable file is older than
// kUnreadableLeaseStaleAfter (ages by the file's modification time; a time in
// the future is age 0). Whether this host's holder still exists is told by
// the start ticks and boot id that the lease records, which no setting of
// the real-time clock changes: a process with its pid and those start ticks
// in the same boot is the holder, whose lease is kept whatever its age;
// other start ticks, or another boot, mean the holder is gone. A lease
// without them (one written before they were recorded) is judged by its
// process_start: a process with its pid that started clearly after it is not
// the holder. Otherwise SessionLocked with the holder's pid and
// host (pid 0 and "unknown" for an undecodable file); Io when the file cannot
// be created or written. A lease that this process already holds through
// another SessionLease is not taken over: that is a second turn on the same
// conversation, refused with SessionBusy. Once the lease is held, the
// temporaries that replacing the conversation's files uses (its ".json.tmp"
// and ".jsonl.tmp"), which only a holder writes, are removed: a holder
// killed mid-write leaves them. Blocking; takes only a short
// process-wide lock. The file is created, written and replaced through `ops`;
// processes are asked after through `processes`.
// A failed take-over leaves the file it meant to replace as it was.
EngineResult<SessionLease> acquire_session_lease(
    const std::filesystem::path& history_dir, const qm::Uuid& id,
    qm::FileOps& ops = qm::system_file_ops(),
    qm::ProcessTable& processes = qm::system_process_table());
// How long a conversation stored when its session was made (a metadata
// file and no message file) is kept without a prompt: as long as an idle
// session is kept in memory.
inline constexpr std::chrono::seconds kUnpromptedConversationKeptFor{604800};

// Removes what belongs to no conversation in the history folder: what a
// process killed while it first wrote a conversation leaves ("<id>.lock",
// "<id>.json.tmp", "<id>.jsonl.tmp" of an id with neither "<id>.json" nor
// "<id>.jsonl"), and a conversation never prompted ("<id>.json" without
// "<id>.jsonl") whose metadata is older than kUnpromptedConversationKeptFor,
// with its leftovers. Each such id's lease is taken as acquire_session_lease
// takes it (which removes the temporaries) and let go again (which removes
// the lease file), so nothing a holder still writes is touched; a lease that
// names this process, or a process of this host that may still be its holder
// (as acquire_session_lease tells one), is left alone whatever its age. Only
// names in the canonical spelling of an id count. Never fails: what cannot be
// removed stays.
void remove_unowned_session_files(const std::filesystem::path& history_dir);

// Deletes the lease file when it decodes and names this process and host;
// leaves it alone otherwise. Never fails.
void release_session_lease(const std::filesystem::path& path) noexcept;

// What a host identity is derived from where the machine has an id.
struct MachineInputs {
  std::string machine_id;     // 32 lowercase hex digits
  std::string pid_namespace;  // as /proc/self/ns/pid names it
};

// This process's identity, computed by compute_host_id() on first use and
// the same for every later call; thread-safe (concurrent first callers wait
// for the one computation).
const HostId& host_id();
// "COMPUTERNAME" when set, UTF-8 and not blank (trimmed); otherwise one
// derived from the machine's id (read_machine_id()) and this process's pid
// namespace, which lasts as the machine does, across restarts and logouts;
// where either cannot be read, the host-id file (default_host_id_file()), created with a new
// "host-<uuid>" identity when missing. Never fails: an identity that cannot
// be stored lives only in this process.
HostId compute_host_id();
// The same with the inputs given: `computername` stands for the environment
// variable (nullopt when unset), `machine` for the machine's id and the pid
// namespace (nullopt when there is no machine id), `host_id_file` for the
// file (nullopt when there is no usable place for it).
HostId compute_host_id(std::optional<std::string_view> computername,
                       const std::optional<MachineInputs>& machine,
                       const std::optional<std::filesystem::path>& host_id_file);
// As the above without a machine id.
HostId compute_host_id(std::optional<std::string_view> computername,
                       const std::optional<std::filesystem::path>& host_id_file);
// "host-" + a UUID (version 4 in form) made of a keyed hash of the machine's
// id and the pid namespace: the id itself is not to be shown to others
// (machine-id(5)), and lease files may be. A process in a pid namespace of
// its own (a container or sandbox that shares the machine's id) is another
// host to leases, whose process ids only mean something within one
// namespace. Nullopt when the hash cannot be made (the host-id file decides
// then).
std::optional<std::string> machine_host_id(const MachineInputs& machine);
// The machine's id from the first of `files` that holds one: 32 hex digits
// (lowercased), white space around them ignored, all zeros (not yet set)
// refused.
std::optional<std::string> read_machine_id(
    std::span<const std::string_view> files = kMachineIdFiles);
// kHostIdFileName in the per-user runtime directory; nullopt when that
// directory is unusable. Not the shared temp directory: there any user could
// plant the file (a chosen identity, a link, a FIFO).
std::optional<std::filesystem::path> default_host_id_file();
// The file's text, trimmed of white space; nullopt when it is blank or cannot
// be read as UTF-8 text. Reads at most kHostIdFileMaxBytes of a regular file
// owned by us; never follows a link and never blocks on a FIFO.
std::optional<std::string> read_host_id_file(const std::filesystem::path& path);

}  // namespace quillmar
