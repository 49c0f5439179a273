// The front end as the program carries it: the generator's checks of the
// build it is given, and the embedded bundle of this build against the
// files Vite wrote.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/shell/assets.hpp"
#include "testing/desktop.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::CapturedProcess;

// Reads in binary mode so the bytes stay as they are. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent folders first, since ofstream does not. The stream is a temporary that closes
// at the end of its statement, so the file is complete on return.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Base64 turns each 3 bytes, the last group padded, into 4 characters. The 32 bytes of a SHA-256
// digest make 11 groups, so 44 characters, and one more is reserved for the NUL that
// EVP_EncodeBlock writes. Its return value of 44 leaves out that NUL, and the resize drops it.
std::string sha256_base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                      digest, static_cast<int>(length))));
  return out;
}

// What one run of the generator left behind. A code of -1 means that it did not exit by itself: it
// was ended by a signal or ran out of time.
struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the generator on a build folder and waits up to 60 s. Without a status the code stays at
// -1, so a hanging run fails the checks for 0, and its output is still collected for the message.
ToolRun embed(const fs::path& dist, const fs::path& output) {
  auto p = CapturedProcess::start({QM_EMBED_ASSETS_PATH, dist.string(), output.string()}, {});
  auto status = p->wait(60s);
  ToolRun r;
  if (status) r.code = status->signal == 0 ? status->code : -1;
  r.out = p->out();
  r.err = p->err();
  return r;
}

// The page names index-A1.js and shared-D4.js as scripts but not chunk-C3.js, which only
// index-A1.js imports. The test of the summary line relies on that difference.
constexpr std::string_view kViteIndex = R"(<!doctype html>
<html lang="en">
  <head>
    <meta charset="utf-8" />
    <title>Quillmar Studio</title>
    <script type="module" crossorigin src="/assets/index-A1.js"></script>
    <link rel="modulepreload" crossorigin href="/assets/shared-D4.js">
    <link rel="stylesheet" crossorigin href="/assets/index-B2.css">
  </head>
  <body><div id="app"></div></body>
</html>
)";

