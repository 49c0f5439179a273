/*
 * Turns a stored conversation into the message list of one model request and keeps that list
 * within a byte budget. prepare_turn_context first pairs tool calls with their results through
 * settle_tool_results, then sizes the messages and, when they exceed budget_limit, leaves out the
 * oldest ones up to a user message. The stored conversation is only read; settling works on a
 * copy. The budget starts in measure_request, which counts the parts sent with every request, and
 * the turn loop then adjusts its byte_limit and bytes_per_token between requests.
 * truncate_tool_output bounds a single tool result before it is stored.
 */
#include "engine/core/context.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace quillmar {

namespace {

constexpr std::string_view kSectionSeparator = "\n\n---\n\n";

// Counts payload bytes only; what surrounds a message is covered by the flat kMessageOverheadBytes
// in estimate_message_bytes.
std::uint64_t block_bytes(const ContentBlock& block) {
  return std::visit(
      [](const auto& b) -> std::uint64_t {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, TextBlock>) {
          return b.text.size();
        } else if constexpr (std::is_same_v<B, ThinkingBlock>) {
          return b.thinking.size() + (b.signature ? b.signature->size() : 0);
        } else if constexpr (std::is_same_v<B, RedactedThinkingBlock>) {
          return b.data.size();
        } else if constexpr (std::is_same_v<B, ImageBlock>) {
          // A flat charge, whatever the real size of the image.
          return kImageEstimateBytes;
        } else if constexpr (std::is_same_v<B, ToolUseBlock>) {
          return b.id.size() + b.name.size() + b.arguments.size() +
                 (b.signature ? b.signature->size() : 0);
        } else {
          // A block type added to ContentBlock lands in this branch too, and compiles only if it
          // has these three fields.
          return b.tool_call_id.size() + b.tool_name.size() + b.content.size();
        }
      },
      block);
}

// An identity made only of blanks counts as absent. The repaired copy serves this check alone;
// system_message appends the identity as it was given.
bool identity_present(const std::optional<std::string>& identity) {
  if (!identity) return false;
  if (qm::is_valid_utf8(*identity)) return !qm::is_blank(*identity);
  return !qm::is_blank(qm::repair_utf8(*identity));
}

// Without an identity and without skills there is no system message at all: kBaseSystemLine is not
// sent by itself. The separator goes before each section and between skills, so the text neither
// starts nor ends with one.
std::optional<Message> system_message(const PromptInputs& inputs) {
  bool has_identity = identity_present(inputs.identity);
  if (!has_identity && inputs.skills.empty()) return std::nullopt;
  std::string text(kBaseSystemLine);
  if (has_identity) {
    text += kSectionSeparator;
    text += "The user has given you the following identity:\n\n";
    text += *inputs.identity;
  }
  if (!inputs.skills.empty()) {
    text += kSectionSeparator;
    text += "These are the skills you have mastered:\n\n";
    for (std::size_t i = 0; i < inputs.skills.size(); ++i) {
      if (i > 0) text += kSectionSeparator;
      text += "### ";
      text += inputs.skills[i].first;
      text += "\n\n";
      text += inputs.skills[i].second;
    }
  }
  return Message::text(Role::System, std::move(text));
}

bool has_tool_result(const Message& m) {
  for (const auto& b : m.content) {
    if (std::holds_alternative<ToolResultBlock>(b)) return true;
  }
  return false;
}

const ToolResultBlock* first_tool_result(const Message& m) {
  for (const auto& b : m.content) {
    if (const auto* r = std::get_if<ToolResultBlock>(&b)) return r;
  }
  return nullptr;
}

// One place of a reply's settled run of tool messages: a stored message, by
// its index in the conversation, or, for a call that nothing answers, a
// failed result for that call.
struct RunEntry {
  // Meaningful only while `unanswered` is null; entries for failed results leave it 0.
  std::size_t stored = 0;
  // Points into the reply's own content, so the conversation must outlive the entry.
  const ToolUseBlock* unanswered = nullptr;
};

