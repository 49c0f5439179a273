// Text pieces every provider request builds from the conversation the same way.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/core/models.hpp"
#include "support/utf8.hpp"

namespace quillmar::llm_detail {

// The texts of a message's text blocks joined without a separator; other
// blocks are skipped.
inline std::string message_text(const Message& message) {
  std::string text;
  for (const auto& block : message.content) {
    if (const auto* t = std::get_if<TextBlock>(&block)) text += t->text;
  }
  return text;
}

// Every system message, wherever it stands, feeds one system text: the
// non-empty ones joined by a blank line.
inline std::string system_text(std::span<const Message> messages) {
  std::string joined;
  for (const auto& message : messages) {
    if (message.role != Role::System) continue;
    std::string text = message_text(message);
    if (text.empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += text;
  }
  return joined;
}

// The effort word a request carries; empty for Effort::Default, which sends
// no effort setting at all.
inline std::string_view effort_param(Effort effort) {
  return effort == Effort::Default ? std::string_view{} : to_string(effort);
}

// What a stored call whose name is missing or blank is called in a request.
// Such a call was answered as a call of a tool not offered; sent back with
// its own name it would make every later request of the conversation one
// that the APIs refuse ("empty string"). The stored call keeps the name it
// came with: only the request says this one, so conversations stored so
// far are sent as they must be too. A valid function name of every API.
inline constexpr std::string_view kUnnamedToolName = "unnamed_tool";

// The name a call (or the result that answers it) goes back under.
inline std::string_view wire_tool_name(std::string_view name) {
  return qm::is_blank(name) ? kUnnamedToolName : name;
}

}  // namespace quillmar::llm_detail
