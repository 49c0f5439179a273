#include "engine/core/runtime/prompt_turn.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>
#include <variant>

#include "engine/core/conversation_store.hpp"
#include "engine/core/lease.hpp"
#include "engine/core/runtime/session_updates.hpp"
#include "engine/file_read.hpp"
#include "engine/tools/delegate.hpp"
#include "engine/tools/registry.hpp"
#include "support/fs.hpp"

namespace quillmar {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// --- Prompt blocks ------------------------------------------------------------

namespace {

// The kinds of content block a prompt may hold, with their tags in
// kBlockTypes and their fields in kBlockSpecs, both in this order.
enum class BlockKind : std::size_t {
  Text,          // "text": the user's words
  Image,         // "image": base64 data with its MIME type
  Audio,         // "audio": accepted on the wire, refused by convert_prompt
  ResourceLink,  // "resource_link": a name and a URI, passed on as text
  Resource,      // "resource": an embedded resource, refused by convert_prompt
};

constexpr std::string_view kBlockTypes[] = {"text", "image", "audio", "resource_link", "resource"};

constexpr std::string_view kTextFields[] = {"text"};
constexpr std::string_view kImageFields[] = {"data", "mimeType", "uri"};
constexpr std::string_view kAudioFields[] = {"data", "mimeType"};
constexpr std::string_view kLinkFields[] = {"name", "uri"};
constexpr std::string_view kResourceFields[] = {"resource"};

// Only the object form: a block is read back by its member names.
constexpr qm::json::RecordSpec kBlockSpecs[] = {
    {"struct TextContent", kTextFields, 0, false},
    {"struct ImageContent", kImageFields, 0, false},
    {"struct AudioContent", kAudioFields, 0, false},
    {"struct ResourceLink", kLinkFields, 0, false},
    {"struct EmbeddedResource", kResourceFields, 0, false},
};

// The kind a tag names; nullopt for a tag that is not one of kBlockTypes.
std::optional<BlockKind> block_kind(std::string_view type) {
  const auto* found = std::find(std::begin(kBlockTypes), std::end(kBlockTypes), type);
  if (found == std::end(kBlockTypes)) return std::nullopt;
  return static_cast<BlockKind>(found - std::begin(kBlockTypes));
}

qm::json::Decoded<ordered_json> decode_object(qm::json::Value v) {
  if (!v.is_object()) return qm::Unexpected{v.invalid_type("a map")};
  return v.to_ordered_json();
}

// The fields each kind of block needs, checked here so that a malformed
// block fails the request with the reader's position instead of surfacing
// later as a conversion fault.
qm::json::Decoded<void> check_block_fields(qm::json::Value block, BlockKind kind) {
  auto fields = TRY(qm::json::Record::open(block, kBlockSpecs[static_cast<std::size_t>(kind)]));
  switch (kind) {
    case BlockKind::Text:
      TRY(fields.required("text", qm::json::decode_str));
      break;
    case BlockKind::Image:
      TRY(fields.required("data", qm::json::decode_str));
      TRY(fields.required("mimeType", qm::json::decode_str));
      TRY(fields.optional("uri", qm::json::decode_str));
      break;
    case BlockKind::Audio:
      TRY(fields.required("data", qm::json::decode_str));
      TRY(fields.required("mimeType", qm::json::decode_str));
      break;
    case BlockKind::ResourceLink:
      TRY(fields.required("name", qm::json::decode_str));
      TRY(fields.required("uri", qm::json::decode_str));
      break;
    case BlockKind::Resource:
      TRY(fields.required("resource", decode_object));
      break;
  }
  return {};
}

qm::json::Decoded<PromptBlock> decode_prompt_block(qm::json::Value block) {
  if (!block.is_object()) {
    return qm::Unexpected{block.invalid_type("internally tagged enum ContentBlock")};
  }
  std::optional<qm::json::Value> tag;
  for (const auto& member : block.members()) {
    if (member.name() != "type") continue;
    if (tag) return qm::Unexpected{qm::json::duplicate_field(member.key, "type")};
    tag = member.value;
  }
  if (!tag) return qm::Unexpected{qm::json::missing_field(block, "type")};
  if (!tag->is_string()) return qm::Unexpected{tag->invalid_type("variant identifier")};
  const std::string_view type = tag->as_string();
  const std::optional<BlockKind> kind = block_kind(type);
  if (!kind) return qm::Unexpected{qm::json::unknown_variant(*tag, type, kBlockTypes)};
  TRY(check_block_fields(block, *kind));
  return PromptBlock{std::string(type), block.to_ordered_json()};
}

// A string member of a block that did not necessarily come through
// decode_prompt_blocks, moved out of the block (image data is megabytes).
EngineResult<std::string> take_block_string(PromptBlock& block, std::size_t index,
                                            const char* field) {
  auto it = block.value.find(field);
  if (it == block.value.end() || !it->is_string()) {
    return qm::Unexpected{
        EngineError::invalid_argument("prompt block " + std::to_string(index + 1) + " (" +
                                      block.type + ") needs a string field `" + field + "`")};
  }
  return std::move(it->get_ref<std::string&>());
}

}  // namespace

qm::json::Decoded<std::vector<PromptBlock>> decode_prompt_blocks(qm::json::Value prompt) {
  return qm::json::decode_seq(prompt, decode_prompt_block);
}

EngineResult<std::vector<ContentBlock>> convert_prompt(std::vector<PromptBlock> blocks) {
  std::vector<ContentBlock> content;
  content.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    PromptBlock& block = blocks[i];
    const std::optional<BlockKind> kind = block_kind(block.type);
    if (!kind) {
      return qm::Unexpected{EngineError::invalid_argument(
          "prompt block " + std::to_string(i + 1) + " has an unknown type `" + block.type + "`")};
    }
    switch (*kind) {
      case BlockKind::Text:
        content.emplace_back(TextBlock{TRY(take_block_string(block, i, "text"))});
        break;
      case BlockKind::Image: {
        std::string data = TRY(take_block_string(block, i, "data"));
        std::string mime_type = TRY(take_block_string(block, i, "mimeType"));
        content.emplace_back(ImageBlock{std::move(data), std::move(mime_type)});
        break;
      }
      case BlockKind::ResourceLink: {
        std::string name = TRY(take_block_string(block, i, "name"));
        std::string uri = TRY(take_block_string(block, i, "uri"));
        content.emplace_back(TextBlock{"[referenced resource: " + name + " (" + uri + ")]"});
        break;
      }
      case BlockKind::Audio:
        return qm::Unexpected{
            EngineError::invalid_argument("audio prompt content is not supported")};
      case BlockKind::Resource:
        return qm::Unexpected{
            EngineError::invalid_argument("embedded resource prompt content is not supported")};
    }
  }
  return content;
}