// The run of the reply at conversation[reply] whose tool messages are
// conversation[begin, end), settled. Each message answers the call its first
// result names (the first such call not yet answered, so calls that share an
// id take their results in the order stored); a call that none answers gets
// a failed result. In call order: the messages that answer no call, as
// stored, then per call its message or its failed result. Otherwise: the
// messages as stored, then the failed results in call order. Empty when the
// run already is so.
std::vector<RunEntry> settled_run(std::span<const Message> conversation, std::size_t reply,
                                  std::size_t begin, std::size_t end, bool in_call_order) {
  // In the order the reply lists them, which is the call order used below.
  std::vector<const ToolUseBlock*> calls;
  for (const auto& b : conversation[reply].content) {
    if (const auto* use = std::get_if<ToolUseBlock>(&b)) calls.push_back(use);
  }
  std::vector<std::optional<std::size_t>> answer(calls.size());
  std::vector<RunEntry> unmatched;
  for (std::size_t m = begin; m < end; ++m) {
    // Not null here: settle_runs ends the run at the first message without a tool result.
    const std::string& id = first_tool_result(conversation[m])->tool_call_id;
    std::size_t k = 0;
    while (k < calls.size() && (answer[k] || calls[k]->id != id)) ++k;
    if (k < calls.size()) {
      // An answered call is skipped by the search, so with two calls of id "a" and results at 5
      // and 6, the first call takes 5 and the second takes 6.
      answer[k] = m;
    } else {
      unmatched.push_back({m, nullptr});
    }
  }
  std::vector<RunEntry> run;
  if (in_call_order) {
    run = std::move(unmatched);
    for (std::size_t k = 0; k < calls.size(); ++k) {
      run.push_back(answer[k] ? RunEntry{*answer[k], nullptr} : RunEntry{0, calls[k]});
    }
  } else {
    run.reserve(calls.size() + (end - begin));
    for (std::size_t m = begin; m < end; ++m) run.push_back({m, nullptr});
    for (std::size_t k = 0; k < calls.size(); ++k) {
      if (!answer[k]) run.push_back({0, calls[k]});
    }
  }
  // With begin = 5, entries 5, 6 are as stored and the run is cleared, while 6, 5 or an added
  // failed result keeps it. Empty can't be mistaken for a run of no entries, since the caller
  // passes only replies with at least one call.
  bool as_stored = run.size() == end - begin;
  for (std::size_t r = 0; r < run.size() && as_stored; ++r) {
    as_stored = !run[r].unanswered && run[r].stored == begin + r;
  }
  if (as_stored) run.clear();
  return run;
}

bool has_tool_use(const Message& m) {
  return std::any_of(m.content.begin(), m.content.end(),
                     [](const ContentBlock& b) { return std::holds_alternative<ToolUseBlock>(b); });
}

// Walks the conversation reply by reply and copies it only once some run has to change; nullopt
// tells the caller to go on using the original.
std::optional<std::vector<Message>> settle_runs(std::span<const Message> conversation,
                                                bool in_call_order) {
  std::optional<std::vector<Message>> settled;
  std::size_t copied = 0;  // conversation[0, copied) is already in `settled`
  std::size_t i = 0;
  while (i < conversation.size()) {
    std::size_t j = i + 1;
    if (conversation[i].role != Role::Assistant || !has_tool_use(conversation[i])) {
      i = j;
      continue;
    }
    while (j < conversation.size() && has_tool_result(conversation[j])) ++j;
    const std::vector<RunEntry> run = settled_run(conversation, i, i + 1, j, in_call_order);
    if (!run.empty()) {
      if (!settled) settled.emplace().reserve(conversation.size() + run.size() - (j - i - 1));
      // Everything since the last changed run, up to and including this reply, goes in unchanged
      // before its new run.
      settled->insert(settled->end(), conversation.begin() + static_cast<std::ptrdiff_t>(copied),
                      conversation.begin() + static_cast<std::ptrdiff_t>(i + 1));
      for (const RunEntry& entry : run) {
        if (!entry.unanswered) {
          settled->push_back(conversation[entry.stored]);
          continue;
        }
        Message tool{Role::Tool, {}};
        tool.content.emplace_back(ToolResultBlock{entry.unanswered->id, entry.unanswered->name,
                                                  std::string(kInterruptedToolCallText), true});
        settled->push_back(std::move(tool));
      }
      // Steps over the stored run, whose messages were just added through `run`; copying from i +
      // 1 would send them twice.
      copied = j;
    }
    i = j;
  }
  if (settled) {
    settled->insert(settled->end(), conversation.begin() + static_cast<std::ptrdiff_t>(copied),
                    conversation.end());
  }
  return settled;
}

}  // namespace

