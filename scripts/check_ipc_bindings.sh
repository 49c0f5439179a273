#!/usr/bin/env bash
# Checks that the committed front-end bindings are what the generator writes
# from the current catalogue, and that they type-check with the pinned tsc.
# Usage: check_ipc_bindings.sh GENERATOR FRONTEND_DIR
set -euo pipefail
generator="$1"
frontend="$(cd "$2" && pwd)"
tmp="$(mktemp)"
trap 'rm -f "$tmp"' EXIT
"$generator" "$tmp"
if ! diff -u "$frontend/src/ipc/bindings.ts" "$tmp"; then
  echo "frontend/src/ipc/bindings.ts is stale: run cmake --build build --target ipc_bindings" >&2
  exit 1
fi
tsc="$frontend/node_modules/.bin/tsc"
if [ ! -x "$tsc" ]; then
  echo "$tsc is missing: run scripts/deps.sh" >&2
  exit 1
fi
(cd "$frontend" && "$tsc" --noEmit -p .)
