// The application's one shared state (everything that outlives a single
// command) and the in-memory record of each agent profile.
//
// Locks: every mutable part sits behind a blocking lock that remembers
// poisoning (a holder that left by an exception); a poisoned lock stays
// poisoned. Accessors that answer a result report it as
// poisoned_lock_error(), the others leave the data untouched. Each accessor
// takes one lock, copies or changes what it needs and releases it before it
// returns: none holds two of these locks at once, and none is held across a
// wait on other work.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/analytics.hpp"
#include "app/app_db.hpp"
#include "app/connection/agent_connection.hpp"
#include "app/error.hpp"
#include "app/history_watcher.hpp"
#include "support/concurrency.hpp"

namespace quillmar {
class MemoryService;  // engine/rag/memory.hpp
}

namespace quillmar::app {

struct ConnectionStarter;  // app/agents/agent_start.hpp
class AppState;
struct ProfileRuntime;

// How resolve_or_start brings up a local connection it finds missing. The
// state only calls it; what a start takes (the engine, the events, the
// history watcher) lives above the state, with ConnectionStarter, the one
// implementation. Both calls block for a whole start, register the
// connection on success and answer the start's errors unchanged.
class LocalConnectionStarter {
 public:
  // The agent's own connection, "local:<profile>".
  virtual AppResult<void> start_profile_connection(AppState& state,
                                                   const std::shared_ptr<ProfileRuntime>& profile,
                                                   std::stop_token stop) const = 0;
  // The connection of `project`, an app.db row of `profile`.
  virtual AppResult<void> start_project_connection(AppState& state,
                                                   const std::shared_ptr<ProfileRuntime>& profile,
                                                   const ProjectRow& project,
                                                   std::stop_token stop) const = 0;

 protected:
  ~LocalConnectionStarter() = default;
};

// A built-in profile template. Constant data.
struct ProfileTemplate {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view icon;
  // Seeds a new profile's system.md, byte for byte.
  std::string_view system_prompt;
};

// The one built-in template, "general".
inline constexpr ProfileTemplate kGeneralTemplate{
    "general", "General", "A general-purpose assistant.", "ai-brain",
    "You are Quillmar, a general purpose, multiprovider LLM agent."};

// A value behind a poisoning reader-writer lock. The callables run while the
// lock is held: they must be short, must not take another lock of the
// application state, and must not wait on other threads. A callable that
// throws out of write() poisons the lock (the value may be half-changed);
// read() never poisons. Thread-safe. Waiting for the lock takes no stop
// token: no holder waits on anything, so the wait is as short as the
// longest callable.
template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  // f(const T&)'s value, or poisoned_lock_error() without calling f.
  template <class F>
  AppResult<std::invoke_result_t<F&, const T&>> read(F&& f) const {
    qm::PoisonableReadLock guard(lock_);
    if (guard.poisoned()) return poisoned();
    return call(f, std::as_const(value_));
  }

  // f(T&)'s value, or poisoned_lock_error() without calling f.
  template <class F>
  AppResult<std::invoke_result_t<F&, T&>> write(F&& f) {
    qm::PoisonableWriteLock guard(lock_);
    if (guard.poisoned()) return poisoned();
    return call(f, value_);
  }

  bool is_poisoned() const noexcept { return lock_.is_poisoned(); }

 private:
  static qm::Unexpected<AppError> poisoned() {
    return qm::Unexpected{lock_error_to_app_error(qm::LockError::kPoisoned)};
  }

  template <class F, class V>
  static AppResult<std::invoke_result_t<F&, V&>> call(F& f, V& value) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, V&>>) {
      f(value);
      return {};
    } else {
      return f(value);
    }
  }

  mutable qm::PoisonableSharedMutex lock_;
  T value_ QM_GUARDED_BY(lock_);
};

// ---- the connection registry ---------------------------------------------------

// Connection id to the registry's reference on the connection.
using ConnectionMap = std::map<std::string, std::shared_ptr<AgentConnection>, std::less<>>;
// Every live agent connection. Each operation below holds the lock for one
// map operation; a reference that leaves the map (removed or replaced) is
// released while the write lock is still held, which is why a connection's
// destructor must not take this lock.
using ConnectionRegistry = RwLocked<ConnectionMap>;

// A new reference to the connection under `id`; nullptr when there is none
// or the lock is poisoned.
std::shared_ptr<AgentConnection> find_connection(const ConnectionRegistry& registry,
                                                 std::string_view id);
