// The fast chunk reader against the document: fed the same payloads, the two
// paths must send the same increments, answer the same and leave the same
// stream state.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/llm/openai_chunk.hpp"
#include "engine/core/llm/sse.hpp"
#include "support/utf8.hpp"

namespace quillmar {
namespace {

using openai_chunk::ChunkPath;

// Everything one path did with a sequence of payloads.
struct Run {
  std::vector<std::string> answers;  // per payload: "done", "more" or the error
  std::vector<StreamChunk> sent;
  OpenAiStreamState state;
  std::size_t decided_fast = 0;
};

Run run(const std::vector<std::string>& payloads, ChunkPath path) {
  Run r;
  auto [tx, rx] = make_chunk_channel();
  for (const std::string& p : payloads) {
    bool fast = false;
    auto answer = openai_chunk::handle_chunk(r.state, p, tx, path, &fast);
    r.decided_fast += fast ? 1 : 0;
    r.answers.push_back(answer ? (*answer ? "done" : "more") : answer.error().display());
  }
  while (auto c = rx.try_receive()) r.sent.push_back(std::move(*c));
  return r;
}

std::string describe(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "  " + p + "\n";
  return out;
}

void expect_same_run(const Run& fast, const Run& doc, const std::string& what) {
  EXPECT_EQ(fast.answers, doc.answers) << what;
  EXPECT_EQ(fast.sent, doc.sent) << what;
  EXPECT_EQ(fast.state.usage, doc.state.usage) << what;
  EXPECT_EQ(fast.state.text.str(), doc.state.text.str()) << what;
  EXPECT_EQ(fast.state.reasoning, doc.state.reasoning) << what;
  EXPECT_EQ(fast.state.content, doc.state.content) << what;
  EXPECT_EQ(fast.state.tool_calls, doc.state.tool_calls) << what;
  EXPECT_EQ(fast.state.stop_reason.has_value(), doc.state.stop_reason.has_value()) << what;
  if (fast.state.stop_reason && doc.state.stop_reason) {
    EXPECT_EQ(fast.state.stop_reason->kind, doc.state.stop_reason->kind) << what;
    EXPECT_EQ(fast.state.stop_reason->other, doc.state.stop_reason->other) << what;
  }
  EXPECT_EQ(fast.state.refused, doc.state.refused) << what;
  EXPECT_EQ(fast.state.done, doc.state.done) << what;
}

// Runs both paths and compares; returns how many payloads the fast reader
// decided. Where every payload is valid UTF-8, the fast reader that takes
// the encoding on trust must agree as well, and decide as many.
std::size_t expect_same(const std::vector<std::string>& payloads) {
  const Run fast = run(payloads, ChunkPath::Fast);
  const Run doc = run(payloads, ChunkPath::Document);
  const std::string what = describe(payloads);
  expect_same_run(fast, doc, what);
  if (std::all_of(payloads.begin(), payloads.end(),
                  [](const std::string& p) { return qm::is_valid_utf8(p); })) {
    const Run trusted = run(payloads, ChunkPath::FastValidUtf8);
    expect_same_run(trusted, doc, "trusting the encoding:\n" + what);
    EXPECT_EQ(trusted.decided_fast, fast.decided_fast) << what;
  }
  // Payloads as they stand in the stream, the encoding checked while they
  // are read, must come out as the cleaned payloads read by the document.
  std::vector<std::string> cleaned;
  for (const std::string& p : payloads) {
    std::string storage;
    cleaned.emplace_back(sse_clean_payload(p, storage));
  }
  const Run cleaned_doc = run(cleaned, ChunkPath::Document);
  expect_same_run(run(payloads, ChunkPath::EventStream), cleaned_doc, "as data lines:\n" + what);
  if (std::all_of(payloads.begin(), payloads.end(),
                  [](const std::string& p) { return qm::is_valid_utf8(p); })) {
    expect_same_run(run(payloads, ChunkPath::EventStreamValidUtf8), cleaned_doc,
                    "as data lines known to be valid:\n" + what);
  }
  return fast.decided_fast;
}

constexpr std::string_view kHead =
    R"({"id":"chatcmpl-9x","object":"chat.completion.chunk","created":1727300000,)"
    R"("model":"gpt-4o","system_fingerprint":"fp_1",)";

std::string event(std::string_view delta, std::string_view finish = "null",
                  std::string_view usage = "null") {
  return std::string(kHead) + R"("choices":[{"index":0,"delta":)" + std::string(delta) +
         R"(,"logprobs":null,"finish_reason":)" + std::string(finish) + R"(}],"usage":)" +
         std::string(usage) + "}";
}

// Streams as servers send them. `fast` is how many of the payloads the fast
// reader should decide itself ("[DONE]" is neither's): the point of it is
// that it takes the common ones.
struct StreamCase {
  const char* name;
  std::vector<std::string> payloads;
  std::size_t fast;
};

std::vector<StreamCase> stream_cases() {
  return {
      {"text with escapes and non-ASCII",
       {event(R"({"role":"assistant","content":"","refusal":null})"),
        event(R"({"content":"Hel\nlo \"w\" \u00e9t\u00e9 \ud83d\ude00 na\u00efve \/ \\ \t"})"),
        event(R"({"content":"日本語 größe 😀"})"), event("{}", R"("stop")"),
        event("{}", "null",
              R"({"prompt_tokens":9,"completion_tokens":3,"total_tokens":12,)"
              R"("prompt_tokens_details":{"cached_tokens":4,"audio_tokens":0}})"),
        "[DONE]"},
       5},
      {"reasoning then text",
       {event(R"({"reasoning_content":"think "})"), event(R"({"reasoning_content":null})"),
        event(R"({"content":"answer","reasoning_content":""})"), event("{}", R"("length")")},
       4},
      {"tool calls interleaved by index",
       {event(R"({"tool_calls":[{"index":0,"id":"call_a","type":"function",)"
              R"("function":{"name":"read","arguments":""}}]})"),
        event(R"({"tool_calls":[{"index":1,"id":"call_b","function":{"name":"wri"}}]})"),
        event(R"({"tool_calls":[{"index":1,"function":{"name":"te","arguments":"{\"p\":"}}]})"),
        event(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":1}"}},)"
              R"({"index":1,"function":{"arguments":"\"x\"}"}}]})"),
        event(R"({"tool_calls":[{"index":2,"function":null,"id":null}]})"),
        event(R"({"tool_calls":null,"content":null})", R"("tool_calls")")},
       6},
      {"refusal and other finish reasons",
       {event(R"({"refusal":"I can't"})"), event("{}", R"("content_filter")"),
        event("{}", R"("something_new")")},
       3},
      {"several choices: only the first applies, all are checked",
       {std::string(kHead) + R"("choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
        std::string(kHead) + R"("choices":[{"delta":{"content":"a"}},{"delta":null}]})",
        std::string(kHead) + R"("choices":[]})"},
       2},
      {"members in another order, white space, unknown values of every kind",
       {R"( { "usage" : null , "choices" : [ { "finish_reason" : null , "delta" : { "content" : "x" } } ] } )",
        R"({"choices":[{"delta":{"content":"y","x":[1,-2.5e3,true,false,null,{"a":[]}]}}],)"
        R"("extra":{"deep":[[[[{"k":"\u0041"}]]]]},"n":-0})",
        R"({"choices":[{"delta":{"content":"z","provider_specific_fields":null,)"
        R"("thinking_blocks":null}}]})"},
       3},
      {"the document's cases: error, thinking blocks, repeats, wrong types",
       {event(R"({"content":"a","content":"b"})"), event(R"({"content":5})"),
        event(R"({"tool_calls":[{"id":"x","function":{"name":"n"}}]})"),
        event(R"({"tool_calls":[{"index":-1}]})"), event(R"({"tool_calls":[{"index":1.0}]})"),
        event(R"({"tool_calls":[{"index":18446744073709551616}]})"),
        event(R"({"content":"t","thinking_blocks":[{"type":"thinking","thinking":"",)"
              R"("signature":"sig"}]})"),
        event(R"({"provider_specific_fields":{"thinking_blocks":[{"type":)"
              R"("redacted_thinking","data":"abc"}]}})"),
        event("{}", "null", R"({"prompt_tokens":-1})"),
        event("{}", "null", R"({"prompt_tokens":1,"prompt_tokens":2})"),
        std::string(kHead) + R"("choices":[{"delta":{"content":"x"}}],"choices":[]})",
        event("null"), R"({"error":null,"choices":[{"delta":{"content":"e"}}]})",
        R"({"choices":[{"delta":{"content":"q"}}],"error":{"message":"boom"}})"},
       0},
      {"not chunks at all",
       {"", "{}", "[]", "null", R"("text")", R"({"choices":{}})", R"({"choices":[1]})",
        "{\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}",
        "{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}",
        R"({"choices":[{"delta":{"content":"\ud800"}}]})",
        R"({"choices":[{"delta":{"content":"\x"}}]})",
        R"({"choices":[{"delta":{"content":"x"}}]} x)",
        R"({"choices":[{"delta":{"content":"x"}},]})", R"({"choices":[{"delta":{"content":"x"})"},
       0},
      // A head equal to the last payload's, then something else: whatever
      // follows the head is still read.
      {"a repeated head with different endings",
       {event(R"({"content":"a"})"), std::string(kHead),
        std::string(kHead) + R"("choices":[{"delta":{"content":"b"}}]})", std::string(kHead) + "}",
        std::string(kHead) + R"("id":"again","usage":null})",
        std::string(kHead) + R"("error":{"message":"late"}})",
        std::string(kHead) + R"("choices":[{"delta":{"content":"c"}}],"choices":[]})",
        std::string(kHead) + R"("choices":[{"delta":{"content":"d"}}]})"},
       4},
  };
}

