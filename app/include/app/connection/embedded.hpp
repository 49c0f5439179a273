// The connection to an agent whose engine runs inside the application: the
// engine's ACP server on one end of an in-memory pipe, our ACP client on the
// other. An agent's own connection works in its `workspace` folder, a
// project's connection in the project's folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/connection/acp_client.hpp"
#include "app/connection/agent_connection.hpp"
#include "app/connection/prompts_under_way.hpp"
#include "app/dto/chat.hpp"
#include "app/dto/connection.hpp"
#include "engine/acp/server.hpp"
#include "engine/client.hpp"
#include "engine/config.hpp"
#include "engine/error.hpp"
#include "support/concurrency.hpp"

namespace quillmar {
class Tool;
}

namespace quillmar::app {

// The notice of a turn that a restart of its agent ended (the turn ends as
// a cancelled one; what it did is kept).
inline constexpr std::string_view kRestartedTurnNotice =
    "the agent was restarted; you can send your message again";

// How long a prompt (or an opening) of a chat whose turn a restart cut
// waits for that turn to finish on the old engine, which writes the
// conversation back under the session's lease, before it goes to the new
// engine all the same. A prompt's wait for restarts under way when it came
// counts within the same bound.
inline constexpr std::chrono::seconds kCutTurnWait{30};

// What an embedded connection is started (and restarted) from.
struct EmbeddedStartOptions {
  std::string connection_id;
  // The agent's config.toml; its folder is the agent's data folder.
  std::filesystem::path config_file;
  std::filesystem::path work_dir;
  // The project's own allow_shell, when it has one; overrides the agent's.
  std::optional<bool> allow_shell;
  // Asked for extra tools at every start and restart (the shared memory).
  std::function<std::vector<std::shared_ptr<const Tool>>()> extra_tools;
  // Shows `permission:request`; may be empty.
  PermissionEmitter emit_permission;
  // Told the session of each turn whose start its engine has written (see
  // RuntimeState::turn_start_written), at every start and restart; may be
  // empty.
  std::function<void(std::string_view session_id)> turn_start_written;
};

// The restartable part of a connection: the engine, its ACP server and our
// client. Ending it closes both ends and never waits.
struct EngineLink {
  EngineClient engine;
  std::shared_ptr<AcpServer> server;
  AcpClient client;
  void end() const;
};

// The agent's configuration with its default provider replaced by the one
// it can actually use, and the project's allow_shell applied.
EngineResult<Config> load_embedded_config(const std::filesystem::path& config_file,
                                          std::optional<bool> allow_shell);

// Builds the engine from config.toml, joins it to a new client over a pipe
// and sends `initialize`. Blocking (file work, the engine's MCP starts);
// `stop` abandons the start, which then fails as cancelled.
EngineResult<EngineLink> start_embedded_connection(const EmbeddedStartOptions& options,
                                                   std::shared_ptr<PendingPermissions> permissions,
                                                   std::stop_token stop = {});

// Whether a stored session (by its working folder) belongs to a connection:
// no folder, or "/", belongs to the agent's own connection only; otherwise
// the canonical folder (the stored text when it no longer exists) must equal
// the connection's canonical work folder, component by component.
bool session_belongs_to_connection(bool own_connection,
                                   const std::filesystem::path& canonical_work_dir,
                                   const std::optional<std::filesystem::path>& cwd);

// The same rule for many sessions in a row: each distinct folder text is
// made canonical once, on its first call. For one listing (the file system
// read as it was then); not thread-safe.
class SessionFolderFilter {
 public:
  SessionFolderFilter(bool own_connection, const std::filesystem::path& canonical_work_dir);
  bool belongs(const std::optional<std::filesystem::path>& cwd);

 private:
  bool own_;
  std::filesystem::path work_dir_;  // comparable form
  std::unordered_map<std::string, bool> seen_;
};

// Thread-safety: every operation may be called from any thread at once.
// Blocking: operations that talk to the agent or the disk block their caller
// (commands run them on their own threads) and take a stop token where they
// wait on the agent; `prompt` blocks for the whole turn. Errors: EngineError,
// which commands turn into AppError with connection_error_to_app_error.
// Ownership: shared; the last holder's release closes the engine and the
// client without joining anything, so it may happen inside the registry's
// lock.
class EmbeddedConnection final : public AgentConnection {
 public:
  static EngineResult<std::shared_ptr<EmbeddedConnection>> start(EmbeddedStartOptions options,
                                                                 std::stop_token stop = {});
  ~EmbeddedConnection() override;

