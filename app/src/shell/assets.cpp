#include "app/shell/assets.hpp"

#include <brotli/decode.h>

#include <map>
#include <vector>

#include "shell/embedded_bundle.hpp"

namespace quillmar::app::shell {

namespace {

constexpr std::string_view kPlaceholderIndex = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillmar Studio</title>
<style>
  body { font-family: system-ui, sans-serif; margin: 4rem auto; max-width: 36rem; color: #222; }
  code { background: #f2f2f2; padding: 0 0.2em; }
</style>
<script src="/placeholder.js"></script>
</head>
<body>
<h1>Quillmar Studio</h1>
<p>This build carries no front end yet. Commands answer at
<code>POST /ipc/&lt;command&gt;</code> and events stream from <code>GET /events</code>,
both with the token of this page's address as a bearer token.</p>
<p id="status">Connecting&hellip;</p>
</body>
</html>
)html";

// The stand-in's invoke-and-listen layer, for both transports: in the
// window, commands go to the IPC scheme and events arrive by script; over
// loopback, commands are POST /ipc/<command> and events are read from
// GET /events, both with the token from the page's fragment.
constexpr std::string_view kPlaceholderScript = R"js('use strict';
(() => {
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  const listeners = new Map();
  const dispatch = (name, data) => {
    for (const cb of listeners.get(name) || []) cb(data);
  };
  const settle = async (res) => {
    const text = await res.text();
    let value;
    try { value = JSON.parse(text); } catch { value = text; }
    if (!res.ok) throw value;
    return value;
  };
  let invoke;
  let ready;
  if (location.protocol === 'quillmar:') {
    invoke = (command, args) =>
      fetch('ipc://localhost/' + encodeURIComponent(command), {
        method: 'POST',
        body: JSON.stringify(args === undefined ? {} : args),
      }).then(settle);
    window.__quillmar_shell_deliver = (batch) => {
      for (const e of batch) dispatch(e.name, e.data);
    };
    ready = Promise.resolve();
  } else {
    const token = new URLSearchParams(location.hash.slice(1)).get('token') || '';
    const auth = { Authorization: 'Bearer ' + token };
    invoke = (command, args) =>
      fetch('/ipc/' + encodeURIComponent(command), {
        method: 'POST',
        headers: { ...auth, 'Content-Type': 'application/json' },
        body: JSON.stringify(args === undefined ? {} : args),
      }).then(settle);
    ready = fetch('/events', { headers: auth }).then((res) => {
      if (!res.ok) throw new Error('event stream refused: ' + res.status);
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = '';
      const pump = () => reader.read().then(({ value, done }) => {
        if (done) return;
        buffer += value;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          let name = 'message';
          let data = '';
          for (const line of block.split('\n')) {
            if (line.startsWith('event: ')) name = line.slice(7);
            else if (line.startsWith('data: ')) data += line.slice(6);
          }
          if (data) dispatch(name, JSON.parse(data));
        }
        return pump();
      });
      pump();
    });
  }
  const listen = (name, cb) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(cb);
    return () => listeners.get(name).delete(cb);
  };
  window.quillmar = { invoke, listen, ready, cspViolations: violations };
  const show = (text) => {
    const status = document.getElementById('status');
    if (status) status.textContent = text;
  };
  // Any answer of the application, a rejection included, shows the
  // transport works; only a failed request means it does not.
  const start = () => ready.then(() => invoke('ping')).then(
    (v) => show('Connected: ' + JSON.stringify(v)),
    (e) => show(e instanceof Error ? 'Not connected: ' + e.message
                                   : 'Connected: ' + JSON.stringify(e)));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
)js";

// The constructor alone fills the fields and the methods only read them, so lookups from several
// threads need no lock.
class TableAssets final : public AssetSource {
 public:
  explicit TableAssets(std::map<std::string, Asset, std::less<>> table,
                       std::vector<std::string> digests = {})
      : table_(std::move(table)), digests_(std::move(digests)) {}