// Runs the generator once for each snippet and checks both sides of a refusal: the exit code with
// its message, and whether an output file was written.
TEST(EmbedAssets, RefusesPagesThatWouldBreakUnderThePolicy) {
  struct Case {
    std::string label;
    std::string head;     // put into the page's <head>
    std::string refusal;  // "" when accepted, else a part of the message
  };
  // The first four only look suspicious: a script inside a comment, a namespace name or an address
  // in plain text loads nothing. The refused ones also vary upper and lower case, quoting and
  // leading spaces, as browsers accept all of these. A script with an empty src, or with both src
  // and a body, counts as inline.
  const std::vector<Case> cases = {
      {"a module script file", R"h(<script type="module" src="/assets/x.js"></script>)h", ""},
      {"a comment that mentions a script", "<!-- <script>alert(1)</script> http://x -->", ""},
      {"a namespace name", R"h(<svg xmlns="http://www.w3.org/2000/svg"></svg>)h", ""},
      {"a web address in text", "<noscript>see https://example.invalid</noscript>", ""},
      {"an inline script", "<script>window.x = 1</script>", "inline script"},
      {"an inline module", "<SCRIPT type=module>import '/a.js'</SCRIPT>", "inline script"},
      {"an inline import map", R"h(<script type="importmap">{"imports":{}}</script>)h",
       "inline script"},
      {"a script with both", R"h(<script src="/assets/x.js">x()</script>)h", "inline script"},
      {"an empty src", R"h(<script src=""></script>)h", "inline script"},
      {"an event handler", R"h(<img src="/a.png" onerror="x()">)h", "inline event handler"},
      {"a javascript: link", R"h(<a href=" JavaScript:x()">x</a>)h", "javascript: URL"},
      {"a remote script", R"h(<script src="https://cdn.invalid/x.js"></script>)h", "remote URL"},
      {"a remote style", "<link rel=stylesheet href=HTTP://cdn.invalid/x.css>", "remote URL"},
      {"a scheme-relative script", R"h(<script src=" //cdn.invalid/x.js"></script>)h",
       "remote URL"},
      {"a remote image in a srcset", R"h(<img srcset="/a.png 1x, //cdn.invalid/b.png 2x">)h",
       "remote URL"},
      {"a remote font in a style element",
       "<style>@font-face { src: url( '//cdn.invalid/f.woff2') }</style>", "remote URL"},
      {"a remote import in a style element",
       "<style>@import \"https://cdn.invalid/x.css\";</style>", "remote URL"},
      {"a remote image in a style attribute",
       R"h(<div style="background: url(http://cdn.invalid/x.png)"></div>)h", "remote URL"},
  };
  qm::testing::TempDir tmp("qm-embed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dist = tmp.path() / "dist";
    // Each case starts from an empty build folder.
    fs::remove_all(dist);
    // The file behind the accepted script tag has to exist, because a page that loads a script
    // absent from the build is refused for that reason alone.
    write_file(dist / "assets" / "x.js", "export {};\n");
    write_file(dist / "index.html",
               "<!doctype html>\n<html><head>\n" + c.head + "\n</head><body></body></html>\n");
    const fs::path output = tmp.path() / "out.cpp";
    // A file left by an earlier accepted case would satisfy the next accepted one without being
    // written, and would make a refused case look as if it had produced output.
    fs::remove(output);
    ToolRun r = embed(dist, output);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_TRUE(fs::exists(output));
    } else {
      EXPECT_NE(r.code, 0);
      EXPECT_NE(r.err.find("refusing the front end's build: index.html line 3: "),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(output)) << "written for a refused build";
    }
  }
}

TEST(EmbedAssets, WritesEveryFileWithItsTypeAndTheScriptsDigests) {
  qm::testing::TempDir tmp("qm-embed");
  const fs::path dist = tmp.path() / "dist";
  const std::string script = "import('./chunk-C3.js');\n";
  write_file(dist / "index.html", kViteIndex);
  write_file(dist / "assets" / "index-A1.js", script);
  write_file(dist / "assets" / "chunk-C3.js", "export const x = \"\\\"?\";\n");
  write_file(dist / "assets" / "shared-D4.js", "export const shared = 1;\n");
  write_file(dist / "assets" / "index-B2.css", "body { color: red }\n");
  // The length is given because the first byte is NUL; without it the string would end up empty.
  write_file(dist / "assets" / "font.woff2", std::string("\0\1\2", 3));
  const fs::path output = tmp.path() / "out.cpp";
  ToolRun r = embed(dist, output);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string source = read_file(output);
  // Each entry is matched up to the comma after its type, so the test fixes path and type but not
  // how the bytes are written out.
  for (const char* entry : {
           R"({"/index.html", "text/html; charset=utf-8", )",
           R"({"/assets/index-A1.js", "text/javascript; charset=utf-8", )",
           R"({"/assets/chunk-C3.js", "text/javascript; charset=utf-8", )",
           R"({"/assets/index-B2.css", "text/css; charset=utf-8", )",
           R"({"/assets/font.woff2", "font/woff2", )",
       }) {
    EXPECT_NE(source.find(entry), std::string::npos) << entry << "\n" << source;
  }
  // Every script, by the digest of its plain bytes; nothing else.
  EXPECT_NE(source.find('"' + sha256_base64(script) + '"'), std::string::npos) << source;
  // Three of the build's files end in .js: index-A1, chunk-C3 and shared-D4. The lazily loaded
  // chunk needs its digest as well, though the page does not name it.
  EXPECT_NE(source.find("script_digests() {\n  return std::span(kScriptDigests).first(3);"),
            std::string::npos)
      << source;
  // The one line the build shows: what the page loads as script at start,
  // compressed; the lazily loaded chunk is not part of it.
  EXPECT_TRUE(
      r.out.starts_with("Front end entry scripts (/assets/index-A1.js, /assets/shared-D4.js): "))
      << r.out;
  // Six files are index.html and the five under assets. The size itself is not fixed here, as it
  // depends on the compressor.
  EXPECT_NE(r.out.find(" KiB brotli, 6 files embedded\n"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;

  // A page that loads a script the build lacks is no build to ship.
  fs::remove(dist / "assets" / "index-A1.js");
  // The output of the accepted run still exists, so these two refusals are judged by exit code and
  // message, not by a file's absence.
  r = embed(dist, output);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("index.html loads /assets/index-A1.js, which the build lacks"),
            std::string::npos)
      << r.err;
  fs::remove(dist / "index.html");
  r = embed(dist, output);
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("has no index.html"), std::string::npos) << r.err;
}

// The program's own bundle: every file Vite wrote, byte for byte after
// decoding, with its type, and the digest of every script.
TEST(EmbeddedAssets, CarryTheFrontEndsBuildAsWritten) {
  const fs::path dist = QM_FRONTEND_DIST;
  auto assets = embedded_assets();
  ASSERT_TRUE(assets);
  // Both calls must return the same object, so callers share one bundle.
  EXPECT_EQ(assets.get(), embedded_assets().get());
  std::vector<std::string> want_digests;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Builds the key the bundle uses: a file at assets/a.js below the build folder becomes
    // "/assets/a.js", with forward slashes on any platform.
    const std::string path = "/" + fs::relative(entry.path(), dist).generic_string();
    SCOPED_TRACE(path);
    auto asset = assets->find(path);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->encoding, "br");
    const std::string plain = read_file(entry.path());
    EXPECT_EQ(brotli_decode(asset->bytes), plain);
    if (path.ends_with(".js")) {
      EXPECT_EQ(asset->content_type, "text/javascript; charset=utf-8");
      // The digest is taken over the plain text, not the brotli bytes, because a browser checks a
      // script after decoding it.
      want_digests.push_back(sha256_base64(plain));
    } else if (path.ends_with(".html")) {
      EXPECT_EQ(asset->content_type, "text/html; charset=utf-8");
    } else if (path.ends_with(".css")) {
      EXPECT_EQ(asset->content_type, "text/css; charset=utf-8");
    }
  }
  // With an empty build folder the loop above would check nothing and still pass.
  EXPECT_GT(files, 1u);
  ASSERT_TRUE(assets->find("/index.html"));
  EXPECT_FALSE(assets->find("/"));  // the transports map "/" to "/index.html"
  EXPECT_FALSE(assets->find("/missing.js"));
  std::vector<std::string> got(assets->script_digests().begin(), assets->script_digests().end());
  // Directory iteration has no fixed order, so both lists are sorted before comparing. Duplicates
  // count: two scripts with equal content need two digests.
  std::sort(got.begin(), got.end());
  std::sort(want_digests.begin(), want_digests.end());
  EXPECT_EQ(got, want_digests);
  // Two empty lists would compare equal, so at least one digest is required.
  EXPECT_FALSE(got.empty());
}

}  // namespace
}  // namespace quillmar::app::shell
