// The connection to an agent whose engine runs inside the application: the
// engine's ACP server on one end of an in-memory pipe, our ACP client on the
// other. An agent's own connection works in its `workspace` folder, a
// project's connection in the project's folder.
#pragma once

#include <atomic>
#include <chrono>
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
// engine all the same.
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
  // A turn of the session that a restart cut and that still finishes on the
  // old engine is waited for first (up to kCutTurnWait): the new engine
  // would refuse the session as busy meanwhile.
  EngineResult<std::optional<std::string>> prompt(const std::string& session_id, std::string text,
                                                  std::vector<dto::ImagePayload> images,
                                                  StreamSink sink) override;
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
  // Blocks, up to kCutTurnWait, until the turns that restarts cut in
  // `session_id` have finished; never fails (a turn still running then
  // makes the engine answer the session busy). True when a cancel of the
  // session came meanwhile: the prompt that waited was stopped before it
  // began.
  bool wait_for_cut_turn(const std::string& session_id);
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
  // The sessions of the calls waiting in wait_for_cut_turn(), each with
  // whether a cancel came for it while it waited.
  mutable std::multimap<std::string, std::shared_ptr<bool>, std::less<>> waiting_
      QM_GUARDED_BY(ended_mu_);
};

}  // namespace quillmar::app