// --- Small pieces of the turn -------------------------------------------------

PromptStopReason stop_reason_for(TurnOutcome outcome) noexcept {
  switch (outcome) {
    case TurnOutcome::Completed:
      return PromptStopReason::EndTurn;
    case TurnOutcome::IterationLimit:
      return PromptStopReason::MaxTurnRequests;
    case TurnOutcome::OutputTokenLimit:
      return PromptStopReason::MaxTokens;
    case TurnOutcome::Refused:
      return PromptStopReason::Refusal;
    case TurnOutcome::Cancelled:
      return PromptStopReason::Cancelled;
    case TurnOutcome::EmptyResponse:
      return PromptStopReason::EndTurn;
  }
  return PromptStopReason::EndTurn;
}

namespace {

// A turn goes on when its conversation cannot be written (the client still
// gets its answer), but the loss must leave a trace for whoever runs the
// engine. One write, so lines of concurrent turns do not interleave.
void report_persist_failure(const qm::Uuid& id, std::string_view what, const EngineError& error) {
  std::string line = "quillmar: session " + id.to_string() + ": " + std::string(what) +
                     " failed: " + error.display() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Whether the message file holds exactly `messages`. Compared as written,
// since writing repairs text that is not UTF-8.
bool messages_on_disk(const fs::path& history_dir, const qm::Uuid& id,
                      const std::vector<Message>& messages) {
  auto stored = read_messages(history_dir, id);
  if (!stored || stored->size() != messages.size()) return false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (write_message((*stored)[i]) != write_message(messages[i])) return false;
  }
  return true;
}

void notify(const TurnEventSink& sink, ordered_json update) {
  if (sink.send) sink.send(session_update_params(*sink.session_id, std::move(update)));
}

std::string shown_id(const TurnEventSink& sink, const std::string& id, std::uint64_t position) {
  return sink.call_ids ? sink.call_ids->shown(id, position) : id;
}

}  // namespace

