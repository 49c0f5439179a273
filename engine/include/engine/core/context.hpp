// From the stored conversation to the message list of one provider request:
// the system message, the size estimate and byte budget, each reply's tool
// results in the order of its calls (with those an interrupted turn left
// unanswered answered), trimming by whole turns, and the cut of oversized
// tool output. Pure functions: no I/O, no waiting, and the stored
// conversation is never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/models.hpp"
#include "engine/core/tool_definition.hpp"

namespace quillmar {

// What the system message of every request is made of.
struct PromptInputs {
  // The agent's own instructions; absent, empty or blank means none.
  std::optional<std::string> identity;
  // (name, text) of each skill, in order.
  std::vector<std::pair<std::string, std::string>> skills;

  friend bool operator==(const PromptInputs&, const PromptInputs&) = default;
};

// The byte budget of one turn, created by measure_request and updated by the
// turn loop.
struct ContextBudget {
  std::optional<std::uint64_t> context_window;  // tokens
  std::optional<std::uint64_t> byte_limit;      // set after a context overflow
  std::uint64_t fixed_bytes = 0;                // system message + tool definitions
  double bytes_per_token = 4.0;                 // recalibrated from reported usage

  friend bool operator==(const ContextBudget&, const ContextBudget&) = default;
};

struct PreparedContext {
  std::vector<Message> messages;  // the system message first when there is one
  std::uint64_t dropped = 0;      // conversation messages left out at the front
  // Nothing older than the current turn is left that could still be dropped.
  bool current_turn_only = false;
  std::uint64_t estimated_bytes = 0;  // fixed_bytes + kept messages, note included
};

inline constexpr std::size_t kMaxToolOutputBytes = 131072;
inline constexpr std::uint64_t kImageEstimateBytes = 6000;
inline constexpr std::uint64_t kMessageOverheadBytes = 16;

inline constexpr std::string_view kBaseSystemLine =
    "You are a general purpose multiprovider LLM agent.";
inline constexpr std::string_view kInterruptedToolCallText =
    "No result: the turn was interrupted before this tool call finished.";

// The size estimate of one message: 16 plus its blocks' counted bytes (an
// image counts 6000 whatever its data).
std::uint64_t estimate_message_bytes(const Message& message);

// A non-negative value truncated toward zero and saturated to [0, 2^64-1];
// NaN gives 0. The one conversion the budget arithmetic uses.
std::uint64_t saturating_u64(double value) noexcept;

// The system message (when the inputs call for one) followed by copies of
// `messages`.
std::vector<Message> prepend_system_prompt(const PromptInputs& inputs,
                                           std::span<const Message> messages);

// fixed_bytes = the size estimate of `fixed` plus the length of the compact
// JSON text of `tools`; no byte limit; 4.0 bytes per token.
ContextBudget measure_request(std::optional<std::uint64_t> context_window,
                              std::span<const Message> fixed,
                              std::span<const ToolDefinition> tools);

// The conversation with each reply's tool results as a request must give
// them: right after the reply, one per call, in the order of the calls. A
// turn stores each result as its call ends, so they may stand in the order
// the calls ended; providers that pair results with calls by position (calls
// without ids of their own, servers that drop the ids) would read each as
// another call's. A call that no result answers (its turn was cut short)
// gets one with kInterruptedToolCallText, flagged as an error; a result that
// answers no call of its reply goes before the others. nullopt when the
// conversation already is so, so the caller can use it as it is.
std::optional<std::vector<Message>> settle_tool_results(std::span<const Message> conversation);

// The conversation in its stored order, with the failed results that
// settle_tool_results would add for calls that no result answers, each after
// the stored results of its reply; nullopt when none is missing. What a
// replay shows: the results in the order they were shown live, and every
// call ended as the model is told.
std::optional<std::vector<Message>> answer_cut_tool_calls(std::span<const Message> conversation);

// Settles the tool results (settle_tool_results), drops the oldest whole
// turns that do not fit the budget (the current turn always stays), then
// prepends the system message when `inputs` are given.
PreparedContext prepare_turn_context(const ContextBudget& budget,
                                     std::span<const Message> conversation,
                                     const std::optional<PromptInputs>& inputs);

// The byte limit of the budget, or nullopt when there is none.
std::optional<std::uint64_t> budget_limit(const ContextBudget& budget);

// Texts of at most 131072 bytes unchanged; longer ones cut on a character
// boundary with a note naming the kept and the full length.
std::string truncate_tool_output(std::string text);

}  // namespace quillmar
