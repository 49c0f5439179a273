// The engine's shared state for one agent once its client has been built:
// configuration, default provider, tools, directories, MCP statuses and the
// map of live sessions, with the operations the ACP handlers and the
// application call on it.
//
// Threading: every field except `sessions` is set once by the assembly and
// only read afterwards. `sessions` is guarded by `sessions_lock`, which is
// held only for short lookups and updates, never across model, client or
// file work. Every operation is blocking and safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/config.hpp"
#include "engine/core/llm/provider.hpp"
#include "engine/core/llm/resolve.hpp"
#include "engine/core/models.hpp"
#include "engine/core/permission.hpp"
#include "engine/core/runtime/session_helpers.hpp"
#include "engine/error.hpp"
#include "engine/mcp/client.hpp"
#include "engine/mcp/status.hpp"
#include "engine/tools/delegate.hpp"
#include "engine/tools/tool.hpp"
#include "support/concurrency.hpp"
#include "support/fs.hpp"

namespace quillmar {

class MemoryService;  // the agent's long-term memory store

// Where an agent's files are; handed whole to the blocking part of a turn.
struct AgentFiles {
  // Per conversation: <uuid>.json, <uuid>.jsonl and <uuid>.lock.
  std::filesystem::path history_dir;
  // <name>.md per skill.
  std::filesystem::path skills_dir;
  // The agent's identity text; need not exist.
  std::filesystem::path system_prompt_path;
  // Loaded by every turn before the session's own skills.
  std::vector<std::string> default_skills;
};

// Queues the params of one "session/update" notification
// ({"sessionId": ..., "update": ...}) for the client. Never waits for the
// client; a notification that cannot be sent is dropped.
using SessionUpdateSender = std::function<void(nlohmann::ordered_json params)>;

// What `session_settings` copies out of a session record.
struct SessionSettings {
  std::string provider_name;
  std::string model;
  Effort effort = Effort::Default;  // of the session's resolved settings
  AgentMode mode = AgentMode::Code;
  friend bool operator==(const SessionSettings&, const SessionSettings&) = default;
};

// A live session with nothing stored for it yet (it was opened and never
// prompted): what another runtime of the same agent needs to take it on.
struct UnsavedSession {
  std::string id;  // canonical
  std::filesystem::path cwd;
  std::vector<std::string> skills;
  std::string provider_name;
  std::string model;
  std::optional<Effort> effort;  // chosen for the session
  AgentMode mode = AgentMode::Code;
};

// The `session/load` request fields the engine reads.
struct LoadSessionRequest {
  std::string session_id;  // as the client sent it
  std::filesystem::path cwd;
};

// The prompt's stop reasons, as ACP names them.
enum class PromptStopReason : std::uint8_t {
  EndTurn,          // "end_turn"
  MaxTokens,        // "max_tokens"
  MaxTurnRequests,  // "max_turn_requests"
  Refusal,          // "refusal"
  Cancelled,        // "cancelled"
};
std::string_view to_string(PromptStopReason reason) noexcept;

// The key a session is stored under: the canonical (hyphenated lower-case)
// form of a textual UUID, so every spelling of one id finds one record; a
// text that is not a UUID is its own key (and is never found).
std::string session_key(std::string_view id);

// The canonical form of `path` (absolute, links resolved), or `path`
// unchanged when it cannot be canonicalised (it need not exist).
std::filesystem::path canonical_or_given(const std::filesystem::path& path);

// The session's two configuration options, "model" and "effort", as the JSON
// array that replies carry under "configOptions".
nlohmann::ordered_json session_config_options_json(const Config& config,
                                                   const SessionSettings& settings);

namespace detail {
template <class T>
inline constexpr bool is_engine_result = false;
template <class T>
inline constexpr bool is_engine_result<EngineResult<T>> = true;
}  // namespace detail

// The system's file calls as a shared handle (which owns nothing).
inline std::shared_ptr<qm::FileOps> system_file_ops_handle() {
  return std::shared_ptr<qm::FileOps>(std::shared_ptr<void>(), &qm::system_file_ops());
}

class RuntimeState {
 public:
  RuntimeState() = default;
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  // --- Set once by the assembly -------------------------------------------

