#!/usr/bin/env bash
# Compares the `search` tool with ripgrep on one thread over a large tree:
# copies of /usr/include and of the Node test packages in a temporary git
# repository with a .gitignore, searched by bench_search_vs_rg.
#
#   bench/search_vs_rg.sh [BUILD_DIR] [RUNS]
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
runs="${2:-5}"

if ! command -v rg >/dev/null 2>&1; then
  echo "installing: ripgrep"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends ripgrep
fi

if [ ! -d "$build" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target bench_search_vs_rg

tree="$(mktemp -d /tmp/qm-search-bench-XXXXXX)"
trap 'rm -rf "$tree"' EXIT
cp -a /usr/include "$tree/include"
if [ -d "$here/tests/node/node_modules" ]; then
  cp -a "$here/tests/node/node_modules" "$tree/node_modules"
fi
git init -q "$tree"
cat >"$tree/.gitignore" <<'EOF'
# Some of the tree is ignored, as in a real project.
*.tcc
/include/c++/*/bits/
node_modules/**/test/
*.d.ts
!node_modules/typescript/lib/*.d.ts
EOF
echo "tree: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"
rg --version | head -1

"$build/bench/bench_search_vs_rg" "$tree" "$runs"
