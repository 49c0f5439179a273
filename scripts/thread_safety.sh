#!/usr/bin/env bash
# Clang's lock analysis over every translation unit of the tree, syntax only
# (no code generation, so it costs a fraction of a build). Guarded members and
# lock requirements are annotated in the sources; gcc ignores the attributes.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_TSA:-build-tsa}
# Configured every time: the source lists are globbed at configure time, so a
# tree configured earlier would miss files added since.
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DQM_BUILD_BENCH=ON -DQM_WERROR=OFF >/dev/null
# Generated sources exist only after a build; the one there is (the embedded
# front end, constant data) is left out, so configure is enough.
# Test sources declare no guarded members and cannot reach the private ones,
# so they are left out: about two fifths of the translation units and the
# heaviest ones, in a stage that no cache can shorten.
python3 scripts/syntax_only.py "$dir/compile_commands.json" --exclude tests/ \
  --exclude "$(realpath -m --relative-to=. "$dir")/" \
  -Wthread-safety -Wthread-safety-beta -Werror=thread-safety -Werror=thread-safety-beta
