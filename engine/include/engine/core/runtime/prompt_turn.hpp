// One `session/prompt`: the prompt's content converted, one agent turn run on
// the session under its turn lock and the conversation's lease, every piece
// of the reply sent as a session update and written to the conversation's
// files, and the stop reason returned last.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/agent.hpp"
#include "engine/core/context.hpp"
#include "engine/core/models.hpp"
#include "engine/core/permission.hpp"
#include "engine/core/runtime/runtime.hpp"
#include "engine/core/runtime/tool_call_ids.hpp"
#include "engine/tools/tool.hpp"
#include "support/json_decode.hpp"
#include "support/uuid.hpp"

namespace quillmar {

// The identity of an agent that has no system prompt file.
inline constexpr std::string_view kDefaultIdentity =
    "You are Quillmar, a multipurpose, multiprovider LLM agent.";

// One ACP content block of a prompt, as received; `type` is the tag.
struct PromptBlock {
  std::string type;
  nlohmann::ordered_json value;  // the whole block object
};

// The `prompt` array of a `session/prompt` request: objects with a string
// "type" naming one of the ACP content blocks ("text", "image", "audio",
// "resource_link", "resource") and the fields that block requires ("text";
// "data" and "mimeType"; "name" and "uri"; "resource"), with the right
// types. Other members are kept but not checked. Fails with the reader's
// error (the caller answers -32602).
qm::json::Decoded<std::vector<PromptBlock>> decode_prompt_blocks(qm::json::Value prompt);

// The engine's content for the prompt, block by block. InvalidArgument
// "audio prompt content is not supported" / "embedded resource prompt
// content is not supported" at the first refused block. Blocks that did not
// come through decode_prompt_blocks and lack a field it would have required
// (or name another type) are InvalidArgument too. The blocks' strings are
// moved into the content, not copied.
EngineResult<std::vector<ContentBlock>> convert_prompt(std::vector<PromptBlock> blocks);

// What a turn takes from its session when it begins: the permit of the
// session's turn lock, a fresh cancellation token installed in the session,
// and copies of everything the turn reads from the record (provider and
// settings, mode and the executor it implies, effort, skills, working
// directories). Taking them is a step of its own so that a server can take it
// in the order its client's messages arrived: a mode or model change sent
// right behind a prompt then applies from the next turn on, and a second
// prompt sent right behind the first is the one refused.
//
// Owns what it holds: dropping a TurnStart that never ran releases the turn
// lock (the installed token stays in the session, as after a turn).
struct TurnStart {
  std::string session_id;  // as the client sent it
  std::optional<qm::TurnLock::Guard> permit;
  std::shared_ptr<const LlmProvider> provider;
  std::shared_ptr<const ToolExecutor> executor;
  ResolvedProvider resolved;
  qm::Uuid uuid;
  std::vector<std::string> skills;
  std::filesystem::path cwd;
  std::filesystem::path effective_cwd;
  // The source now installed in the session; a cancel of the session stops it.
  std::stop_source cancel_source;
  std::shared_ptr<PermissionDecisions> decisions;
  AgentMode mode = AgentMode::Code;
  std::optional<Effort> effort;
};

// Begins a turn of `session_id`: takes the session's turn lock without
// waiting and copies the session's settings, under the session map's write
// lock (held only for this). Blocks only on that lock; never on the model,
// the client or files. Thread-safe.
//
// Errors: InvalidArgument "invalid session id format"; NotFound "session not
// found: <id>"; SessionBusy when a turn of the session runs already. On
// error the session is left unchanged.
EngineResult<TurnStart> begin_prompt_turn(RuntimeState& runtime, std::string session_id);

// Runs a begun turn and blocks until it has ended, every notification has
// been queued through `send` and the conversation's files are written; the
// turn lock is released before it returns.
//
// Errors: the lease's error (SessionLocked, SessionBusy, Io); the error of
// loading the conversation, the identity (Io) or the blocking job (TaskJoin);
// the agent loop's error. Persistence failures during the turn do not stop
// it: each is reported as one line on standard error and the conversation is
// written anew at the end. When even that leaves some of the turn's messages
// off the disk, the turn fails with the rewrite's error (Io on a full disk)
// instead of its stop reason, unless the loop failed: its error comes first.
// The notifications are sent either way.
//
// The conversation's lease is kept fresh on `runtime->clock` while the turn
// runs, however long that is.
//
// `stop` cancels the turn like a cancel of the session does; it also reaches
// a turn whose session token has since been replaced or was never cancelled
// (the end of the client's connection). A turn it stops once begun is
// stored as cut (ConversationMeta::turn_open stays set, as a kill leaves
// it); one it stopped before the turn began was stopped by its user, as a
// turn a cancel of the session stops.
//
// `call_ids`, when given, names the tool calls in the updates (the caller
// shares it with its permission handler, so a call's request carries the
// id its updates do); without it they carry the model's ids.
EngineResult<PromptStopReason> run_prompt_turn(const RuntimeHandle& runtime, TurnStart start,
                                               std::vector<ContentBlock> content,
                                               std::shared_ptr<const PermissionHandler> permission,
                                               std::shared_ptr<const FileSystem> file_system,
                                               SessionUpdateSender send, std::stop_token stop = {},
                                               std::shared_ptr<TurnToolCallIds> call_ids = nullptr);

// begin_prompt_turn then run_prompt_turn, for callers that take no messages
// in between; the errors of both.
EngineResult<PromptStopReason> run_prompt_turn(const RuntimeHandle& runtime, std::string session_id,
                                               std::vector<ContentBlock> content,
                                               std::shared_ptr<const PermissionHandler> permission,
                                               std::shared_ptr<const FileSystem> file_system,
                                               SessionUpdateSender send, std::stop_token stop = {});

// The answer to a turn that ended with `outcome`.
PromptStopReason stop_reason_for(TurnOutcome outcome) noexcept;

// What the blocking part of a turn reads its inputs from: copies, so that
// the job owns everything it touches.
struct TurnInputsRequest {
  AgentFiles files;
  std::vector<std::string> session_skills;
  std::string model;          // of the session's resolved settings
  std::string provider_name;  // likewise
  qm::Uuid id;                // names the conversation's files
  // What a new conversation is saved through.
  std::shared_ptr<qm::FileOps> file_ops = system_file_ops_handle();
};

struct TurnInputs {
  Conversation conversation;
  PromptInputs prompt;
};

// Blocking file work; run it on the runtime's pool. Loads the conversation,
// or creates and saves a new one when its metadata file is missing; reads
// the identity (kDefaultIdentity when the system prompt file does not exist,
// Io for any other read failure, invalid UTF-8 included) and the default
// skills followed by the session's (first occurrence of a name wins; a skill
// that fails to load is left out).
EngineResult<TurnInputs> load_turn_inputs(const TurnInputsRequest& request);

// The state of translate_agent_event for one turn.
struct TurnEventSink {
  std::filesystem::path history_dir;
  // Set once a write of the turn's messages failed; later appends are then
  // skipped and the turn rewrites the whole conversation at its end. Shared
  // with the turn, used on the turn's thread only.
  std::shared_ptr<bool> write_failed;
  // The runtime's registry (not the turn's executor): asked for tool kinds.
  std::shared_ptr<const ToolExecutor> tools;
  SessionUpdateSender send;
  // Sent as "sessionId": the id text as the client sent it.
  std::shared_ptr<const std::string> session_id;
  qm::Uuid session_uuid;
  // What the messages are appended through.
  std::shared_ptr<qm::FileOps> file_ops = system_file_ops_handle();
  // The ids the updates show for the turn's calls; null: the model's ids.
  std::shared_ptr<TurnToolCallIds> call_ids;
};

// The agent loop's event callback: text and thinking deltas become
// "agent_message_chunk" updates, a started call "tool_call", a finished call
// "tool_call_update"; an appended message is written to the conversation's
// message file unless a write failed before. Called on the turn's thread;
// never waits for the client.
void translate_agent_event(const TurnEventSink& sink, const AgentEvent& event);

}  // namespace quillmar
