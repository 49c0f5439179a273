// Fuzzes the strict JSON reader and the writer.
//
// The reader must agree with nlohmann's own parser on what is JSON (it
// refuses a byte-order mark and nesting past its limit, which nlohmann takes)
// and on the value read, duplicates keeping their first position and last
// value; every value must know where it stands in the text and what its
// path is; an error must carry one of the reader's wordings at a consistent
// position. What the writer makes of an accepted value must read back to the
// same value, and any bytes written as a string must read back as their
// UTF-8 repair. The reader's fast path and nlohmann's must build the same
// nodes wherever the fast one reads a text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/reader_paths.hpp"
#include "support/json_reader.hpp"
#include "support/json_writer.hpp"
#include "support/utf8.hpp"

namespace {

namespace json = qm::json;
using Ordered = nlohmann::ordered_json;

constexpr std::size_t kMaxDepth = json::ReadOptions{}.max_depth;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_fuzz: %s\n", what);
    std::abort();
  }
}

bool known_message(std::string_view m) {
  static constexpr std::string_view kMessages[] = {
      "EOF while parsing a value",
      "EOF while parsing a string",
      "EOF while parsing an object",
      "EOF while parsing a list",
      "expected `,` or `}`",
      "expected `,` or `]`",
      "expected `:`",
      "key must be a string",
      "trailing characters",
      "trailing comma",
      "expected value",
      "expected ident",
      "invalid number",
      "invalid escape",
      "number out of range",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "lone leading surrogate in hex escape",
      "invalid unicode code point",
      "recursion limit exceeded",
  };
  for (auto k : kMessages) {
    if (m == k) return true;
  }
  return false;
}

void require_position(std::string_view text, const json::Error& e, const char* what) {
  require(e.offset <= text.size(), what);
  std::size_t line = 0, column = 0;
  json::line_column(text, e.offset, line, column);
  require(line == e.line && column == e.column && e.line >= 1, what);
}

// nlohmann's verdict, with the nesting depth of what it accepted.
struct Reference {
  bool accepted = false;
  std::size_t depth = 0;
};

