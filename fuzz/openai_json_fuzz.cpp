// Fuzzes the stream payload reader of the OpenAI-style decoder.
//
// It must accept exactly what nlohmann's parser accepts (apart from a
// byte-order mark, nesting past its limit and numbers too large for a
// double, which nlohmann refuses although they are JSON), and the document
// it builds must hold nlohmann's value: the same structure, strings and
// integers, with each value's raw text reading as the value itself. Reading
// into a document that held another payload must give the same answer.
//
// The chunk decoder's fast reader, which builds no document, must decode the
// input exactly as the document path does: the same answer, increments and
// stream state, alone and after a plain chunk (whose head it remembers).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/llm/sse.hpp"
#include "openai_chunk.hpp"
#include "openai_json.hpp"
#include "support/utf8.hpp"

namespace {

using quillmar::openai_json::Document;
using quillmar::openai_json::Type;
using quillmar::openai_json::Value;
using Ordered = nlohmann::ordered_json;

// The reader's nesting limit.
constexpr std::size_t kMaxDepth = 128;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "openai_json_fuzz: %s\n", what);
    std::abort();
  }
}

struct Reference {
  bool accepted = false;
  bool out_of_range = false;  // a number nlohmann cannot hold
  std::size_t depth = 0;
};

struct Sax : nlohmann::json_sax<nlohmann::json> {
  std::size_t depth = 0, max_depth = 0;
  bool out_of_range = false;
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    out_of_range = e.id == 406;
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
  Sax sax;
  r.accepted = nlohmann::json::sax_parse(text, &sax);
  r.out_of_range = sax.out_of_range;
  r.depth = sax.max_depth;
  return r;
}

// The value as nlohmann reads it, numbers from their raw text; checks on the
// way that every value's raw text is the value.
Ordered convert(Value v) {
  const std::string_view raw = v.raw();
  Ordered out;
  switch (v.type()) {
    case Type::Null:
      require(raw == "null", "null raw text");
      return nullptr;
    case Type::Bool:
      require(raw == "true" || raw == "false", "boolean raw text");
      return raw == "true";
    case Type::Unsigned:
    case Type::Signed:
    case Type::Float: {
      out = Ordered::parse(raw, nullptr, false);
      // Too large for a double: JSON all the same, but nlohmann has no value for it.
      if (out.is_discarded()) {
        require(v.type() == Type::Float &&
                    raw.find_first_not_of("-+.eE0123456789") == std::string_view::npos,
                "number raw text");
        return raw;
      }
      require(out.is_number(), "number raw text");
      const bool integral = raw.find_first_of(".eE") == std::string_view::npos;
      if (v.type() == Type::Unsigned) {
        require(out.is_number_unsigned() && out.get<std::uint64_t>() == v.as_unsigned(),
                "unsigned value");
      } else if (v.type() == Type::Signed) {
        // nlohmann keeps a negative integer below the 64-bit range as a
        // double; the reader only tells that it is a negative integer.
        require(raw.starts_with('-') && integral, "signed kind");
      } else {
        require(out.is_number_float(), "float kind");
      }
      return out;
    }
    case Type::String:
      require(Ordered::parse(raw) == std::string(v.as_string()), "string raw text");
      return std::string(v.as_string());
    case Type::Array:
      out = Ordered::array();
      for (Value e : v.elements()) out.push_back(convert(e));
      break;
    case Type::Object:
      out = Ordered::object();
      for (auto m : v.members()) {
        require(m.key.is_string(), "member key");
        require(v.find(m.name()).has_value(), "find a member");
        // As nlohmann does: a repeated key keeps its first place, its last value.
        out[std::string(m.name())] = convert(m.value);
      }
      break;
  }
  const Ordered again = Ordered::parse(raw, nullptr, false);
  require(again.is_discarded() || again == out, "container raw text");
  return out;
}

struct PathRun {
  std::vector<std::string> answers;
  std::vector<quillmar::StreamChunk> sent;
  quillmar::OpenAiStreamState state;
};

