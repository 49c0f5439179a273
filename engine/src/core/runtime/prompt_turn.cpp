#include "engine/core/runtime/prompt_turn.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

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

constexpr std::string_view kBlockTypes[] = {"text", "image", "audio", "resource_link", "resource"};

constexpr std::string_view kTextFields[] = {"text"};
constexpr std::string_view kImageFields[] = {"data", "mimeType", "uri"};
constexpr std::string_view kAudioFields[] = {"data", "mimeType"};
constexpr std::string_view kLinkFields[] = {"name", "uri"};
constexpr std::string_view kResourceFields[] = {"resource"};

// Same order as kBlockTypes. Only the object form: a block is read back by
// its member names.
constexpr qm::json::RecordSpec kBlockSpecs[] = {
    {"struct TextContent", kTextFields, 0, false},
    {"struct ImageContent", kImageFields, 0, false},
    {"struct AudioContent", kAudioFields, 0, false},
    {"struct ResourceLink", kLinkFields, 0, false},
    {"struct EmbeddedResource", kResourceFields, 0, false},
};

qm::json::Decoded<ordered_json> decode_object(qm::json::Value v) {
  if (!v.is_object()) return qm::Unexpected{v.invalid_type("a map")};
  return v.to_ordered_json();
}

// The fields each kind of block needs, checked here so that a malformed
// block fails the request with the reader's position instead of surfacing
// later as a conversion fault.
qm::json::Decoded<void> check_block_fields(qm::json::Value block, std::size_t kind) {
  auto fields = TRY(qm::json::Record::open(block, kBlockSpecs[kind]));
  switch (kind) {
    case 0:
      TRY(fields.required("text", qm::json::decode_str));
      break;
    case 1:
      TRY(fields.required("data", qm::json::decode_str));
      TRY(fields.required("mimeType", qm::json::decode_str));
      TRY(fields.optional("uri", qm::json::decode_str));
      break;
    case 2:
      TRY(fields.required("data", qm::json::decode_str));
      TRY(fields.required("mimeType", qm::json::decode_str));
      break;
    case 3:
      TRY(fields.required("name", qm::json::decode_str));
      TRY(fields.required("uri", qm::json::decode_str));
      break;
    default:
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
  const auto* found = std::find(std::begin(kBlockTypes), std::end(kBlockTypes), type);
  if (found == std::end(kBlockTypes)) {
    return qm::Unexpected{qm::json::unknown_variant(*tag, type, kBlockTypes)};
  }
  TRY(check_block_fields(block, static_cast<std::size_t>(found - std::begin(kBlockTypes))));
  return PromptBlock{std::string(type), block.to_ordered_json()};
}

// A string member of a block that did not necessarily come through
// decode_prompt_blocks.
EngineResult<std::string> block_string(const PromptBlock& block, std::size_t index,
                                       const char* field) {
  auto it = block.value.find(field);
  if (it == block.value.end() || !it->is_string()) {
    return qm::Unexpected{
        EngineError::invalid_argument("prompt block " + std::to_string(index + 1) + " (" +
                                      block.type + ") needs a string field `" + field + "`")};
  }
  return it->get<std::string>();
}

}  // namespace

qm::json::Decoded<std::vector<PromptBlock>> decode_prompt_blocks(qm::json::Value prompt) {
  return qm::json::decode_seq(prompt, decode_prompt_block);
}

