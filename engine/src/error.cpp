#include "engine/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "support/json_reader.hpp"

namespace quillmar {

EngineError EngineError::http(std::uint16_t status, std::string body,
                              std::optional<RetryAfter> retry_after) {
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

EngineError EngineError::io(std::error_code code, std::string text) {
  EngineError e{EngineErrorKind::Io, std::move(text)};
  e.code_ = code;
  return e;
}

EngineError EngineError::io(std::error_code code) {
  return io(code, code.message());
}

EngineError EngineError::io_errno(int err) {
  return io(std::error_code(err, std::system_category()));
}

std::string EngineError::display() const {
  switch (kind_) {
    case EngineErrorKind::Api:
      return "API error: " + text_;
    case EngineErrorKind::Http:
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
    case EngineErrorKind::NotFound:
      return text_;
    case EngineErrorKind::SessionLocked: {
      const auto* l = lock_info();
      return fmt::format("session {} is active in another process (pid {} on {})", l->session_id,
                         l->pid, l->host);
    }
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

JsonRpcError acp_internal_error(std::string text) {
  return JsonRpcError{kInternalError, "Internal error", nlohmann::ordered_json(std::move(text))};
}

JsonRpcError engine_error_to_acp(EngineError error) {
  using nlohmann::ordered_json;
  switch (error.kind()) {
    case EngineErrorKind::InvalidArgument:
    case EngineErrorKind::Config:
      return JsonRpcError{kInvalidParams, "Invalid params", ordered_json(error.display())};
    case EngineErrorKind::NotFound:
      return JsonRpcError{kResourceNotFound, "Resource not found", ordered_json(error.display())};
    case EngineErrorKind::Http: {
      const auto* h = error.http_info();
      ordered_json data = ordered_json::object();
      data["kind"] = "http_error";
      data["status"] = h->status;
      if (h->retry_after) {
        data["retry_after_secs"] =
            std::chrono::duration_cast<std::chrono::seconds>(*h->retry_after).count();
      } else {
        data["retry_after_secs"] = nullptr;
      }
      // A provider's JSON error body reaches the client as the object itself,
      // anything else as text; so does one too deep for the client to read
      // (or for our recursive JSON code to handle).
      auto body = qm::json::read(h->body, {.max_depth = kMaxEmbeddedJsonDepth});
      data["body"] = body ? body->root().to_ordered_json() : ordered_json(h->body);
      return JsonRpcError{kInternalError, "Internal error", std::move(data)};
    }
    case EngineErrorKind::SessionLocked: {
      const auto* l = error.lock_info();
      ordered_json data = ordered_json::object();
      data["kind"] = "session_locked";
      data["session_id"] = l->session_id;
      data["pid"] = l->pid;
      data["host"] = l->host;
      return JsonRpcError{kInternalError, "Internal error", std::move(data)};
    }
    case EngineErrorKind::SessionBusy: {
      ordered_json data = ordered_json::object();
      data["kind"] = "session_busy";
      data["session_id"] = error.text();
      return JsonRpcError{kInternalError, "Internal error", std::move(data)};
    }
    default:
      return acp_internal_error(error.display());
  }
}

}  // namespace quillmar