void translate_agent_event(const TurnEventSink& sink, const AgentEvent& event) {
  if (const auto* text = std::get_if<agent_event::TextDelta>(&event)) {
    notify(sink, agent_message_chunk(text_content(text->text)));
  } else if (const auto* thinking = std::get_if<agent_event::ThinkingDelta>(&event)) {
    notify(sink, agent_message_chunk(thought_chunk_update(thinking->text)));
  } else if (const auto* call = std::get_if<agent_event::ToolCallStarted>(&event)) {
    // Kinds come from the agent's registry, not the turn's executor, so a
    // tool hidden by architect mode is still shown with its kind; a name the
    // registry does not know is "other".
    const ToolKind kind = sink.tools ? sink.tools->traits(call->name).kind : ToolKind::Other;
    notify(sink, tool_call_started(shown_id(sink, call->id, call->position), call->name, kind,
                                   call->arguments));
  } else if (const auto* result = std::get_if<agent_event::ToolResult>(&event)) {
    notify(sink, tool_call_finished(shown_id(sink, result->id, result->position), result->is_error,
                                    result->content));
  } else if (const auto* appended = std::get_if<agent_event::MessageAppended>(&event)) {
    if (*sink.write_failed) return;
    auto written =
        append_message(sink.history_dir, sink.session_uuid, appended->message, *sink.file_ops);
    if (!written) {
      *sink.write_failed = true;
      report_persist_failure(sink.session_uuid, "append message", written.error());
    }
  }
  // IterationStarted, Usage, ContextTrimmed and Done tell the client nothing
  // it does not learn otherwise.
}

EngineResult<TurnInputs> load_turn_inputs(const TurnInputsRequest& request) {
  const AgentFiles& files = request.files;

  std::vector<std::string> skill_names;
  for (const auto* list : {&files.default_skills, &request.session_skills}) {
    for (const auto& name : *list) {
      if (std::find(skill_names.begin(), skill_names.end(), name) == skill_names.end()) {
        skill_names.push_back(name);
      }
    }
  }

  TurnInputs inputs;
  std::error_code ec;
  const fs::file_status meta_status = fs::status(meta_path(files.history_dir, request.id), ec);
  if (!ec && meta_status.type() != fs::file_type::not_found) {
    inputs.conversation = TRY(load_conversation(files.history_dir, request.id));
  } else {
    ConversationMeta& meta = inputs.conversation.meta;
    meta.id = request.id;
    meta.model = request.model;
    meta.provider = request.provider_name;
    meta.created_at = qm::Timestamp::now();
    meta.updated_at = meta.created_at;
    meta.skills = skill_names;
    TRY(save_conversation(files.history_dir, inputs.conversation, *request.file_ops));
  }

  auto identity = read_bounded_text_file(files.system_prompt_path, kMaxSettingsFileBytes);
  if (identity) {
    inputs.prompt.identity = std::move(identity).value();
  } else if (identity.error().io_code() == std::errc::no_such_file_or_directory) {
    inputs.prompt.identity = std::string(kDefaultIdentity);
  } else {
    return qm::Unexpected{std::move(identity).error()};
  }

  // A skill that cannot be loaded is left out: a turn is not refused over an
  // optional piece of its instructions.
  for (const auto& name : skill_names) {
    auto text = load_skill(files.skills_dir, name);
    if (text) inputs.prompt.skills.emplace_back(name, std::move(text).value());
  }
  return inputs;
}

