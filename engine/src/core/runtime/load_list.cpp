// Bringing stored conversations back: listing their metadata and making one
// a live session again, with its history replayed to the client.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <variant>

#include "engine/core/context.hpp"
#include "engine/core/conversation_store.hpp"
#include "engine/core/llm/factory.hpp"
#include "engine/core/runtime/runtime.hpp"
#include "engine/core/runtime/session_updates.hpp"
#include "engine/core/runtime/tool_call_ids.hpp"
#include "engine/file_read.hpp"
#include "support/fs.hpp"
#include "support/uuid.hpp"

namespace quillmar {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Path equality by components: repeated separators, a trailing separator and
// "." components after the first do not make two paths differ. A path whose
// canonical form could not be made keeps such spellings, and the client's
// filter should still find the conversations stored for it.
bool same_path(const fs::path& a, const fs::path& b) {
  auto components = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p) {
      if (part.empty()) continue;
      if (part == "." && !out.empty()) continue;
      out.push_back(part);
    }
    return out;
  };
  return components(a) == components(b);
}

// The session's provider settings as the conversation left them, or the
// default ones with a warning for the client when its provider is gone.
struct RestoredSettings {
  ResolvedProvider resolved;
  std::optional<std::string> warning;
};

RestoredSettings restore_settings(const Config& config, const ResolvedProvider& defaults,
                                  const ConversationMeta& meta) {
  RestoredSettings out{defaults, std::nullopt};
  if (meta.provider) {
    auto resolved = meta.model ? resolve_provider_with_model(config, *meta.provider, *meta.model)
                               : resolve_provider(config, *meta.provider);
    if (resolved) {
      out.resolved = std::move(resolved).value();
    } else {
      // The conversation stays usable: configurations change, and losing a
      // provider entry must not lock the user out of their history.
      out.warning = "[warning] Could not restore this session's provider '" + *meta.provider +
                    "' (" + resolved.error().display() +
                    "). Falling back to the default provider '" + defaults.provider_name + "'.";
    }
  } else if (meta.model) {
    // Unchecked on purpose: the model was in use with the default provider
    // when the conversation was saved, whatever the models list says now.
    out.resolved.model = *meta.model;
  }
  if (meta.effort) out.resolved.effort = *meta.effort;
  return out;
}

// One update per block that a client can show, in stored order.
void replay_conversation(const Conversation& conversation, const ToolExecutor* tools,
                         std::string_view session_id, const SessionUpdateSender& send) {
  auto emit = [&](ordered_json update) {
    if (send) send(session_update_params(session_id, std::move(update)));
  };
  for (const Message& message : conversation.messages) {
    for (const ContentBlock& block : message.content) {
      switch (message.role) {
        case Role::System:
          break;
        case Role::User:
          if (const auto* text = std::get_if<TextBlock>(&block)) {
            // An empty user text is still a turn the user sent.
            emit(user_message_chunk(text_content(text->text)));
          } else if (const auto* image = std::get_if<ImageBlock>(&block)) {
            emit(user_message_chunk(image_content(image->data, image->mime_type)));
          }
          break;
        case Role::Assistant:
          if (const auto* text = std::get_if<TextBlock>(&block)) {
            if (!text->text.empty()) emit(agent_message_chunk(text_content(text->text)));
          } else if (const auto* thinking = std::get_if<ThinkingBlock>(&block)) {
            if (!thinking->thinking.empty()) {
              emit(agent_message_chunk(thought_chunk_update(thinking->thinking)));
            }
          } else if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
            const ToolKind kind = tools ? tools->traits(use->name).kind : ToolKind::Other;
            emit(tool_call_started(use->id, use->name, kind, use->arguments,
                                   ToolCallStatus::InProgress));
          }
          break;
        case Role::Tool:
          if (const auto* result = std::get_if<ToolResultBlock>(&block)) {
            emit(tool_call_finished(result->tool_call_id, result->is_error, result->content));
          }
          break;
      }
    }
  }
}

}  // namespace

