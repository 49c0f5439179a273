// Encoding and decoding the message lines of a long transcript: 10,000
// messages, about 20 MB of .jsonl, with text, reasoning, tool calls whose
// arguments are JSON text (so every quote is escaped) and multi-KB tool
// output. The input comes from a fixed seed, so runs are comparable.
//
//   build/bench/bench_transcript [--benchmark_repetitions=5]
//
// `transcript()` and `jsonl()` are the shared inputs; add file-level cases
// (load/save through the conversation store) next to the line-level ones.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench_random.hpp"
#include "engine/core/models.hpp"

namespace {

using namespace quillmar;

constexpr std::size_t kMessages = 10'000;

// Deterministic text with everything the encoder and the reader must treat
// specially: quotes, backslashes, line feeds, tabs, control bytes and
// non-ASCII letters, between long plain runs.
class Prose {
 public:
  std::string text(std::size_t bytes) {
    static constexpr std::string_view kWords[] = {
        "the",        "request", "returns",    "an",
        "error",      "when",    "config",     "value",
        "is",         "missing", "\"quoted\"", "C:\\path\\to\\file",
        "naïve",      "größe",   "日本語",     "line\n",
        "\tindented", "{",       "}",          "std::vector<int>",
        "=>",         "0x7f",    "ok",         "retry",
        "parse",      "stream",  "token",      "usage",
        "model",      "\x01"};
    std::string out;
    out.reserve(bytes + 24);
    while (out.size() < bytes) {
      out += kWords[next() % std::size(kWords)];
      out += ' ';
    }
    return out;
  }
  // A tool's arguments object as JSON text.
  std::string arguments(std::size_t i) {
    return R"({"path":"src/module_)" + std::to_string(i) + R"(.cpp","old_string":")" +
           escaped(text(120)) + R"(","new_string":")" + escaped(text(160)) +
           R"(","replace_all":false})";
  }

 private:
  static std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (static_cast<unsigned char>(c) < 0x20) {
        out += "\\u0001";
      } else {
        out += c;
      }
    }
    return out;
  }
  std::uint32_t next() { return rng_.next(); }
  qm::bench::Lcg rng_{0x7a5c};
};

std::vector<Message> make_transcript() {
  Prose p;
  std::vector<Message> out;
  out.reserve(kMessages);
  for (std::size_t i = 0; out.size() < kMessages; ++i) {
    const std::string call = "toolu_" + std::to_string(100000 + i);
    out.push_back(Message::text(Role::User, p.text(300)));
    Message assistant;
    assistant.role = Role::Assistant;
    assistant.content.emplace_back(ThinkingBlock{p.text(1500), std::string(96, 'S')});
    assistant.content.emplace_back(TextBlock{p.text(400)});
    assistant.content.emplace_back(ToolUseBlock{call, "edit_file", p.arguments(i), std::nullopt});
    out.push_back(std::move(assistant));
    Message tool;
    tool.role = Role::Tool;
    tool.content.emplace_back(ToolResultBlock{call, "edit_file", p.text(4000), i % 9 == 0});
    out.push_back(std::move(tool));
    out.push_back(Message::text(Role::Assistant, p.text(900)));
  }
  out.resize(kMessages);
  return out;
}

const std::vector<Message>& transcript() {
  static const std::vector<Message> t = make_transcript();
  return t;
}

// The message file's text: one line per message, each ended by a line feed.
const std::string& jsonl() {
  static const std::string text = [] {
    std::string out;
    for (const Message& m : transcript()) {
      out += write_message(m);
      out += '\n';
    }
    return out;
  }();
  return text;
}

void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["jsonl_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_EncodeLines(benchmark::State& state) {
  const auto& messages = transcript();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const Message& m : messages) {
      std::string line = write_message(m);
      bytes += line.size() + 1;
      benchmark::DoNotOptimize(line.data());
    }
  }
  report(state, bytes);
}
BENCHMARK(BM_EncodeLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeLines(benchmark::State& state) {
  const std::string& text = jsonl();
  for (auto _ : state) {
    std::size_t count = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      auto m = parse_message_line(line);
      if (!m) {
        state.SkipWithError(m.error().display().c_str());
        return;
      }
      benchmark::DoNotOptimize(m->content.data());
      ++count;
    }
    if (count != kMessages) state.SkipWithError("wrong message count");
  }
  report(state, text.size());
}
BENCHMARK(BM_DecodeLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader alone, without building messages: what the decoders add.
void BM_ReadLines(benchmark::State& state) {
  const std::string& text = jsonl();
  for (auto _ : state) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      auto doc = qm::json::read(rest.substr(0, nl));
      if (!doc) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(doc->root().size());
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
  }
  report(state, text.size());
}
BENCHMARK(BM_ReadLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