// --- The turn -----------------------------------------------------------------

EngineResult<TurnStart> begin_prompt_turn(RuntimeState& runtime, std::string session_id) {
  if (!qm::Uuid::parse(session_id)) {
    return qm::Unexpected{EngineError::invalid_argument("invalid session id format")};
  }

  // Under the map's write lock: the turn lock is tried there, so pruning
  // never removes a session whose turn is starting.
  const std::string id = session_id;
  return runtime.with_session(id, [&](SessionState& session) -> EngineResult<TurnStart> {
    TurnStart start;
    start.permit = session.turn_lock->try_lock();
    if (!start.permit) return qm::Unexpected{EngineError::session_busy(session_id)};

    // The replaced source is not stopped: a late cancel of the previous turn
    // must not reach this one, and this turn's cancel reaches only this one.
    session.cancel_token = std::stop_source{};
    session.last_used = std::chrono::steady_clock::now();
    // From here on its conversation is stored (or was, and has been deleted).
    session.never_prompted = false;

    start.provider = session.provider_override ? session.provider_override : runtime.provider;
    if (session.mode == AgentMode::Architect) {
      start.executor = std::make_shared<const ScopedExecutor>(read_only_tool_names(*runtime.tools),
                                                              runtime.tools);
    } else if (runtime.delegate_template) {
      start.executor = std::make_shared<const OverlayExecutor>(
          runtime.tools,
          new_delegate_tool(*runtime.delegate_template, start.provider, session.resolved));
    } else {
      start.executor = runtime.tools;
    }

    start.session_id = std::move(session_id);
    start.resolved = session.resolved;
    start.uuid = session.id;
    start.skills = session.skills;
    start.cwd = session.cwd;
    start.effective_cwd = session.effective_cwd;
    start.cancel_source = session.cancel_token;
    start.decisions = session.decisions;
    start.mode = session.mode;
    start.effort = session.effort;
    return start;
  });
}

EngineResult<PromptStopReason> run_prompt_turn(const RuntimeHandle& runtime, std::string session_id,
                                               std::vector<ContentBlock> content,
                                               std::shared_ptr<const PermissionHandler> permission,
                                               std::shared_ptr<const FileSystem> file_system,
                                               SessionUpdateSender send, std::stop_token stop) {
  TurnStart start = TRY(begin_prompt_turn(*runtime, std::move(session_id)));
  return run_prompt_turn(runtime, std::move(start), std::move(content), std::move(permission),
                         std::move(file_system), std::move(send), stop);
}

namespace {

// What a running turn holds, and lets go of in this order on every path: the
// lease first (the conversation's files are written by then), then the
// permission policy (it holds the client's permission handler), then the
// turn lock's permit (the session's next prompt may start). Members are
// destroyed last to first, so an early return lets go in the same order as
// release() does.
struct TurnHold {
  TurnStart start;  // the permit
  std::shared_ptr<const PermissionPolicy> policy;
  SessionLease lease;

