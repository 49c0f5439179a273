// Text pieces every provider request builds from the conversation the same way.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/core/models.hpp"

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

}  // namespace quillmar::llm_detail