// Stores `connection` under its id(), replacing (and releasing) the one there.
// A poisoned lock stores nothing and releases `connection`.
void register_connection(ConnectionRegistry& registry, std::shared_ptr<AgentConnection> connection);
// Removes the entry under `id`, if any. A poisoned lock removes nothing and
// reports nothing.
void remove_connection(ConnectionRegistry& registry, std::string_view id);
// Removes the entry under `id` only while it still holds `expected` (the
// same object): a connection restarted or re-registered meanwhile under the
// same id stays. True when an entry was removed; false for a missing or
// different entry and for a poisoned lock.
bool remove_connection_if_same(ConnectionRegistry& registry, std::string_view id,
                               const AgentConnection& expected);
// For a caller that holds the write lock (inside ConnectionRegistry::write):
// removes the entry and hands its reference over, or nullptr.
std::shared_ptr<AgentConnection> connection_map_remove(ConnectionMap& map, std::string_view id);

// ---- ProfileRuntime ------------------------------------------------------------

// The in-memory record of one agent profile, shared by std::shared_ptr
// between the application state and every command and task working on the
// profile; a profile removed from the state lives on until its last holder
// lets it go, and its history watcher stops then.
//
// The starts of one agent's connections under way, and the restarts that
// overtake them. A start reads config.toml when it begins; a restart asked
// for while it runs opens a new round, so that the start's result (built
// from what the file held before) is not taken for the agent the restart
// wants: the start is stopped and begins again from the file as it is.
//
// Thread-safe. The round is read and advanced under the connection
// registry's lock (a start registers its connection only if its round is
// still the current one); the mutex is held only to add, remove, stop or
// wait for attempts and restarts, never together with another lock.
class StartRounds {
 public:
  // One start, from its reading of config.toml to its registration. Stops
  // when the caller's token fires or a restart overtakes it.
  class Attempt {
   public:
    Attempt(const StartRounds& rounds, std::stop_token caller);
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    // No restart has come since the attempt began.
    bool current() const { return rounds_.round_.load(std::memory_order_acquire) == round_; }

   private:
    const StartRounds& rounds_;
    std::uint64_t key_ = 0;
    std::uint64_t round_ = 0;
    std::stop_source source_;
    std::stop_callback<std::function<void()>> forward_;
  };

  // One restart of the agent's running connections, from before it looks
  // for them to its end: a restart builds engines in the agent's folder.
  // Not admitted once the agent is deleted; one admitted before is stopped
  // by the deletion (stop_overtaken), which then waits for it to end
  // (wait_restarts_ended). Other restarts never stop it.
  class Restart {
   public:
    Restart(const StartRounds& rounds, std::stop_token caller);
    ~Restart();
    Restart(const Restart&) = delete;
    Restart& operator=(const Restart&) = delete;

    // False: the agent was deleted first, and nothing may be restarted.
    bool admitted() const { return admitted_; }
    // Fires when the caller's token does or the agent is deleted.
    std::stop_token token() const { return source_.get_token(); }

   private:
    const StartRounds& rounds_;
    bool admitted_ = false;
    std::uint64_t key_ = 0;
    std::stop_source source_;
    std::stop_callback<std::function<void()>> forward_;
  };

  // A restart was asked for: every attempt begun before is overtaken. Called
  // under the connection registry's write lock.
  void advance() const { round_.fetch_add(1, std::memory_order_acq_rel); }
  // Stops the overtaken attempts, so that they give up their wait for the
  // agent (an MCP server that never answers, say) and start again; once the
  // agent is retired, the restarts under way too.
  void stop_overtaken() const;
  // Blocks until no admitted restart is under way. For the deletion, after
  // retire() and stop_overtaken(): no restart is admitted any more, and
  // those under way have been stopped.
  void wait_restarts_ended() const;
  // The agent was deleted: every attempt is overtaken as by a restart, and
  // no start begins again. Called under the connection registry's write
  // lock, as advance().
  void retire() const {
    retired_.store(true, std::memory_order_release);
    advance();
  }
  bool retired() const { return retired_.load(std::memory_order_acquire); }

 private:
  mutable std::atomic<bool> retired_{false};
  mutable std::atomic<std::uint64_t> round_{0};
  mutable qm::Mutex mu_;
  mutable std::uint64_t next_key_ QM_GUARDED_BY(mu_) = 0;
  mutable std::map<std::uint64_t, std::pair<std::uint64_t, std::stop_source>> attempts_
      QM_GUARDED_BY(mu_);
  mutable std::map<std::uint64_t, std::stop_source> restarts_ QM_GUARDED_BY(mu_);
  mutable std::condition_variable_any restarts_ended_;
};

