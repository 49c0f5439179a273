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

#include <nlohmann/json.hpp>

#include "engine/core/models.hpp"
#include "engine/error.hpp"
#include "support/concurrency.hpp"

namespace quillmar {

using MonoInstant = std::chrono::steady_clock::time_point;

// The per-session record of the runtime's session map. Only what the session
// upkeep needs lives here so far; the runtime adds its own fields.
struct SessionState {
  // Set when the session is created or loaded and whenever a turn starts.
  MonoInstant last_used{};
  // Held by a running prompt turn for its whole length.
  std::shared_ptr<qm::TurnLock> turn_lock = qm::TurnLock::create();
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
// anything else.
std::optional<nlohmann::ordered_json> parse_json_text(std::string_view text);

}  // namespace quillmar