// For requests: results follow the order of their calls, whatever order the calls ended in.
std::optional<std::vector<Message>> settle_tool_results(std::span<const Message> conversation) {
  return settle_runs(conversation, true);
}

// Keeps the stored messages of each run in place and only adds failed results after them.
std::optional<std::vector<Message>> answer_cut_tool_calls(std::span<const Message> conversation) {
  return settle_runs(conversation, false);
}

namespace {

// Unsigned addition wraps on overflow, leaving a sum below either operand: (2^64 - 2) + 5 gives 3,
// which is returned as the maximum instead.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The length grows with the digits of k, so prepare_turn_context measures the note for each cut it
// tries.
std::string omission_note(std::size_t k) {
  return fmt::format("[{} earlier messages omitted to fit the context window]", k);
}

}  // namespace

std::uint64_t estimate_message_bytes(const Message& message) {
  std::uint64_t total = kMessageOverheadBytes;
  for (const auto& b : message.content) total = saturating_add(total, block_bytes(b));
  return total;
}

std::uint64_t saturating_u64(double value) noexcept {
  // Written out because converting an out-of-range double to an integer is
  // undefined behaviour; 2^64 itself is exactly representable.
  if (!(value > 0.0)) return 0;  // also NaN
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The fraction is dropped: 565.5 becomes 565.
  return static_cast<std::uint64_t>(value);
}

// With no messages this yields just the system message, or an empty list; the turn loop measures
// that as the fixed part of its requests.
std::vector<Message> prepend_system_prompt(const PromptInputs& inputs,
                                           std::span<const Message> messages) {
  std::vector<Message> out;
  auto system = system_message(inputs);
  out.reserve(messages.size() + (system ? 1 : 0));
  if (system) out.push_back(std::move(*system));
  out.insert(out.end(), messages.begin(), messages.end());
  return out;
}

ContextBudget measure_request(std::optional<std::uint64_t> context_window,
                              std::span<const Message> fixed,
                              std::span<const ToolDefinition> tools) {
  ContextBudget budget;
  budget.context_window = context_window;
  std::uint64_t bytes = 0;
  for (const auto& m : fixed) bytes = saturating_add(bytes, estimate_message_bytes(m));
  // The replace handler puts a substitute for invalid UTF-8 in a tool definition; the default one
  // would throw.
  std::string tools_json =
      to_json(tools).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  budget.fixed_bytes = saturating_add(bytes, tools_json.size());
  return budget;
}

// The tighter of two limits, or nullopt when neither is known. A tenth of the window is left free:
// 100000 tokens at 4.0 bytes per token allow 360000 bytes, and a byte_limit of 300000 lowers that
// to 300000.
std::optional<std::uint64_t> budget_limit(const ContextBudget& budget) {
  std::optional<std::uint64_t> limit;
  if (budget.context_window) {
    double bytes = static_cast<double>(*budget.context_window) * 0.9 * budget.bytes_per_token;
    limit = saturating_u64(bytes);
  }
  if (budget.byte_limit) limit = limit ? std::min(*limit, *budget.byte_limit) : *budget.byte_limit;
  return limit;
}

