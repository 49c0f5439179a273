// The application's one error type, as commands answer the front end with it,
// and the shared conversions of lower-level failures into it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "support/result.hpp"

namespace qm {
enum class LockError;  // support/concurrency.hpp
}
namespace quillmar {
class EngineError;  // engine/error.hpp
}

namespace quillmar::app {

// The variants in the order the front end knows them.
enum class AppErrorKind {
  // The agent connection has not finished starting: expected right after
  // launch, and over once `embedded:ready` has fired.
  Starting,
  // What was asked for (a profile, project, server, file, ...) isn't there.
  NotFound,
  // The request itself is wrong: a blank name, a folder that can't be a
  // project, a setting that doesn't fit the configuration, ...
  Invalid,
  // Another process is mid-turn in this session. Retriable once that turn
  // ends: the session lease is held per turn, not for as long as the session
  // merely stays open somewhere.
  SessionLocked,
  // The model provider answered with an HTTP error after the engine's own
  // retries.
  HttpError,
  // Anything else: I/O, the database, a broken configuration file, the agent.
  Other,
};

// The fields of SessionLocked besides the message: who holds the lease.
struct SessionLockedInfo {
  std::uint32_t pid = 0;
  std::string host;
  friend bool operator==(const SessionLockedInfo&, const SessionLockedInfo&) = default;
};

// The fields of HttpError besides the message, in machine-readable form so
// that the front end can word its own notices.
struct HttpErrorInfo {
  std::uint16_t status = 0;
  // The provider's Retry-After in seconds. The engine itself waits out short
  // ones, so a value here means a longer wait.
  std::optional<std::uint64_t> retry_after_secs;
  // The provider's own error message when its response body has one, else
  // the raw body.
  std::string provider_message;
  friend bool operator==(const HttpErrorInfo&, const HttpErrorInfo&) = default;
};

// A plain value that owns its text; it holds no references or handles, so it
// is safe to move between threads and tasks.
class AppError {
 public:
  static AppError starting(std::string message) {
    return {AppErrorKind::Starting, std::move(message), {}};
  }
  static AppError not_found(std::string message) {
    return {AppErrorKind::NotFound, std::move(message), {}};
  }
  static AppError invalid(std::string message) {
    return {AppErrorKind::Invalid, std::move(message), {}};
  }
  static AppError session_locked(std::string message, std::uint32_t pid, std::string host) {
    return {AppErrorKind::SessionLocked, std::move(message),
            SessionLockedInfo{pid, std::move(host)}};
  }
  static AppError http_error(std::string message, std::uint16_t status,
                             std::optional<std::uint64_t> retry_after_secs,
                             std::string provider_message) {
    return {AppErrorKind::HttpError, std::move(message),
            HttpErrorInfo{status, retry_after_secs, std::move(provider_message)}};
  }
  static AppError other(std::string message) {
    return {AppErrorKind::Other, std::move(message), {}};
  }

  AppErrorKind kind() const noexcept { return kind_; }
  // The complete text shown to the user; also the whole display form, with
  // no variant name or status code around it.
  const std::string& message() const noexcept { return message_; }
  // Present only for SessionLocked.
  const SessionLockedInfo* session_locked_info() const noexcept {
    return std::get_if<SessionLockedInfo>(&extra_);
  }
  // Present only for HttpError.
  const HttpErrorInfo* http_error_info() const noexcept {
    return std::get_if<HttpErrorInfo>(&extra_);
  }

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  using Extra = std::variant<std::monostate, SessionLockedInfo, HttpErrorInfo>;
  AppError(AppErrorKind kind, std::string message, Extra extra)
      : kind_(kind), message_(std::move(message)), extra_(std::move(extra)) {}

  AppErrorKind kind_;
  std::string message_;
  Extra extra_;
};

template <class T>
using AppResult = qm::Result<T, AppError>;

// "Starting", "NotFound", "Invalid", "SessionLocked", "HttpError", "Other".
const char* to_string(AppErrorKind kind) noexcept;
// The developer form, for test output and diagnostics: the variant, then its
// fields in order, texts quoted with escapes, e.g.
// HttpError { message: "HTTP 429: slow down", status: 429,
// retry_after_secs: None, provider_message: "slow down" }.
std::ostream& operator<<(std::ostream& out, const AppError& error);

// What a poisoned lock of the application state or of a connection reports.
inline constexpr std::string_view kPoisonedLockMessage =
    "poisoned lock: another task failed inside";
// Other "poisoned lock: another task failed inside".
AppError poisoned_lock_error();
// A lock that was not handed out: a poisoned one as poisoned_lock_error(),
// the other refusals as Other with the lock's own text.
AppError lock_error_to_app_error(qm::LockError error);

// A failed file operation: NotFound when the file, or a folder on its path,
// is missing (ENOENT), Other for every other error; the message is the
// error's own text ("stream did not contain valid UTF-8" for a text file
// that is not UTF-8).
AppError io_error_to_app_error(std::error_code error);

// An engine error returned by a connection operation:
// - Http gives HttpError with the status, the Retry-After in whole seconds,
//   the provider's message taken from the body, and the message "HTTP ",
//   status, ": ", provider message;
// - InvalidArgument gives Invalid and NotFound gives NotFound, each with the
//   engine error's own text (no "Invalid argument: " prefix);
// - SessionLocked gives SessionLocked with the holder's pid and host and the
//   message "session is mid-turn in another process (pid P on H)";
// - every other variant, Config included, gives Other with the engine
//   error's display text.
AppError connection_error_to_app_error(const EngineError& error);

// The provider's own message in an error body: error.message when "error" is
// an object, else "error" when it is a string, else the top-level "message";
// the raw body when the body is not a JSON object or the candidate is not a
// string.
std::string provider_message_from_body(std::string_view body);

}  // namespace quillmar::app
