#include "engine/core/runtime/session_helpers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "engine/file_read.hpp"
#include "support/fs.hpp"
#include "support/json_reader.hpp"

namespace quillmar {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

ordered_json session_mode_state(AgentMode mode) {
  auto entry = [](const char* id, const char* name, const char* description) {
    ordered_json m = ordered_json::object();
    m["id"] = id;
    m["name"] = name;
    m["description"] = description;
    return m;
  };
  ordered_json state = ordered_json::object();
  state["currentModeId"] = std::string(to_string(mode));
  state["availableModes"] = ordered_json::array(
      {entry("code", "Code", "Full tool access; tool calls request permission."),
       entry("architect", "Architect",
             "Read-only: inspects and plans without editing or executing.")});
  return state;
}

namespace {

// A free turn lock is taken and released at once: holding it would block a
// turn that starts right now, and a held lock means a turn is running.
bool turn_is_free(const SessionState& s) {
  return s.turn_lock->try_lock().has_value();
}

}  // namespace

void prune_sessions(SessionMap& sessions, MonoInstant now) {
  std::vector<std::string> idle;
  for (const auto& [id, state] : sessions) {
    const auto idle_for =
        state.last_used > now ? MonoInstant::duration::zero() : now - state.last_used;
    if (idle_for > kSessionIdleLimit && turn_is_free(state)) idle.push_back(id);
  }
  for (const auto& id : idle) sessions.erase(id);

  if (sessions.size() <= kMaxSessions) return;
  std::size_t excess = sessions.size() - kMaxSessions;
  std::vector<std::pair<MonoInstant, std::string>> free;
  for (const auto& [id, state] : sessions) {
    if (turn_is_free(state)) free.emplace_back(state.last_used, id);
  }
  std::stable_sort(free.begin(), free.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [_, id] : free) {
    if (excess == 0) break;
    sessions.erase(id);
    --excess;
  }
}

namespace {

// Component-wise containment of canonical paths: "/a/bc" is not inside "/a/b".
bool is_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator adds an empty element
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

fs::path confine_cwd(const fs::path& requested, const fs::path& root) {
  std::error_code ec;
  const fs::path canonical_requested = fs::canonical(requested, ec);
  if (ec) return root;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return root;
  // lstat: the canonical path has no links left, so a link here means the
  // file system changed under us; refuse it rather than follow it.
  struct stat st {};
  if (::lstat(canonical_requested.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return root;
  return is_inside(canonical_requested, canonical_root) ? canonical_requested : root;
}

EngineResult<void> is_single_path_component(std::string_view name) {
  auto invalid = [&] {
    return qm::Unexpected{
        EngineError::not_found("Invalid skill name '" + std::string(name) +
                               "': must be a single path component without '..'")};
  };
  if (name.find('\0') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return invalid();
  }
  // A leading separator is a root; both separators split components, and a
  // trailing one adds none.
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return invalid();
  std::string_view trimmed = name;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) {
    trimmed.remove_suffix(1);
  }
  if (trimmed.empty()) return invalid();
  if (trimmed.find_first_of("/\\") != std::string_view::npos) return invalid();
  if (trimmed == ".") return invalid();
  // A drive prefix such as "C:" is a prefix component, not a name.
  if (trimmed.size() >= 2 && trimmed[1] == ':' &&
      ((trimmed[0] >= 'A' && trimmed[0] <= 'Z') || (trimmed[0] >= 'a' && trimmed[0] <= 'z'))) {
    return invalid();
  }
  return {};
}

EngineResult<std::string> load_skill(const fs::path& skills_dir, std::string_view name) {
  TRY(is_single_path_component(name));
  const fs::path skill_path = skills_dir / (std::string(name) + ".md");
  struct stat st {};
  if (::stat(skill_path.c_str(), &st) != 0) {
    return qm::Unexpected{EngineError::not_found("Skill '" + std::string(name) + "' not found at " +
                                                 skill_path.string())};
  }
  std::error_code ec;
  const fs::path canonical_dir = fs::canonical(skills_dir, ec);
  if (ec) return qm::Unexpected{EngineError::io(ec)};
  const fs::path canonical_skill = fs::canonical(skill_path, ec);
  if (ec) return qm::Unexpected{EngineError::io(ec)};
  if (!is_inside(canonical_skill, canonical_dir)) {
    return qm::Unexpected{EngineError::not_found("Skill '" + std::string(name) +
                                                 "' resolves outside the skills directory")};
  }
  return read_bounded_text_file(canonical_skill, kMaxSettingsFileBytes);
}

ordered_json thought_chunk_update(std::string text) {
  ordered_json block = ordered_json::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  block["_meta"] = ordered_json::object({{"kind", "thinking"}});
  return block;
}

std::optional<ordered_json> parse_json_text(std::string_view text) {
  // The text comes from the model, and the value goes on to the client: one
  // nested deeper than the client reads would only make it drop the message,
  // if writing it did not exhaust our stack first.
  auto doc = qm::json::read(text, {.max_depth = kMaxEmbeddedJsonDepth});
  if (!doc) return std::nullopt;
  return doc->root().to_ordered_json();
}

}  // namespace quillmar