  std::optional<Asset> find(std::string_view path) const override {
    auto it = table_.find(path);
    if (it == table_.end()) return std::nullopt;
    return it->second;
  }
  // The span points into this object, so it must not outlive the source.
  std::span<const std::string> script_digests() const override { return digests_; }

 private:
  std::map<std::string, Asset, std::less<>> table_;
  std::vector<std::string> digests_;
};

}  // namespace

// The empty last field marks the text as not encoded, where the embedded files say "br".
std::shared_ptr<const AssetSource> placeholder_assets() {
  return std::make_shared<TableAssets>(std::map<std::string, Asset, std::less<>>{
      {"/index.html", Asset{kPlaceholderIndex, "text/html; charset=utf-8", ""}},
      {"/placeholder.js", Asset{kPlaceholderScript, "text/javascript; charset=utf-8", ""}},
  });
}

std::shared_ptr<const AssetSource> embedded_assets() {
  // Built once: the table only points into the program's constant data.
  static const std::shared_ptr<const AssetSource> source = [] {
    std::map<std::string, Asset, std::less<>> table;
    // emplace keeps the first entry if a path occurs twice.
    for (const bundle::EmbeddedFile& f : bundle::files())
      table.emplace(std::string(f.path), Asset{f.brotli, f.content_type, "br"});
    std::vector<std::string> digests;
    // Copied into strings because script_digests() returns a span of std::string.
    for (std::string_view d : bundle::script_digests()) digests.emplace_back(d);
    return std::make_shared<TableAssets>(std::move(table), std::move(digests));
  }();
  // All callers share this one table. The language runs the initializer of a local static once,
  // even when several threads arrive together.
  return source;
}

// Arguments go in verbatim, so each must already be valid in a policy: a digest is the bare base64
// text, since the prefix and quotes are added here, and an origin must hold no semicolon, which
// would end the directive.
std::string content_security_policy(std::string_view ipc_origin,
                                    std::span<const std::string> script_digests,
                                    std::string_view socket_origin) {
  std::string csp = "default-src 'self'; script-src 'self'";
  // Each digest lets the inline script with that hash run. With no digests, only scripts loaded
  // from the page's own origin do.
  for (const auto& d : script_digests) {
    csp += " 'sha256-";
    csp += d;
    csp += '\'';
  }
  csp +=
      "; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; connect-src "
      "ipc: ";
  // A given connect-src replaces default-src for connections, so 'self' doesn't apply to them: a
  // page that calls its own origin needs it passed in here.
  csp += ipc_origin;
  // With origins A and B the directive ends "ipc: A B"; with an empty second one it ends "ipc: A".
  if (!socket_origin.empty()) {
    csp += ' ';
    csp += socket_origin;
  }
  // Not covered by default-src: without them a <base> or <form> would be
  // allowed anywhere.
  csp += "; base-uri 'none'; form-action 'none'";
  return csp;
}

// Expects one complete stream. Returns nullopt if the decoder can't be created or if the input is
// damaged, cut short, empty or followed by further bytes.
std::optional<std::string> brotli_decode(std::string_view compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  // Set to this value only so that the loop runs a first time.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buf[16384];
  // Each round empties the buffer into the result, so the output size needn't be known: 40000
  // bytes come out as 16384, 16384 and 7232.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    auto* next_out = reinterpret_cast<std::uint8_t*>(buf);
    std::size_t avail_out = sizeof buf;
    // The decoder moves next_in and avail_in forward, so the next round goes on where this one
    // stopped; the output pair starts afresh each time.
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appended before the result is looked at, because the round that reports success can also
    // deliver the last bytes. avail_out is the unused part of the buffer.
    out.append(buf, sizeof buf - avail_out);
  }
  // Freed before the result is checked, so the failure return below needs no clean-up.
  BrotliDecoderDestroyInstance(st);
  // All input is given at once, so a request for more means a cut-off stream and counts as
  // failure. Input left over after success means something follows the stream.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace quillmar::app::shell
