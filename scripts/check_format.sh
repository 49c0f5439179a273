#!/usr/bin/env bash
# Fails when a C++ file of ours differs from what the pinned clang-format makes
# of it, or when the front end's TypeScript differs from what Biome makes of it
# or has a lint finding. The versions are pinned because a formatter's output
# changes between releases; a different one would flag untouched files. Biome
# comes from frontend/package-lock.json (scripts/deps.sh installs it). The
# check also holds app/ to its layers (scripts/check_layers.sh) and the front
# end to an import graph without cycles (Biome's noImportCycles); --fix mends
# neither.
#   scripts/check_format.sh          check every C++ file and the front end
#   scripts/check_format.sh --fix    rewrite them in place (lint findings stay)
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=clang-format-14
command -v "$fmt" >/dev/null || { echo "check_format: $fmt is not installed (scripts/deps.sh)"; exit 2; }
biome=frontend/node_modules/.bin/biome
[[ -x "$biome" ]] || { echo "check_format: $biome is not installed (scripts/deps.sh)"; exit 2; }
biome_run() { (cd frontend && node_modules/.bin/biome "$@" --colors=off); }

mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard \
  -- '*.cpp' '*.hpp' '*.h' '*.cc' | grep -zv -e '/node_modules/' -e '^third_party/')

if [[ "${1:-}" == "--fix" ]]; then
  ((${#files[@]} == 0)) || printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$fmt" -i
  biome_run format --write .
  exit 0
fi

status=0
scripts/check_layers.sh || status=1
if ((${#files[@]})); then
  if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$fmt" --dry-run --Werror 2>/tmp/qm_format.$$; then
    grep -E '^[^ ].*: error:' /tmp/qm_format.$$ | sed 's/: error:.*//' | sort -u | sed 's/^/needs clang-format: /'
    head -40 /tmp/qm_format.$$
    status=1
  else
    echo "check_format: ${#files[@]} files formatted"
  fi
  rm -f /tmp/qm_format.$$
fi

# The front end: formatting, then the lint rules of frontend/biome.jsonc
# (warnings fail too, so that findings do not pile up).
if ! biome_run format .; then status=1; fi
if ! biome_run lint --error-on-warnings .; then status=1; fi

((status == 0)) || echo "check_format: run scripts/check_format.sh --fix (lint findings are mended by hand)"
exit "$status"