// A conversation stored when its session was made and never prompted since
// has no message file (a prompt's first write makes it): it is no chat to
// show, and is left out. One whose message file cannot be looked at is
// listed, as before.
EngineResult<std::vector<ConversationMeta>> RuntimeState::list_conversations(
    const std::optional<fs::path>& cwd) const {
  std::optional<fs::path> filter;
  if (cwd) filter = canonical_or_given(*cwd);
  return run_blocking(
      *blocking, "list conversations",
      [history_dir = files.history_dir,
       filter = std::move(filter)]() -> EngineResult<std::vector<ConversationMeta>> {
        std::vector<ConversationMeta> metas = TRY(list_conversation_metas(history_dir));
        std::erase_if(metas, [&](const ConversationMeta& m) {
          struct stat st {};
          return ::lstat(messages_path(history_dir, m.id).c_str(), &st) != 0 && errno == ENOENT;
        });
        // Stable: conversations saved at the same instant keep the
        // directory's order.
        std::stable_sort(metas.begin(), metas.end(),
                         [](const ConversationMeta& a, const ConversationMeta& b) {
                           return a.updated_at > b.updated_at;
                         });
        if (filter) {
          std::erase_if(metas, [&](const ConversationMeta& m) {
            return !m.cwd || !same_path(canonical_or_given(*m.cwd), *filter);
          });
        }
        return metas;
      });
}

EngineResult<ordered_json> RuntimeState::load_session(const LoadSessionRequest& request,
                                                      const SessionUpdateSender& send) {
  auto parsed = qm::Uuid::parse(request.session_id);
  if (!parsed) return qm::Unexpected{EngineError::invalid_argument("invalid session id format")};
  const qm::Uuid id = *parsed;

  auto loaded = run_blocking(*blocking, "load conversation",
                             [history_dir = files.history_dir, id]() -> EngineResult<Conversation> {
                               return load_conversation(history_dir, id);
                             });
  if (!loaded) {
    // A session opened here and not prompted yet has nothing stored: it is
    // loaded as it is, rather than lost to a client that opens it again.
    if (loaded.error().is(EngineErrorKind::NotFound)) {
      auto live =
          with_sessions([&](SessionMap& sessions) -> std::optional<EngineResult<SessionSettings>> {
            auto it = sessions.find(session_key(request.session_id));
            // One that has been prompted had its files deleted: it is gone.
            if (it == sessions.end() || !it->second.never_prompted) return std::nullopt;
            it->second.last_used = std::chrono::steady_clock::now();
            if (!it->second.turn_lock->try_lock()) {
              return EngineResult<SessionSettings>(
                  qm::Unexpected{EngineError::session_busy(request.session_id)});
            }
            const SessionState& s = it->second;
            return EngineResult<SessionSettings>(SessionSettings{
                s.resolved.provider_name, s.resolved.model, s.resolved.effort, s.mode});
          });
      if (live) {
        const SessionSettings settings = TRY(std::move(*live));
        ordered_json reply = ordered_json::object();
        reply["modes"] = session_mode_state(settings.mode);
        reply["configOptions"] = session_config_options_json(config, settings);
        return reply;
      }
    }
    return qm::Unexpected{std::move(loaded).error()};
  }
  Conversation conversation = std::move(loaded).value();

  RestoredSettings restored = restore_settings(config, default_resolved, conversation.meta);
  std::shared_ptr<const LlmProvider> override_provider =
      TRY(refresh_provider(default_resolved, *http_clients, restored.resolved));
  const fs::path session_cwd = canonical_or_given(request.cwd);
  const fs::path effective_cwd = confine_cwd(session_cwd, work_dir);

  const SessionSettings settings = TRY(with_sessions([&](SessionMap& sessions)
                                                         -> EngineResult<SessionSettings> {
    const auto now = std::chrono::steady_clock::now();
    const std::string key = session_key(request.session_id);
    if (auto it = sessions.find(key); it != sessions.end()) {
      // A live session keeps what it has: it may have changed its model,
      // mode or effort since the conversation was last saved.
      it->second.last_used = now;
    } else {
      SessionState state;
      state.resolved = restored.resolved;
      state.cwd = session_cwd;
      state.effective_cwd = effective_cwd;
      state.skills = conversation.meta.skills;
      state.last_used = now;
      state.id = id;
      state.provider_override = std::move(override_provider);
      state.mode = conversation.meta.mode.value_or(AgentMode::Code);
      state.effort = conversation.meta.effort;
      sessions.emplace(key, std::move(state));
    }
    prune_sessions(sessions, now);

    auto it = sessions.find(key);
    if (it == sessions.end()) {
      return qm::Unexpected{EngineError::not_found("session not found: " + request.session_id)};
    }
    // Replaying into a session whose turn is writing would interleave two
    // histories on the client.
    if (!it->second.turn_lock->try_lock()) {
      return qm::Unexpected{EngineError::session_busy(request.session_id)};
    }
    const SessionState& s = it->second;
    return SessionSettings{s.resolved.provider_name, s.resolved.model, s.resolved.effort, s.mode};
  }));

  if (restored.warning && send) {
    send(session_update_params(request.session_id,
                               agent_message_chunk(text_content(std::move(*restored.warning)))));
  }
  // A call whose turn was cut before it ended is shown ended, failed, as the
  // model is told of it, rather than running for good.
  if (auto answered = answer_cut_tool_calls(conversation.messages)) {
    conversation.messages = std::move(*answered);
  }
  // Under the ids its turns showed live, so that a client which keys calls
  // by id keeps apart the calls a model gave one id.
  show_tool_call_ids(conversation.messages);
  replay_conversation(conversation, tools.get(), request.session_id, send);

  ordered_json reply = ordered_json::object();
  reply["modes"] = session_mode_state(settings.mode);
  reply["configOptions"] = session_config_options_json(config, settings);
  return reply;
}

