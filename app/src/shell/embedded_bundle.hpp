// The front end's build as the program carries it, written at build time
// by qm_embed_assets (app/tools/embed_assets.cpp). Constant data: safe to
// read from any thread.
#pragma once

#include <span>
#include <string_view>

namespace quillmar::app::shell::bundle {

struct EmbeddedFile {
  std::string_view path;          // absolute: "/index.html", "/assets/index-HASH.js"
  std::string_view content_type;  // "text/javascript; charset=utf-8", ...
  std::string_view brotli;        // the file's bytes, brotli-compressed
};

// Every file of the build, sorted by path.
std::span<const EmbeddedFile> files();
// The base64 SHA-256 of every script file's bytes.
std::span<const std::string_view> script_digests();

}  // namespace quillmar::app::shell::bundle
