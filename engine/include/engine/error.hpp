// The engine's one error type. Its mapping onto protocol errors belongs to
// the ACP layer (engine/acp/protocol.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "support/result.hpp"

namespace quillmar {

enum class EngineErrorKind {
  Api,
  Http,
  ContextWindowExceeded,
  IncompleteResponse,
  ToolExecution,
  Parse,
  InvalidArgument,
  Config,
  NotFound,
  SessionLocked,
  SessionBusy,
  ConversationModified,
  Database,
  Io,
  Json,
  Request,
  Toml,
  TaskJoin,
  Other,
};

// A Retry-After delay: whole seconds plus a sub-second part.
using RetryAfter = std::chrono::nanoseconds;

// An owned value, safe to move between threads. Variants that wrap a
// lower-level error (Io, Json, Request, Toml, TaskJoin) keep that error's own
// text; Io also keeps the operating-system error code so callers can tell
// "already exists" from other failures.
class EngineError {
 public:
  struct Http {
    std::uint16_t status = 0;
    std::string body;
    std::optional<RetryAfter> retry_after;
    friend bool operator==(const Http&, const Http&) = default;
  };
  // Of a Request error that could not reach the server at all (refused,
  // unresolvable, timed out while connecting): where it tried to connect.
  struct Unreachable {
    std::string address;  // host[:port], as the URL named it
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };
  struct SessionLocked {
    std::string session_id;
    std::uint32_t pid = 0;
    std::string host;
    friend bool operator==(const SessionLocked&, const SessionLocked&) = default;
  };

  static EngineError api(std::string text) { return {EngineErrorKind::Api, std::move(text)}; }
  static EngineError http(std::uint16_t status, std::string body,
                          std::optional<RetryAfter> retry_after = std::nullopt);
  static EngineError context_window_exceeded(std::string text) {
    return {EngineErrorKind::ContextWindowExceeded, std::move(text)};
  }
  static EngineError incomplete_response(std::string text) {
    return {EngineErrorKind::IncompleteResponse, std::move(text)};
  }
  static EngineError tool_execution(std::string text) {
    return {EngineErrorKind::ToolExecution, std::move(text)};
  }
  static EngineError parse(std::string text) { return {EngineErrorKind::Parse, std::move(text)}; }
  static EngineError invalid_argument(std::string text) {
    return {EngineErrorKind::InvalidArgument, std::move(text)};
  }
  static EngineError config(std::string text) { return {EngineErrorKind::Config, std::move(text)}; }
  static EngineError not_found(std::string text) {
    return {EngineErrorKind::NotFound, std::move(text)};
  }
  static EngineError session_locked(std::string session_id, std::uint32_t pid, std::string host);
  static EngineError session_busy(std::string session_id) {
    return {EngineErrorKind::SessionBusy, std::move(session_id)};
  }
  static EngineError conversation_modified(std::string conversation_id) {
    return {EngineErrorKind::ConversationModified, std::move(conversation_id)};
  }
  static EngineError database(std::string text) {
    return {EngineErrorKind::Database, std::move(text)};
  }
  // An operating-system error; `text` is its own description.
  static EngineError io(std::error_code code, std::string text);
  static EngineError io(std::error_code code);
  // An Io error from errno, as left by a failed system call.
  static EngineError io_errno(int err);
  static EngineError json(std::string text) { return {EngineErrorKind::Json, std::move(text)}; }
  static EngineError request(std::string text) {
    return {EngineErrorKind::Request, std::move(text)};
  }
  // A Request error that never reached `address` (host[:port]).
  static EngineError request_unreachable(std::string text, std::string address);
  static EngineError toml(std::string text) { return {EngineErrorKind::Toml, std::move(text)}; }
  static EngineError task_join(std::string text) {
    return {EngineErrorKind::TaskJoin, std::move(text)};
  }
  static EngineError other(std::string text) { return {EngineErrorKind::Other, std::move(text)}; }

  EngineErrorKind kind() const noexcept { return kind_; }
  bool is(EngineErrorKind k) const noexcept { return kind_ == k; }

  // The carried text: the message of text variants, the wrapped error's text,
  // the session id (SessionBusy) or conversation id (ConversationModified).
  // For Http the body, for SessionLocked the session id.
  const std::string& text() const noexcept { return text_; }
  // Present only for Http.
  const Http* http_info() const noexcept { return std::get_if<Http>(&extra_); }
  // Present only for a Request error made by request_unreachable.
  const Unreachable* unreachable_info() const noexcept { return std::get_if<Unreachable>(&extra_); }
  // Present only for SessionLocked.
  const SessionLocked* lock_info() const noexcept { return std::get_if<SessionLocked>(&extra_); }
  // The operating-system error of Io (empty otherwise).
  std::error_code io_code() const noexcept { return code_; }

  // The fixed human-readable text of the error.
  std::string display() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  EngineError(EngineErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  EngineErrorKind kind_;
  std::string text_;
  std::variant<std::monostate, Http, SessionLocked, Unreachable> extra_;
  std::error_code code_;
};

template <class T>
using EngineResult = qm::Result<T, EngineError>;

}  // namespace quillmar