  void release() noexcept {
    lease.release();
    policy.reset();
    start.permit.reset();
  }
};

// The conversation's lease, kept fresh on the runtime's clock.
EngineResult<SessionLease> take_lease(const RuntimeState& runtime, const qm::Uuid& uuid) {
  SessionLease lease =
      TRY(acquire_session_lease(runtime.files.history_dir, uuid, *runtime.file_ops));
  lease.keep_fresh(runtime.clock);
  return lease;
}

// The stored conversation (or a new one) with the turn's settings and the
// user's message appended (its last message, which is written first).
struct OpenedTurn {
  Conversation conversation;
  std::optional<PromptInputs> prompt;
};

EngineResult<OpenedTurn> open_turn(const RuntimeState& runtime, const TurnStart& start,
                                   std::vector<ContentBlock> content) {
  TurnInputsRequest request{runtime.files,        start.skills,
                            start.resolved.model, start.resolved.provider_name,
                            start.uuid,           runtime.file_ops};
  TurnInputs loaded =
      TRY(run_blocking(*runtime.blocking, "load turn inputs",
                       [request = std::move(request)] { return load_turn_inputs(request); }));
  OpenedTurn turn{std::move(loaded.conversation), std::move(loaded.prompt)};
  ConversationMeta& meta = turn.conversation.meta;
  // The previous turn never ended (this one holds the lease, so it is not
  // running): its cut stays said where it stopped, and whether its reply
  // had begun.
  if (meta.turn_open) {
    meta.cut_turns.push_back(turn.conversation.messages.size());
    if (meta.turn_replied) meta.replied_cuts.push_back(turn.conversation.messages.size());
  }
  meta.turn_open = true;
  meta.turn_replied = false;
  const Message& user =
      turn.conversation.messages.emplace_back(Message{Role::User, std::move(content)});

  meta.cwd = start.cwd;
  meta.model = start.resolved.model;
  meta.provider = start.resolved.provider_name;
  meta.mode = start.mode;
  meta.effort = start.effort;
  title_from_first_message(meta, user);
  return turn;
}

// Writes the metadata and the user's message before the model is asked.
// False (reported) when that failed.
// `user` is only borrowed: run_blocking waits for the job (or drops it
// unrun), and an image prompt's message is megabytes.
bool record_turn_start(const RuntimeState& runtime, const qm::Uuid& uuid,
                       const ConversationMeta& meta, const Message& user) {
  auto started = run_blocking(*runtime.blocking, "record turn start",
                              [history_dir = runtime.files.history_dir, ops = runtime.file_ops,
                               meta, user = &user, uuid]() -> EngineResult<void> {
                                TRY(write_meta_file(history_dir, meta, *ops));
                                return append_message(history_dir, uuid, *user, *ops);
                              });
  if (started) return true;
  report_persist_failure(uuid, "record turn start", started.error());
  return false;
}

// Writes the metadata once the turn's model has streamed its first words,
// so that a cut from then on (a kill included, which writes nothing more)
// is known to have lost a reply under way. Best effort, and not reported:
// the turn goes on either way, and its end writes the metadata again and
// reports what fails then (a full disk is not said twice for one turn).
void record_reply_begun(const RuntimeState& runtime, const ConversationMeta& meta) {
  (void)run_blocking(*runtime.blocking, "record reply begun",
                     [history_dir = runtime.files.history_dir, ops = runtime.file_ops, meta] {
                       return write_meta_file(history_dir, meta, *ops);
                     });
}

// Writes what the turn left to write: the metadata, or, after a failed
// write, the whole conversation. The error when some of the turn's messages
// are still not on disk: the client has seen the whole reply streamed, but a
// turn whose messages are lost after a reload must not answer as if it had
// succeeded.
std::optional<EngineError> finish_turn_files(const RuntimeState& runtime, const qm::Uuid& uuid,
                                             Conversation conversation, bool write_failed) {
  const fs::path history_dir = runtime.files.history_dir;
  const std::shared_ptr<qm::FileOps> ops = runtime.file_ops;
  if (!write_failed) {
    auto saved = run_blocking(*runtime.blocking, "save conversation metadata",
                              [history_dir, ops, meta = std::move(conversation.meta)] {
                                return write_meta_file(history_dir, meta, *ops);
                              });
    if (!saved) report_persist_failure(uuid, "save conversation metadata", saved.error());
    return std::nullopt;
  }

  auto whole = std::make_shared<const Conversation>(std::move(conversation));
  auto rewritten = run_blocking(
      *runtime.blocking, "rewrite conversation after a failed write",
      [history_dir, ops, whole] { return save_conversation(history_dir, *whole, *ops); });
  if (rewritten) return std::nullopt;
  report_persist_failure(uuid, "rewrite conversation after a failed write", rewritten.error());
  // A rewrite that got the messages down and failed only on the metadata
  // loses nothing a reload would miss.
  auto kept = run_blocking(*runtime.blocking, "check the saved messages",
                           [history_dir, whole]() -> EngineResult<bool> {
                             return messages_on_disk(history_dir, whole->meta.id, whole->messages);
                           });
  if (kept && *kept) return std::nullopt;
  return std::move(rewritten).error();
}

}  // namespace

