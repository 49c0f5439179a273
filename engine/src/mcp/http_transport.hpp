// The streamable-HTTP transport of MCP as a JSON-RPC message transport.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/http.hpp"
#include "support/jsonrpc_transport.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace quillmar::mcp_detail {

// Each outgoing message is POSTed to `url` with `Accept: application/json,
// text/event-stream`, the custom headers, the session id the server handed
// out and, once `initialize` has been answered, the protocol version.
// Notifications and responses are POSTed in line, in order; the reply to a
// request (a JSON body or an event stream) is awaited and read on a thread
// of its own, so a slow tool call does not hold up the others; the messages it carries
// arrive through receive(). A 307 or 308 sends the message again, the same
// POST with the same body, to the address it names (see redirect_target(),
// at most 10 redirects in a row); the custom headers go only to the
// configured endpoint's origin, and the session id only to the origin that
// handed it out. A request that gets no usable reply (refused
// connection, an HTTP error status) is answered locally with a JSON-RPC
// error describing why. A 404 to a message that carried a session id means
// the server has forgotten the session: the transport closes, so the session
// is replaced on its next use.
//
// Threads as MessageTransport says; close() stops every reply reader, and
// destruction waits for them (they stop promptly).
// Where a redirect from `from` to `location` sends the message: `location`
// resolved against `from`. Refused, with the reason: a location that is not
// a URL, a scheme other than http and https, and a step from https down to
// http. Pure; any thread.
qm::Result<qm::Url, std::string> redirect_target(std::string_view from, std::string_view location);

std::shared_ptr<qm::jsonrpc::MessageTransport> make_mcp_http_transport(
    std::shared_ptr<qm::HttpClient> client, std::string url, qm::HttpHeaders custom_headers);

}  // namespace quillmar::mcp_detail