PreparedContext prepare_turn_context(const ContextBudget& budget,
                                     std::span<const Message> conversation,
                                     const std::optional<PromptInputs>& inputs) {
  auto settled = settle_tool_results(conversation);
  // May view `settled`, so that vector must not be resized or destroyed while `messages` is in
  // use.
  std::span<const Message> messages = settled ? std::span<const Message>(*settled) : conversation;
  // The request's own list of messages[from, end), with the system message
  // first when there is one. A settled conversation is a copy already and is
  // moved from, not copied again: every request that follows a reply whose
  // calls ended out of order settles one.
  auto request_list = [&](std::size_t from) {
    std::vector<Message> list;
    auto system = inputs ? system_message(*inputs) : std::nullopt;
    list.reserve(messages.size() - from + (system ? 1 : 0));
    if (system) list.push_back(std::move(*system));
    if (settled) {
      list.insert(list.end(),
                  std::make_move_iterator(settled->begin() + static_cast<std::ptrdiff_t>(from)),
                  std::make_move_iterator(settled->end()));
    } else {
      list.insert(list.end(), messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end());
    }
    return list;
  };

  std::vector<std::uint64_t> sizes;
  sizes.reserve(messages.size());
  // The system message is expected to be in fixed_bytes already; request_list adds it without
  // counting it here.
  std::uint64_t total = budget.fixed_bytes;
  for (const auto& m : messages) {
    sizes.push_back(estimate_message_bytes(m));
    total = saturating_add(total, sizes.back());
  }

  std::optional<std::size_t> last_user;
  // The last user message opens the current turn, which is never cut. Tool results are stored
  // under Role::Tool and so don't move this point.
  for (std::size_t i = messages.size(); i > 0; --i) {
    if (messages[i - 1].role == Role::User) {
      last_user = i - 1;
      break;
    }
  }

  PreparedContext out;
  auto limit = budget_limit(budget);
  // Nothing precedes the current turn, no limit is known, or everything fits: the whole list goes
  // out, even if it is over the limit in the first case.
  if (!last_user || *last_user == 0 || !limit || total <= *limit) {
    out.dropped = 0;
    out.current_turn_only = !last_user || *last_user == 0;
    out.estimated_bytes = total;
    out.messages = request_list(0);
    return out;
  }

  const std::size_t l = *last_user;
  // Stays at the current turn when no cut fits, so the request may still exceed the limit.
  std::size_t cut = l;
  std::uint64_t passed = 0;  // sizes of messages [0, k)
  // Finds the smallest cut that fits, trying only user messages so that a reply isn't parted from
  // the tool results after it. Take sizes 100, 400, 100, 300, 100 with users at 0, 2 and 4,
  // fixed_bytes 200 and a limit of 900. The total is 1200; k = 1 is no user message; at k = 2 the
  // size is 1200 - 500 + 54 for the note = 754, so cut is 2.
  for (std::size_t k = 1; k <= l; ++k) {
    passed += sizes[k - 1];
    if (messages[k].role != Role::User) continue;
    std::uint64_t size = total - passed + omission_note(k).size();
    if (size <= *limit) {
      cut = k;
      break;
    }
  }

  // Summed afresh because the search may have ended without a fitting size.
  std::uint64_t estimated = budget.fixed_bytes;
  for (std::size_t k = cut; k < messages.size(); ++k) {
    estimated = saturating_add(estimated, sizes[k]);
  }
  const std::string note = omission_note(cut);
  estimated = saturating_add(estimated, note.size());
  out.messages = request_list(cut);
  // Counted from the end, as a system message may stand in front: with 10 messages, cut 4 and a
  // system message the list holds 7, and 7 - 6 gives index 1.
  Message& first = out.messages[out.messages.size() - (messages.size() - cut)];
  // Joined to the kept user message rather than sent as a message of its own.
  first.content.insert(first.content.begin(), TextBlock{note});

  // Counts messages of the settled list, which can include failed results that the stored
  // conversation lacks.
  out.dropped = cut;
  // Nothing is left to drop, so request_reply reports an overflow instead of retrying.
  out.current_turn_only = cut == l;
  // request_reply derives from this the bytes per token after a reply, and three quarters of it as
  // the next limit after an overflow: 754 gives 565.
  out.estimated_bytes = estimated;
  return out;
}

// The note is added on top of the kept text, so a truncated result is longer than
// kMaxToolOutputBytes.
std::string truncate_tool_output(std::string text) {
  if (text.size() <= kMaxToolOutputBytes) return text;
  std::size_t keep = kMaxToolOutputBytes;
  // A valid character has at most three continuation bytes; text that is not
  // valid UTF-8 is cut at the limit rather than scanned further back.
  for (int step = 0; step < 3 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++step) {
    // text[keep] is the first byte left out. If it continues a character, the cut moves back to
    // that character's lead byte, and the character is dropped whole.
    --keep;
  }
  if ((static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) keep = kMaxToolOutputBytes;
  std::size_t full = text.size();
  text.resize(keep);
  text += fmt::format("\n[tool output truncated: showing the first {} of {} bytes]", keep, full);
  return text;
}

}  // namespace quillmar
