#!/bin/sh
# Time from SIGTERM to exit of a served quillmar-studio whose agent with a
# folder chain of DEPTH levels in its workspace is being deleted: the
# deletion is asked for, and SIGTERM comes 2 s later.
#
#   bench/deep_delete_sigterm.sh [PROGRAM] [DEPTH]
#
# PROGRAM defaults to build/app/quillmar-studio, DEPTH to 300000. Prints the
# time the deletion's answer took, the time from SIGTERM to the program's
# exit, and what was left set aside for the next start.
set -eu
program=${1:-build/app/quillmar-studio}
depth=${2:-300000}
work=$(mktemp -d /tmp/qm-deep-delete-XXXXXX)
trap 'chmod -R u+rwx "$work" 2>/dev/null; python3 -c "import shutil,sys; shutil.rmtree(sys.argv[1], ignore_errors=True)" "$work" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" QUILLMAR_STUDIO_AUTOMATION=1
unset DISPLAY WAYLAND_DISPLAY QUILLMAR_STUDIO_DATA_DIR
export QUILLMAR_STUDIO_ANALYTICS_KEY=

start() {
  "$program" --serve --port 0 --data-dir "$work/data" >"$work/out" 2>"$work/err" &
  pid=$!
  for _ in $(seq 200); do
    grep -q '^http://127\.[0-9.]*:' "$work/out" 2>/dev/null && break
    sleep 0.1
  done
  line=$(grep '^http://127\.[0-9.]*:' "$work/out")
  origin=${line%%/#token=*}
  token=${line#*/#token=}
}
call() {
  curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "$2" "$origin/ipc/$1"
}

start
call create_profile '{"template":"general","settings":{"name":"keep","description":"","icon":"","color":""},"sharedMemory":false}' >/dev/null
call set_active_profile '{"id":"keep"}' >/dev/null
call create_profile '{"template":"general","settings":{"name":"deep","description":"","icon":"","color":""},"sharedMemory":false}' >/dev/null
python3 - "$work/data/profiles/deep/workspace" "$depth" <<'PY'
import os, sys
os.chdir(sys.argv[1])
for _ in range(int(sys.argv[2])):
    os.mkdir("d")
    os.chdir("d")
PY
echo "made $depth levels"

t0=$(date +%s.%N)
( call delete_profile '{"id":"deep"}' >"$work/answer"; date +%s.%N >"$work/answered" ) &
sleep 2
t1=$(date +%s.%N)
kill -TERM "$pid"
wait "$pid" || true
t2=$(date +%s.%N)
wait
echo "answer: $(cat "$work/answer" 2>/dev/null) after $(echo "$(cat "$work/answered") - $t0" | bc) s"
echo "SIGTERM to exit: $(echo "$t2 - $t1" | bc) s"
echo "left: $(ls -A "$work/data/profiles" | tr '\n' ' ')"