PathRun run_path(const std::vector<std::string_view>& payloads,
                 quillmar::openai_chunk::ChunkPath path) {
  PathRun r;
  auto [tx, rx] = quillmar::make_chunk_channel();
  for (std::string_view p : payloads) {
    auto answer = quillmar::openai_chunk::handle_chunk(r.state, p, tx, path);
    r.answers.push_back(answer ? (*answer ? "done" : "more") : answer.error().display());
  }
  while (auto c = rx.try_receive()) r.sent.push_back(std::move(*c));
  return r;
}

void compare_runs(const PathRun& fast, const PathRun& doc) {
  require(fast.answers == doc.answers, "fast path answers differently");
  require(fast.sent == doc.sent, "fast path sends other increments");
  const auto& a = fast.state;
  const auto& b = doc.state;
  require(a.usage == b.usage && a.text.str() == b.text.str() && a.reasoning == b.reasoning &&
              a.content == b.content && a.tool_calls == b.tool_calls && a.refused == b.refused &&
              a.done == b.done,
          "fast path leaves another state");
  require(a.stop_reason.has_value() == b.stop_reason.has_value() &&
              (!a.stop_reason || (a.stop_reason->kind == b.stop_reason->kind &&
                                  a.stop_reason->other == b.stop_reason->other)),
          "fast path leaves another finish reason");
}

void compare_paths(const std::vector<std::string_view>& payloads) {
  using quillmar::openai_chunk::ChunkPath;
  const PathRun doc = run_path(payloads, ChunkPath::Document);
  compare_runs(run_path(payloads, ChunkPath::Fast), doc);
  // Payloads as data lines hold them, the encoding checked while reading,
  // against the cleaned payloads read as documents.
  {
    std::vector<std::string> cleaned;
    for (std::string_view p : payloads) {
      std::string storage;
      cleaned.emplace_back(quillmar::sse_clean_payload(p, storage));
    }
    compare_runs(run_path(payloads, ChunkPath::EventStream),
                 run_path(std::vector<std::string_view>(cleaned.begin(), cleaned.end()),
                          ChunkPath::Document));
  }
  // The reader that takes the encoding on trust, where the trust is earned.
  for (std::string_view p : payloads) {
    if (!qm::is_valid_utf8(p)) return;
  }
  compare_runs(run_path(payloads, ChunkPath::FastValidUtf8), doc);
  // Data lines known to be valid, against the cleaned payloads.
  std::vector<std::string> cleaned;
  for (std::string_view p : payloads) {
    std::string storage;
    cleaned.emplace_back(quillmar::sse_clean_payload(p, storage));
  }
  compare_runs(
      run_path(payloads, ChunkPath::EventStreamValidUtf8),
      run_path(std::vector<std::string_view>(cleaned.begin(), cleaned.end()), ChunkPath::Document));
}

constexpr std::string_view kPlainChunk =
    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m",)"
    R"("choices":[{"index":0,"delta":{"content":"w"},"finish_reason":null}],"usage":null})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compare_paths({text});
  compare_paths({kPlainChunk, text});
  static Document reused;  // keeps the storage of earlier inputs, as a stream does
  const bool ok = reused.read(text);
  Document fresh;
  require(fresh.read(text) == ok, "a reused document answers differently");

  const Reference ref = reference(text);
  if (!ok) {
    require(!ref.accepted || ref.depth > kMaxDepth, "refused what nlohmann accepts");
    reused.shrink();
    return 0;
  }
  require(ref.accepted || ref.out_of_range, "accepted what nlohmann refuses");
  require(ref.depth <= kMaxDepth, "accepted nesting past the limit");
  const Ordered ours = convert(reused.root());
  require(convert(fresh.root()) == ours, "a reused document reads differently");
  if (ref.accepted) require(ours == Ordered::parse(text), "value differs from nlohmann's");
  return 0;
}