  // --- Immediate ---
  std::string id() const override { return options_.connection_id; }
  std::string name() const override { return "Local"; }
  dto::ConnectionKind kind() const override { return dto::ConnectionKind::Embedded; }
  ConnectionCapabilities capabilities() const override { return {true, true}; }
  std::optional<std::string> url() const override { return std::nullopt; }
  dto::ConnectionDescriptor descriptor() const override;
  std::optional<ConnectionInstant> idle_since() const override;
  // The work folder as display text.
  EngineResult<std::string> work_dir(std::stop_token = {}) const override {
    return work_dir_text();
  }
  bool is_own_connection() const { return own_; }

  // --- Queries: answered from the engine current when they begin ---
  EngineResult<dto::ModelsDto> list_models(std::stop_token stop = {}) const override;
  EngineResult<std::vector<dto::ToolSummaryDto>> list_tools(
      std::stop_token stop = {}) const override;
  EngineResult<std::vector<dto::McpStatusDto>> mcp_statuses(
      std::stop_token stop = {}) const override;
  // The skills folder's ".md" names, sorted; Io when it cannot be read.
  EngineResult<std::vector<std::string>> list_skills(std::stop_token stop = {}) const override;

  // --- Sessions ---
  // The stored sessions that belong to this connection, in the engine's
  // order (newest first).
  EngineResult<std::vector<dto::ConversationMetaDto>> list_sessions(
      std::stop_token stop = {}) override;
  // Any stored session of the agent, by id (no project check).
  EngineResult<dto::ConversationDto> get_session(const std::string& session_id,
                                                 std::stop_token stop = {}) override;
  EngineResult<dto::NewSessionDto> new_session(std::optional<ModelChoice> model,
                                               std::vector<std::string> skills,
                                               std::stop_token stop = {}) override;
  // Nothing when a turn runs in the session (nothing is reloaded). A turn
  // of the session that a restart cut is waited for first (kCutTurnWait).
  // The session is opened on the engine current as it loads; a restart
  // waits for the opening.
  EngineResult<std::optional<dto::SessionSettingsDto>> activate_session(
      const std::string& session_id, std::stop_token stop = {}) override;
  // Refuses a stored session of another project of the agent; a respelled
  // id is the same session. A session that is not stored yet passes.
  EngineResult<void> check_session_project(const std::string& session_id);
  // Removes the stored session under its lease: SessionBusy while a turn of
  // this process runs in it, SessionLocked while another process's does.
  EngineResult<void> delete_session(const std::string& session_id) override;

  // --- Session settings: the agent decides whether the session can change ---
  EngineResult<void> set_mode(const std::string& session_id, dto::SessionMode mode,
                              std::stop_token stop = {}) override;
  EngineResult<void> set_effort(const std::string& session_id, dto::EffortLevel effort,
                                std::stop_token stop = {}) override;
  // Switches a session the engine has loaded to a configured provider and
  // model, in the engine directly (the agent sends no update for it).
  EngineResult<void> switch_model(const std::string& session_id, const std::string& provider,
                                  const std::string& model, std::stop_token stop = {}) override;
  // The effort config.toml sets for the provider, read afresh; "unknown
  // provider 'NAME'" when it has no such entry.
  EngineResult<dto::EffortLevel> provider_effort(const std::string& provider,
                                                 std::stop_token stop = {}) const override;

  // --- Turns ---
  // Waited for first, up to kCutTurnWait in all: the restarts under way
  // when the prompt came (begun on the engine they replace, the turn would
  // be cut at once), then a turn of the session that a restart cut and that
  // still finishes on the old engine (the new engine would refuse the
  // session as busy meanwhile). A cancel that stops the prompt ends the
  // first wait at once; the second is waited for all the same, since the
  // prompt's message is stored even so. The session is opened (when it is
  // not open) and its turn sent on one engine: a restart that comes
  // meanwhile waits, and then cuts the turn (kRestartedTurnNotice). A prompt
  // stopped before its turn began has its turn run on the engine as one
  // stopped at once: its message is stored and the model is never asked.
  EngineResult<std::optional<std::string>> prompt(const std::string& session_id, std::string text,
                                                  std::vector<dto::ImagePayload> images,
                                                  StreamSink sink,
                                                  PromptStopped stopped = {}) override;
  // Ends only the session's prompts that `stopped` (when they were given
  // one) says were stopped: a prompt sent after the Stop (from another
  // window) goes on, and when every prompt under way is such a one the
  // agent is not asked to cancel at all.
  EngineResult<void> cancel(const std::string& session_id) override;
  EngineResult<void> respond_permission(const std::string& tool_call_id,
                                        dto::Decision decision) override;

