// save_provider through the dispatcher with 25 agents whose config.toml
// files are 300 lines each: providers.toml written, then merged into every
// agent's file durably (goal: at most 500 ms per save).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "app/commands/settings.hpp"
#include "app/setup.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace quillmar::app;
namespace fs = std::filesystem;

// A hand-kept file of `lines` lines: comments, settings and MCP tables.
std::string config_text(int lines) {
  std::string text =
      "# Settings kept by hand\ndefault_provider = \"local\"\nmax_iterations = 25\n"
      "allow_shell = false\n\n";
  // The opening text holds five newlines, and `written` must match that count for the total to
  // come out at `lines`.
  int written = 5;
  // Each table adds six lines, its trailing blank one included, and is added only if it fits
  // whole. For 300 lines, 49 tables bring the count to 5 + 49 * 6 = 299, and one filler line
  // completes it.
  for (int i = 0; written + 6 <= lines; ++i, written += 6) {
    text += fmt::format(
        "# server {0}\n[mcp_servers.server_{0}]\ncommand = \"tool-{0}\"\n"
        "args = [\"--port\", \"{0}\"]\ntool_timeout_secs = 30\n\n",
        i);
  }
  for (; written < lines; ++written) text += "# filler\n";
  return text;
}

void BM_SaveProvider25Agents(benchmark::State& state) {
  qm::testing::TempDir dir;
  auto conn = open_app_db(dir.path());
  if (!conn) return state.SkipWithError("open_app_db");
  auto db = std::make_shared<AppDb>(std::move(conn).value());
  auto analytics = init_analytics(*db, AnalyticsSettings{});  // inert
  if (!analytics) return state.SkipWithError("init_analytics");
  std::vector<std::shared_ptr<ProfileRuntime>> runtimes;
  for (int i = 0; i < 25; ++i) {
    auto runtime = new_profile_runtime(dir.path(), fmt::format("agent-{:02}", i), nullptr, false);
    fs::create_directories(runtime->dir);
    // Each agent starts from the same text, so a save has 25 separate files to merge into.
    qm::testing::write_file(runtime->dir / "config.toml", config_text(300));
    runtimes.push_back(runtime);
  }
  auto app = std::make_shared<AppState>(dir.path(), db, nullptr, analytics.value(), runtimes,
                                        std::nullopt, std::nullopt);
  auto ctx = std::make_shared<commands::SettingsContext>();
  ctx->state = app;
  // Reports success without doing anything, which keeps reconnecting out of the measured time.
  ctx->restart_profile_connections = [](const ProfileRuntime&) -> AppResult<void> { return {}; };
  ipc::CommandHandlers handlers;
  if (!commands::add_settings_handlers(handlers, ctx)) return state.SkipWithError("handlers");
  // Jobs run inline on the calling thread, so the work handed to this executor is done before it
  // returns and falls inside the timed iteration.
  ipc::Dispatcher dispatcher(std::move(handlers), [](std::function<void()> job) { job(); });

  std::size_t ok = 0;
  int round = 0;
  for (auto _ : state) {
    // The port alternates between 1000 and 1001, so each save carries a different apiBase from the
    // one before. Doubled braces are fmt's escape for literal ones.
    const std::string args = fmt::format(
        R"({{"name":"local","input":{{"apiBase":"http://127.0.0.1:{}","defaultModel":"m",)"
        R"("models":["m"],"clearApiKey":false,"replayThinking":false,"effort":"default"}}}})",
        1000 + round++ % 2);
    shell::IpcReply reply("save_provider", [&](shell::IpcAnswer answer) { ok += answer.ok; });
    dispatcher.invoke("save_provider", shell::IpcArgs::parse(args).value(), std::move(reply));
  }
  // Each successful answer adds one to `ok`, so a rejected or unanswered save leaves it short of
  // the iteration count.
  if (ok != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a save failed");
  analytics.value()->shutdown();
}
BENCHMARK(BM_SaveProvider25Agents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
