#!/usr/bin/env bash
# Fails when a C++ file of ours differs from what the pinned clang-format makes
# of it. The version is pinned because clang-format's output changes between
# releases; a different one would flag untouched files. The check also holds
# app/ to its layers (scripts/check_layers.sh), which --fix cannot mend.
#   scripts/check_format.sh          check every C++ file in the tree
#   scripts/check_format.sh --fix    rewrite them in place
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=clang-format-14
command -v "$fmt" >/dev/null || { echo "check_format: $fmt is not installed (scripts/deps.sh)"; exit 2; }

mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard \
  -- '*.cpp' '*.hpp' '*.h' '*.cc' | grep -zv -e '/node_modules/' -e '^third_party/')
((${#files[@]})) || exit 0

if [[ "${1:-}" == "--fix" ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$fmt" -i
  exit 0
fi
layers=0
scripts/check_layers.sh || layers=$?
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" "$fmt" --dry-run --Werror 2>/tmp/qm_format.$$; then
  grep -E '^[^ ].*: error:' /tmp/qm_format.$$ | sed 's/: error:.*//' | sort -u | sed 's/^/needs clang-format: /'
  head -40 /tmp/qm_format.$$
  rm -f /tmp/qm_format.$$
  echo "check_format: run scripts/check_format.sh --fix"
  exit 1
fi
rm -f /tmp/qm_format.$$
echo "check_format: ${#files[@]} files formatted"
exit "$layers"
