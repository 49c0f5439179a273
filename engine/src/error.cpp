/*
 * Constructs engine errors that carry more than a kind and a text, and renders every kind as one
 * line for people. The factories put structured details in extra_ or code_ beside the text, so
 * that callers can act on them without parsing the message. display() picks the wording by kind,
 * and for two kinds it reads those details instead of the text.
 */
#include "engine/error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace quillmar {

EngineError EngineError::http(std::uint16_t status, std::string body,
                              std::optional<RetryAfter> retry_after) {
  // Copies body, because the next line moves it into the details; swapping the two would leave the
  // text empty.
  EngineError e{EngineErrorKind::Http, body};
  e.extra_ = Http{status, std::move(body), retry_after};
  return e;
}

EngineError EngineError::session_locked(std::string session_id, std::uint32_t pid,
                                        std::string host) {
  EngineError e{EngineErrorKind::SessionLocked, session_id};
  e.extra_ = SessionLocked{std::move(session_id), pid, std::move(host)};
  return e;
}

// The address travels only in the details; display() prints just the text.
EngineError EngineError::request_unreachable(std::string text, std::string address) {
  EngineError e{EngineErrorKind::Request, std::move(text)};
  e.extra_ = Unreachable{std::move(address)};
  return e;
}

// Keeps the code beside the text, so a caller can add a path to the message and still have the
// cause tested, as read_found_nothing does.
EngineError EngineError::io(std::error_code code, std::string text) {
  EngineError e{EngineErrorKind::Io, std::move(text)};
  e.code_ = code;
  return e;
}

EngineError EngineError::io(std::error_code code) {
  return io(code, code.message());
}

// The system category lets the errno value compare equal to portable conditions: ENOENT matches
// std::errc::no_such_file_or_directory.
EngineError EngineError::io_errno(int err) {
  return io(std::error_code(err, std::system_category()));
}

std::string EngineError::display() const {
  switch (kind_) {
    case EngineErrorKind::Api:
      return "API error: " + text_;
    case EngineErrorKind::Http:
      // Relies on the details that http() attaches along with this kind.
      return fmt::format("HTTP {}: {}", http_info()->status, http_info()->body);
    case EngineErrorKind::ContextWindowExceeded:
      return "Context window exceeded: " + text_;
    case EngineErrorKind::IncompleteResponse:
      return "Incomplete response: " + text_;
    case EngineErrorKind::ToolExecution:
      return "Tool execution error: " + text_;
    case EngineErrorKind::Parse:
      return "Parse error: " + text_;
    case EngineErrorKind::InvalidArgument:
      return "Invalid argument: " + text_;
    case EngineErrorKind::Config:
      return "Config error: " + text_;
    // No prefix: the text is already a full sentence, such as "Skill 'x' not found at ...".
    case EngineErrorKind::NotFound:
      return text_;
    case EngineErrorKind::SessionLocked: {
      const auto* l = lock_info();
      return fmt::format("session {} is active in another process (pid {} on {})", l->session_id,
                         l->pid, l->host);
    }
    // For this kind and the next, text_ holds a bare id that the sentence is built around.
    case EngineErrorKind::SessionBusy:
      return fmt::format("a prompt is already in flight for session {}; retry once it completes",
                         text_);
    case EngineErrorKind::ConversationModified:
      return fmt::format("conversation {} was modified by another process since it was loaded",
                         text_);
    case EngineErrorKind::Database:
      return "Database error: " + text_;
    case EngineErrorKind::Io:
      return "IO error: " + text_;
    case EngineErrorKind::Json:
      return "JSON error: " + text_;
    case EngineErrorKind::Request:
      return "Request error: " + text_;
    case EngineErrorKind::Toml:
      return "TOML parse error: " + text_;
    case EngineErrorKind::TaskJoin:
      return "Task join error: " + text_;
    case EngineErrorKind::Other:
      return text_;
  }
  return text_;
}

}  // namespace quillmar
