// Bringing agents up, rebuilding their running connections after a change
// of their configuration, and asking the agent behind a connection what it
// offers (models, tools, skills, MCP servers).
#include "app/agents/agent_start.hpp"
#include "app/commands/chat.hpp"
#include "app/dto/params.hpp"

namespace quillmar::app::commands {

namespace {

using Context = std::shared_ptr<const ChatContext>;

AppResult<std::shared_ptr<const ConnectionStarter>> starter_of(const AppState& state) {
  auto starter = state.connection_starter();
  if (!starter) return qm::Unexpected{AppError::other("agents can't be started yet")};
  return starter;
}

AppResult<void> start_agent(const ChatContext& ctx, const dto::RequiredProfileParams& params,
                            std::stop_token stop) {
  auto profile = TRY(ctx.state->profile(params.profile_id));
  auto starter = TRY(starter_of(*ctx.state));
  return ensure_profile_connection(*starter, *ctx.state, profile, std::move(stop));
}

// The active agent also gets its own connection when it never came up
// (say config.toml was broken at launch); another agent's connections that
// are not running stay that way.
AppResult<void> restart_one(AppState& state, const std::shared_ptr<ProfileRuntime>& profile,
                            const std::optional<std::string>& active_id, std::stop_token stop) {
  if (active_id && *active_id == profile->id) {
    return restart_profile_agents(state, profile, std::move(stop));
  }
  return restart_profile_connections(state, *profile, std::move(stop));
}

AppResult<void> restart_agent(const ChatContext& ctx, const dto::ProfileParams& params,
                              std::stop_token stop) {
  const auto& id = params.profile_id;
  auto profile = id ? ctx.state->profile(*id) : ctx.state->active_profile();
  if (!profile) return qm::Unexpected{std::move(profile).error()};
  auto active_id = TRY(ctx.state->active_profile_id());
  return restart_one(*ctx.state, *profile, active_id, std::move(stop));
}

AppResult<void> restart_all_agents(const ChatContext& ctx, std::stop_token stop) {
  // Read once: a selection changed meanwhile does not change which agent
  // counts as active for this round.
  auto active_id = TRY(ctx.state->active_profile_id());
  auto profiles = TRY(ctx.state->profile_runtimes());
  std::optional<AppError> first_failure;
  for (const auto& profile : profiles) {
    auto restarted = restart_one(*ctx.state, profile, active_id, stop);
    // An agent deleted since the list was taken has nothing left to restart.
    if (!restarted && !first_failure && !profile->start_rounds.retired())
      first_failure = std::move(restarted).error();
  }
  if (first_failure) return qm::Unexpected{std::move(*first_failure)};
  return {};
}

// A query resolves (starting a local connection that is not running) and
// asks; the connection's answer is passed on as it is.
template <class T>
AppResult<T> query(const ChatContext& ctx, const dto::ConnectionParams& params,
                   std::stop_token stop,
                   EngineResult<T> (AgentConnection::*ask)(std::stop_token) const) {
  auto connection = TRY(ctx.state->resolve_or_start(params.connection_id, stop));
  auto answer = ((*connection).*ask)(std::move(stop));
  if (!answer) return qm::Unexpected{connection_error_to_app_error(answer.error())};
  return std::move(answer).value();
}

}  // namespace

AppResult<void> restart_profile_agents(AppState& state,
                                       const std::shared_ptr<ProfileRuntime>& profile,
                                       std::stop_token stop) {
  // Restarting first and ensuring second: a connection that was not
  // running is started once, and one just started is not restarted.
  TRY(restart_profile_connections(state, *profile, stop));
  auto starter = TRY(starter_of(state));
  return ensure_profile_connection(*starter, state, profile, stop);
}

qm::Result<void, std::string> add_agent_handlers(ipc::CommandHandlers& handlers, Context context) {
  TRY(handlers.bind("start_agent", [ctx = context](const dto::RequiredProfileParams& params,
                                                   std::stop_token stop) {
    return start_agent(*ctx, params, std::move(stop));
  }));
  TRY(handlers.bind("restart_agent",
                    [ctx = context](const dto::ProfileParams& params, std::stop_token stop) {
                      return restart_agent(*ctx, params, std::move(stop));
                    }));
  TRY(handlers.bind("restart_all_agents",
                    [ctx = context](const dto::NoParams&, std::stop_token stop) {
                      return restart_all_agents(*ctx, std::move(stop));
                    }));
  TRY(handlers.bind("list_models",
                    [ctx = context](const dto::ConnectionParams& params, std::stop_token stop) {
                      return query(*ctx, params, std::move(stop), &AgentConnection::list_models);
                    }));
  TRY(handlers.bind("list_available_tools",
                    [ctx = context](const dto::ConnectionParams& params, std::stop_token stop) {
                      return query(*ctx, params, std::move(stop), &AgentConnection::list_tools);
                    }));
  TRY(handlers.bind("list_available_skills",
                    [ctx = context](const dto::ConnectionParams& params, std::stop_token stop) {
                      return query(*ctx, params, std::move(stop), &AgentConnection::list_skills);
                    }));
  TRY(handlers.bind("list_mcp_server_statuses",
                    [ctx = context](const dto::ConnectionParams& params, std::stop_token stop) {
                      return query(*ctx, params, std::move(stop), &AgentConnection::mcp_statuses);
                    }));
  return {};
}

}  // namespace quillmar::app::commands