  // Rebuilds the engine from config.toml. The old engine keeps serving until
  // the new one is ready; a failure leaves the connection as it was. Turns
  // running on the old engine are cancelled (each prompt answers with
  // kRestartedTurnNotice); open sessions must be opened again, and chats
  // not used yet are taken over by the new engine under their ids.
  // Returns once the old engine's stopped turns have let go of their
  // sessions (or `stop` fired), so the next prompt in such a chat runs.
  EngineResult<void> restart(std::stop_token stop = {}) override;

  // Tests and diagnostics.
  const std::shared_ptr<ActiveSessions>& active_sessions() const { return sessions_; }
  const std::shared_ptr<PendingPermissions>& pending_permissions() const { return permissions_; }
  RuntimeHandle runtime() const;
  // Prompts and openings waiting now for a turn a restart cut to finish.
  std::size_t prompts_waiting_for_cut_turns() const {
    return waiting_for_cut_turns_.load(std::memory_order_acquire);
  }
  // Prompts waiting now for restarts that were under way when they came.
  std::size_t prompts_waiting_for_restarts() const {
    return waiting_for_restarts_.load(std::memory_order_acquire);
  }
  // Callers queued now for the engine: a restart ready to swap in its new
  // engine, and whatever came after it.
  std::size_t calls_queued_for_the_engine() const { return link_lock_.waiting(); }

 private:
  // An engine a restart ended, with the sessions whose turns it cut; kept
  // until those turns are seen finished.
  struct EndedEngine {
    std::shared_ptr<AcpServer> server;
    std::set<std::string, std::less<>> sessions;
  };
  std::string work_dir_text() const { return options_.work_dir.string(); }
  EmbeddedConnection(EmbeddedStartOptions options, EngineLink link,
                     std::shared_ptr<PendingPermissions> permissions);
  // A copy of the current link, taken under the read lock.
  std::optional<EngineLink> current(std::stop_token stop) const;
  void touch_activity();
  // The project check of check_session_project() against `runtime`.
  EngineResult<void> check_session_project(const RuntimeState& runtime,
                                           const std::string& session_id) const;
  // Opens a stored session on the current engine and keeps it among the
  // open ones, under the caller's hold of the read lock: a restart's
  // closing of the open sessions comes wholly before or after.
  EngineResult<dto::SessionSettingsDto> open_session(const std::string& session_id,
                                                     std::stop_token stop)
      QM_REQUIRES_SHARED(link_lock_);
  // Block until `deadline` or `stop`; neither fails (what is still under
  // way then is left to answer for itself). The first waits for the
  // restarts under way now to have swapped in their engines (or failed),
  // not for those that begin meanwhile; the second for the turns that
  // restarts cut in `session_id` to have finished.
  void wait_for_restarts(qm::Deadline deadline, std::stop_token stop);
  void wait_for_cut_turn(const std::string& session_id, qm::Deadline deadline,
                         std::stop_token stop);
  // A restart's number is no longer under way; wakes the prompts waiting.
  void restart_done(std::uint64_t number) QM_REQUIRES(ended_mu_);
  // Whether a turn a restart cut still runs on its old engine.
  bool cut_turns_running() const;
  void forget_ended(const AcpServer* server) const;

  const EmbeddedStartOptions options_;
  const std::filesystem::path canonical_work_dir_;
  const bool own_;
  std::shared_ptr<PendingPermissions> permissions_;
  std::shared_ptr<ActiveSessions> sessions_ = std::make_shared<ActiveSessions>();
  mutable qm::FairRwLock link_lock_;
  EngineLink link_ QM_GUARDED_BY(link_lock_);
  mutable std::mutex activity_mu_;
  ConnectionInstant last_activity_;
  mutable qm::Mutex ended_mu_;
  // Forgotten by whoever sees their turns finished.
  mutable std::vector<EndedEngine> ended_ QM_GUARDED_BY(ended_mu_);
  std::atomic<std::size_t> waiting_for_cut_turns_{0};
  std::atomic<std::size_t> waiting_for_restarts_{0};
  // What cancel() stops a prompt under way with ends only its wait for
  // restarts.
  PromptsUnderWay under_way_;
  // The restarts begun so far, and the numbers of those under way (from
  // their start to their new engine's swap, or their failure).
  std::uint64_t restarts_begun_ QM_GUARDED_BY(ended_mu_) = 0;
  std::set<std::uint64_t> restarts_under_way_ QM_GUARDED_BY(ended_mu_);
  std::condition_variable_any restart_done_;
};

}  // namespace quillmar::app
