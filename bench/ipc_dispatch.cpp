// In-process dispatch of application commands: a small synchronous command
// from its JSON text to its answer (goal: at most 10 µs per call), and the
// argument decoding of a send_prompt call carrying a 16 MiB image (goal: at
// least 200 MB/s), alone and on the whole way to the handler.
#include <benchmark/benchmark.h>

#include <string>

#include "app/dto/params.hpp"
#include "app/ipc/dispatcher.hpp"

namespace {

using namespace quillmar::app;
using namespace quillmar::app::ipc;

Dispatcher make_dispatcher() {
  CommandHandlers handlers;
  (void)handlers.bind("disconnect_server", [](const dto::IdParams& params) -> AppResult<void> {
    benchmark::DoNotOptimize(params.id.data());
    return {};
  });
  // The loop thread itself calls in, so jobs run on the caller's stack.
  return Dispatcher(std::move(handlers), [](std::function<void()> job) { job(); });
}

void BM_SmallSyncCommand(benchmark::State& state) {
  Dispatcher dispatcher = make_dispatcher();
  std::size_t answered = 0;
  for (auto _ : state) {
    auto args = shell::IpcArgs::parse(R"({"id":"9b2f0c1e-7d43-4a55-8c1b-3f0e2a6d9e11"})");
    shell::IpcReply reply("disconnect_server", [&](shell::IpcAnswer answer) {
      answered += answer.ok;
      benchmark::DoNotOptimize(answer.json.data());
    });
    dispatcher.invoke("disconnect_server", std::move(args).value(), std::move(reply));
  }
  if (answered != static_cast<std::size_t>(state.iterations())) state.SkipWithError("unanswered");
}
BENCHMARK(BM_SmallSyncCommand);

// The arguments of a send_prompt call carrying one 16 MiB image, as JSON text.
std::string send_prompt_with_image() {
  const std::size_t image_bytes = 16u << 20;
  std::string base64(image_bytes / 3 * 4, 'A');
  return R"({"sessionId":"s","content":"describe this","images":[{"data":")" + base64 +
         R"(","mimeType":"image/png"}],"connectionId":null})";
}

// The transport hands over the body it read; making that string is its cost,
// not dispatch's.
std::string body_of(benchmark::State& state, const std::string& text) {
  state.PauseTiming();
  std::string body = text;
  state.ResumeTiming();
  return body;
}

void BM_SendPromptArgs16MiB(benchmark::State& state) {
  const std::string text = send_prompt_with_image();
  const CommandSpec& spec = command_catalogue()[*find_command("send_prompt")];
  for (auto _ : state) {
    auto args = shell::IpcArgs::parse(body_of(state, text));
    if (!args) return state.SkipWithError("parse failed");
    // The record the handler gets, images and all.
    auto params = spec.params->decode(spec, args.value().value());
    if (!params) return state.SkipWithError(params.error().c_str());
    benchmark::DoNotOptimize(params.value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SendPromptArgs16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The path a prompt with an image takes: from the transport's JSON text to
// the send_prompt handler holding the prompt's text and images as its own
// strings, ready to hand to the connection.
void BM_SendPromptToHandler16MiB(benchmark::State& state) {
  const std::string text = send_prompt_with_image();
  std::size_t held = 0;
  CommandHandlers handlers;
  (void)handlers.bind("send_prompt", [&](dto::SendPromptParams params) -> AppResult<void> {
    held += params.images.at(0).data.size();
    benchmark::DoNotOptimize(params);
    return {};
  });
  Dispatcher dispatcher(std::move(handlers), [](std::function<void()> job) { job(); });
  std::size_t answered = 0;
  for (auto _ : state) {
    auto args = shell::IpcArgs::parse(body_of(state, text));
    if (!args) return state.SkipWithError("parse failed");
    shell::IpcReply reply("send_prompt", [&](shell::IpcAnswer answer) { answered += answer.ok; });
    dispatcher.invoke("send_prompt", std::move(args).value(), std::move(reply));
    // Async: the dispatcher runs it as a task of its own.
    dispatcher.wait_tasks({});
  }
  if (answered != static_cast<std::size_t>(state.iterations())) state.SkipWithError("unanswered");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SendPromptToHandler16MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
