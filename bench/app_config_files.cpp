// Rewriting agents' configuration files: one change merged into a config.toml
// of about 300 lines (40 providers, 20 MCP servers, comments) without I/O,
// and the shared providers copied into 25 agents with durable writes.
// Inputs come from a fixed seed, so runs are comparable.
//
//   build/bench/bench_app_config_files [--benchmark_repetitions=5]
//
// Goals: one merge with its serialisation at most 1 ms at p95; the copy into
// 25 agents at most 500 ms, fsyncs included (the copy's time is mostly the
// disk's: its CPU time is a small part). Each benchmark reports the p50 and
// p95 of its iterations as counters (microseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/profile/config_file.hpp"
#include "bench_random.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace quillmar;
using namespace quillmar::app;

constexpr int kProviders = 40;
constexpr int kServers = 20;
constexpr int kAgents = 25;

constexpr std::string_view kWords[] = {"fast", "large", "mini",   "pro",   "flash",
                                       "lite", "turbo", "vision", "coder", "chat"};

std::string model_name(qm::bench::Lcg& rng) {
  std::string out = "model-";
  out += kWords[rng.next() % std::size(kWords)];
  out += "-" + std::to_string(rng.next() % 10);
  return out;
}

// A config.toml as a user keeps it: comments above most settings, a
// commented-out key here and there, tables in their own order.
std::string user_config_text() {
  qm::bench::Lcg rng(0xc0ff1e);
  std::string out =
      "# My coding agent\n"
      "# Edited by hand; the app keeps these comments.\n"
      "\n"
      "default_provider = \"provider-00\"\n"
      "max_iterations = 40  # long refactors\n"
      "default_skills = [\"review\", \"tests\"]\n"
      "allow_shell = true\n"
      "always_allowed_tools = [\n"
      "    \"read_file\",\n"
      "    \"list_dir\",\n"
      "    \"search\",\n"
      "]\n"
      "\n"
      "[tui]\n"
      "theme_color = \"#336699\"\n";
  for (int i = 0; i < kProviders; ++i) {
    const std::string name = (i < 10 ? "provider-0" : "provider-") + std::to_string(i);
    out += "\n";
    if (i % 4 == 0) out += "# " + name + ": shared with the team\n";
    out += "[providers." + name + "]\n";
    out += "api_base = \"https://" + name + ".invalid/v1\"\n";
    const std::string model = model_name(rng);
    out += "default_model = \"" + model + "\"\n";
    out += "models = [\"" + model + "\", \"" + model_name(rng) + "\"]\n";
    if (i % 5 == 0) out += "# timeout_secs = 120\n";
  }
  for (int i = 0; i < kServers; ++i) {
    const std::string name = "server-" + std::to_string(i);
    out += "\n[mcp_servers." + name + "]\n";
    out += "command = \"npx\"\n";
    out += "args = [\"-y\", \"@example/" + name + "\"]\n";
  }
  out += "\n# end of file\n";
  return out;
}

struct Samples {
  std::vector<double> micros;
  void report(benchmark::State& state) {
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p95_us"] = at(0.95);
  }
};

void BM_MergeOneChange(benchmark::State& state) {
  const std::string text = user_config_text();
  Config config = parse_config(text).value().config;
  config.max_iterations = 41;
  config.providers["provider-07"].models.push_back("model-new-1");
  state.SetLabel(std::to_string(std::count(text.begin(), text.end(), '\n')) + " lines");
  const std::optional<std::string> current = text;
  Samples samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto merged = merged_config_text(current, config);
    benchmark::DoNotOptimize(merged);
    samples.micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  samples.report(state);
}
BENCHMARK(BM_MergeOneChange)->Unit(benchmark::kMicrosecond);

void BM_CopyProvidersIntoAgents(benchmark::State& state) {
  qm::testing::TempDir dir("qm-bench");
  const std::string text = user_config_text();
  std::vector<ProfileDir> agents;
  for (int i = 0; i < kAgents; ++i) {
    const std::string id = "agent-" + std::to_string(i);
    std::filesystem::create_directories(dir / id);
    qm::testing::write_file(dir / id / "config.toml", text);
    agents.push_back({id, dir / id});
  }
  ProviderMap providers = parse_config(text).value().config.providers;
  Samples samples;
  int round = 0;
  for (auto _ : state) {
    // A new key each round, as after saving a provider in the settings.
    providers["provider-03"].api_key = "sk-" + std::to_string(round++);
    const auto start = std::chrono::steady_clock::now();
    auto synced = sync_providers_to_profiles(agents, providers);
    if (!synced) state.SkipWithError(synced.error().message().c_str());
    samples.micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  samples.report(state);
}
BENCHMARK(BM_CopyProvidersIntoAgents)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
