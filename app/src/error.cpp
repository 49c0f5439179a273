/*
 * Turns failures from the engine, the file system and locks into AppError, and prints such errors
 * in a debug form. The converters pick a kind that a caller can act on, such as NotFound or
 * SessionLocked, and otherwise fall back to Other with a readable text. An engine HTTP error also
 * passes through provider_message_from_body, which looks for the provider's own words in the
 * reply.
 */
#include "app/error.hpp"

#include <chrono>

#include <fmt/format.h>

#include "engine/error.hpp"
#include "support/concurrency.hpp"
#include "support/json_reader.hpp"

namespace quillmar::app {

// There is no default case, so a compiler can warn when a new kind has no name here; the return
// after the switch covers a value outside the enumerators.
const char* to_string(AppErrorKind kind) noexcept {
  switch (kind) {
    case AppErrorKind::Starting:
      return "Starting";
    case AppErrorKind::NotFound:
      return "NotFound";
    case AppErrorKind::Invalid:
      return "Invalid";
    case AppErrorKind::SessionLocked:
      return "SessionLocked";
    case AppErrorKind::HttpError:
      return "HttpError";
    case AppErrorKind::Other:
      return "Other";
  }
  return "Other";
}

namespace {

std::string debug_quoted(std::string_view text) {
  std::string out;
  qm::json::append_debug_string(out, text);
  return out;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const AppError& error) {
  out << to_string(error.kind()) << " { message: " << debug_quoted(error.message());
  if (const auto* lock = error.session_locked_info()) {
    out << ", pid: " << lock->pid << ", host: " << debug_quoted(lock->host);
  } else if (const auto* http = error.http_error_info()) {
    out << ", status: " << http->status << ", retry_after_secs: ";
    // A wait of 30 seconds prints as Some(30), an unknown one as None, so that a wait of 0 stays
    // distinguishable from no wait given.
    if (http->retry_after_secs) {
      out << "Some(" << *http->retry_after_secs << ")";
    } else {
      out << "None";
    }
    out << ", provider_message: " << debug_quoted(http->provider_message);
  }
  return out << " }";
}

AppError poisoned_lock_error() {
  return AppError::other(std::string(kPoisonedLockMessage));
}

AppError lock_error_to_app_error(qm::LockError error) {
  if (error == qm::LockError::kPoisoned) return poisoned_lock_error();
  return AppError::other(qm::to_string(error));
}

AppError io_error_to_app_error(std::error_code error) {
  // Comparing with std::errc goes by equivalence, so an ENOENT from the system category matches
  // too.
  if (error == std::errc::no_such_file_or_directory) return AppError::not_found(error.message());
  return AppError::other(error.message());
}

std::string provider_message_from_body(std::string_view body) {
  auto doc = qm::json::read(body);
  if (!doc || !doc->root().is_object()) return std::string(body);
  const auto root = doc->root();

  std::optional<qm::json::Value> candidate;
  // Both {"error":{"message":"quota"}} and {"error":"quota"} give "quota". An error object without
  // a message leaves the candidate empty, and the top-level message is tried next. A message that
  // is present but not text blocks that second try, and the raw body is returned.
  if (auto error = root.find("error")) {
    if (error->is_object()) {
      candidate = error->find("message");
    } else if (error->is_string()) {
      candidate = error;
    }
  }
  if (!candidate) candidate = root.find("message");
  // A number or an object where the text should be says nothing readable;
  // the raw body at least shows what the provider sent.
  if (candidate && candidate->is_string()) return std::string(candidate->as_string());
  return std::string(body);
}

AppError connection_error_to_app_error(const EngineError& error) {
  switch (error.kind()) {
    case EngineErrorKind::Http: {
      const auto* http = error.http_info();
      std::optional<std::uint64_t> retry_after_secs;
      // A negative wait is dropped, because the cast to unsigned would turn it into a huge number.
      // The conversion to seconds cuts fractions off, so 1.5 s would be reported as 1.
      if (http->retry_after && http->retry_after->count() >= 0) {
        retry_after_secs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(*http->retry_after).count());
      }
      std::string provider_message = provider_message_from_body(http->body);
      // Built before provider_message is moved from below. Status 429 with the text "slow down"
      // reads "HTTP 429: slow down".
      std::string message = fmt::format("HTTP {}: {}", http->status, provider_message);
      return AppError::http_error(std::move(message), http->status, retry_after_secs,
                                  std::move(provider_message));
    }
    case EngineErrorKind::InvalidArgument:
      return AppError::invalid(error.text());
    case EngineErrorKind::NotFound:
      return AppError::not_found(error.text());
    case EngineErrorKind::SessionLocked: {
      const auto* lock = error.lock_info();
      return AppError::session_locked(
          fmt::format("session is mid-turn in another process (pid {} on {})", lock->pid,
                      lock->host),
          lock->pid, lock->host);
    }
    case EngineErrorKind::Request:
      // The client library's own words ("Failed to connect to ... after 0
      // ms") tell a user less than where the provider was looked for.
      if (const auto* unreachable = error.unreachable_info())
        return AppError::other("Couldn't reach the provider at " + unreachable->address);
      return AppError::other(error.display());
    case EngineErrorKind::Toml:
      // The TOML reader's report begins with the words the engine puts
      // before it ("TOML parse error"): the user reads them once.
      if (error.text().starts_with("TOML parse error at ")) return AppError::other(error.text());
      return AppError::other(error.display());
    default:
      return AppError::other(error.display());
  }
}

}  // namespace quillmar::app