std::vector<UnsavedSession> RuntimeState::unsaved_sessions() const {
  return with_sessions([](const SessionMap& sessions) {
    std::vector<UnsavedSession> out;
    for (const auto& [key, s] : sessions) {
      if (!s.never_prompted) continue;
      out.push_back(UnsavedSession{key, s.cwd, s.skills, s.resolved.provider_name, s.resolved.model,
                                   s.effort, s.mode});
    }
    return out;
  });
}

EngineResult<void> RuntimeState::adopt_session(const UnsavedSession& session) {
  auto parsed = qm::Uuid::parse(session.id);
  if (!parsed) return qm::Unexpected{EngineError::invalid_argument("invalid session id format")};
  ConversationMeta meta;
  meta.provider = session.provider_name;
  meta.model = session.model;
  meta.effort = session.effort;
  RestoredSettings restored = restore_settings(config, default_resolved, meta);
  std::shared_ptr<const LlmProvider> override_provider =
      TRY(refresh_provider(default_resolved, *http_clients, restored.resolved));
  // Skills that this runtime no longer has are reported by the first turn,
  // as for a loaded conversation.
  SessionState state;
  state.resolved = std::move(restored.resolved);
  state.cwd = session.cwd;
  state.effective_cwd = confine_cwd(session.cwd, work_dir);
  state.skills = session.skills;
  state.last_used = std::chrono::steady_clock::now();
  state.id = *parsed;
  state.provider_override = std::move(override_provider);
  state.mode = session.mode;
  state.effort = session.effort;
  state.never_prompted = true;
  with_sessions([&](SessionMap& sessions) {
    sessions.try_emplace(session_key(session.id), std::move(state));
    prune_sessions(sessions, std::chrono::steady_clock::now());
  });
  return {};
}

}  // namespace quillmar