// Threads: the constant fields may be read from any thread without a lock;
// shared_memory_enabled is atomic; start_locks and history_watcher guard
// themselves. Nothing here blocks but those two locks, each held briefly.
struct ProfileRuntime {
  std::string id;
  // The data directory joined with "profiles" and the id.
  std::filesystem::path dir;
  // The shared providers file, the data directory's "providers.toml".
  std::filesystem::path providers_path;
  const ProfileTemplate* profile_template = &kGeneralTemplate;  // never null
  // The profile's shared-memory switch, changed in place by the switch
  // command and read whenever the profile's connections build their engine.
  std::shared_ptr<std::atomic<bool>> shared_memory_enabled;
  // A second reference to the state's shared memory; null when that is.
  std::shared_ptr<MemoryService> shared_memory;

  // One one-permit lock per connection id of this profile, created on first
  // use and never removed. A connection start holds the lock of its id until
  // it has finished, so a second start of the same id waits and then finds
  // the connection registered.
  struct StartLocks {
    qm::PoisonableMutex mu;
    std::map<std::string, std::shared_ptr<qm::TurnLock>, std::less<>> locks QM_GUARDED_BY(mu);
  };
  StartLocks start_locks;
  StartRounds start_rounds;
  // The profile's one history watcher; empty until its first connection
  // starts it.
  HistoryWatcherSlot history_watcher;

  // The lock for `connection_id`, created when missing. The mutex is held
  // only to find or create the entry; the caller waits on the returned lock
  // with no other lock held. Poisoned: poisoned_lock_error().
  AppResult<std::shared_ptr<qm::TurnLock>> start_lock(std::string_view connection_id);
  // Every start lock made so far, to wait on with no other lock held; none
  // when the mutex is poisoned.
  std::vector<std::shared_ptr<qm::TurnLock>> all_start_locks();
};

// A runtime as the field list describes it: `dir` and `providers_path` from
// `data_dir`, the general template, a new flag holding `shared_memory_on`,
// the given shared memory, no start locks and no history watcher. Touches no
// file; cannot fail.
std::shared_ptr<ProfileRuntime> new_profile_runtime(const std::filesystem::path& data_dir,
                                                    std::string profile_id,
                                                    std::shared_ptr<MemoryService> shared_memory,
                                                    bool shared_memory_on);

// The runtime in `runtimes` whose id is `id`; nullptr when none.
std::shared_ptr<ProfileRuntime> find_profile_runtime(
    const std::vector<std::shared_ptr<ProfileRuntime>>& runtimes, std::string_view id);

// ---- AppState ------------------------------------------------------------------

using ProfileMap = std::map<std::string, std::shared_ptr<ProfileRuntime>, std::less<>>;

// Built once by the set-up step and shared by std::shared_ptr from then on
// by the shell, every command and every background task; never replaced.
// Thread-safe: every member may be called from any thread at once.
// data_dir() and shared_memory() never change and take no lock; db and
// analytics guard themselves; the rest sit behind the RwLocked fields.
class AppState {
 public:
  // An empty connection registry; `profiles` keyed by each runtime's id (a
  // later runtime with an id already seen replaces the earlier one); the
  // selections as given; every lock free and unpoisoned.
  AppState(std::filesystem::path data_dir, std::shared_ptr<AppDb> db,
           std::shared_ptr<MemoryService> shared_memory, std::shared_ptr<Analytics> analytics,
           const std::vector<std::shared_ptr<ProfileRuntime>>& profiles,
           std::optional<std::string> active_profile, std::optional<std::string> active_server);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The application data directory.
  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  // The usage-analytics client; never null.
  const std::shared_ptr<Analytics>& analytics() const noexcept { return analytics_; }
  // app.db; every use goes through lock_db. Never null.
  const std::shared_ptr<AppDb>& db() const noexcept { return db_; }
  AppDb& app_db() const noexcept { return *db_; }
  // The memory shared by all agents; null when it could not be opened.
  const std::shared_ptr<MemoryService>& shared_memory() const noexcept { return shared_memory_; }

  // The fields behind their locks, for the operations that work on them
  // (the registry's functions above, tests that poison a lock).
  ConnectionRegistry& connections() noexcept { return connections_; }
  const ConnectionRegistry& connections() const noexcept { return connections_; }
  RwLocked<ProfileMap>& profiles() noexcept { return profiles_; }
  RwLocked<std::optional<std::string>>& active_profile_lock() noexcept { return active_profile_; }
  RwLocked<std::optional<std::string>>& active_server_lock() noexcept { return active_server_; }