// Data lines as a stream may hold them, around and inside the JSON: the
// reader that checks the encoding as it goes must neither take in a byte the
// cleaning would have replaced or trimmed, nor lose one it would have kept.
TEST(OpenAiChunkPaths, DataLinesReadAsTheirCleanedPayloads) {
  const std::string plain = event(R"({"content":"a"})");
  const std::vector<std::string> lines = {
      " " + plain + " \t",                          // JSON white space around
      "\u00a0" + plain,                             // Unicode white space, JSON's not
      plain + "\u3000",                             //
      "\v" + plain + "\f",                          // trimmed, but not JSON white space
      plain + " \x80",                              // a stray byte after a space
      "\xff" + plain,                               // an invalid byte before
      plain + "\xc3",                               // a cut sequence at the end
      event("{\"content\":\"a\xe2\x82\"}"),         // a cut sequence in a string
      event("{\"content\":\"\xed\xa0\x80\"}"),      // an encoded surrogate
      event("{\"content\":\"\xf4\x90\x80\x80\"}"),  // beyond U+10FFFF
      event("{\"content\":\"\xc0\xaf\"}"),          // an overlong form
      event("{\"x\xff\":1,\"content\":\"k\"}"),     // in a key
      event("{\"content\":\"\u00e9\xe6\x97\xa5\xf0\x9f\x98\x80\"}"),  // valid, all lengths
      " [DONE] ",
      "[DONE]\u00a0",
      "",
      "   ",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    expect_same({plain, line, plain});
  }
}

