#include "app/idle.hpp"

#include <algorithm>
#include <utility>

#include "app/dto/events.hpp"
#include "app/event_hub.hpp"

namespace quillmar::app {

nlohmann::ordered_json project_stopped_payload(std::string_view connection_id) {
  return dto::encode(dto::ProjectStoppedPayload{std::string(connection_id)});
}

std::vector<std::string> check_idle_connections(ConnectionRegistry& registry,
                                                shell::EventHub& events, qm::Deadline now,
                                                std::chrono::nanoseconds threshold) {
  auto collected = registry.read([](const ConnectionMap& map) {
    std::vector<std::shared_ptr<AgentConnection>> projects;
    for (const auto& [id, connection] : map) {
      if (connection && is_project_connection_id(id)) projects.push_back(connection);
    }
    return projects;
  });
  if (!collected) return {};

  std::vector<std::string> stopped;
  for (const auto& connection : *collected) {
    // Asked outside every lock: the answer is the connection's own at this
    // moment, so one that turned busy since the collection is spared.
    const std::optional<ConnectionInstant> since = connection->idle_since();
    if (!since || *since > now) continue;
    if (std::chrono::floor<std::chrono::seconds>(now - *since) < threshold) continue;
    std::string id = connection->id();
    // A project reopened meanwhile has a new connection under the same id;
    // that one is in use and must stay, and the front end must not be told
    // that the project stopped.
    if (!remove_connection_if_same(registry, id, *connection)) continue;
    events.emit(std::string(kProjectStoppedEvent), project_stopped_payload(id));
    stopped.push_back(std::move(id));
  }
  std::sort(stopped.begin(), stopped.end());
  // The collected references go here; a removed connection ends now unless
  // a command still holds it.
  return stopped;
}

void idle_watcher_task(std::shared_ptr<AppState> state, std::shared_ptr<shell::EventHub> events,
                       IdleWatcherOptions options, std::stop_token stop) {
  const std::shared_ptr<const qm::WaitClock> clock =
      options.clock ? options.clock : qm::steady_wait_clock();
  qm::Deadline next = clock->now();
  while (!stop.stop_requested()) {
    if (!clock->sleep_until(next, stop)) return;
    check_idle_connections(state->connections(), *events, clock->now(), options.threshold);
    // Ticks keep their schedule; after a stall (a suspended machine) the
    // next check runs at once rather than catching up one by one.
    next += std::chrono::duration_cast<qm::SteadyClock::duration>(options.period);
    const qm::Deadline now = clock->now();
    if (next < now) next = now;
  }
}

void spawn_idle_watcher(qm::TaskGroup& tasks, std::shared_ptr<AppState> state,
                        std::shared_ptr<shell::EventHub> events, IdleWatcherOptions options) {
  tasks.spawn([state = std::move(state), events = std::move(events),
               options = std::move(options)](std::stop_token stop) mutable {
    idle_watcher_task(std::move(state), std::move(events), std::move(options), stop);
  });
}

}  // namespace quillmar::app