  // The selected agent's id; nullopt when none is selected.
  AppResult<std::optional<std::string>> active_profile_id() const;
  AppResult<void> set_active_profile_id(std::optional<std::string> id);
  // The selected remote server's id; nullopt when none is selected.
  AppResult<std::optional<std::string>> active_server_id() const;
  AppResult<void> set_active_server_id(std::optional<std::string> id);

  // A new reference to every runtime, in id order.
  AppResult<std::vector<std::shared_ptr<ProfileRuntime>>> profile_runtimes() const;
  // The runtime of `id`; NotFound "agent profile '<id>' not found".
  AppResult<std::shared_ptr<ProfileRuntime>> profile(std::string_view id) const;
  // The selected agent's runtime; NotFound "there's no agent yet" when none
  // is selected, and profile()'s errors.
  AppResult<std::shared_ptr<ProfileRuntime>> active_profile() const;
  // Adds `runtime` under its id, replacing the runtime there.
  AppResult<void> insert_profile(std::shared_ptr<ProfileRuntime> runtime);
  // Removes the runtime of `id` (the state's reference only); true when one
  // was there.
  AppResult<bool> remove_profile(std::string_view id);

  // The connection a command works on, never starting one: the one under
  // `id` when given; otherwise the selected server's ("remote:<id>"), or
  // else the active agent's own ("local:<id>"; active_profile()'s errors).
  // A local id that is not registered: Starting "the agent is still
  // starting up"; any other: NotFound "connection '<id>' not found or
  // offline". A local id whose last start failed answers that start's
  // error instead of Starting (record_start_failure). Takes one lock at a
  // time; never blocks for long.
  AppResult<std::shared_ptr<AgentConnection>> resolve(const std::optional<std::string>& id) const;

  // The failure of the last start of local connection `id`, answered by
  // resolve() in place of Starting until a start of that id begins again:
  // an agent whose configuration the engine refuses is not "still starting
  // up" for ever. record_start_failure replaces a failure recorded before.
  void record_start_failure(std::string_view id, AppError error);
  void clear_start_failure(std::string_view id);
  std::optional<AppError> start_failure(std::string_view id) const;

  // resolve(), after starting a local connection that is not registered
  // yet with the starter set below: an agent's own id starts that agent's
  // connection (an id naming no agent starts nothing and resolves to
  // Starting), a project id starts the project of the app.db row it was
  // formed from (NotFound "connection '<id>' not found" when no row forms
  // it). Without a starter it is resolve(). Blocks for a whole start; run
  // it off the event loop. Errors: the start's, unchanged.
  AppResult<std::shared_ptr<AgentConnection>> resolve_or_start(const std::optional<std::string>& id,
                                                               std::stop_token stop = {});
  // Set by the set-up step before the first command; replaces the one there.
  // `Starter` is ConnectionStarter, which resolve_or_start only knows as a
  // LocalConnectionStarter: the state never depends on how a start is done.
  template <class Starter>
  void set_connection_starter(std::shared_ptr<Starter> starter) {
    static_assert(std::is_base_of_v<LocalConnectionStarter, Starter>);
    std::shared_ptr<const LocalConnectionStarter> local = starter;
    install_connection_starter(std::move(starter), std::move(local));
  }
  std::shared_ptr<const ConnectionStarter> connection_starter() const;

 private:
  const std::filesystem::path data_dir_;
  const std::shared_ptr<Analytics> analytics_;
  const std::shared_ptr<AppDb> db_;
  ConnectionRegistry connections_;
  const std::shared_ptr<MemoryService> shared_memory_;
  RwLocked<ProfileMap> profiles_;
  RwLocked<std::optional<std::string>> active_profile_;
  RwLocked<std::optional<std::string>> active_server_;
  struct InstalledStarter {
    std::shared_ptr<const ConnectionStarter> starter;
    std::shared_ptr<const LocalConnectionStarter> local;  // the same object
  };
  void install_connection_starter(std::shared_ptr<const ConnectionStarter> starter,
                                  std::shared_ptr<const LocalConnectionStarter> local);
  RwLocked<InstalledStarter> starter_;
  RwLocked<std::map<std::string, AppError, std::less<>>> start_failures_;
};

}  // namespace quillmar::app
