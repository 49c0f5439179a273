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

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/analytics.hpp"
#include "app/connection/agent_connection.hpp"
#include "app/dto/connection.hpp"
#include "app/error.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/state.hpp"
#include "support/concurrency.hpp"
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
inline constexpr std::string_view kStreamSoFarEvent = "stream:so_far";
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

// The prompts the program has taken (a send_prompt dispatched: the page has
// been told so) whose turn has not yet written the user's message: the
// application's own restart lets them be written before it goes ahead
// (wait_written), so that a prompt the program took is never lost with the
// program. One turn of a session starts at a time, so each written start is
// that of the session's prompt taken first. A transcript read waits for
// its session's too, so that a page reading it for a prompt it may have
// sent never finds it missing and then stored a moment later.
// Thread-safe; only wait_written and hold block. Held by shared_ptr.
class PromptsTaken : public std::enable_shared_from_this<PromptsTaken> {
 public:
  // A prompt taken, until its start is written or the entry goes (its call
  // has been answered, with its turn or without one).
  class Entry {
   public:
    Entry(std::shared_ptr<PromptsTaken> owner, std::uint64_t number)
        : owner_(std::move(owner)), number_(number) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

   private:
    std::shared_ptr<PromptsTaken> owner_;
    std::uint64_t number_;
  };

  [[nodiscard]] std::unique_ptr<Entry> take(std::string session_id);
  // The start of the next turn of `session_id` has been written (or has
  // failed to be), or is not this program's to write: the session's prompt
  // taken first is no longer waited for.
  void written(std::string_view session_id);
  // Blocks until every prompt taken so far is written or its call has been
  // answered, or until `deadline`: true when none is left.
  bool wait_written(qm::Deadline deadline);
  // The same for the prompts of `session_id` taken so far, or until `stop`:
  // what its transcript then says holds each of them, or never will.
  bool wait_written(std::string_view session_id, std::stop_token stop, qm::Deadline deadline);

  // For tests of a restart that comes between the two: from now on, each
  // prompt taken waits in hold() (called by its task before its turn is
  // begun) until restart_requested(), its call's stop, or a minute.
  void hold_until_restart();
  void hold(std::stop_token stop);
  // The application's own restart has been asked for.
  void restart_requested();

 private:
  mutable qm::Mutex mu_;
  std::condition_variable_any changed_;
  std::uint64_t next_ QM_GUARDED_BY(mu_) = 0;
  // By number, so in the order taken.
  std::map<std::uint64_t, std::string> unwritten_ QM_GUARDED_BY(mu_);
  bool holding_ QM_GUARDED_BY(mu_) = false;
  bool restarting_ QM_GUARDED_BY(mu_) = false;
};

// `commands` (the dispatcher) with each send_prompt noted in `taken` as it
// is dispatched, on the transport's thread: a restart asked for right
// behind it (the page has its answer that the call is taken before the
// task has run) finds it there. The note goes once its turn has written
// the prompt, or with the call's answer.
std::shared_ptr<shell::IpcHandler> noting_taken_prompts(std::shared_ptr<shell::IpcHandler> commands,
                                                        std::shared_ptr<PromptsTaken> taken);

// What the turns running in this program have streamed so far, so that a
// page that joins one midway (the chat opened, or the page loaded again,
// while it runs) is given what it missed. Each streamed item is recorded
// and emitted under one lock. A record given out (emit_so_far) is taken
// under that lock in a moment, whatever the reply's size, and written out
// of it; the session's items that come meanwhile wait and go out right
// after it. Every listener's stream thus carries the record after each item
// it holds and before each item it lacks, and other sessions' items never
// wait for it. The record is the reply's blocks as the page builds them
// from the items: text and thinking merged with the text of the same kind
// before it, tool calls with their latest update. Its text is kept in
// pieces that are written once and shared with the records taken: the
// reply's text is held once, however many join it, and each record given
// out is written once for every listener.
// Thread-safe; never blocks beyond its own lock, the hub's emit (which
// never blocks on a listener) and, in emit_so_far, the writing of a record
// of the same session that another call has begun. Held by shared_ptr.
class RunningReplies {
 public:
  RunningReplies();
  ~RunningReplies();
  RunningReplies(const RunningReplies&) = delete;
  RunningReplies& operator=(const RunningReplies&) = delete;

  // A prompt's turn is about to run: its items are recorded under the
  // returned number, and given up with finished().
  std::uint64_t started();
  // Records `update` for the turn `turn` of the session (unless another
  // turn of it is being recorded) and emits it as emit_stream_update does.
  void streamed(std::uint64_t turn, shell::EventHub* events, const std::string& connection_id,
                const std::string& session_id, const StreamUpdate& update);
  // The turn `turn` has ended: its record goes.
  void finished(std::uint64_t turn, const std::string& connection_id,
                const std::string& session_id);
  // Emits "stream:so_far" with what the session's running turn has
  // streamed; nothing when no turn of it has streamed anything here.
  // Returns once it has been emitted (or one that another call was
  // writing, which comes after this call began).
  void emit_so_far(shell::EventHub* events, const std::string& connection_id,
                   const std::string& session_id);
  // Runs `emit` (which emits an event of the session, and must not call
  // back in here) in order with the session's items: now, or right after
  // the record being written for it.
  void emit_in_order(const std::string& connection_id, const std::string& session_id,
                     std::function<void()> emit);

 private:
  struct Reply;
  struct Join;
  static std::string key(const std::string& connection_id, const std::string& session_id);
  mutable qm::Mutex mu_;
  std::condition_variable_any joined_;
  std::uint64_t next_ QM_GUARDED_BY(mu_) = 0;
  // The turns started and not finished.
  std::unordered_set<std::uint64_t> live_ QM_GUARDED_BY(mu_);
  // By connection and session; a turn's record from its first item on.
  std::unordered_map<std::string, Reply> replies_ QM_GUARDED_BY(mu_);
  // By connection and session: the records being written, with the items
  // that wait for them.
  std::unordered_map<std::string, Join> joins_ QM_GUARDED_BY(mu_);
};

struct ChatContext {
  // Never null.
  std::shared_ptr<AppState> state;
  // Never null.
  std::shared_ptr<PromptStops> stops = std::make_shared<PromptStops>();
  // Never null.
  std::shared_ptr<PromptsTaken> taken = std::make_shared<PromptsTaken>();
  // Never null.
  std::shared_ptr<RunningReplies> replies = std::make_shared<RunningReplies>();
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
