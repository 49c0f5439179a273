#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a
# short while (SECONDS each, 60 by default) from its committed seed corpus and
# dictionary. Fails when a target crashes, leaks, times out or
# breaks one of its checks (the others still run); the input that did it is left in
# build-fuzz/fuzz-artifacts/<target>/.
#
#   scripts/fuzz_smoke.sh [SECONDS]
#
# Environment: FUZZ_TARGETS (space-separated subset), FUZZ_JOBS (build
# parallelism, default 3).
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi

here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build-fuzz"
targets=(${FUZZ_TARGETS:-toml_fuzz json_fuzz openai_json_fuzz sse_fuzz url_fuzz jsonrpc_fuzz})

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DQM_BUILD_FUZZ=ON \
  -DQM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-3}" --target "${targets[@]}"

# Seeds: the committed corpus, and for TOML the parser's own test documents.
seeds_of() {
  case "$1" in
    toml_fuzz) echo "$here/tests/support/data/toml/valid" ;;
    *) echo "$here/fuzz/corpus/$1" ;;
  esac
}
dict_of() {
  case "$1" in
    toml_fuzz) echo "$here/fuzz/toml.dict" ;;
    json_fuzz | openai_json_fuzz) echo "$here/fuzz/json.dict" ;;
    sse_fuzz) echo "$here/fuzz/sse.dict" ;;
    url_fuzz) echo "$here/fuzz/url.dict" ;;
    jsonrpc_fuzz) echo "$here/fuzz/jsonrpc.dict" ;;
  esac
}

failed=()
for t in "${targets[@]}"; do
  work="$build/fuzz-corpus/$t"        # what the run adds to the seeds
  artifacts="$build/fuzz-artifacts/$t"
  mkdir -p "$work" "$artifacts"
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  dict="$(dict_of "$t")"
  [ -n "$dict" ] && args+=(-dict="$dict")
  echo "== $t: ${seconds}s"
  # A crash ends the run with a non-zero status; so does a seed that crashes.
  if ! "$build/fuzz/$t" "${args[@]}" "$work" "$(seeds_of "$t")" >"$build/fuzz-$t.log" 2>&1; then
    tail -n 40 "$build/fuzz-$t.log"
    failed+=("$t")
    continue
  fi
  grep -E '^stat::number_of_executed_units|^Done ' "$build/fuzz-$t.log" || true
done

if ((${#failed[@]})); then
  echo "fuzz_smoke: failed: ${failed[*]} (inputs in $build/fuzz-artifacts/)" >&2
  exit 1
fi
echo "fuzz_smoke: all ${#targets[@]} targets ran ${seconds}s without a fault"
