#include "engine/core/runtime/runtime.hpp"

#include <cstdio>
#include <system_error>

#include "engine/core/conversation_store.hpp"
#include "engine/core/lease.hpp"
#include "engine/core/llm/factory.hpp"
#include "support/uuid.hpp"

namespace quillmar {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string_view to_string(PromptStopReason reason) noexcept {
  switch (reason) {
    case PromptStopReason::EndTurn:
      return "end_turn";
    case PromptStopReason::MaxTokens:
      return "max_tokens";
    case PromptStopReason::MaxTurnRequests:
      return "max_turn_requests";
    case PromptStopReason::Refusal:
      return "refusal";
    case PromptStopReason::Cancelled:
      return "cancelled";
  }
  return "end_turn";
}

std::string session_key(std::string_view id) {
  auto parsed = qm::Uuid::parse(id);
  if (!parsed) return std::string(id);
  return parsed->to_string();
}

namespace {

// The request's skill names; anything but an array of strings is no skills.
std::vector<std::string> meta_skills(const std::optional<ordered_json>& meta) {
  std::vector<std::string> skills;
  if (!meta || !meta->is_object()) return skills;
  auto it = meta->find("skills");
  if (it == meta->end() || !it->is_array()) return skills;
  for (const auto& v : *it) {
    if (!v.is_string()) return {};
    skills.push_back(v.get<std::string>());
  }
  return skills;
}

std::optional<std::string> meta_text(const std::optional<ordered_json>& meta,
                                     std::string_view key) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find(key);
  if (it == meta->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Stores a new session's conversation, without messages, so that the
// session can be loaded again once this engine is gone (a restart of the
// agent or of the program, a crash) before its first prompt. Under the
// conversation's lease, as every write of its files, so that a start's
// sweep of what killed writers left never takes the temporary from under
// it. A failure is reported and the session lives on unstored, loadable
// from this engine only.
void store_new_conversation(const RuntimeState& runtime, const ConversationMeta& meta) {
  auto stored = run_blocking(*runtime.blocking, "store new conversation",
                             [history_dir = runtime.files.history_dir, ops = runtime.file_ops,
                              meta]() -> EngineResult<void> {
                               SessionLease lease =
                                   TRY(acquire_session_lease(history_dir, meta.id, *ops));
                               return write_meta_file(history_dir, meta, *ops);
                             });
  if (stored) return;
  std::string line = "quillmar: session " + meta.id.to_string() +
                     ": store new conversation failed: " + stored.error().display() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

ordered_json session_config_options_json(const Config& config, const SessionSettings& settings) {
  ordered_json options = ordered_json::array();
  for (const auto& option :
       session_config_options(config, settings.provider_name, settings.model, settings.effort)) {
    options.push_back(to_json(option));
  }
  return options;
}

EngineResult<ordered_json> RuntimeState::create_runtime_session(
    const fs::path& cwd, const std::optional<ordered_json>& meta) {
  std::vector<std::string> skills = meta_skills(meta);
  std::optional<std::string> model = meta_text(meta, "model");
  // Names the provider a model was picked under; without a model there is
  // nothing to qualify, so it is not read.
  std::optional<std::string> provider_name = model ? meta_text(meta, "provider") : std::nullopt;

  const qm::Uuid id = qm::Uuid::new_v4();
  const std::string id_text = id.to_string();

  ResolvedProvider resolved = default_resolved;
  if (model && provider_name) {
    resolved = TRY(resolve_provider_with_model(config, *provider_name, *model));
  } else if (model) {
    resolved = TRY(resolve_model(config, std::string_view(*model)));
  }
  std::shared_ptr<const LlmProvider> override_provider =
      TRY(refresh_provider(default_resolved, *http_clients, resolved));

  // Only the names are kept; each turn reads the skill texts afresh.
  TRY(run_blocking(*blocking, "validate skills",
                   [skills_dir = files.skills_dir, skills]() -> EngineResult<void> {
                     for (const auto& name : skills) TRY(load_skill(skills_dir, name));
                     return {};
                   }));

  SessionState state;
  state.resolved = std::move(resolved);
  state.cwd = canonical_or_given(cwd);
  state.effective_cwd = confine_cwd(state.cwd, work_dir);
  state.skills = std::move(skills);
  state.last_used = std::chrono::steady_clock::now();
  state.id = id;
  state.provider_override = std::move(override_provider);
  state.never_prompted = true;

  ConversationMeta stored;
  stored.id = id;
  stored.created_at = qm::Timestamp::now();
  stored.updated_at = stored.created_at;
  stored.model = state.resolved.model;
  stored.provider = state.resolved.provider_name;
  stored.skills = state.skills;
  stored.cwd = state.cwd;
  stored.mode = state.mode;
  stored.effort = state.effort;
  store_new_conversation(*this, stored);

  with_sessions([&](SessionMap& sessions) {
    sessions.insert_or_assign(id_text, std::move(state));
    prune_sessions(sessions, std::chrono::steady_clock::now());
  });

  SessionSettings settings = TRY(session_settings(id_text));
  ordered_json reply = ordered_json::object();
  reply["sessionId"] = id_text;
  reply["modes"] = session_mode_state(settings.mode);
  reply["configOptions"] = session_config_options_json(config, settings);
  return reply;
}

std::vector<McpServerStatus> RuntimeState::current_mcp_statuses() const {
  std::vector<McpServerStatus> out = mcp_statuses;
  for (std::size_t i = 0; i < out.size() && i < mcp_clients.size(); ++i) {
    if (!mcp_clients[i]) continue;
    if (auto stopped = mcp_clients[i]->stopped()) {
      out[i].connected = false;
      out[i].error = std::move(*stopped);
    }
  }
  return out;
}

EngineResult<SessionSettings> RuntimeState::session_settings(std::string_view session_id) const {
  return with_session(session_id, [](const SessionState& s) {
    return SessionSettings{s.resolved.provider_name, s.resolved.model, s.resolved.effort, s.mode};
  });
}

void RuntimeState::cancel(std::string_view session_id) {
  // An unknown session has nothing to cancel.
  (void)with_session(session_id, [](SessionState& s) {
    s.last_used = std::chrono::steady_clock::now();
    s.cancel_token.request_stop();
  });
}

EngineResult<void> RuntimeState::set_mode(std::string_view session_id, AgentMode mode) {
  return with_session(session_id, [mode](SessionState& s) {
    s.mode = mode;
    s.last_used = std::chrono::steady_clock::now();
  });
}

namespace {

// What an optimistic settings change must find unchanged before it applies.
struct SettingsSnapshot {
  std::string provider_name;
  std::string model;
  Effort effort;
  std::optional<Effort> explicit_effort;
  friend bool operator==(const SettingsSnapshot&, const SettingsSnapshot&) = default;
};

SettingsSnapshot snapshot_of(const SessionState& s) {
  return {s.resolved.provider_name, s.resolved.model, s.resolved.effort, s.effort};
}

// Applies the settings that `derive` makes from the session's record (and,
// when given, a new explicit effort). The provider instance is built with no
// lock held and applied only if nobody changed the session meanwhile;
// otherwise the change starts over from the newer settings, so two
// concurrent changes never mix.
template <class Derive>
EngineResult<ResolvedProvider> change_session_settings(RuntimeState& rt,
                                                       std::string_view session_id, Derive derive,
                                                       std::optional<Effort> explicit_effort) {
  const RuntimeState& reader = rt;
  for (;;) {
    SettingsSnapshot seen;
    ResolvedProvider next;
    TRY(reader.with_session(session_id, [&](const SessionState& s) {
      seen = snapshot_of(s);
      next = derive(s);
    }));
    std::shared_ptr<const LlmProvider> instance =
        TRY(refresh_provider(rt.default_resolved, *rt.http_clients, next));

    bool applied = TRY(rt.with_session(session_id, [&](SessionState& s) {
      if (!(snapshot_of(s) == seen)) return false;
      s.resolved = next;
      s.provider_override = std::move(instance);
      if (explicit_effort) s.effort = explicit_effort;
      s.last_used = std::chrono::steady_clock::now();
      return true;
    }));
    if (applied) return next;
  }
}

}  // namespace

EngineResult<ResolvedProvider> RuntimeState::set_session_model(std::string_view session_id,
                                                               ResolvedProvider settings) {
  // An effort chosen for the session outlives a model switch.
  auto derive = [&settings](const SessionState& s) {
    ResolvedProvider next = settings;
    if (s.effort) next.effort = *s.effort;
    return next;
  };
  return change_session_settings(*this, session_id, derive, std::nullopt);
}

EngineResult<void> RuntimeState::set_session_effort(std::string_view session_id, Effort effort) {
  auto derive = [effort](const SessionState& s) {
    ResolvedProvider next = s.resolved;
    next.effort = effort;
    return next;
  };
  TRY(change_session_settings(*this, session_id, derive, effort));
  return {};
}

}  // namespace quillmar
