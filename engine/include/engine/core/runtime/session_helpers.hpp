// Small rules the engine runtime applies to its live sessions: the modes a
// client is shown, the upkeep of the session map, confinement of a session's
// working directory, skill loading, and JSON helpers for session updates.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/llm/provider.hpp"
#include "engine/core/llm/resolve.hpp"
#include "engine/core/models.hpp"
#include "engine/core/permission.hpp"
#include "engine/error.hpp"
#include "support/concurrency.hpp"
#include "support/json_reader.hpp"
#include "support/uuid.hpp"

namespace quillmar {

// How deep a value read from outside text (a tool call's arguments, a
// provider's error body) may nest to be passed on as a JSON value inside an
// ACP message. Clients read the whole message within qm::json::kMaxDepth,
// and the message takes three levels around the value (the JSON-RPC object,
// its params or error, the record that holds the value); a deeper value is
// sent as text or left out.
inline constexpr std::size_t kMaxEmbeddedJsonDepth = qm::json::kMaxDepth - 3;

using MonoInstant = std::chrono::steady_clock::time_point;

// What the engine remembers about one live session between two requests.
// Lives in the runtime's session map and is only read or written under that
// map's lock; the handles inside may be used after the lock is released.
struct SessionState {
  // The session's provider settings: provider name, model, effort, limits.
  ResolvedProvider resolved;
  // The client's working directory, canonical when it could be made so.
  std::filesystem::path cwd;
  // `cwd` confined to the runtime's work directory: where the tools work.
  std::filesystem::path effective_cwd;
  std::vector<std::string> skills;
  // Set when the session is created, loaded, prompted, cancelled or changed.
  MonoInstant last_used{};
  // The source of the current (or last) turn's cancellation token; a cancel
  // requests stop on it, the next turn replaces it.
  std::stop_source cancel_token;
  // The remembered answers for always, shared by every turn of the session.
  std::shared_ptr<PermissionDecisions> decisions = std::make_shared<PermissionDecisions>();
  // Held by a running prompt turn for its whole length; only ever tried.
  std::shared_ptr<qm::TurnLock> turn_lock = qm::TurnLock::create();
  qm::Uuid id{};
  // The session's own provider instance; null means the runtime's default.
  std::shared_ptr<const LlmProvider> provider_override;
  AgentMode mode = AgentMode::Code;
  // The effort chosen for the session; absent means that of `resolved`.
  std::optional<Effort> effort;
  // Created by `session/new` (or taken over as such) and no turn begun yet:
  // nothing is stored for it.
  bool never_prompted = false;
};

using SessionMap = std::unordered_map<std::string, SessionState>;

inline constexpr std::chrono::seconds kSessionIdleLimit{604800};
inline constexpr std::size_t kMaxSessions = 512;

// The ACP SessionModeState: {"currentModeId", "availableModes": [code, architect]}.
nlohmann::ordered_json session_mode_state(AgentMode mode);

// Drops sessions idle for more than a week, then the least recently used
// ones beyond 512. Sessions with a running turn are never dropped. The caller
// holds the map's write lock; turn locks are only tried, never waited for.
void prune_sessions(SessionMap& sessions, MonoInstant now);

// The canonical requested directory when it is an existing directory inside
// the root; otherwise `root` exactly as given. Never fails.
std::filesystem::path confine_cwd(const std::filesystem::path& requested,
                                  const std::filesystem::path& root);

// NotFound "Invalid skill name '<name>': must be a single path component
// without '..'" unless the name is one plain path component.
EngineResult<void> is_single_path_component(std::string_view name);

// The text of <skills_dir>/<name>.md, refusing names and links that lead out
// of the skills directory.
EngineResult<std::string> load_skill(const std::filesystem::path& skills_dir,
                                     std::string_view name);

// The text content block that carries a piece of thinking to the client:
// {"type":"text","text":...,"_meta":{"kind":"thinking"}}. Clients tell it from
// answer text by the `_meta` mark; it travels in an "agent_message_chunk".
nlohmann::ordered_json thought_chunk_update(std::string text);

// One JSON value (members in document order), or nullopt when the text is
// anything else or nests deeper than kMaxEmbeddedJsonDepth.
std::optional<nlohmann::ordered_json> parse_json_text(std::string_view text);

}  // namespace quillmar
