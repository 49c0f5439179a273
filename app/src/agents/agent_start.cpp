#include "app/agents/agent_start.hpp"

#include <iostream>
#include <system_error>
#include <utility>

#include "app/connection/connection_id.hpp"
#include "app/connection/embedded.hpp"
#include "app/dto/events.hpp"
#include "app/event_hub.hpp"
#include "app/folders.hpp"
#include "app/history_watcher.hpp"

namespace quillmar::app {

namespace fs = std::filesystem;

namespace {

std::ostream& log_of(const ConnectionStarter& starter) {
  return starter.err ? *starter.err : std::cerr;
}

AppError agent_deleted(const std::string& id) {
  return AppError::not_found("the agent '" + id + "' was deleted");
}

}  // namespace

nlohmann::ordered_json embedded_ready_payload(std::string_view profile_id,
                                              const std::optional<std::string>& project_id,
                                              std::string_view connection_id) {
  return dto::encode(
      dto::EmbeddedReadyPayload{std::string(profile_id), project_id, std::string(connection_id)});
}

nlohmann::ordered_json embedded_failed_payload(std::string_view profile_id,
                                               const std::optional<std::string>& project_id,
                                               std::string_view connection_id,
                                               std::string_view message) {
  return dto::encode(dto::EmbeddedFailedPayload{std::string(profile_id), project_id,
                                                std::string(connection_id), std::string(message)});
}

AppResult<void> ensure_embedded_connection(const ConnectionStarter& starter, AppState& state,
                                           const std::shared_ptr<ProfileRuntime>& profile,
                                           const std::string& connection_id,
                                           const fs::path& work_dir,
                                           const std::optional<ProjectRow>& project,
                                           std::stop_token stop) {
  auto lock = TRY(profile->start_lock(connection_id));
  // Held across the whole check-start-register sequence, so that a second
  // start of this id waits and then finds the connection registered.
  auto held = lock->lock(stop);
  if (!held) return qm::Unexpected{AppError::other("the operation was cancelled")};
  const std::optional<std::string> project_id =
      project ? std::optional<std::string>(project->id) : std::nullopt;
  for (;;) {
    // Deleted meanwhile: its folder is going, and nothing may be started
    // (or written) in it.
    if (profile->start_rounds.retired()) return qm::Unexpected{agent_deleted(profile->id)};
    if (find_connection(state.connections(), connection_id)) return {};
    // Starting again: until this start ends the connection is starting, not
    // failed.
    state.clear_start_failure(connection_id);
    StartRounds::Attempt attempt(profile->start_rounds, stop);

    EmbeddedStartOptions options;
    options.connection_id = connection_id;
    options.config_file = profile->dir / "config.toml";
    options.work_dir = work_dir;
    if (project) options.allow_shell = project->allow_shell;
    if (starter.extra_tools) options.extra_tools = starter.extra_tools(*profile);
    options.turn_start_written = starter.turn_start_written;
    if (auto hub = starter.events) {
      options.emit_permission = [hub](const PermissionRequestPayload& payload) {
        hub->emit(std::string(kPermissionRequestEvent), encode(payload));
      };
    }
    auto started = EmbeddedConnection::start(std::move(options), attempt.token());
    if (stop.stop_requested())
      return qm::Unexpected{AppError::other("the operation was cancelled")};
    // Registered only while no restart has come since config.toml was read,
    // checked under the registry's lock as the restart advances the round:
    // otherwise the restart would find nothing to rebuild and this start
    // would leave the agent running what the file held before.
    bool current = true;
    if (started) {
      auto registered = state.connections().write([&](ConnectionMap& map) {
        if (!attempt.current()) return false;
        map.insert_or_assign(connection_id, *started);
        return true;
      });
      if (!registered) return qm::Unexpected{std::move(registered).error()};
      current = *registered;
    } else {
      current = attempt.current();
    }
    // Overtaken by a restart: what was built (or failed) reflects an older
    // configuration; start again from the file as it is now.
    if (!current) continue;
    if (!started) {
      AppError error = connection_error_to_app_error(started.error());
      // Kept for the commands that only resolve this id, and announced, so
      // that a page still waiting for the connection asks again.
      state.record_start_failure(connection_id, error);
      if (starter.events) {
        starter.events->emit(
            std::string(kEmbeddedFailedEvent),
            embedded_failed_payload(profile->id, project_id, connection_id, error.message()));
      }
      return qm::Unexpected{std::move(error)};
    }
    break;
  }

  ensure_history_watcher(profile->history_watcher, profile->id, profile->dir, starter.events,
                         log_of(starter));
  if (starter.events) {
    starter.events->emit(std::string(kEmbeddedReadyEvent),
                         embedded_ready_payload(profile->id, project_id, connection_id));
  }
  return {};
}

AppResult<void> ensure_profile_connection(const ConnectionStarter& starter, AppState& state,
                                          const std::shared_ptr<ProfileRuntime>& profile,
                                          std::stop_token stop) {
  return ensure_embedded_connection(starter, state, profile, ConnectionId::local(profile->id).str(),
                                    profile->dir / "workspace", std::nullopt, stop);
}

AppResult<std::string> ensure_project_connection(const ConnectionStarter& starter, AppState& state,
                                                 const std::shared_ptr<ProfileRuntime>& profile,
                                                 const ProjectRow& project, std::stop_token stop) {
  auto folder = open_folder(project.path);
  if (!folder) {
    return qm::Unexpected{AppError::not_found("the folder of project '" + project.name +
                                              "' is missing: " + project.path)};
  }
  // The folder rules hold for the folder as it is now, not only as it was
  // added: one replaced by a link into the data folder would hand the agent
  // every agent's config and the provider keys.
  TRY(check_data_dir_overlap(folder->path, state.data_dir()));
  std::string id = ConnectionId::project(project.profile_id, project.id).str();
  TRY(ensure_embedded_connection(starter, state, profile, id, folder->path, project, stop));
  return id;
}

AppResult<void> ConnectionStarter::start_profile_connection(
    AppState& state, const std::shared_ptr<ProfileRuntime>& profile, std::stop_token stop) const {
  return ensure_profile_connection(*this, state, profile, std::move(stop));
}

AppResult<void> ConnectionStarter::start_project_connection(
    AppState& state, const std::shared_ptr<ProfileRuntime>& profile, const ProjectRow& project,
    std::stop_token stop) const {
  TRY(ensure_project_connection(*this, state, profile, project, std::move(stop)));
  return {};
}

void profile_agent_task(const ConnectionStarter& starter, AppState& state,
                        const std::shared_ptr<ProfileRuntime>& profile, std::stop_token stop) {
  auto started = ensure_profile_connection(starter, state, profile, stop);
  if (!started) {
    log_of(starter) << "embedded connection unavailable for profile '" << profile->id
                    << "': " << started.error().message() << '\n';
  }
}

void start_profile_agent(qm::TaskGroup& tasks, std::shared_ptr<const ConnectionStarter> starter,
                         std::shared_ptr<AppState> state, std::shared_ptr<ProfileRuntime> profile) {
  tasks.spawn([starter = std::move(starter), state = std::move(state),
               profile = std::move(profile)](std::stop_token stop) {
    profile_agent_task(*starter, *state, profile, stop);
  });
}

AppResult<void> restart_profile_connections(AppState& state, const ProfileRuntime& profile,
                                            std::stop_token stop) {
  // A restart builds engines in the agent's folder: none may run once its
  // deletion has begun, and one under way is stopped and waited for by it.
  StartRounds::Restart restart(profile.start_rounds, std::move(stop));
  if (!restart.admitted()) return qm::Unexpected{agent_deleted(profile.id)};
  const std::string own = ConnectionId::local(profile.id).str();
  const std::string projects = ConnectionId::project_prefix(profile.id);
  // Copied out under the registry's lock and restarted after it is
  // released: a restart waits on the engine and must not hold the registry.
  // The round advances under the same lock, so a start under way has either
  // registered its connection before (and it is restarted here) or finds
  // itself overtaken and starts again from the configuration as it is now.
  auto targets = TRY(state.connections().write([&](const ConnectionMap& map) {
    profile.start_rounds.advance();
    std::vector<std::shared_ptr<AgentConnection>> out;
    if (auto it = map.find(own); it != map.end()) out.push_back(it->second);
    for (auto it = map.lower_bound(projects); it != map.end() && it->first.starts_with(projects);
         ++it) {
      out.push_back(it->second);
    }
    return out;
  }));
  profile.start_rounds.stop_overtaken();
  for (const auto& connection : targets) {
    auto restarted = connection->restart(restart.token());
    if (!restarted) {
      if (profile.start_rounds.retired()) return qm::Unexpected{agent_deleted(profile.id)};
      return qm::Unexpected{connection_error_to_app_error(restarted.error())};
    }
  }
  return {};
}

}  // namespace quillmar::app
