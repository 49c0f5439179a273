// The HTTP transport every provider client shares: one JSON POST whose
// non-success answers become EngineError values, and the pieces that build
// those errors (Retry-After, error-body decoding, context-overflow test).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/error.hpp"
#include "support/http.hpp"
#include "support/time.hpp"

namespace quillmar {

// EngineError::Request carrying the HTTP client's error text.
EngineError request_error(const qm::HttpError& error);

// Whether a Request error (as built by request_error) was a time-out or a
// failure to establish the connection: the transient failures worth a retry.
bool is_transient_request_error(const EngineError& error);

// Sends `body_json` (compact JSON text) as a POST to `url` with the header
// Content-Type "application/json" followed by `headers` in order (added,
// never replacing). Blocks until the response head arrives. The body is
// taken over, not copied: request bodies may be megabytes.
//   2xx: the response, its body not yet read.
//   other statuses: http_error_from_response, turned into
//     ContextWindowExceeded (carrying the body text alone) when
//     is_context_overflow holds.
//   client failures (connection, TLS, time-out, invalid URL or header,
//     cancellation through `stop`): EngineError::Request.
EngineResult<qm::HttpResponse> post_json_text(const qm::HttpClient& client, const std::string& url,
                                              const qm::HttpHeaders& headers, std::string body_json,
                                              std::stop_token stop);
// The same for a JSON value (or record encoded into one), written compactly
// in its own member order.
EngineResult<qm::HttpResponse> post_json(const qm::HttpClient& client, const std::string& url,
                                         const qm::HttpHeaders& headers,
                                         const nlohmann::ordered_json& body, std::stop_token stop);

// The most of a failed response's body that is read: its explanation is at
// its start, far within this, and a server sending on without end must not
// be taken into memory whole.
inline constexpr std::size_t kMaxErrorBodyBytes = std::size_t{1} << 20;

// Consumes a failed response and returns EngineError::Http: its status, the
// first Retry-After (when it is visible ASCII and tabs only and parses), and
// the body, up to its first `max_body` bytes (the rest is not read),
// decoded by the charset of its Content-Type (WHATWG labels, byte-order mark
// first, UTF-8 otherwise). A body that cannot be read gives the text
// "<failed to read error body>".
EngineError http_error_from_response(qm::HttpResponse response, std::stop_token stop,
                                     std::size_t max_body = kMaxErrorBodyBytes);

// The decoding step of http_error_from_response, for any response body.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

// A Retry-After value: an unsigned decimal number of seconds ("+" allowed),
// or an RFC 2822 date-time, as the time from `now` until it (zero for an
// instant not after `now`). Surrounding Unicode white space is ignored;
// anything else (negative, fractional, text) gives nullopt. Durations beyond
// the range of nanoseconds saturate.
std::optional<std::chrono::nanoseconds> parse_retry_after(std::string_view value,
                                                          qm::Timestamp now);

// An RFC 2822 date-time ("Wed, 21 Oct 2015 07:28:00 GMT", numeric or obsolete
// zones, optional day name and seconds) as a UTC instant.
std::optional<qm::Timestamp> parse_rfc2822(std::string_view text);

// Whether the provider refused the request because the prompt was too long:
// 413 always; 400 when the lower-cased body holds one of the known phrases.
bool is_context_overflow(std::uint16_t status, std::string_view body);

}  // namespace quillmar
