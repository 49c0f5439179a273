// Turns the front end's build (Vite's output folder) into a C++ source that
// the program serves from memory: one entry per file with its absolute path,
// content type and brotli-compressed bytes, and the base64 SHA-256 of every
// script, which the content security policy lists.
//
// Usage: qm_embed_assets DIST_DIR OUTPUT.cpp
//
// The pages run under a policy that allows script files of the app's own
// origin only, so an index.html with an inline script or a reference to
// another origin would load broken; such a build is refused here, with the
// reason, rather than shipped. One line on standard output gives the
// compressed size of the entry scripts, which the start-up budget is about.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct File {
  std::string path;  // "/index.html", "/assets/index-HASH.js", ...
  std::string content_type;
  std::string plain;
  std::string compressed;
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

bool is_script(std::string_view path) {
  const std::string ext = lower(extension_of(path));
  return ext == "js" || ext == "mjs";
}

// The type a browser needs to use the file: module scripts are refused
// under nosniff unless they come as JavaScript.
std::string content_type_of(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
  };
  const std::string ext = lower(extension_of(path));
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

bool is_text(std::string_view content_type) {
  return content_type.starts_with("text/") || content_type.starts_with("application/json") ||
         content_type.starts_with("image/svg");
}

std::optional<std::string> compress(std::string_view plain, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  if (out.empty()) out.resize(16);  // an empty input still needs a stream
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<std::string> sha256_base64(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                                static_cast<int>(length));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// ---- the checks of index.html ------------------------------------------------

struct Attribute {
  std::string name;  // lower case
  std::string value;
};

struct Tag {
  std::string name;  // lower case; empty for a closing tag, comment or declaration
  std::vector<Attribute> attributes;
  std::size_t begin = 0;  // offset of '<'
  std::size_t end = 0;    // offset after '>'
};

// The start tags of an HTML document, in order; enough of HTML's syntax for
// what a bundler writes and a person might add by hand.
std::vector<Tag> scan_tags(std::string_view html) {
  std::vector<Tag> tags;
  std::size_t i = 0;
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while ((i = html.find('<', i)) != std::string_view::npos) {
    Tag tag;
    tag.begin = i;
    if (html.substr(i, 4) == "<!--") {
      const auto close = html.find("-->", i + 4);
      i = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    if (i + 1 < html.size() && (html[i + 1] == '!' || html[i + 1] == '/' || html[i + 1] == '?')) {
      const auto close = html.find('>', i);
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    std::size_t j = i + 1;
    while (j < html.size() && (std::isalnum(static_cast<unsigned char>(html[j])) || html[j] == '-'))
      ++j;
    if (j == i + 1) {  // a '<' in text
      i = j;
      continue;
    }
    tag.name = lower(html.substr(i + 1, j - i - 1));
    for (;;) {
      while (j < html.size() && (space(html[j]) || html[j] == '/')) ++j;
      if (j >= html.size() || html[j] == '>') break;
      std::size_t k = j;
      while (k < html.size() && !space(html[k]) && html[k] != '=' && html[k] != '>' &&
             html[k] != '/')
        ++k;
      if (k == j) {  // a stray '='
        ++j;
        continue;
      }
      Attribute a;
      a.name = lower(html.substr(j, k - j));
      j = k;
      while (j < html.size() && space(html[j])) ++j;
      if (j < html.size() && html[j] == '=') {
        ++j;
        while (j < html.size() && space(html[j])) ++j;
        if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
          const char quote = html[j];
          const auto close = html.find(quote, j + 1);
          const std::size_t stop = close == std::string_view::npos ? html.size() : close;
          a.value = std::string(html.substr(j + 1, stop - j - 1));
          j = stop == html.size() ? stop : stop + 1;
        } else {
          k = j;
          while (k < html.size() && !space(html[k]) && html[k] != '>') ++k;
          a.value = std::string(html.substr(j, k - j));
          j = k;
        }
      }
      tag.attributes.push_back(std::move(a));
    }
    tag.end = j < html.size() ? j + 1 : html.size();
    i = tag.end;
    tags.push_back(std::move(tag));
  }
  return tags;
}

std::size_t line_of(std::string_view text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(
                 text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// Whether a reference leaves the app's origin: another scheme's web
// address, or a scheme-relative "//host/..." one.
bool is_remote(std::string_view reference) {
  const std::string r = lower(trim(reference));
  return r.starts_with("http:") || r.starts_with("https:") || r.starts_with("//") ||
         r.starts_with("\\\\");
}

// The url(...) and @import targets of a piece of CSS.
std::vector<std::string> css_references(std::string_view css) {
  std::vector<std::string> refs;
  const std::string l = lower(css);
  for (std::size_t at = 0; (at = l.find("url(", at)) != std::string::npos; at += 4) {
    std::string_view rest = trim(std::string_view(css).substr(at + 4));
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
    refs.emplace_back(rest.substr(0, rest.find_first_of(")\"'")));
  }
  for (std::size_t at = 0; (at = l.find("@import", at)) != std::string::npos; at += 7) {
    std::string_view rest = trim(std::string_view(css).substr(at + 7));
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
    refs.emplace_back(rest.substr(0, rest.find_first_of(";\"' ")));
  }
  return refs;
}

struct IndexCheck {
  std::string error;  // empty when the page is acceptable
  // What the page loads as script at start: every <script>'s src and every
  // module preload, as absolute paths.
  std::vector<std::string> entry_scripts;
};

std::string absolute_path(std::string_view reference) {
  std::string_view r = trim(reference);
  r = r.substr(0, r.find_first_of("?#"));
  return r.starts_with('/') ? std::string(r) : "/" + std::string(r);
}

IndexCheck check_index(std::string_view html) {
  IndexCheck out;
  const auto fail = [&](std::size_t offset, std::string what) {
    out.error = "index.html line " + std::to_string(line_of(html, offset)) + ": " + what;
  };
  const std::string lowered = lower(html);
  for (const Tag& tag : scan_tags(html)) {
    const Attribute* src = nullptr;
    for (const Attribute& a : tag.attributes) {
      if (a.name == "src") src = &a;
      if (a.name.starts_with("on")) {
        fail(tag.begin, "an inline event handler (" + a.name +
                            "): pages may run script files of their own origin only");
        return out;
      }
      if (lower(trim(a.value)).starts_with("javascript:")) {
        fail(tag.begin, "a javascript: URL: pages may run script files of their own origin only");
        return out;
      }
      if (a.name.starts_with("xmlns")) continue;  // a name, never fetched
      std::vector<std::string> refs;
      if (a.name == "style") {
        refs = css_references(a.value);
      } else {
        // srcset and the like list several references, comma-separated.
        std::string_view rest = a.value;
        for (;;) {
          const auto comma = rest.find(',');
          refs.emplace_back(trim(rest.substr(0, comma)));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
      for (const std::string& r : refs) {
        if (is_remote(r)) {
          fail(tag.begin, "a remote URL (" + std::string(trim(r)) +
                              "): the front end must come whole from the program");
          return out;
        }
      }
    }
    if (tag.name == "link") {
      const auto rel = std::find_if(tag.attributes.begin(), tag.attributes.end(),
                                    [](const Attribute& a) { return a.name == "rel"; });
      const auto href = std::find_if(tag.attributes.begin(), tag.attributes.end(),
                                     [](const Attribute& a) { return a.name == "href"; });
      if (rel != tag.attributes.end() && href != tag.attributes.end() &&
          lower(rel->value).find("modulepreload") != std::string::npos) {
        out.entry_scripts.push_back(absolute_path(href->value));
      }
    }
    if (tag.name == "script" || tag.name == "style") {
      const auto close = lowered.find("</" + tag.name, tag.end);
      const std::string_view body = std::string_view(html).substr(
          tag.end, (close == std::string::npos ? html.size() : close) - tag.end);
      if (tag.name == "style") {
        for (const std::string& r : css_references(body)) {
          if (is_remote(r)) {
            fail(tag.begin,
                 "a remote URL (" + r + "): the front end must come whole from the program");
            return out;
          }
        }
      } else if (src == nullptr || trim(src->value).empty() || !trim(body).empty()) {
        fail(tag.begin, "an inline script: pages may run script files of their own origin only");
        return out;
      } else {
        out.entry_scripts.push_back(absolute_path(src->value));
      }
    }
  }
  return out;
}

// ---- the generated source ------------------------------------------------------

// A C++ string literal of any bytes, broken into lines; octal escapes are
// always three digits, so a following digit is never taken into one.
void write_literal(std::ostream& out, std::string_view bytes) {
  constexpr std::size_t kLine = 96;
  std::size_t column = 0;
  out << "\"";
  for (unsigned char c : bytes) {
    if (column >= kLine) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c == '"' || c == '\\') {
      out << '\\' << static_cast<char>(c);
      column += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out << esc;
      column += 4;
    }
  }
  out << "\"";
}

std::string generate(const std::vector<File>& files, const std::vector<std::string>& digests) {
  std::ostringstream out;
  out << "// Generated by qm_embed_assets from the front end's build. Do not edit.\n"
         "#include \"shell/embedded_bundle.hpp\"\n\n"
         "namespace quillmar::app::shell::bundle {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].path << ": " << files[i].plain.size() << " bytes, "
        << files[i].compressed.size() << " compressed\n";
    out << "constexpr char kFile" << i << "[] =\n    ";
    write_literal(out, files[i].compressed);
    out << ";\n\n";
  }
  out << "constexpr EmbeddedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {";
    write_literal(out, files[i].path);
    out << ", ";
    write_literal(out, files[i].content_type);
    out << ", std::string_view(kFile" << i << ", " << files[i].compressed.size() << ")},\n";
  }
  out << "};\n\n";
  out << "constexpr std::string_view kScriptDigests[] = {\n";
  for (const std::string& d : digests) {
    out << "    ";
    write_literal(out, d);
    out << ",\n";
  }
  if (digests.empty()) out << "    \"\",\n";  // no zero-length arrays
  out << "};\n\n}  // namespace\n\n";
  out << "std::span<const EmbeddedFile> files() { return kFiles; }\n\n";
  out << "std::span<const std::string_view> script_digests() {\n  return std::span(kScriptDigests)"
         ".first("
      << digests.size() << ");\n}\n\n";
  out << "}  // namespace quillmar::app::shell::bundle\n";
  return out.str();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "qm_embed_assets: %s\n", message.c_str());
  return 1;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: qm_embed_assets DIST_DIR OUTPUT.cpp");
  const fs::path dist = argv[1];
  const fs::path output = argv[2];
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) return fail(dist.string() + " is not a folder");

  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(dist, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    File f;
    f.path = "/" + fs::relative(it->path(), dist).generic_string();
    auto data = read_file(it->path());
    if (!data) return fail("cannot read " + it->path().string());
    f.plain = std::move(*data);
    f.content_type = content_type_of(f.path);
    files.push_back(std::move(f));
  }
  if (ec) return fail(dist.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });

  const auto index = std::find_if(files.begin(), files.end(),
                                  [](const File& f) { return f.path == "/index.html"; });
  if (index == files.end()) return fail(dist.string() + " has no index.html");
  IndexCheck check = check_index(index->plain);
  if (!check.error.empty()) return fail("refusing the front end's build: " + check.error);

  std::vector<std::string> digests;
  for (File& f : files) {
    auto compressed = compress(f.plain, is_text(f.content_type));
    if (!compressed) return fail("cannot compress " + f.path);
    f.compressed = std::move(*compressed);
    if (is_script(f.path)) {
      auto digest = sha256_base64(f.plain);
      if (!digest) return fail("cannot hash " + f.path);
      digests.push_back(std::move(*digest));
    }
  }

  std::size_t entry_bytes = 0;
  std::string entry_names;
  for (const std::string& src : check.entry_scripts) {
    const auto it =
        std::find_if(files.begin(), files.end(), [&](const File& f) { return f.path == src; });
    if (it == files.end()) return fail("index.html loads " + src + ", which the build lacks");
    entry_bytes += it->compressed.size();
    entry_names += (entry_names.empty() ? "" : ", ") + src;
  }

  const std::string source = generate(files, digests);
  // Left alone when unchanged, so that an unchanged bundle compiles nothing.
  if (read_file(output) != source) {
    const fs::path partial = output.string() + ".partial";
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out << source;
      out.close();
      if (!out) return fail("cannot write " + partial.string());
    }
    fs::rename(partial, output, ec);
    if (ec) return fail("cannot write " + output.string() + ": " + ec.message());
  }
  std::printf("Front end entry script%s (%s): %.1f KiB brotli, %zu files embedded\n",
              check.entry_scripts.size() == 1 ? "" : "s", entry_names.c_str(),
              static_cast<double>(entry_bytes) / 1024.0, files.size());
  return 0;
}
