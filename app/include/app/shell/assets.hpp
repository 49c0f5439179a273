// The front end's static files as the shell serves them, and the content
// security policy that goes with every page.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmar::app::shell {

// One stored file. The views point into the source, which keeps them valid
// for as long as it lives.
struct Asset {
  std::string_view bytes;         // as stored, i.e. compressed when encoding is set
  std::string_view content_type;  // "text/html; charset=utf-8", ...
  std::string_view encoding;      // "" for plain bytes, "br" for brotli
};

// Where the front end's files come from (the embedded, compressed bundle;
// a small table in tests and before the front end is built).
// Immutable once built: find() may be called from any thread at once,
// never blocks and never fails but by not finding.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // `path` is absolute and already decoded, e.g. "/index.html".
  virtual std::optional<Asset> find(std::string_view path) const = 0;
  // The base64 SHA-256 digests of the script files, which pages allow as
  // script sources; empty when every script is a file of 'self'.
  virtual std::span<const std::string> script_digests() const { return {}; }
};

// The front end built into the program: every file of its build,
// brotli-compressed, under its absolute path ("/index.html",
// "/assets/index-HASH.js", ...), with the digests of its scripts. The same
// source on every call; it lives as long as the program.
std::shared_ptr<const AssetSource> embedded_assets();

// A stand-in front end for the shell's own tests: an "/index.html" that
// says the real one is not built in, and its script
// "/placeholder.js", which sets up window.quillmar (invoke, listen, ready,
// cspViolations) over either transport and calls "ping" once loaded.
std::shared_ptr<const AssetSource> placeholder_assets();

// The content security policy of the front end's pages: default-src,
// script-src (with the digests), style-src, font-src, img-src, a
// connect-src that allows "ipc:" and `ipc_origin`, the origin at which the
// transport receives commands (e.g. "http://127.0.0.1:PORT") and, when
// given, `socket_origin`, where it serves events over a WebSocket (e.g.
// "ws://127.0.0.1:PORT": an http origin does not cover it), and neither
// a base URL nor a form target (the page sets neither; outside text that
// slipped one in would redirect the page's links or the user's input).
std::string content_security_policy(std::string_view ipc_origin,
                                    std::span<const std::string> script_digests,
                                    std::string_view socket_origin = {});

// The bytes of a brotli stream, decoded; nullopt when they are not one.
std::optional<std::string> brotli_decode(std::string_view compressed);

}  // namespace quillmar::app::shell
