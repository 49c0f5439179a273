// The idle watcher: stops project connections that nobody has used for a
// while, since each keeps an engine, its MCP servers and its tasks alive, and
// tells the front end with "project:stopped". Agents' own connections and
// remote connections are never stopped by it. The next use of the project
// starts a fresh connection.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "support/concurrency.hpp"

namespace quillmar::app {

namespace shell {
class EventHub;
}

inline constexpr std::string_view kProjectStoppedEvent = "project:stopped";
inline constexpr std::chrono::seconds kIdleCheckPeriod{60};
inline constexpr std::chrono::seconds kIdleThreshold{900};

// {"connectionId": connection_id}
nlohmann::ordered_json project_stopped_payload(std::string_view connection_id);

struct IdleWatcherOptions {
  std::chrono::nanoseconds period = kIdleCheckPeriod;
  std::chrono::nanoseconds threshold = kIdleThreshold;
  // The time that idleness is measured against and the ticks sleep on; it
  // must tell the same time as the connections' idle_since instants.
  std::shared_ptr<const qm::WaitClock> clock = qm::steady_wait_clock();
};

// One check at `now`: every registered project connection whose idle_since
// lies `threshold` or more before `now` is removed from the registry (only
// while the entry still holds that very connection, so one restarted under
// the same id meanwhile stays) and announced with "project:stopped". The
// registry's read lock is held only to collect the project connections; no
// application lock is held while they are asked. A poisoned registry does
// nothing. Answers the ids stopped, in id order.
std::vector<std::string> check_idle_connections(
    ConnectionRegistry& registry, shell::EventHub& events, qm::Deadline now,
    std::chrono::nanoseconds threshold = kIdleThreshold);

// Checks at once, then every period, until `stop`. Blocks the calling thread
// for that long; the state and the hub are shared with it.
void idle_watcher_task(std::shared_ptr<AppState> state, std::shared_ptr<shell::EventHub> events,
                       IdleWatcherOptions options, std::stop_token stop);

// Runs idle_watcher_task as a task of `tasks` (whose stop ends it) and
// returns at once.
void spawn_idle_watcher(qm::TaskGroup& tasks, std::shared_ptr<AppState> state,
                        std::shared_ptr<shell::EventHub> events, IdleWatcherOptions options = {});

}  // namespace quillmar::app