  ResolvedProvider default_resolved;
  // Built from `default_resolved`; used by every session without an override.
  std::shared_ptr<const LlmProvider> provider;
  // From which each turn in mode code builds its own `delegate_task`.
  std::shared_ptr<const DelegateTool> delegate_template;
  Config config;
  AgentFiles files;
  // One per configured MCP server, in server-name order, as the start left
  // it; current_mcp_statuses() is what holds now.
  std::vector<McpServerStatus> mcp_statuses;
  // The client of each server of `mcp_statuses` (same order) that started
  // with tools; null for the others.
  std::vector<std::shared_ptr<const McpClient>> mcp_clients;
  std::filesystem::path work_dir;
  std::filesystem::path data_dir;
  std::filesystem::path config_file;
  std::shared_ptr<HttpClientCache> http_clients = std::make_shared<HttpClientCache>();
  // The agent's registry with every tool (delegate_task included).
  std::shared_ptr<const ToolExecutor> tools;
  std::shared_ptr<MemoryService> memory;
  std::shared_ptr<const AlwaysAllowedTools> always_allowed_tools =
      std::make_shared<const AlwaysAllowedTools>();
  // The pool for blocking work (conversation files, skills, listings).
  std::shared_ptr<qm::BlockingPool> blocking = std::make_shared<qm::BlockingPool>(4);
  // What periodic upkeep of a turn runs on (refreshing the conversation's
  // lease); tests put a clock they move by hand here.
  std::shared_ptr<const qm::WaitClock> clock = qm::steady_wait_clock();
  // What the conversation files and leases are written through; tests put a
  // wrapper here that fails some of the calls.
  std::shared_ptr<qm::FileOps> file_ops = system_file_ops_handle();
  // Told, from the turn's own thread, the session of each turn whose start
  // (the user's message and the conversation's metadata) has been written,
  // or has failed to be, before the model is asked: what an embedding
  // program waits for before it ends with a prompt it has taken. Must not
  // block. Set before the runtime serves; empty: nobody is told.
  std::function<void(std::string_view session_id)> turn_start_written;

  // --- Live sessions ------------------------------------------------------------
  //
  // The map of live sessions (keyed by session_key()) is reached only through
  // these calls. Each runs `fn` with the map's lock held: `fn` must be short,
  // must not block on anything but memory and must not call back into the
  // map. A `fn` that returns an EngineResult has its result passed through;
  // any other return value is wrapped in one.

  // Runs `fn(SessionState&)` on the session `session_id` names, under the
  // write lock; NotFound "session not found: <id>" when there is none.
  template <class F>
  auto with_session(std::string_view session_id, F&& fn) {
    qm::FairWriteLock guard(sessions_lock_);
    return call_on_session<SessionState&>(sessions_, session_id, std::forward<F>(fn));
  }
  // As above with `fn(const SessionState&)` under the read lock.
  template <class F>
  auto with_session(std::string_view session_id, F&& fn) const {
    qm::FairReadLock guard(sessions_lock_);
    return call_on_session<const SessionState&>(sessions_, session_id, std::forward<F>(fn));
  }
  // Runs `fn(SessionMap&)` under the write lock and returns what it returns:
  // for changes to the map itself (adding, pruning).
  template <class F>
  decltype(auto) with_sessions(F&& fn) {
    qm::FairWriteLock guard(sessions_lock_);
    return std::forward<F>(fn)(sessions_);
  }
  template <class F>
  decltype(auto) with_sessions(F&& fn) const {
    qm::FairReadLock guard(sessions_lock_);
    return std::forward<F>(fn)(std::as_const(sessions_));
  }
  // `mcp_statuses` with what has happened since: a started server whose
  // session has ended (its process exited) reads not connected, with
  // McpClient::stopped() as its error, until a call brings it back.
  // Thread-safe.
  std::vector<McpServerStatus> current_mcp_statuses() const;

  std::size_t session_count() const {
    return with_sessions([](const SessionMap& m) { return m.size(); });
  }

  // --- Operations -----------------------------------------------------------------

