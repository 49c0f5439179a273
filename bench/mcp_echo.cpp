// Sequential `echo` calls through the MCP tool wrapper over stdio to
// server-everything: the latency of one call (arguments parsed, the call
// sent, the result rendered), for comparison with the SDK's own Node client
// (bench/mcp_echo_vs_node.sh).
//
//   bench_mcp_echo [CALLS] [WARMUP]
//
// Prints one JSON line: calls, p50_ms, p95_ms.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/mcp/client.hpp"
#include "engine/mcp/tool_handler.hpp"

int main(int argc, char** argv) {
  using namespace quillmar;
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int warmup = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string node_dir = QM_NODE_DIR;

  McpServerConfig config;
  config.command = QM_NODE_EXECUTABLE;
  config.args = {node_dir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js",
                 "stdio"};
  auto tools = start_mcp_server("everything", config, std::chrono::seconds(60));
  if (!tools) {
    std::fprintf(stderr, "%s\n", tools.error().display().c_str());
    return 1;
  }
  const Tool* echo = nullptr;
  for (const auto& t : *tools) {
    if (t->definition().name == "everything__echo") echo = t.get();
  }
  if (!echo) {
    std::fprintf(stderr, "no echo tool\n");
    return 1;
  }

  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(calls));
  ToolContext ctx;
  for (int i = 0; i < warmup + calls; ++i) {
    const std::string args = R"({"message":"call )" + std::to_string(i) + R"("})";
    auto start = std::chrono::steady_clock::now();
    auto result = echo->execute(args, ctx);
    auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!result || *result != "Echo: call " + std::to_string(i)) {
      std::fprintf(stderr, "unexpected result: %s\n",
                   result ? result->c_str() : result.error().display().c_str());
      return 1;
    }
    if (i >= warmup) times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  auto pct = [&](double p) {
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(times.size())));
    return times[std::min(times.size() - 1, rank == 0 ? 0 : rank - 1)];
  };
  std::printf("{\"calls\":%d,\"p50_ms\":%.4f,\"p95_ms\":%.4f}\n", calls, pct(50), pct(95));
  return 0;
}