TEST(OpenAiChunkPaths, StreamsDecodeTheSameEitherWay) {
  for (const StreamCase& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expect_same(c.payloads), c.fast);
  }
}

// A payload of one piece of news (text, reasoning, a tool call's arguments)
// teaches the fast reader its shape, and the next payload with the same
// bytes around its string is read by reading that string alone. Whatever
// stands between the two ends must still be read as the document reads it:
// strings with escapes, bad bytes or early ends, and ends that differ by a
// byte. The fast reader must decide the plain ones.
TEST(OpenAiChunkPaths, RememberedShapesReadTheNextPayloadAsTheDocumentDoes) {
  struct Shape {
    const char* name;
    std::string before;  // up to the string's opening quote
    std::string after;   // from its closing quote
  };
  const auto split = [](const std::string& payload, std::string_view marker) {
    const std::size_t at = payload.find(marker);
    return std::pair{payload.substr(0, at), payload.substr(at + marker.size())};
  };
  std::vector<Shape> shapes;
  for (const auto& [name, delta] :
       {std::pair{"content", R"({"content":"@"})"},
        std::pair{"reasoning", R"({"reasoning_content":"@"})"},
        std::pair{"arguments", R"({"tool_calls":[{"index":2,"function":{"arguments":"@"}}]})"}}) {
    auto [before, after] = split(event(delta), "@");
    shapes.push_back({name, before, after});
  }
  const std::vector<std::string> plain = {"x", "", "hello world", "日本語 😀 größe",
                                          R"(\"q\" \\ \n \u00e9 \ud83d\ude00)"};
  const std::vector<std::string> odd = {
      "\xff",
      "a\x01",
      R"(\ud800)",
      R"(\x)",
      R"(a","refusal":"r)",                  // the string ends early, more follows
      R"(a"},"logprobs":null,"x":{"y":"z)",  // so that the end still matches
      R"(a\)",                               // the closing quote escaped
      "a\"",
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string learner = shape.before + "learn" + shape.after;
    for (const std::string& s : plain) {
      EXPECT_EQ(expect_same({learner, shape.before + s + shape.after}), 2u) << s;
    }
    for (const std::string& s : odd) expect_same({learner, shape.before + s + shape.after});
    // The ends changed by one byte, or cut.
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < shape.after.size(); i += 3) {
      std::string after = shape.after;
      after[i] = after[i] == '}' ? ']' : '}';
      changed.push_back(shape.before + "v" + after);
      changed.push_back(shape.before + "v" + shape.after.substr(0, i));
    }
    for (std::size_t i = 0; i < shape.before.size(); i += 5) {
      std::string before = shape.before;
      before[i] = before[i] == '"' ? ',' : '"';
      changed.push_back(before + "v" + shape.after);
    }
    for (const std::string& c : changed) expect_same({learner, c});
  }
  // News in two places, or next to a finish reason or usage, is no shape:
  // the payload after it is read in full whatever its bytes.
  const std::vector<std::string> no_shape = {
      event(R"({"content":"a","reasoning_content":"b"})"),
      event(R"({"content":"a"})", R"("stop")"),
      event(R"({"content":"a"})", "null", R"({"prompt_tokens":1,"completion_tokens":1})"),
      event(R"({"tool_calls":[{"index":0,"id":"c","function":{"arguments":"a"}}]})"),
      event(R"({"tool_calls":[{"index":0,"function":{"arguments":"a"}},)"
            R"({"index":1,"function":{"arguments":"b"}}]})"),
      std::string(kHead) + R"("choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
  };
  for (const std::string& learner : no_shape) {
    SCOPED_TRACE(learner);
    for (std::string_view value : {"\"a\"", "\"b\""}) {
      const std::size_t at = learner.find(value);
      if (at == std::string::npos) continue;
      std::string next = learner;
      next[at + 1] = 'z';
      expect_same({learner, next, event(R"({"content":"k"})")});
    }
  }
}

