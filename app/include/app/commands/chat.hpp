// The chat commands (sessions, prompts with their streamed events, cancel,
// permission answers, session settings) and the agent commands (start,
// restart, and the queries of the agent behind a connection). Each group
// registers its handlers into the dispatcher's table; they share one
// ChatContext.
//
// Threads: every command here is asynchronous: it runs on a task thread of
// its own, resolves its connection there (starting a local one when the
// command may) and blocks on the connection's operations. None holds a lock
// of the application state across a connection call.
//
// Errors: argument faults are the dispatcher's, before any connection is
// resolved; resolution errors are answered unchanged; a connection's engine
// errors go through connection_error_to_app_error.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/analytics.hpp"
#include "app/connection/agent_connection.hpp"
#include "app/dto/connection.hpp"
#include "app/error.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/state.hpp"
#include "support/thread_annotations.hpp"

namespace qm {
class TaskGroup;  // support/concurrency.hpp
}

namespace quillmar::app {
namespace shell {
class EventHub;
}

namespace commands {

inline constexpr std::string_view kStreamChunkEvent = "stream:chunk";
inline constexpr std::string_view kStreamToolCallEvent = "stream:tool_call";
inline constexpr std::string_view kStreamToolUpdateEvent = "stream:tool_update";
inline constexpr std::string_view kStreamDoneEvent = "stream:done";
inline constexpr std::string_view kSessionStartedEvent = "session_started";

// The stops asked for each session, by the order of the call that asked
// (ipc::current_call_order()): a prompt called before a stop of its session
// whose task had not reached its turn yet when the stop came (its agent
// still starting, or the task not scheduled) runs as a turn stopped at once
// (its message kept, the model never asked). A cancel of the agent's turn
// alone would go to a turn that did not exist yet, and the prompt would
// then run after its user stopped it. A prompt called after the stop is not
// the stop's to end, whatever order their tasks run in.
// Thread-safe; never blocks beyond its own short lock.
class PromptStops {
 public:
  // A stop of `session_id` asked by the call of order `order`.
  void stop(const std::string& session_id, std::uint64_t order);
  // Whether a stop of `session_id` was asked by a call made after the call
  // of order `order`.
  bool stopped_after(const std::string& session_id, std::uint64_t order) const;

 private:
  // Sessions remembered at most; the stops longest ago go first.
  static constexpr std::size_t kMaxSessions = 4096;
  mutable qm::Mutex mu_;
  std::unordered_map<std::string, std::uint64_t> last_stop_ QM_GUARDED_BY(mu_);
};

struct ChatContext {
  // Never null.
  std::shared_ptr<AppState> state;
  // Never null.
  std::shared_ptr<PromptStops> stops = std::make_shared<PromptStops>();
  // Where the stream events go; null: nowhere.
  std::shared_ptr<shell::EventHub> events;
  // Runs the "session_started" reports beside their turns. Never null. Its
  // tasks hold their own references to the state and the connection, so
  // the group may be destroyed with reports still running (they are then
  // detached).
  std::shared_ptr<qm::TaskGroup> background;
};

// Emits the event of one streamed item, naming `connection_id` and
// `session_id`, to every listener of `events` (nothing when null). One call,
// one event: texts are neither merged, split nor dropped, empty ones too.
// Never fails; thread-safe.
void emit_stream_update(shell::EventHub* events, std::string_view connection_id,
                        std::string_view session_id, const StreamUpdate& update);

// The provider and model a first prompt reports, as usage events name them:
// resolved from the record against the catalogue (a recorded provider and
// model as they are; a model alone: the first provider by name that lists
// it, else the default provider; neither: the default provider and its
// default model when the catalogue has it), then the provider mapped with
// analytics_provider_name, and the model "custom" with a custom provider.
// No provider means no model either. Pure.
struct SessionStartProperties {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  friend bool operator==(const SessionStartProperties&, const SessionStartProperties&) = default;
};
SessionStartProperties session_start_properties(const dto::ModelsDto& catalogue,
                                                const PendingSessionStart& record);

// Reads the connection's model catalogue and captures "session_started"
// with the properties above ("provider", "model"; null when absent).
// Blocks on the catalogue; capture drops the event while analytics is off.
void report_session_started(AppState& state, AgentConnection& connection,
                            const PendingSessionStart& record, std::stop_token stop = {});

// Restarts the agent's registered connections (restart_profile_connections,
// whose first failure ends it), then makes sure its own connection runs:
// one that was not registered is started now from the current config.toml
// and announced with `embedded:ready`. Blocks for the restarts and the
// start. Errors: the restart's, then the start's; Other when the state has
// no connection starter.
AppResult<void> restart_profile_agents(AppState& state,
                                       const std::shared_ptr<ProfileRuntime>& profile,
                                       std::stop_token stop = {});

// create_session, activate_session, send_prompt, cancel_prompt,
// respond_permission, list_all_sessions, get_session_messages,
// delete_session, switch_session_model, set_session_mode,
// set_session_effort.
qm::Result<void, std::string> add_session_handlers(ipc::CommandHandlers& handlers,
                                                   std::shared_ptr<const ChatContext> context);

// start_agent, restart_agent, restart_all_agents, list_models,
// list_available_tools, list_available_skills, list_mcp_server_statuses.
qm::Result<void, std::string> add_agent_handlers(ipc::CommandHandlers& handlers,
                                                 std::shared_ptr<const ChatContext> context);

// Both groups above.
qm::Result<void, std::string> add_chat_handlers(ipc::CommandHandlers& handlers,
                                                std::shared_ptr<const ChatContext> context);

}  // namespace commands
}  // namespace quillmar::app