EngineResult<std::vector<ContentBlock>> convert_prompt(const std::vector<PromptBlock>& blocks) {
  std::vector<ContentBlock> content;
  content.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const PromptBlock& block = blocks[i];
    if (block.type == "text") {
      content.emplace_back(TextBlock{TRY(block_string(block, i, "text"))});
    } else if (block.type == "image") {
      std::string data = TRY(block_string(block, i, "data"));
      std::string mime_type = TRY(block_string(block, i, "mimeType"));
      content.emplace_back(ImageBlock{std::move(data), std::move(mime_type)});
    } else if (block.type == "resource_link") {
      std::string name = TRY(block_string(block, i, "name"));
      std::string uri = TRY(block_string(block, i, "uri"));
      content.emplace_back(TextBlock{"[referenced resource: " + name + " (" + uri + ")]"});
    } else if (block.type == "audio") {
      return qm::Unexpected{EngineError::invalid_argument("audio prompt content is not supported")};
    } else if (block.type == "resource") {
      return qm::Unexpected{
          EngineError::invalid_argument("embedded resource prompt content is not supported")};
    } else {
      return qm::Unexpected{EngineError::invalid_argument(
          "prompt block " + std::to_string(i + 1) + " has an unknown type `" + block.type + "`")};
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
    notify(sink, tool_call_started(call->id, call->name, kind, call->arguments));
  } else if (const auto* result = std::get_if<agent_event::ToolResult>(&event)) {
    notify(sink, tool_call_finished(result->id, result->is_error, result->content));
  } else if (const auto* appended = std::get_if<agent_event::MessageAppended>(&event)) {
    if (*sink.write_failed) return;
    auto written = append_message(sink.history_dir, sink.session_uuid, appended->message);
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
    TRY(save_conversation(files.history_dir, inputs.conversation));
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

EngineResult<PromptStopReason> run_prompt_turn(const RuntimeHandle& runtime, TurnStart start,
                                               std::vector<ContentBlock> content,
                                               std::shared_ptr<const PermissionHandler> permission,
                                               std::shared_ptr<const FileSystem> file_system,
                                               SessionUpdateSender send, std::stop_token stop) {
  // `start` is a parameter, so it outlives every local below: on every path
  // the lease goes first, then the policy, then the permit.
  const std::string& session_id = start.session_id;
  std::optional<qm::TurnLock::Guard>& permit = start.permit;
  const std::shared_ptr<const LlmProvider>& provider = start.provider;
  const std::shared_ptr<const ToolExecutor>& executor = start.executor;
  const ResolvedProvider& resolved = start.resolved;
  const qm::Uuid& uuid = start.uuid;
  const std::vector<std::string>& skills = start.skills;
  const fs::path& cwd = start.cwd;
  const fs::path& effective_cwd = start.effective_cwd;
  const std::stop_source& cancel_source = start.cancel_source;
  std::shared_ptr<PermissionDecisions>& decisions = start.decisions;
  const AgentMode mode = start.mode;
  const std::optional<Effort>& effort = start.effort;

  // Fires at once when the caller's stop came while the turn waited to run.
  std::stop_callback forward_stop(stop,
                                  [cancel_source]() mutable { cancel_source.request_stop(); });
  const std::stop_token cancel = cancel_source.get_token();

  auto policy = std::make_shared<const PermissionPolicy>(
      std::move(permission), std::move(decisions), runtime->always_allowed_tools, executor);
  const fs::path history_dir = runtime->files.history_dir;

  auto lease = acquire_session_lease(history_dir, uuid);
  if (!lease) return qm::Unexpected{std::move(lease).error()};
  lease->keep_fresh(runtime->clock);

  TurnInputsRequest request{runtime->files, skills, resolved.model, resolved.provider_name, uuid};
  auto loaded = run_blocking(*runtime->blocking, "load turn inputs",
                             [request = std::move(request)] { return load_turn_inputs(request); });
  if (!loaded) return qm::Unexpected{std::move(loaded).error()};
  Conversation conversation = std::move(loaded->conversation);
  const std::optional<PromptInputs> prompt = std::move(loaded->prompt);

  ConversationMeta& meta = conversation.meta;
  meta.cwd = cwd;
  meta.model = resolved.model;
  meta.provider = resolved.provider_name;
  meta.mode = mode;
  meta.effort = effort;

  Message user{Role::User, std::move(content)};
  title_from_first_message(meta, user);
  conversation.messages.push_back(user);

  auto write_failed = std::make_shared<bool>(false);
  auto started =
      run_blocking(*runtime->blocking, "record turn start",
                   [history_dir, meta, user = std::move(user), uuid]() -> EngineResult<void> {
                     TRY(write_meta_file(history_dir, meta));
                     return append_message(history_dir, uuid, user);
                   });
  if (!started) {
    *write_failed = true;
    report_persist_failure(uuid, "record turn start", started.error());
  }

  ToolContext ctx{cancel, policy, runtime->work_dir, effective_cwd,
                  file_system ? std::move(file_system) : local_only_file_system()};
  TurnEventSink sink{history_dir,
                     write_failed,
                     runtime->tools,
                     std::move(send),
                     std::make_shared<const std::string>(session_id),
                     uuid};
  auto result =
      run_agent_loop(provider, executor, resolved, conversation.messages, ctx, prompt,
                     [&sink](const AgentEvent& event) { translate_agent_event(sink, event); });
  if (result && result->usage) meta.context_usage = result->usage;

  // The client has seen the whole reply streamed, but a turn whose messages
  // did not reach the disk must not answer as if it had succeeded: after a
  // reload they would be gone without a word.
  std::optional<EngineError> unsaved;
  if (*write_failed) {
    auto whole = std::make_shared<const Conversation>(std::move(conversation));
    auto rewritten =
        run_blocking(*runtime->blocking, "rewrite conversation after a failed write",
                     [history_dir, whole] { return save_conversation(history_dir, *whole); });
    if (!rewritten) {
      report_persist_failure(uuid, "rewrite conversation after a failed write", rewritten.error());
      // A rewrite that got the messages down and failed only on the metadata
      // loses nothing a reload would miss.
      auto kept =
          run_blocking(*runtime->blocking, "check the saved messages",
                       [history_dir, whole]() -> EngineResult<bool> {
                         return messages_on_disk(history_dir, whole->meta.id, whole->messages);
                       });
      if (!kept || !*kept) unsaved = std::move(rewritten).error();
    }
  } else {
    auto saved = run_blocking(*runtime->blocking, "save conversation metadata",
                              [history_dir, meta] { return write_meta_file(history_dir, meta); });
    if (!saved) report_persist_failure(uuid, "save conversation metadata", saved.error());
  }

  lease->release();
  ctx.permission_handler.reset();
  policy.reset();
  permit.reset();

  // A failed loop keeps its own error: it already tells the client the turn
  // did not succeed.
  if (!result) return qm::Unexpected{std::move(result).error()};
  if (unsaved) return qm::Unexpected{std::move(*unsaved)};
  return stop_reason_for(result->outcome);
}

}  // namespace quillmar