  // `session/new`: creates a session and answers the reply
  // {"sessionId", "modes", "configOptions"}. `meta` is the request's `_meta`:
  // "skills", "model" (a bare name: the default provider when it lists the
  // model, else the first provider by name) and "provider" (with "model",
  // the provider to run that model on).
  EngineResult<nlohmann::ordered_json> create_runtime_session(
      const std::filesystem::path& cwd, const std::optional<nlohmann::ordered_json>& meta);

  // NotFound "session not found: <id>" when there is no such session.
  EngineResult<SessionSettings> session_settings(std::string_view session_id) const;

  // `session/load`: makes a stored conversation live and replays it through
  // `send` before returning the reply {"modes", "configOptions"}; its tool
  // calls are replayed under the ids their turns showed (show_tool_call_ids),
  // not the model's. A session made by `session/new` and never prompted has
  // nothing stored: it loads as it is, with nothing to replay.
  EngineResult<nlohmann::ordered_json> load_session(const LoadSessionRequest& request,
                                                    const SessionUpdateSender& send);

  // The live sessions made by `session/new` (or adopt_session) that no turn
  // has begun in, so that nothing is stored for them.
  std::vector<UnsavedSession> unsaved_sessions() const;
  // Makes such a session of another runtime live here under its id, its
  // provider and model restored against this runtime's configuration as a
  // stored conversation's are (the default ones when they are gone). A
  // session already live here is left as it is.
  EngineResult<void> adopt_session(const UnsavedSession& session);

  // The stored conversations' metadata, newest first; only those whose cwd
  // is `cwd` when one is given.
  EngineResult<std::vector<ConversationMeta>> list_conversations(
      const std::optional<std::filesystem::path>& cwd) const;

  // `session/cancel`: stops the session's current turn; nothing when the
  // session is unknown.
  void cancel(std::string_view session_id);
  // `session/set_mode` after the mode id was mapped.
  EngineResult<void> set_mode(std::string_view session_id, AgentMode mode);
  // Switches the session to `settings` (resolved for the requested model),
  // keeping an explicitly chosen effort; returns the new settings.
  EngineResult<ResolvedProvider> set_session_model(std::string_view session_id,
                                                   ResolvedProvider settings);
  // The session's explicit effort becomes `effort`.
  EngineResult<void> set_session_effort(std::string_view session_id, Effort effort);

 private:
  template <class R, class Map, class F>
  static auto call_on_session(Map& sessions, std::string_view session_id, F&& fn) {
    using Out = std::invoke_result_t<F, R>;
    using Wrapped = std::conditional_t<detail::is_engine_result<Out>, Out, EngineResult<Out>>;
    auto it = sessions.find(session_key(session_id));
    if (it == sessions.end()) {
      return Wrapped{
          qm::Unexpected{EngineError::not_found("session not found: " + std::string(session_id))}};
    }
    if constexpr (std::is_void_v<Out>) {
      std::forward<F>(fn)(it->second);
      return Wrapped{};
    } else {
      return Wrapped{std::forward<F>(fn)(it->second)};
    }
  }
  mutable qm::FairRwLock sessions_lock_;
  SessionMap sessions_ QM_GUARDED_BY(sessions_lock_);
};

// The shared handle through which the state is held.
using RuntimeHandle = std::shared_ptr<RuntimeState>;

// Runs `f` on the runtime's pool for blocking work and waits for it. A job
// that throws, or is dropped before it ran, is TaskJoin with the job's
// label ("<label>: task panicked: ..."). `f` returns EngineResult<T>.
template <class F>
auto run_blocking(qm::BlockingPool& pool, std::string_view label, F&& f)
    -> std::invoke_result_t<F&> {
  auto handle = pool.submit(std::forward<F>(f));
  auto joined = handle.join(std::stop_token{});
  if (!joined) return qm::Unexpected{EngineError::task_join(std::string(label) + ": no result")};
  if (!*joined) {
    return qm::Unexpected{
        EngineError::task_join(std::string(label) + ": " + joined->error().display())};
  }
  return std::move(*joined).value();
}

}  // namespace quillmar