// Every cut and every single-byte change of real-shaped payloads, each fed
// after a plain chunk so that the remembered head is in play: the fast
// reader may give up on any of them, but where it decides, it decides as the
// document does.
TEST(OpenAiChunkPaths, CutsAndByteChangesDecodeTheSameEitherWay) {
  const std::vector<std::string> samples = {
      event(R"({"content":"a\n\u00e9 \ud83d\ude00"})"),
      event(R"({"tool_calls":[{"index":1,"id":"c","function":{"name":"n","arguments":"{}"}}]})",
            R"("stop")", R"({"prompt_tokens":10,"completion_tokens":2})"),
  };
  const std::string warm = event(R"({"content":"w"})");
  constexpr std::string_view kBytes = "\"\\{}[],:0-1en .\x01\x7f\xc3\xff";
  for (const std::string& s : samples) {
    for (std::size_t cut = 0; cut <= s.size(); ++cut) {
      expect_same({warm, s.substr(0, cut)});
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
      for (char b : kBytes) {
        std::string changed = s;
        changed[i] = b;
        expect_same({warm, changed});
      }
    }
  }
}

TEST(OpenAiChunkPaths, FuzzCorpusDecodesTheSameEitherWay) {
  const std::filesystem::path corpus =
      std::filesystem::path(QM_TEST_DATA_DIR) / "../../../fuzz/corpus/openai_json_fuzz";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    SCOPED_TRACE(entry.path().filename().string());
    expect_same({text.str()});
    expect_same({event(R"({"content":"w"})"), text.str()});
    ++files;
  }
  EXPECT_GT(files, 0u) << corpus;
}

}  // namespace
}  // namespace quillmar
