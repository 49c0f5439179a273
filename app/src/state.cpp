/*
 * Holds the application's shared state: connections by id, agent profiles, the selected profile
 * and server, and the last start failure for a connection id. Maps and slots sit behind locks that
 * can be poisoned, so accessors copy a value or shared reference out and either return the lock's
 * error or treat it as nothing found. Requests enter through resolve() or resolve_or_start(),
 * which settle on a connection id, look it up and explain a miss. StartRounds tracks starts and
 * restarts in progress so that a newer round or retirement can stop them; the round must be
 * advanced, or the agent retired, before stop_overtaken() is called.
 */
#include "app/state.hpp"

#include <string>
#include <utility>

#include "app/connection/connection_id.hpp"
#include "engine/rag/memory.hpp"

namespace quillmar::app {

// ---- the connection registry ---------------------------------------------------

std::shared_ptr<AgentConnection> find_connection(const ConnectionRegistry& registry,
                                                 std::string_view id) {
  // The shared reference is copied under the read lock, so the connection outlives a removal that
  // happens right after. A failed read and an unknown id both end as null.
  auto found = registry.read([&](const ConnectionMap& map) -> std::shared_ptr<AgentConnection> {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
  });
  return found ? std::move(*found) : nullptr;
}

void register_connection(ConnectionRegistry& registry,
                         std::shared_ptr<AgentConnection> connection) {
  if (!connection) return;
  // Copied out first, because the connection is moved into the map by the same call that needs the
  // key.
  std::string id = connection->id();
  // Assigning over an entry releases the replaced connection here, under the
  // write lock; with a poisoned lock `connection` is released on return.
  (void)registry.write(
      [&](ConnectionMap& map) { map.insert_or_assign(std::move(id), std::move(connection)); });
}

void remove_connection(ConnectionRegistry& registry, std::string_view id) {
  (void)registry.write([&](ConnectionMap& map) {
    auto it = map.find(id);
    if (it != map.end()) map.erase(it);
  });
}

// Removes the entry only while it still holds this very object, compared by address. If A under
// "x" was replaced by B, a late clean-up for A gets false and B stays, where remove_connection()
// would drop B.
bool remove_connection_if_same(ConnectionRegistry& registry, std::string_view id,
                               const AgentConnection& expected) {
  auto removed = registry.write([&](ConnectionMap& map) {
    auto it = map.find(id);
    if (it == map.end() || it->second.get() != &expected) return false;
    map.erase(it);
    return true;
  });
  // A failed lock counts as not removed.
  return removed && *removed;
}

// Works on the bare map and takes no lock, so the caller must already hold the one that guards it.
// Handing the reference back lets the caller release the connection after unlocking rather than
// inside erase().
std::shared_ptr<AgentConnection> connection_map_remove(ConnectionMap& map, std::string_view id) {
  auto it = map.find(id);
  if (it == map.end()) return nullptr;
  std::shared_ptr<AgentConnection> taken = std::move(it->second);
  map.erase(it);
  return taken;
}

// ---- StartRounds ---------------------------------------------------------------

StartRounds::Attempt::Attempt(const StartRounds& rounds, std::stop_token caller)
    : rounds_(rounds), forward_(std::move(caller), [this] { source_.request_stop(); }) {
  qm::MutexLock lk(rounds_.mu_);
  key_ = rounds_.next_key_++;
  // Read under the mutex that stop_overtaken() takes after it advanced the
  // round: an attempt it does not find has already seen the new round.
  round_ = rounds_.round_.load(std::memory_order_acquire);
  // Copies of a stop source share one stop state, so stopping the copy in the map stops this
  // attempt too.
  rounds_.attempts_.emplace(key_, std::pair{round_, source_});
}

StartRounds::Attempt::~Attempt() {
  qm::MutexLock lk(rounds_.mu_);
  rounds_.attempts_.erase(key_);
}

StartRounds::Restart::Restart(const StartRounds& rounds, std::stop_token caller)
    : rounds_(rounds), forward_(std::move(caller), [this] { source_.request_stop(); }) {
  qm::MutexLock lk(rounds_.mu_);
  // Read under the mutex that stop_overtaken() takes after retire(): a
  // restart it does not find sees the agent retired here.
  if (rounds_.retired()) return;
  // Set only on admission, so that the destructor of a refused restart neither erases a key it did
  // not get nor wakes waiters.
  admitted_ = true;
  key_ = rounds_.next_key_++;
  rounds_.restarts_.emplace(key_, source_);
}

StartRounds::Restart::~Restart() {
  if (!admitted_) return;
  {
    // The map shrinks under the mutex, so a waiter in wait_restarts_ended() cannot find it filled,
    // miss this change and then sleep through the notification.
    qm::MutexLock lk(rounds_.mu_);
    rounds_.restarts_.erase(key_);
  }
  rounds_.restarts_ended_.notify_all();
}

void StartRounds::stop_overtaken() const {
  std::vector<std::stop_source> overtaken;
  {
    qm::MutexLock lk(mu_);
    const std::uint64_t now = round_.load(std::memory_order_acquire);
    for (const auto& [key, attempt] : attempts_) {
      // With the round at 4, attempts registered in rounds 3, 3 and 4 yield the first two; the
      // third goes on.
      if (attempt.first != now) overtaken.push_back(attempt.second);
    }
    // Restarts carry no round, so an advance alone leaves them running; retirement stops those
    // still registered.
    if (retired()) {
      for (const auto& [key, source] : restarts_) overtaken.push_back(source);
    }
  }
  // Outside the mutex: stopping runs the attempts' callbacks.
  for (auto& source : overtaken) source.request_stop();
}

// Waits without stopping anything, so it belongs after the agent is retired, which keeps new
// restarts out of the map, and after stop_overtaken(). A thread that holds an admitted Restart
// must not call it: its own entry would keep the map from emptying.
void StartRounds::wait_restarts_ended() const {
  qm::MutexLock lk(mu_);
  restarts_ended_.wait(lk, [&]() QM_REQUIRES(mu_) { return restarts_.empty(); });
}

// ---- ProfileRuntime ------------------------------------------------------------

AppResult<std::shared_ptr<qm::TurnLock>> ProfileRuntime::start_lock(
    std::string_view connection_id) {
  // Lookup and creation share one hold of the mutex, so two callers with the same id get the same
  // TurnLock.
  qm::PoisonableLock guard(start_locks.mu);
  if (guard.poisoned()) return qm::Unexpected{lock_error_to_app_error(qm::LockError::kPoisoned)};
  auto it = start_locks.locks.find(connection_id);
  if (it == start_locks.locks.end()) {
    it = start_locks.locks.emplace(std::string(connection_id), qm::TurnLock::create()).first;
  }
  return it->second;
}

// Gives a snapshot: locks created afterwards are missing from it. A poisoned mutex yields an empty
// list, which the caller cannot tell from having no locks.
std::vector<std::shared_ptr<qm::TurnLock>> ProfileRuntime::all_start_locks() {
  std::vector<std::shared_ptr<qm::TurnLock>> out;
  qm::PoisonableLock guard(start_locks.mu);
  if (guard.poisoned()) return out;
  for (const auto& [connection_id, lock] : start_locks.locks) out.push_back(lock);
  return out;
}

std::shared_ptr<ProfileRuntime> new_profile_runtime(const std::filesystem::path& data_dir,
                                                    std::string profile_id,
                                                    std::shared_ptr<MemoryService> shared_memory,
                                                    bool shared_memory_on) {
  auto runtime = std::make_shared<ProfileRuntime>();
  // Must come before profile_id is moved from below. With data_dir "/d" and id "a" the folder is
  // /d/profiles/a, while providers.toml sits directly in /d and is common to the profiles there.
  runtime->dir = data_dir / "profiles" / profile_id;
  runtime->providers_path = data_dir / "providers.toml";
  runtime->id = std::move(profile_id);
  runtime->profile_template = &kGeneralTemplate;
  // Each runtime gets its own switch, so changing it for one leaves the others alone, even where
  // they share the memory service itself.
  runtime->shared_memory_enabled = std::make_shared<std::atomic<bool>>(shared_memory_on);
  runtime->shared_memory = std::move(shared_memory);
  return runtime;
}

std::shared_ptr<ProfileRuntime> find_profile_runtime(
    const std::vector<std::shared_ptr<ProfileRuntime>>& runtimes, std::string_view id) {
  for (const auto& runtime : runtimes) {
    if (runtime && runtime->id == id) return runtime;
  }
  return nullptr;
}

// ---- AppState ------------------------------------------------------------------

namespace {

// Null runtimes are dropped, and of two with the same id the later one wins, where
// find_profile_runtime() on the same list would return the first.
ProfileMap profile_map(const std::vector<std::shared_ptr<ProfileRuntime>>& profiles) {
  ProfileMap map;
  for (const auto& runtime : profiles) {
    if (runtime) map.insert_or_assign(runtime->id, runtime);
  }
  return map;
}

}  // namespace

// The active ids are stored as given; an active profile that is not in the list shows up only as
// an error from active_profile().
AppState::AppState(std::filesystem::path data_dir, std::shared_ptr<AppDb> db,
                   std::shared_ptr<MemoryService> shared_memory,
                   std::shared_ptr<Analytics> analytics,
                   const std::vector<std::shared_ptr<ProfileRuntime>>& profiles,
                   std::optional<std::string> active_profile,
                   std::optional<std::string> active_server)
    : data_dir_(std::move(data_dir)),
      analytics_(std::move(analytics)),
      db_(std::move(db)),
      shared_memory_(std::move(shared_memory)),
      profiles_(profile_map(profiles)),
      active_profile_(std::move(active_profile)),
      active_server_(std::move(active_server)) {}

// An error means that the lock failed; a value holding nullopt means that no profile is selected.
AppResult<std::optional<std::string>> AppState::active_profile_id() const {
  return active_profile_.read([](const std::optional<std::string>& id) { return id; });
}

AppResult<void> AppState::set_active_profile_id(std::optional<std::string> id) {
  return active_profile_.write([&](std::optional<std::string>& slot) { slot = std::move(id); });
}

AppResult<std::optional<std::string>> AppState::active_server_id() const {
  return active_server_.read([](const std::optional<std::string>& id) { return id; });
}

AppResult<void> AppState::set_active_server_id(std::optional<std::string> id) {
  return active_server_.write([&](std::optional<std::string>& slot) { slot = std::move(id); });
}

// Copies the references, so the caller can walk the list and start connections without holding the
// lock; a profile removed meanwhile stays alive as long as the list does.
AppResult<std::vector<std::shared_ptr<ProfileRuntime>>> AppState::profile_runtimes() const {
  return profiles_.read([](const ProfileMap& map) {
    std::vector<std::shared_ptr<ProfileRuntime>> out;
    out.reserve(map.size());
    for (const auto& [id, runtime] : map) out.push_back(runtime);
    return out;
  });
}

AppResult<std::shared_ptr<ProfileRuntime>> AppState::profile(std::string_view id) const {
  auto found = TRY(profiles_.read([&](const ProfileMap& map) -> std::shared_ptr<ProfileRuntime> {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
  }));
  if (!found) {
    return qm::Unexpected{AppError::not_found("agent profile '" + std::string(id) + "' not found")};
  }
  return found;
}

// The id and the map are read under separate locks, so a profile removed in between gives the
// not-found error of profile().
AppResult<std::shared_ptr<ProfileRuntime>> AppState::active_profile() const {
  const std::optional<std::string> id = TRY(active_profile_id());
  if (!id) return qm::Unexpected{AppError::not_found("there's no agent yet")};
  return profile(*id);
}

AppResult<void> AppState::insert_profile(std::shared_ptr<ProfileRuntime> runtime) {
  if (!runtime) return {};
  std::string id = runtime->id;
  return profiles_.write(
      [&](ProfileMap& map) { map.insert_or_assign(std::move(id), std::move(runtime)); });
}

// Returns false for an unknown id. The selection is left as it is: after the active profile is
// removed, active_profile() reports not found until another one is set.
AppResult<bool> AppState::remove_profile(std::string_view id) {
  // The runtime leaves the map under the lock but is released after it: its
  // last reference may stop a history watcher, which waits for a thread.
  std::shared_ptr<ProfileRuntime> removed;
  TRY(profiles_.write([&](ProfileMap& map) {
    auto it = map.find(id);
    if (it == map.end()) return;
    removed = std::move(it->second);
    map.erase(it);
  }));
  return removed != nullptr;
}

// An explicit id wins, then the selected server, then the active profile, whose errors can
// therefore surface only when the first two are absent. With no id and server "s", the remote id
// of "s" is looked up.
AppResult<std::shared_ptr<AgentConnection>> AppState::resolve(
    const std::optional<std::string>& id) const {
  std::string wanted;
  if (id) {
    wanted = *id;
  } else if (auto server = TRY(active_server_id())) {
    wanted = ConnectionId::remote(*server).str();
  } else {
    wanted = ConnectionId::local(TRY(active_profile())->id).str();
  }
  // Comes before the failure check, so a recorded failure is ignored while a connection is
  // registered.
  if (auto found = find_connection(connections_, wanted)) return found;
  if (is_local_connection_id(wanted)) {
    if (auto failed = start_failure(wanted)) return qm::Unexpected{std::move(*failed)};
    return qm::Unexpected{AppError::starting("the agent is still starting up")};
  }
  return qm::Unexpected{AppError::not_found("connection '" + wanted + "' not found or offline")};
}

AppResult<std::shared_ptr<AgentConnection>> AppState::resolve_or_start(
    const std::optional<std::string>& id, std::stop_token stop) {
  std::shared_ptr<const LocalConnectionStarter> starter;
  // The starter is copied out so that a start, which may take long, does not run under this lock.
  // If the read fails it stays null and the call is a plain lookup.
  if (auto installed = starter_.read([](const InstalledStarter& slot) { return slot.local; })) {
    starter = std::move(*installed);
  }
  // A start needs an explicit local id without a connection; a missing id is resolved as it stands
  // and does not start the active profile.
  if (!starter || !id || !is_local_connection_id(*id) || find_connection(connections_, *id))
    return resolve(id);
  if (is_project_connection_id(*id)) {
    std::vector<ProjectRow> rows = TRY(list_project_rows(*db_));
    // Matched on the id the row forms, whole: a project id under another
    // agent's prefix names no project.
    const ProjectRow* row = nullptr;
    for (const auto& candidate : rows) {
      if (ConnectionId::project(candidate.profile_id, candidate.id).str() == *id) {
        row = &candidate;
        break;
      }
    }
    if (!row) return qm::Unexpected{AppError::not_found("connection '" + *id + "' not found")};
    auto runtime = TRY(profile(row->profile_id));
    TRY(starter->start_project_connection(*this, runtime, *row, stop));
  } else {
    for (const auto& runtime : TRY(profile_runtimes())) {
      // No null check is needed, since profile_map() and insert_profile() both keep null runtimes
      // out.
      if (ConnectionId::local(runtime->id).str() != *id) continue;
      TRY(starter->start_profile_connection(*this, runtime, stop));
      break;
    }
  }
  // A start that fails has already returned its error; after one that succeeds the connection is
  // taken from the registry, so the starter has to have registered it by then.
  return resolve(id);
}

// Replaces an earlier failure for the id. Registering a connection does not clear it, so without
// clear_start_failure() the old error comes back from resolve() once that connection is gone.
void AppState::record_start_failure(std::string_view id, AppError error) {
  (void)start_failures_.write([&](std::map<std::string, AppError, std::less<>>& failures) {
    failures.insert_or_assign(std::string(id), std::move(error));
  });
}

void AppState::clear_start_failure(std::string_view id) {
  (void)start_failures_.write([&](std::map<std::string, AppError, std::less<>>& failures) {
    if (auto it = failures.find(id); it != failures.end()) failures.erase(it);
  });
}

std::optional<AppError> AppState::start_failure(std::string_view id) const {
  auto found = start_failures_.read(
      [&](const std::map<std::string, AppError, std::less<>>& failures) -> std::optional<AppError> {
        auto it = failures.find(id);
        if (it == failures.end()) return std::nullopt;
        return it->second;
      });
  // A failed read looks like no failure, so resolve() then says that the agent is still starting.
  return found ? std::move(*found) : std::nullopt;
}

// Both are replaced in one write, so a reader of the slot does not meet a new one beside an old
// one. A null local starter turns resolve_or_start() into a plain lookup.
void AppState::install_connection_starter(std::shared_ptr<const ConnectionStarter> starter,
                                          std::shared_ptr<const LocalConnectionStarter> local) {
  (void)starter_.write([&](InstalledStarter& slot) {
    slot.starter = std::move(starter);
    slot.local = std::move(local);
  });
}

std::shared_ptr<const ConnectionStarter> AppState::connection_starter() const {
  auto starter = starter_.read([](const InstalledStarter& slot) { return slot.starter; });
  return starter ? *starter : nullptr;
}

}  // namespace quillmar::app
