// Saving and loading a long transcript: 10,000 messages, about 20 MB of
// message lines, with every common block kind and multi-KB tool output.
// Input is generated from a fixed seed, so runs are comparable.
//
//   build/bench/bench_transcript_files [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_random.hpp"
#include "engine/core/conversation_store.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace quillmar;

// Loads are checked against exactly this count, so the generated transcript has to end up with it.
constexpr int kMessages = 10'000;

class Words {
 public:
  // Deterministic prose with the characters that need work when encoded:
  // quotes, backslashes, line feeds, tabs and non-ASCII letters.
  std::string text(std::size_t bytes) {
    static const char* const kWords[] = {"the",
                                         "build",
                                         "fails",
                                         "because",
                                         "function",
                                         "returns",
                                         "\"null\"",
                                         "path\\to\\file",
                                         "naïve",
                                         "résumé",
                                         "größe",
                                         "日本語",
                                         "value",
                                         "error:",
                                         "line\n",
                                         "\tindent",
                                         "{",
                                         "}",
                                         "std::vector<int>",
                                         "=>",
                                         "0x7f",
                                         "ok",
                                         "retry",
                                         "config.toml"};
    std::string out;
    out.reserve(bytes + 16);
    // Stops at the first size that reaches the target, so a word is never cut, nor a multi-byte
    // letter split. The longest word is 16 bytes plus a space, so from bytes - 1 the result can
    // reach bytes + 16, just what was reserved: text(400) returns 400 to 416 bytes.
    while (out.size() < bytes) {
      out += kWords[next() % std::size(kWords)];
      out += ' ';
    }
    return out;
  }

 private:
  // Each draw advances the generator, so a text depends on every call made before it on the same
  // object; reordering calls to text() changes the generated input.
  std::uint32_t next() { return rng_.next(); }
  qm::bench::Lcg rng_{0x5eed};
};

Conversation make_transcript() {
  Words w;
  Conversation c;
  // A fixed id keeps the file path the same under each directory, so benchmarks can find the file
  // again through meta.id.
  c.meta.id = qm::Uuid::parse("3b241101-e2bb-4255-8caf-4136c566a962").value();
  c.meta.created_at = qm::Timestamp{1'700'000'000, 0};
  c.meta.updated_at = c.meta.created_at;
  c.meta.model = "bench-model";
  c.messages.reserve(kMessages);
  // Each pass adds four messages, a full tool round trip, so i runs from 0 to 2,499.
  for (int i = 0; c.messages.size() < kMessages; ++i) {
    // Shared by the tool use and its result below, which ties the two together; i makes it unique
    // to the pass.
    std::string call_id = "call_" + std::to_string(i);
    c.messages.push_back(Message{Role::User, {TextBlock{w.text(400)}}});
    // Braced initializers are evaluated left to right, so the 1200-byte text is drawn before the
    // 500-byte one and the output stays reproducible.
    c.messages.push_back(Message{
        Role::Assistant,
        {ThinkingBlock{w.text(1200), std::string(88, 's')}, TextBlock{w.text(500)},
         ToolUseBlock{call_id, "read_file",
                      R"({"path":"src/module_)" + std::to_string(i) + R"(.cpp","limit":400})",
                      std::nullopt}}});
    c.messages.push_back(
        Message{Role::Tool, {ToolResultBlock{call_id, "read_file", w.text(4200), i % 7 == 0}}});
    c.messages.push_back(Message{Role::Assistant, {TextBlock{w.text(1700)}}});
  }
  // Changes nothing while the count is a multiple of four; for 10,001 the loop would leave 10,004
  // and this would drop the last three.
  c.messages.resize(kMessages);
  return c;
}

// Members initialize in declaration order, so the directory and the transcript both exist before
// the constructor body saves one into the other.
struct Fixture {
  Fixture() : transcript(make_transcript()) {
    if (!save_conversation(dir.path(), transcript)) std::abort();
    // Measures the message file alone, so the reported rates leave out anything else a save
    // writes.
    bytes = std::filesystem::file_size(messages_path(dir.path(), transcript.meta.id));
  }
  qm::testing::TempDir dir{"qm-bench"};
  Conversation transcript;
  std::uintmax_t bytes = 0;
};

Fixture& fixture() {
  // Built on the first call and shared by the benchmarks; each calls this before its timing loop,
  // so generation and the first save are not timed.
  static Fixture f;
  return f;
}

void report(benchmark::State& state, std::uintmax_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // This counter takes the bytes of one iteration and the library multiplies by the iteration
  // count, whereas SetBytesProcessed above needs the total.
  state.counters["MB"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                            benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_LoadConversation(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto loaded = load_conversation(f.dir.path(), f.transcript.meta.id);
    if (!loaded || loaded->messages.size() != kMessages) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  report(state, f.bytes);
}
BENCHMARK(BM_LoadConversation)->Unit(benchmark::kMillisecond)->UseRealTime();

// A save into an empty history directory: encode and write both files.
void BM_SaveConversationFresh(benchmark::State& state) {
  Fixture& f = fixture();
  qm::testing::TempDir dir{"qm-bench-save"};
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, every iteration after the first would save over an existing file. On the first
    // one there is nothing to remove, which is not an error.
    std::filesystem::remove(messages_path(dir.path(), f.transcript.meta.id));
    state.ResumeTiming();
    if (!save_conversation(dir.path(), f.transcript)) {
      state.SkipWithError("save failed");
      break;
    }
  }
  report(state, f.bytes);
}
BENCHMARK(BM_SaveConversationFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

// A save over the stored transcript: it is read back and compared first.
void BM_SaveConversationOverStored(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // The fixture has already saved this same transcript here, so even the first iteration meets a
    // stored file with equal content.
    if (!save_conversation(f.dir.path(), f.transcript)) {
      state.SkipWithError("save failed");
      break;
    }
  }
  report(state, f.bytes);
}
BENCHMARK(BM_SaveConversationOverStored)->Unit(benchmark::kMillisecond)->UseRealTime();

// One append to the long transcript: the cost of a turn's every message.
void BM_AppendMessage(benchmark::State& state) {
  Fixture& f = fixture();
  // Appends go to a separate copy, since growing the fixture's file would break the message count
  // that the load benchmark checks.
  qm::testing::TempDir dir{"qm-bench-append"};
  if (!save_conversation(dir.path(), f.transcript)) std::abort();
  // Built once outside the loop, so generating the text is not timed. The file grows by one
  // message per iteration: the hundredth append finds 10,099 messages stored.
  Message m{Role::Assistant, {TextBlock{Words().text(2000)}}};
  for (auto _ : state) {
    if (!append_message(dir.path(), f.transcript.meta.id, m)) {
      state.SkipWithError("append failed");
      break;
    }
  }
}
BENCHMARK(BM_AppendMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
