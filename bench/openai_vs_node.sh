#!/bin/sh
# Speed of the whole OpenAI-style streaming path against the official Node
# client's stream reader and against a plain libcurl read, on the same
# generated 50 MB stream.
#
#   bench/openai_vs_node.sh [BUILD_DIR]     (default: build)
#
# Ours is end to end: the provider built by create_provider (inside its
# RetryProvider) reading the stream from a loopback server over HTTP, every
# increment received on another thread. libcurl reads the same body from the
# same server and throws it away. Both are measured in one benchmark run, their
# repetitions interleaved, for two shapes of the body: 64 KiB chunks (the
# server far faster than any reader) and one event per chunk, as a model
# server writes it. The Node client decodes the bytes from memory, 64 KiB at a
# time, which spares it any network cost. Figures are the best of three runs.
#
# Needs the benchmark built (cmake --build BUILD_DIR --target
# bench_openai_stream) and the Node packages of tests/node installed.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-"$here/../build"}
bench="$build/bench/bench_openai_stream"
[ -x "$bench" ] || { echo "missing $bench: build the target bench_openai_stream first" >&2; exit 1; }
command -v node >/dev/null || { echo "node not found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

"$bench" --write-stream="$work/stream.sse" \
  --benchmark_filter='BM_OpenAiDecode/|BM_OpenAiEndToEnd|BM_CurlLoopbackRead' \
  --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \
  --benchmark_format=json >"$work/ours.json"
node "$here/node/openai_stream.mjs" "$work/stream.sse" 3 >"$work/node.json"

node --input-type=module - "$work/ours.json" "$work/node.json" <<'JS'
import { readFileSync } from 'node:fs';
const [oursFile, nodeFile] = process.argv.slice(2);
const runs = JSON.parse(readFileSync(oursFile, 'utf8')).benchmarks
  .filter((b) => b.run_type === 'iteration');
const best = (prefix) => {
  const rates = runs.filter((b) => b.name.startsWith(prefix)).map((b) => b.bytes_per_second / 1e6);
  if (rates.length === 0) throw new Error(`no runs of ${prefix}`);
  return Math.max(...rates);
};
const nodeRun = JSON.parse(readFileSync(nodeFile, 'utf8'));
const npm = nodeRun.mb_per_s;
const mb = (x) => `${x.toFixed(1)} MB/s`.padStart(12);
console.log(`input:                            ${(nodeRun.bytes / 1e6).toFixed(1)} MB`);
console.log(`openai for Node (memory):       ${mb(npm)}`);
console.log(`ours, decoding only (memory):   ${mb(best('BM_OpenAiDecode/'))}`);
for (const [arg, shape] of [[0, '64 KiB chunks'], [1, 'one event per chunk']]) {
  const ours = best(`BM_OpenAiEndToEnd/${arg}/`);
  const curl = best(`BM_CurlLoopbackRead/${arg}/`);
  console.log(`\nloopback HTTP, ${shape}:`);
  console.log(`  ours, end to end:             ${mb(ours)}`);
  console.log(`  plain libcurl read:           ${mb(curl)}`);
  console.log(`  ours / openai for Node:       ${(ours / npm).toFixed(1).padStart(7)}x   (goal: at least 5x)`);
  console.log(`  ours / plain libcurl:         ${(100 * ours / curl).toFixed(0).padStart(7)} %  (goal: at least 80 %)`);
}
JS
