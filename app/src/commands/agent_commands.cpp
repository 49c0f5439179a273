// Bringing agents up, rebuilding their running connections after a change
// of their configuration, and asking the agent behind a connection what it
// offers (models, tools, skills, MCP servers).
#include "app/agents/agent_start.hpp"
#include "app/commands/chat.hpp"

namespace quillmar::app::commands {

namespace {

using Context = std::shared_ptr<const ChatContext>;
using ipc::CommandCall;
using ipc::CommandReply;
using ipc::Json;

AppResult<std::shared_ptr<const ConnectionStarter>> starter_of(const AppState& state) {
  auto starter = state.connection_starter();
  if (!starter) return qm::Unexpected{AppError::other("agents can't be started yet")};
  return starter;
}

AppResult<void> start_agent(const ChatContext& ctx, const CommandCall& call) {
  auto profile = TRY(ctx.state->profile(call.text("profileId")));
  auto starter = TRY(starter_of(*ctx.state));
  return ensure_profile_connection(*starter, *ctx.state, profile, call.stop());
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

AppResult<void> restart_agent(const ChatContext& ctx, const CommandCall& call) {
  auto id = call.optional_text("profileId");
  auto profile = id ? ctx.state->profile(*id) : ctx.state->active_profile();
  if (!profile) return qm::Unexpected{std::move(profile).error()};
  auto active_id = TRY(ctx.state->active_profile_id());
  return restart_one(*ctx.state, *profile, active_id, call.stop());
}

AppResult<void> restart_all_agents(const ChatContext& ctx, const CommandCall& call) {
  // Read once: a selection changed meanwhile does not change which agent
  // counts as active for this round.
  auto active_id = TRY(ctx.state->active_profile_id());
  auto profiles = TRY(ctx.state->profile_runtimes());
  std::optional<AppError> first_failure;
  for (const auto& profile : profiles) {
    auto restarted = restart_one(*ctx.state, profile, active_id, call.stop());
    if (!restarted && !first_failure) first_failure = std::move(restarted).error();
  }
  if (first_failure) return qm::Unexpected{std::move(*first_failure)};
  return {};
}

// A query resolves (starting a local connection that is not running) and
// asks; the connection's answer is passed on as it is.
template <class Query>
void answer_query(const ChatContext& ctx, const CommandCall& call, const CommandReply& reply,
                  Query query) {
  auto connection = ctx.state->resolve_or_start(call.optional_text("connectionId"), call.stop());
  if (!connection) {
    reply.fail(std::move(connection).error());
    return;
  }
  reply.finish(query(**connection, call.stop()),
               [](const auto& value) { return dto::encode(value); });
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
  TRY(handlers.add("start_agent", [ctx = context](const CommandCall& call, CommandReply reply) {
    reply.finish(start_agent(*ctx, call));
  }));
  TRY(handlers.add("restart_agent", [ctx = context](const CommandCall& call, CommandReply reply) {
    reply.finish(restart_agent(*ctx, call));
  }));
  TRY(handlers.add("restart_all_agents",
                   [ctx = context](const CommandCall& call, CommandReply reply) {
                     reply.finish(restart_all_agents(*ctx, call));
                   }));
  TRY(handlers.add("list_models", [ctx = context](const CommandCall& call, CommandReply reply) {
    answer_query(*ctx, call, reply,
                 [](AgentConnection& c, std::stop_token stop) -> AppResult<dto::ModelsDto> {
                   auto answer = c.list_models(std::move(stop));
                   if (!answer)
                     return qm::Unexpected{connection_error_to_app_error(answer.error())};
                   return std::move(answer).value();
                 });
  }));
  TRY(handlers.add(
      "list_available_tools", [ctx = context](const CommandCall& call, CommandReply reply) {
        answer_query(*ctx, call, reply,
                     [](AgentConnection& c,
                        std::stop_token stop) -> AppResult<std::vector<dto::ToolSummaryDto>> {
                       auto answer = c.list_tools(std::move(stop));
                       if (!answer)
                         return qm::Unexpected{connection_error_to_app_error(answer.error())};
                       return std::move(answer).value();
                     });
      }));
  TRY(handlers.add(
      "list_available_skills", [ctx = context](const CommandCall& call, CommandReply reply) {
        answer_query(
            *ctx, call, reply,
            [](AgentConnection& c, std::stop_token stop) -> AppResult<std::vector<std::string>> {
              auto skills = c.list_skills(std::move(stop));
              if (!skills) {
                return qm::Unexpected{connection_error_to_app_error(skills.error())};
              }
              return std::move(skills).value();
            });
      }));
  TRY(handlers.add(
      "list_mcp_server_statuses", [ctx = context](const CommandCall& call, CommandReply reply) {
        answer_query(*ctx, call, reply,
                     [](AgentConnection& c,
                        std::stop_token stop) -> AppResult<std::vector<dto::McpStatusDto>> {
                       auto answer = c.mcp_statuses(std::move(stop));
                       if (!answer)
                         return qm::Unexpected{connection_error_to_app_error(answer.error())};
                       return std::move(answer).value();
                     });
      }));
  return {};
}

}  // namespace quillmar::app::commands
