#include "app/shell/assets.hpp"

#include <brotli/decode.h>

#include <map>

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
</head>
<body>
<h1>Quillmar Studio</h1>
<p>This build carries no front end yet. Commands answer at
<code>POST /ipc/&lt;command&gt;</code> and events stream from <code>GET /events</code>,
both with the token of this page's address as a bearer token.</p>
</body>
</html>
)html";

class TableAssets final : public AssetSource {
 public:
  explicit TableAssets(std::map<std::string, Asset, std::less<>> table)
      : table_(std::move(table)) {}

  std::optional<Asset> find(std::string_view path) const override {
    auto it = table_.find(path);
    if (it == table_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, Asset, std::less<>> table_;
};

}  // namespace

std::shared_ptr<const AssetSource> placeholder_assets() {
  return std::make_shared<TableAssets>(std::map<std::string, Asset, std::less<>>{
      {"/index.html", Asset{kPlaceholderIndex, "text/html; charset=utf-8", ""}},
  });
}

std::string content_security_policy(std::string_view ipc_origin,
                                    std::span<const std::string> script_digests) {
  std::string csp = "default-src 'self'; script-src 'self'";
  for (const auto& d : script_digests) {
    csp += " 'sha256-";
    csp += d;
    csp += '\'';
  }
  csp +=
      "; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; connect-src "
      "ipc: ";
  csp += ipc_origin;
  return csp;
}

std::optional<std::string> brotli_decode(std::string_view compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buf[16384];
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    auto* next_out = reinterpret_cast<std::uint8_t*>(buf);
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace quillmar::app::shell
