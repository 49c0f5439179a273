#!/bin/sh
# Decoding speed of our OpenAI-style stream decoder against the official Node
# client's stream reader, on the same generated 50 MB stream.
#
#   bench/openai_vs_node.sh [BUILD_DIR]     (default: build)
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

"$bench" --write-stream="$work/stream.sse" --benchmark_filter='BM_OpenAiDecode/' \
  --benchmark_repetitions=3 --benchmark_format=json >"$work/ours.json"
node "$here/node/openai_stream.mjs" "$work/stream.sse" 3 >"$work/node.json"

node --input-type=module - "$work/ours.json" "$work/node.json" <<'JS'
import { readFileSync } from 'node:fs';
const [oursFile, nodeFile] = process.argv.slice(2);
const runs = JSON.parse(readFileSync(oursFile, 'utf8')).benchmarks
  .filter((b) => b.run_type === 'iteration');
const ours = Math.max(...runs.map((b) => b.bytes_per_second)) / 1e6;
const node = JSON.parse(readFileSync(nodeFile, 'utf8')).mb_per_s;
console.log(`input:              ${(JSON.parse(readFileSync(nodeFile, 'utf8')).bytes / 1e6).toFixed(1)} MB`);
console.log(`ours (best of 3):   ${ours.toFixed(1)} MB/s`);
console.log(`openai for Node:    ${node.toFixed(1)} MB/s`);
console.log(`ratio:              ${(ours / node).toFixed(1)}x (goal: at least 5x)`);
JS