struct DepthSax : nlohmann::json_sax<nlohmann::json> {
  std::size_t depth = 0, max_depth = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  bool open() {
    max_depth = std::max(max_depth, ++depth);
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
};

Reference reference(std::string_view text) {
  Reference r;
  // nlohmann skips a byte-order mark and takes a NUL byte for the end of
  // the input; JSON has neither.
  if (text.starts_with('\xEF') || text.find('\0') != std::string_view::npos) return r;
  DepthSax sax;
  r.accepted = nlohmann::json::sax_parse(text, &sax);
  r.depth = sax.max_depth;
  return r;
}

std::string member_path(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// Checks every value's position and path against a walk of the tree. Paths
// cost a walk of the document each, so only the first values get one.
void check_values(std::string_view text, json::Value v, const std::string& path,
                  std::size_t& budget) {
  require(v.offset() <= v.end_offset() && v.end_offset() <= text.size(), "value span");
  if (budget > 0) {
    --budget;
    require(v.path() == (path.empty() ? "." : path), "value path");
    const json::Error e = v.invalid_type("a fuzz");
    require_position(text, e, "value error position");
    require(e.path == v.path(), "value error path");
  }
  const std::size_t at = v.offset(), end = v.end_offset();
  switch (v.type()) {
    case json::Type::Null:
      require(at >= 4 && text.substr(at - 4, 4) == "null", "null position");
      break;
    case json::Type::Bool: {
      const std::string_view word = v.as_bool() ? "true" : "false";
      require(at >= word.size() && text.substr(at - word.size(), word.size()) == word,
              "boolean position");
      break;
    }
    case json::Type::Unsigned:
    case json::Type::Signed:
    case json::Type::Float:
      require(at >= 1 && text[at - 1] >= '0' && text[at - 1] <= '9', "number position");
      break;
    case json::Type::String:
      require(at >= 2 && text[at - 1] == '"', "string position");
      break;
    case json::Type::Array: {
      require(at >= 1 && text[at - 1] == '[' && text[end - 1] == ']', "array position");
      std::size_t i = 0, count = 0;
      for (json::Value e : v.elements()) {
        check_values(text, e, path + "[" + std::to_string(i++) + "]", budget);
        ++count;
      }
      require(count == v.size(), "array size");
      break;
    }
    case json::Type::Object: {
      require(at >= 1 && text[at - 1] == '{' && text[end - 1] == '}', "object position");
      std::size_t count = 0;
      for (auto m : v.members()) {
        require(m.key.is_string(), "member key");
        require(v.find(m.name()).has_value(), "find a member");
        check_values(text, m.value, member_path(path, m.name()), budget);
        ++count;
      }
      require(count == v.size(), "object size");
      break;
    }
  }
}

void check_document(std::string_view text) {
  const Reference ref = reference(text);
  auto doc = json::read(text);
  if (!doc) {
    const json::Error& e = doc.error();
    if (!known_message(e.message)) std::fprintf(stderr, "message: %s\n", e.message.c_str());
    require(known_message(e.message), "unknown error message");
    require_position(text, e, "error position");
    require(e.path.empty(), "syntax error with a path");
    require(e.to_string().starts_with(e.message + " at line "), "error text");
    if (ref.accepted) {
      require(e.message == "recursion limit exceeded" && ref.depth > kMaxDepth,
              "refused what nlohmann accepts");
    }
    return;
  }
  require(ref.accepted, "accepted what nlohmann refuses");
  require(ref.depth <= kMaxDepth, "accepted nesting past the limit");

  const Ordered ours = doc->root().to_ordered_json();
  require(ours == Ordered::parse(text), "value differs from nlohmann's");
  require(doc->root().to_json() == nlohmann::json::parse(text), "unordered value differs");
  std::size_t budget = 64;
  check_values(text, doc->root(), "", budget);

  // Written compactly and indented, the value reads back the same, and a
  // second round writes the same text.
  for (int indent : {0, 2}) {
    const std::string written = json::dump(ours, indent);
    auto again = json::read(written);
    if (!again)
      std::fprintf(stderr, "%s\n%s\n", written.c_str(), again.error().to_string().c_str());
    require(again.has_value(), "written value does not read back");
    const Ordered back = again->root().to_ordered_json();
    require(back == ours, "written value reads back different");
    require(json::dump(back, indent) == written, "second write differs");
  }
}

// Any bytes written as a string read back as valid UTF-8: the bytes
// themselves when they were valid, their repair otherwise.
void check_string(std::string_view bytes) {
  std::string written;
  json::write_string(written, bytes);
  require(qm::is_valid_utf8(written), "written string is not UTF-8");
  auto doc = json::read(written);
  require(doc.has_value(), "written string does not read back");
  require(doc->root().is_string(), "written string reads back as another type");
  require(doc->root().as_string() == qm::repair_utf8(bytes), "written string reads back different");
}

bool same_node(const json::detail::Node& a, const json::detail::Node& b) {
  if (a.type != b.type || a.boolean != b.boolean || a.size != b.size || a.span != b.span ||
      a.pos != b.pos || a.end != b.end) {
    return false;
  }
  switch (a.type) {
    case json::Type::Unsigned:
    case json::Type::Signed:
    case json::Type::Float:
      return a.u == b.u;  // doubles bit for bit: -0.0 is not 0.0
    case json::Type::String:
      return std::string_view(a.str, a.size) == std::string_view(b.str, b.size);
    default:
      return true;
  }
}

// Where the reader's fast path reads a text, nlohmann's path must read it
// too, into the very same nodes.
void check_paths(std::string_view text) {
  json::detail::DocumentData fast;
  fast.text = text;
  if (!json::detail::read_fast(fast, kMaxDepth)) return;
  json::detail::DocumentData slow;
  slow.text = text;
  require(!json::detail::read_wording_errors(slow, kMaxDepth), "fast path read a faulty text");
  require(fast.nodes.size() == slow.nodes.size(), "fast path built other nodes");
  for (std::size_t i = 0; i < fast.nodes.size(); ++i) {
    require(same_node(fast.nodes[i], slow.nodes[i]), "fast path built another node");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_paths(text);
  check_document(text);
  check_string(text);
  return 0;
}
