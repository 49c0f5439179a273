/*
 * Checks how the application state keeps agent runtimes, the current selections and the connection
 * registry, and what lookups answer when an entry is missing or a lock is poisoned. The fixture
 * builds a real state over a database in a temporary directory, while fake connections stand in
 * for running agents. Tests of the registry alone need no state and work on a bare
 * ConnectionRegistry. Poisoning is done by throwing inside a write, after which the same accessors
 * are asked again. The resolve cases join both halves: selections come from the state, connections
 * from its registry.
 */
#include "app/state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_connection.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app {
namespace {

using fakes::FakeConnection;
namespace fs = std::filesystem;

// Keeps the order of the input, so comparing the result with a list checks the order of the
// runtimes as well as which ones are there.
std::vector<std::string> ids_of(const std::vector<std::shared_ptr<ProfileRuntime>>& runtimes) {
  std::vector<std::string> ids;
  for (const auto& r : runtimes) ids.push_back(r->id);
  return ids;
}

// Works on the state's locks and on a bare registry alike, since both offer write and is_poisoned.
// It returns void because ASSERT_TRUE needs that. A failed assertion here leaves only this
// function, and the calling test goes on.
template <class T>
void poison(RwLocked<T>& locked) {
  // The exception has to come back out of write: the lock notes the failure but does not swallow
  // it.
  EXPECT_THROW((void)locked.write([](T&) { throw std::runtime_error("a task failed"); }),
               std::runtime_error);
  ASSERT_TRUE(locked.is_poisoned());
}

// GoogleTest builds a new fixture for each test, so database files are not carried from one test
// to the next.
class AppStateTest : public ::testing::Test {
 protected:
  // Profiles and selections come from the arguments. The function returns a value, so it cannot
  // use ASSERT macros: it records a failure, returns null, and callers must check the pointer
  // before using it.
  std::shared_ptr<AppState> make_state(std::vector<std::shared_ptr<ProfileRuntime>> profiles,
                                       std::optional<std::string> active_profile = std::nullopt,
                                       std::optional<std::string> active_server = std::nullopt) {
    auto conn = open_app_db(dir_.path());
    EXPECT_TRUE(conn.has_value());
    if (!conn) return nullptr;
    // The database is shared because analytics is set up on it first and the state then receives
    // the same object.
    auto db = std::make_shared<AppDb>(std::move(*conn));
    auto analytics = init_analytics(*db, AnalyticsSettings{});
    EXPECT_TRUE(analytics.has_value());
    if (!analytics) return nullptr;
    return std::make_shared<AppState>(dir_.path(), db, nullptr, *analytics, profiles,
                                      std::move(active_profile), std::move(active_server));
  }
  // Uses the same root directory as make_state, so a runtime's paths lie under the directory its
  // state was opened on.
  std::shared_ptr<ProfileRuntime> runtime(std::string id) {
    return new_profile_runtime(dir_.path(), std::move(id), nullptr, false);
  }