EngineResult<PromptStopReason> run_prompt_turn(const RuntimeHandle& runtime, TurnStart start,
                                               std::vector<ContentBlock> content,
                                               std::shared_ptr<const PermissionHandler> permission,
                                               std::shared_ptr<const FileSystem> file_system,
                                               SessionUpdateSender send, std::stop_token stop,
                                               std::shared_ptr<TurnToolCallIds> call_ids) {
  TurnHold hold{std::move(start), nullptr, {}};
  const TurnStart& turn = hold.start;
  // A turn stopped before it began was stopped by its user, not cut.
  const bool stopped_at_start = stop.stop_requested();

  // Fires at once when the caller's stop came while the turn waited to run.
  std::stop_callback forward_stop(
      stop, [cancel_source = turn.cancel_source]() mutable { cancel_source.request_stop(); });
  const std::stop_token cancel = turn.cancel_source.get_token();

  hold.policy = std::make_shared<const PermissionPolicy>(
      std::move(permission), std::move(hold.start.decisions), runtime->always_allowed_tools,
      turn.executor);
  hold.lease = TRY(take_lease(*runtime, turn.uuid));

  OpenedTurn opened = TRY(open_turn(*runtime, turn, std::move(content)));
  Conversation& conversation = opened.conversation;
  auto write_failed = std::make_shared<bool>(
      !record_turn_start(*runtime, turn.uuid, conversation.meta, conversation.messages.back()));
  if (runtime->turn_start_written) runtime->turn_start_written(turn.session_id);

  ToolContext ctx{cancel, hold.policy, runtime->work_dir, turn.effective_cwd,
                  file_system ? std::move(file_system) : local_only_file_system()};
  TurnEventSink sink{runtime->files.history_dir,
                     write_failed,
                     runtime->tools,
                     std::move(send),
                     std::make_shared<const std::string>(turn.session_id),
                     turn.uuid,
                     runtime->file_ops,
                     std::move(call_ids)};
  const auto on_event = [&](const AgentEvent& event) {
    translate_agent_event(sink, event);
    // After a failed start nothing is written until the turn's end.
    if (conversation.meta.turn_replied || *write_failed) return;
    const auto* text = std::get_if<agent_event::TextDelta>(&event);
    const auto* thinking = std::get_if<agent_event::ThinkingDelta>(&event);
    if ((text && !text->text.empty()) || (thinking && !thinking->text.empty())) {
      conversation.meta.turn_replied = true;
      record_reply_begun(*runtime, conversation.meta);
    }
  };
  auto result = run_agent_loop(turn.provider, turn.executor, turn.resolved, conversation.messages,
                               ctx, opened.prompt, on_event);
  if (result && result->usage) conversation.meta.context_usage = result->usage;
  // Only its caller's stop (the end of the connection it runs for, as when
  // the program stops or restarts) cuts a turn; a cancel of the session is
  // its user's Stop, and a turn that ended by itself, failed or not, ended.
  conversation.meta.turn_open = !stopped_at_start && stop.stop_requested() && result &&
                                result->outcome == TurnOutcome::Cancelled;
  if (!conversation.meta.turn_open) conversation.meta.turn_replied = false;

  std::optional<EngineError> unsaved =
      finish_turn_files(*runtime, turn.uuid, std::move(conversation), *write_failed);

  ctx.permission_handler.reset();
  hold.release();

  // A failed loop keeps its own error: it already tells the client the turn
  // did not succeed.
  if (!result) return qm::Unexpected{std::move(result).error()};
  if (unsaved) return qm::Unexpected{std::move(*unsaved)};
  return stop_reason_for(result->outcome);
}

}  // namespace quillmar
