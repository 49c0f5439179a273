// One turn of an agent: the model is asked, its streamed text is passed on,
// the tool calls of each reply run concurrently under the permission handler,
// their results go back to the model, until the turn ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/core/context.hpp"
#include "engine/core/llm/provider.hpp"
#include "engine/core/llm/resolve.hpp"
#include "engine/core/models.hpp"
#include "engine/error.hpp"
#include "engine/tools/tool.hpp"

namespace quillmar {

// What the loop reports while a turn runs.
namespace agent_event {
struct IterationStarted {
  std::uint64_t iteration = 0;  // from 1
  friend bool operator==(const IterationStarted&, const IterationStarted&) = default;
};
// A call's events and its permission request carry the model's id, which
// need not tell calls apart (a model may give several calls of a reply one
// id), and the call's position: its place among the calls of the turn, from
// 0, in the order of the replies and of the calls within each.
struct ToolCallStarted {
  std::string id;
  std::string name;
  std::string arguments;
  std::uint64_t position = 0;
  friend bool operator==(const ToolCallStarted&, const ToolCallStarted&) = default;
};
struct ToolResult {
  std::string id;
  std::string name;
  std::string content;
  bool is_error = false;
  std::uint64_t position = 0;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ThinkingDelta {
  std::string text;
  friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};
struct Usage {
  quillmar::Usage usage;
  friend bool operator==(const Usage&, const Usage&) = default;
};
struct ContextTrimmed {
  std::uint64_t dropped = 0;
  friend bool operator==(const ContextTrimmed&, const ContextTrimmed&) = default;
};
struct Done {
  std::string text;
  std::uint64_t iterations = 0;
  friend bool operator==(const Done&, const Done&) = default;
};
struct MessageAppended {
  Message message;
  friend bool operator==(const MessageAppended&, const MessageAppended&) = default;
};
}  // namespace agent_event

using AgentEvent =
    std::variant<agent_event::IterationStarted, agent_event::ToolCallStarted,
                 agent_event::ToolResult, agent_event::TextDelta, agent_event::ThinkingDelta,
                 agent_event::Usage, agent_event::ContextTrimmed, agent_event::Done,
                 agent_event::MessageAppended>;

// Called synchronously on the loop's thread, between its steps. It cannot
// stop the loop; a slow callback delays it. TextDelta and ThinkingDelta
// carry the reply's increments in order; increments that waited while the
// callback was busy may arrive joined into one.
using AgentEventCallback = std::function<void(const AgentEvent&)>;

enum class TurnOutcome : std::uint8_t {
  Completed,         // answered without tool calls, with text
  IterationLimit,    // max_iterations used up
  OutputTokenLimit,  // a reply without tool calls stopped at max_tokens
  Refused,           // a reply without tool calls was refused
  Cancelled,         // the turn's cancellation token fired
  EmptyResponse,     // answered without tool calls and without text
};

std::string_view to_string(TurnOutcome outcome) noexcept;

struct TurnResult {
  TurnOutcome outcome = TurnOutcome::IterationLimit;
  // The text of the last reply without tool calls whose text was not empty.
  std::string text;
  std::uint64_t iterations = 0;  // the number of the last iteration started
  std::optional<Usage> usage;    // of the last reply that reported any
  friend bool operator==(const TurnResult&, const TurnResult&) = default;
};

// Texts the model sees for calls that did not run.
inline constexpr std::string_view kPermissionDeniedText = "Permission denied by user.";
inline constexpr std::string_view kCancelledByUserText = "Cancelled by user.";
inline constexpr std::string_view kInvalidArgumentsText =
    "Error: the arguments of this call are not a valid JSON object, so it was not run.";
inline constexpr std::string_view kInvalidArgumentsAtLimitText =
    " The reply reached the output token limit before the call was complete. Make the call "
    "again with smaller arguments, splitting the work across several calls.";

// Runs one turn and blocks until it ends. Reads `context_window` and
// `max_iterations` of `settings`; only appends to `conversation`. The loop
// watches `ctx.cancel_token` at the start of each iteration, while the reply
// streams, while permission answers are awaited and while tools run; a
// cancelled turn is not an error: it ends with TurnOutcome::Cancelled.
//
// The streamed request, the permission requests and the tool calls of a
// reply run on threads of their own. Each owns its inputs (the provider,
// executor, call and a copy of `ctx` are held by shared_ptr), so when the
// turn stops waiting for one of them (cancellation) it may finish later
// without touching anything the caller has released. `ctx` is copied once
// at the start of the turn.
EngineResult<TurnResult> run_agent_loop(std::shared_ptr<const LlmProvider> provider,
                                        std::shared_ptr<const ToolExecutor> executor,
                                        const ResolvedProvider& settings,
                                        std::vector<Message>& conversation, const ToolContext& ctx,
                                        const std::optional<PromptInputs>& prompt,
                                        const AgentEventCallback& on_event);

}  // namespace quillmar
