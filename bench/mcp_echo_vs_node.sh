#!/bin/sh
# Latency of 1,000 sequential `echo` calls to server-everything over stdio:
# through our MCP tool wrapper, and through the SDK's own Node client.
#
#   bench/mcp_echo_vs_node.sh [BUILD_DIR] [CALLS]     (defaults: build, 1000)
#
# Needs the benchmark built (cmake --build BUILD_DIR --target bench_mcp_echo)
# and the Node packages of tests/node installed.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
calls=${2:-1000}
bench="$build/bench/bench_mcp_echo"
[ -x "$bench" ] || { echo "missing $bench: build the target bench_mcp_echo first" >&2; exit 1; }
command -v node >/dev/null || { echo "node not found" >&2; exit 1; }

ours=$("$bench" "$calls")
sdk=$(node "$here/node/mcp_echo.mjs" "$calls")

node --input-type=module - "$ours" "$sdk" <<'JS'
const [ours, sdk] = process.argv.slice(2).map((s) => JSON.parse(s));
const row = (name, r) => `${name.padEnd(22)}${r.p50_ms.toFixed(3).padStart(9)}${r.p95_ms.toFixed(3).padStart(9)}`;
console.log(`${ours.calls} sequential echo calls over stdio (ms)`);
console.log(`${''.padEnd(22)}${'p50'.padStart(9)}${'p95'.padStart(9)}`);
console.log(row('ours (tool wrapper)', ours));
console.log(row('SDK Node client', sdk));
console.log(`goal: our p95 at most the SDK client's: ${ours.p95_ms <= sdk.p95_ms ? 'met' : 'NOT met'}`);
JS
