#include "engine/core/context.hpp"

#include <limits>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace quillmar {

namespace {

constexpr std::string_view kSectionSeparator = "\n\n---\n\n";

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
          return kImageEstimateBytes;
        } else if constexpr (std::is_same_v<B, ToolUseBlock>) {
          return b.id.size() + b.name.size() + b.arguments.size() +
                 (b.signature ? b.signature->size() : 0);
        } else {
          return b.tool_call_id.size() + b.tool_name.size() + b.content.size();
        }
      },
      block);
}

bool identity_present(const std::optional<std::string>& identity) {
  if (!identity) return false;
  if (qm::is_valid_utf8(*identity)) return !qm::is_blank(*identity);
  return !qm::is_blank(qm::repair_utf8(*identity));
}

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

// The conversation with a failed result inserted for every tool call that no
// message right after its assistant message answers; nullopt when nothing
// is missing, so the caller can use the conversation as it is.
std::optional<std::vector<Message>> answer_dangling_calls(std::span<const Message> conversation) {
  std::optional<std::vector<Message>> repaired;
  std::size_t copied = 0;  // conversation[0, copied) is already in `repaired`
  std::size_t i = 0;
  while (i < conversation.size()) {
    const Message& m = conversation[i];
    if (m.role != Role::Assistant) {
      ++i;
      continue;
    }
    std::vector<const ToolUseBlock*> calls;
    for (const auto& b : m.content) {
      if (const auto* use = std::get_if<ToolUseBlock>(&b)) calls.push_back(use);
    }
    std::size_t j = i + 1;
    if (calls.empty()) {
      i = j;
      continue;
    }
    std::vector<const std::string*> answered;
    while (j < conversation.size() && has_tool_result(conversation[j])) {
      answered.push_back(&first_tool_result(conversation[j])->tool_call_id);
      ++j;
    }
    std::vector<Message> inserted;
    for (const auto* call : calls) {
      bool found = false;
      for (const auto* id : answered) {
        if (*id == call->id) {
          found = true;
          break;
        }
      }
      if (found) continue;
      Message tool{Role::Tool, {}};
      tool.content.emplace_back(
          ToolResultBlock{call->id, call->name, std::string(kInterruptedToolCallText), true});
      inserted.push_back(std::move(tool));
    }
    if (!inserted.empty()) {
      if (!repaired) {
        repaired.emplace();
        repaired->reserve(conversation.size() + inserted.size());
      }
      repaired->insert(repaired->end(), conversation.begin() + static_cast<std::ptrdiff_t>(copied),
                       conversation.begin() + static_cast<std::ptrdiff_t>(j));
      for (auto& msg : inserted) repaired->push_back(std::move(msg));
      copied = j;
    }
    i = j;
  }
  if (repaired) {
    repaired->insert(repaired->end(), conversation.begin() + static_cast<std::ptrdiff_t>(copied),
                     conversation.end());
  }
  return repaired;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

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
  return static_cast<std::uint64_t>(value);
}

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
  std::string tools_json =
      to_json(tools).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  budget.fixed_bytes = saturating_add(bytes, tools_json.size());
  return budget;
}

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
  auto repaired = answer_dangling_calls(conversation);
  std::span<const Message> messages = repaired ? std::span<const Message>(*repaired) : conversation;

  std::vector<std::uint64_t> sizes;
  sizes.reserve(messages.size());
  std::uint64_t total = budget.fixed_bytes;
  for (const auto& m : messages) {
    sizes.push_back(estimate_message_bytes(m));
    total = saturating_add(total, sizes.back());
  }

  std::optional<std::size_t> last_user;
  for (std::size_t i = messages.size(); i > 0; --i) {
    if (messages[i - 1].role == Role::User) {
      last_user = i - 1;
      break;
    }
  }

  PreparedContext out;
  auto limit = budget_limit(budget);
  if (!last_user || *last_user == 0 || !limit || total <= *limit) {
    out.dropped = 0;
    out.current_turn_only = !last_user || *last_user == 0;
    out.estimated_bytes = total;
    if (inputs) {
      out.messages = prepend_system_prompt(*inputs, messages);
    } else {
      out.messages.assign(messages.begin(), messages.end());
    }
    return out;
  }

  const std::size_t l = *last_user;
  std::size_t cut = l;
  std::uint64_t passed = 0;  // sizes of messages [0, k)
  for (std::size_t k = 1; k <= l; ++k) {
    passed += sizes[k - 1];
    if (messages[k].role != Role::User) continue;
    std::uint64_t size = total - passed + omission_note(k).size();
    if (size <= *limit) {
      cut = k;
      break;
    }
  }

  std::vector<Message> kept(messages.begin() + static_cast<std::ptrdiff_t>(cut), messages.end());
  kept.front().content.insert(kept.front().content.begin(), TextBlock{omission_note(cut)});
  std::uint64_t estimated = budget.fixed_bytes;
  for (const auto& m : kept) estimated = saturating_add(estimated, estimate_message_bytes(m));

  out.dropped = cut;
  out.current_turn_only = cut == l;
  out.estimated_bytes = estimated;
  out.messages = inputs ? prepend_system_prompt(*inputs, kept) : std::move(kept);
  return out;
}

std::string truncate_tool_output(std::string text) {
  if (text.size() <= kMaxToolOutputBytes) return text;
  std::size_t keep = kMaxToolOutputBytes;
  // A valid character has at most three continuation bytes; text that is not
  // valid UTF-8 is cut at the limit rather than scanned further back.
  for (int step = 0; step < 3 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++step) {
    --keep;
  }
  if ((static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) keep = kMaxToolOutputBytes;
  std::size_t full = text.size();
  text.resize(keep);
  text += fmt::format("\n[tool output truncated: showing the first {} of {} bytes]", keep, full);
  return text;
}

}  // namespace quillmar
