// The JSON value with which a failed command's call is rejected in the front
// end: an object tagged by "kind" that the front end words its notices from.
#pragma once

#include <nlohmann/json.hpp>

#include "app/error.hpp"

namespace quillmar::app {

// {"kind": <variant in snake case>, "message": <message>} and, for two
// variants only, their fields under camelCase names in field order:
// session_locked adds "pid" (integer) and "host"; http_error adds "status"
// (integer), "retryAfterSecs" (integer, or null when there is no hint; the
// key is always written) and "providerMessage". Texts are passed through
// unchanged, except that invalid UTF-8 (a raw provider body may hold any
// bytes) is replaced by U+FFFD so the value can always be written out.
//
// Pure: no state, no side effect; safe from any thread. Cannot fail.
nlohmann::ordered_json app_error_to_ipc(AppError error);

// The "kind" tag of a variant: "starting", "not_found", "invalid",
// "session_locked", "http_error", "other".
const char* ipc_kind_name(AppErrorKind kind) noexcept;

}  // namespace quillmar::app
