#include "app/ipc/error_value.hpp"

#include <string>
#include <utility>

#include "support/utf8.hpp"

namespace quillmar::app {

const char* ipc_kind_name(AppErrorKind kind) noexcept {
  switch (kind) {
    case AppErrorKind::Starting:
      return "starting";
    case AppErrorKind::NotFound:
      return "not_found";
    case AppErrorKind::Invalid:
      return "invalid";
    case AppErrorKind::SessionLocked:
      return "session_locked";
    case AppErrorKind::HttpError:
      return "http_error";
    case AppErrorKind::Other:
      return "other";
  }
  return "other";
}

namespace {

// nlohmann refuses to write a string that is not UTF-8, which would turn a
// provider's garbled body into a failure to report the failure.
std::string text(std::string s) {
  qm::repair_utf8_in_place(s);
  return s;
}

}  // namespace

nlohmann::ordered_json app_error_to_ipc(AppError error) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["kind"] = ipc_kind_name(error.kind());
  value["message"] = text(error.message());
  if (const auto* lock = error.session_locked_info()) {
    value["pid"] = lock->pid;
    value["host"] = text(lock->host);
  } else if (const auto* http = error.http_error_info()) {
    value["status"] = http->status;
    if (http->retry_after_secs) {
      value["retryAfterSecs"] = *http->retry_after_secs;
    } else {
      value["retryAfterSecs"] = nullptr;
    }
    value["providerMessage"] = text(http->provider_message);
  }
  return value;
}

}  // namespace quillmar::app