  // Several make_state calls in one test open the same directory one after another, as the
  // table-driven tests do for each case.
  qm::testing::TempDir dir_;
};

TEST_F(AppStateTest, NewRuntimeDerivesItsPathsAndOwnsAFreshSwitch) {
  auto memory = std::shared_ptr<MemoryService>();  // absent shared memory
  auto on = new_profile_runtime("/data", "p1", memory, true);
  auto off = new_profile_runtime("/data", "p2", memory, false);
  EXPECT_EQ(on->id, "p1");
  EXPECT_EQ(on->dir, fs::path("/data/profiles/p1"));
  EXPECT_EQ(on->providers_path, fs::path("/data/providers.toml"));
  EXPECT_EQ(on->profile_template->id, "general");
  EXPECT_EQ(on->profile_template->system_prompt.size(), 61u);
  // The switch holds what the caller asked for, even though no memory service was passed.
  EXPECT_TRUE(on->shared_memory_enabled->load());
  EXPECT_FALSE(off->shared_memory_enabled->load());
  // Compares the pointers, not the flags: two runtimes must not share one switch, or turning
  // memory off for one agent would turn it off for the other.
  EXPECT_NE(on->shared_memory_enabled, off->shared_memory_enabled);
  EXPECT_FALSE(fs::exists("/data/profiles/p1"));  // touches no file
  EXPECT_EQ(on->history_watcher.watcher, nullptr);
  EXPECT_TRUE(on->start_locks.locks.empty());
}

TEST_F(AppStateTest, BuildsProfilesAndSelections) {
  auto first = runtime("a");
  auto replacement = runtime("a");
  // Three runtimes go in but two carry the id "a", so the list below has two entries.
  auto state = make_state({first, runtime("b"), replacement}, "b", "srv");
  ASSERT_TRUE(state);

  auto runtimes = state->profile_runtimes();
  ASSERT_TRUE(runtimes.has_value());
  EXPECT_EQ(ids_of(*runtimes), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(state->profile("a").value(), replacement);  // a later runtime of one id wins
  EXPECT_EQ(state->active_profile_id().value(), "b");
  EXPECT_EQ(state->active_server_id().value(), "srv");
  EXPECT_EQ(state->active_profile().value()->id, "b");
  // Having a runtime for "a" does not put a connection in the registry; that takes a separate
  // registration.
  EXPECT_EQ(find_connection(state->connections(), "local:a"), nullptr);
}

TEST_F(AppStateTest, EmptyStateAnswersNothingRatherThanErrors) {
  auto state = make_state({});
  ASSERT_TRUE(state);
  // No selection is a successful result holding an empty optional. Asking for the active runtime
  // itself, further down, is an error, because there is nothing to hand back.
  EXPECT_EQ(state->active_profile_id().value(), std::nullopt);
  EXPECT_EQ(state->active_server_id().value(), std::nullopt);
  EXPECT_TRUE(state->profile_runtimes().value().empty());
  EXPECT_EQ(state->active_profile().error(), AppError::not_found("there's no agent yet"));
  EXPECT_EQ(state->profile("x").error(), AppError::not_found("agent profile 'x' not found"));
}

TEST_F(AppStateTest, SelectionsChangeInPlace) {
  auto state = make_state({runtime("a"), runtime("b")}, "a");
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->set_active_profile_id("b"));
  ASSERT_TRUE(state->set_active_server_id("s"));
  EXPECT_EQ(state->active_profile().value()->id, "b");
  EXPECT_EQ(state->active_server_id().value(), "s");
  // Passing nullopt clears the selection; the next read succeeds and is empty.
  ASSERT_TRUE(state->set_active_server_id(std::nullopt));
  EXPECT_EQ(state->active_server_id().value(), std::nullopt);
}

// Every accessor behind a poisoned lock answers the poisoned-lock error, and
// the other locks go on working.
TEST_F(AppStateTest, PoisonedLocksAnswerThePoisonedLockError) {
  // One row: a label for the failure trace, the step that poisons a lock, and the accessor that
  // must then fail. The member named poison does not hide the function template inside the table's
  // lambdas, since they are written outside this struct.
  struct Case {
    const char* lock;
    std::function<void(AppState&)> poison;
    std::function<std::optional<AppError>(AppState&)> use;
  };
  // The accessors return results of different value types, so this reduces each to its error.
  // Success becomes nullopt, which never equals the expected error and so fails the case.
  auto error_of = [](auto result) -> std::optional<AppError> {
    if (result.has_value()) return std::nullopt;
    return result.error();
  };
  const std::vector<Case> cases = {
      {"active_profile", [](AppState& s) { poison(s.active_profile_lock()); },
       [&](AppState& s) { return error_of(s.active_profile_id()); }},
      {"active_profile (runtime)", [](AppState& s) { poison(s.active_profile_lock()); },
       [&](AppState& s) { return error_of(s.active_profile()); }},
      {"active_profile (set)", [](AppState& s) { poison(s.active_profile_lock()); },
       [&](AppState& s) { return error_of(s.set_active_profile_id("a")); }},
      {"active_server", [](AppState& s) { poison(s.active_server_lock()); },
       [&](AppState& s) { return error_of(s.active_server_id()); }},
      {"active_server (set)", [](AppState& s) { poison(s.active_server_lock()); },
       [&](AppState& s) { return error_of(s.set_active_server_id("s")); }},
      {"profiles (list)", [](AppState& s) { poison(s.profiles()); },
       [&](AppState& s) { return error_of(s.profile_runtimes()); }},
      {"profiles (one)", [](AppState& s) { poison(s.profiles()); },
       [&](AppState& s) { return error_of(s.profile("a")); }},
      {"profiles (insert)", [](AppState& s) { poison(s.profiles()); },
       [&](AppState& s) {
         // Building the runtime takes no lock of the state, so the error can only come from the
         // insertion.
         return error_of(s.insert_profile(new_profile_runtime("/d", "c", nullptr, false)));
       }},
      {"profiles (remove)", [](AppState& s) { poison(s.profiles()); },
       [&](AppState& s) { return error_of(s.remove_profile("a")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    // Each case needs its own state, because a lock poisoned by one row would make the later rows
    // fail for the wrong reason.
    auto state = make_state({runtime("a")}, "a", "s");
    ASSERT_TRUE(state);
    c.poison(*state);
    EXPECT_EQ(c.use(*state), AppError::other("poisoned lock: another task failed inside"));
    // A poisoned lock stays poisoned.
    EXPECT_EQ(c.use(*state), AppError::other("poisoned lock: another task failed inside"));
  }

  // One poisoned lock leaves the others usable.
  auto state = make_state({runtime("a")}, "a", "s");
  ASSERT_TRUE(state);
  poison(state->active_server_lock());
  // Reading the active runtime needs the profile selection and the profile map, neither of which
  // was poisoned.
  EXPECT_EQ(state->active_profile().value()->id, "a");
}

TEST_F(AppStateTest, ARemovedProfileLivesOnWithItsHolder) {
  auto state = make_state({runtime("a")}, "a");
  ASSERT_TRUE(state);
  std::shared_ptr<ProfileRuntime> held = state->profile("a").value();
  // The weak pointer does not keep the runtime alive, so it can show when the last owner lets go.
  const std::weak_ptr<ProfileRuntime> watch = held;

  EXPECT_TRUE(state->remove_profile("a").value());
  // Removing an id that is gone is not an error: the call succeeds and its value says that nothing
  // was removed.
  EXPECT_FALSE(state->remove_profile("a").value());
  EXPECT_EQ(state->profile("a").error().kind(), AppErrorKind::NotFound);
  EXPECT_EQ(held->dir, dir_.path() / "profiles" / "a");  // still usable
  held.reset();
  // Had the state kept a hidden reference after the removal, the runtime would still be alive
  // here.
  EXPECT_TRUE(watch.expired());

  ASSERT_TRUE(state->insert_profile(runtime("b")));
  EXPECT_EQ(ids_of(state->profile_runtimes().value()), std::vector<std::string>{"b"});
}

TEST(ProfileRuntimeStartLocks, OneLockPerConnectionIdUntilPoisoned) {
  auto runtime = new_profile_runtime("/data", "p", nullptr, false);
  auto first = runtime->start_lock("local:p");
  auto again = runtime->start_lock("local:p");
  auto project = runtime->start_lock("local:p/q");
  ASSERT_TRUE(first && again && project);
  // Both results point to one lock object. Equal pointers are what make two starts of the same id
  // exclude each other.
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, *project);

  // A start that holds the lock makes the second start of that id wait.
  auto held = (*first)->try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE((*again)->try_lock());
  // "local:p/q" has a lock of its own, so a project can start while its agent's start is still
  // under way.
  EXPECT_TRUE((*project)->try_lock());

  try {
    // The exception unwinds through the guard while it holds the mutex over the lock table, and
    // that poisons it. Afterwards even "local:p", whose lock already exists, gets the error.
    qm::PoisonableLock guard(runtime->start_locks.mu);
    throw std::runtime_error("a task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runtime->start_lock("local:p").error(),
            AppError::other("poisoned lock: another task failed inside"));
}

// ---- the connection registry ---------------------------------------------------

TEST(ConnectionRegistry, RegistersFindsAndReplacesById) {
  ConnectionRegistry registry;
  auto first = FakeConnection::make("local:a");
  auto second = FakeConnection::make("local:a");
  register_connection(registry, first);
  EXPECT_EQ(find_connection(registry, "local:a"), first);
  EXPECT_EQ(find_connection(registry, "local:b"), nullptr);

  register_connection(registry, second);
  EXPECT_EQ(find_connection(registry, "local:a"), second);
  // The replaced one lost the registry's reference; its holder still has it.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(first->id(), "local:a");
}

TEST(ConnectionRegistry, RemovalReleasesTheRegistrysReference) {
  ConnectionRegistry registry;
  register_connection(registry, FakeConnection::make("local:a/p"));
  // The pointer returned by find is a temporary that ends with this statement, leaving the
  // registry as the only owner.
  std::weak_ptr<AgentConnection> watch = find_connection(registry, "local:a/p");

  remove_connection(registry, "local:a/missing");  // nothing there: no change
  EXPECT_FALSE(watch.expired());
  remove_connection(registry, "local:a/p");
  EXPECT_TRUE(watch.expired());  // the registry was the last holder
}

TEST(ConnectionRegistry, RemoveIfSameLeavesAnotherConnectionOfTheId) {
  ConnectionRegistry registry;
  auto judged = FakeConnection::make("local:a/p");
  auto other = FakeConnection::make("local:a/p");
  register_connection(registry, other);

  // The id matches but the object does not, so the entry stays. This lets a caller that judged one
  // connection dead drop it without removing a newer one registered under the same id.
  EXPECT_FALSE(remove_connection_if_same(registry, "local:a/p", *judged));
  EXPECT_EQ(find_connection(registry, "local:a/p"), other);
  EXPECT_FALSE(remove_connection_if_same(registry, "local:a/q", *judged));
  EXPECT_TRUE(remove_connection_if_same(registry, "local:a/p", *other));
  EXPECT_EQ(find_connection(registry, "local:a/p"), nullptr);
}

TEST(ConnectionRegistry, MapRemoveHandsTheReferenceOver) {
  ConnectionRegistry registry;
  auto connection = FakeConnection::make("remote:s");
  register_connection(registry, connection);
  // Both removals run inside one write. The first moves the reference out to the caller, the
  // second finds the id gone and gives null, and write passes the closure's return value back
  // inside a result.
  auto taken = registry.write([](ConnectionMap& map) {
    auto removed = connection_map_remove(map, "remote:s");
    auto missing = connection_map_remove(map, "remote:s");
    EXPECT_EQ(missing, nullptr);
    return removed;
  });
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, connection);
  EXPECT_EQ(find_connection(registry, "remote:s"), nullptr);
}

TEST(ConnectionRegistry, PoisonedRegistryFindsStoresAndRemovesNothing) {
  ConnectionRegistry registry;
  auto kept = FakeConnection::make("local:a");
  register_connection(registry, kept);
  poison(registry);
  const std::weak_ptr<FakeConnection> kept_watch = kept;
  // With the test's own reference gone, the registry alone keeps this connection alive, so the
  // watch shows whether the entry is still in the map.
  kept.reset();

  // The entry is still stored, but a poisoned registry reports it as absent instead of giving an
  // error.
  EXPECT_EQ(find_connection(registry, "local:a"), nullptr);
  auto dropped = FakeConnection::make("local:b");
  const std::weak_ptr<FakeConnection> dropped_watch = dropped;
  register_connection(registry, std::move(dropped));
  EXPECT_TRUE(dropped_watch.expired());  // the new connection was released
  remove_connection(registry, "local:a");
  EXPECT_FALSE(kept_watch.expired());  // nothing was removed
}

// resolve picks by explicit id, then the selected server, then the active
// agent, and never starts anything; a missing local id is "starting".
TEST_F(AppStateTest, ResolvePicksTheConnectionACommandNames) {
  auto own = FakeConnection::make("local:p1");
  auto remote = FakeConnection::make("remote:s1");
  // A row sets either want or error; when error is set, want is null and is not looked at.
  struct Case {
    std::string name;
    std::optional<std::string> active_profile, active_server, id;
    std::shared_ptr<AgentConnection> want;
    std::optional<AppError> error;
  };
  // A selection that cannot be met does not fall through to the next one. With agent "p1"
  // connected and server "s2" selected, the answer is that 'remote:s2' is not found, not the
  // connection of "p1".
  const std::vector<Case> cases{
      {"explicit id beats the selections", "p1", "s1", "local:p1", own, {}},
      {"selected server", "p1", "s1", std::nullopt, remote, {}},
      {"active agent", "p1", std::nullopt, std::nullopt, own, {}},
      {"selected server not connected", "p1", "s2", std::nullopt, nullptr,
       AppError::not_found("connection 'remote:s2' not found or offline")},
      {"local id not registered, agent unknown", std::nullopt, std::nullopt, "local:zz", nullptr,
       AppError::starting("the agent is still starting up")},
      {"project id not registered", std::nullopt, std::nullopt, "local:p1/x", nullptr,
       AppError::starting("the agent is still starting up")},
      {"other id", std::nullopt, std::nullopt, "remote:", nullptr,
       AppError::not_found("connection 'remote:' not found or offline")},
      {"no agent", std::nullopt, std::nullopt, std::nullopt, nullptr,
       AppError::not_found("there's no agent yet")},
      {"active agent unknown", "p9", std::nullopt, std::nullopt, nullptr,
       AppError::not_found("agent profile 'p9' not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row has the same single runtime and the same two connections; only the selections and
    // the requested id differ.
    auto state = make_state({runtime("p1")}, c.active_profile, c.active_server);
    register_connection(state->connections(), own);
    register_connection(state->connections(), remote);
    // Without a starter nothing can start: resolve_or_start is resolve.
    for (auto got : {state->resolve(c.id), state->resolve_or_start(c.id)}) {
      if (c.error) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), *c.error);
      } else {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.want);
      }
    }
  }
}

TEST(ConnectionIds, ProjectIdsAreLocalIdsWithASlashAfterThePrefix) {
  struct Case {
    const char* id;
    bool local;
    bool project;
  };
  // The prefix must match exactly, including case and colon, and the slash counts only after it.
  // So "local:/" is a project id with nothing around the slash, "remote:s/p" has a slash but the
  // wrong prefix, and "local/a:b" has its slash before the colon.
  const Case cases[] = {
      {"local:a", true, false},    {"local:a/p", true, true},   {"local:/", true, true},
      {"local:", true, false},     {"remote:s", false, false},  {"remote:s/p", false, false},
      {"local/a:b", false, false}, {"Local:a/p", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_connection_id(c.id), c.local) << c.id;
    EXPECT_EQ(is_project_connection_id(c.id), c.project) << c.id;
  }
}

}  // namespace
}  // namespace quillmar::app
