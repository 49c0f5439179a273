#!/usr/bin/env python3
"""Runs each compile command of a compile_commands.json with -fsyntax-only and
extra flags, in parallel; exits non-zero when any translation unit fails.
Usage: syntax_only.py COMPILE_COMMANDS [--exclude DIR/]... [FLAG]...
(--exclude skips translation units under DIR/ of the source tree)."""
import json, os, re, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

db_path, rest = sys.argv[1], sys.argv[2:]
excluded, extra = [], []
while rest:
    if rest[0] == "--exclude" and len(rest) > 1:
        excluded.append(rest[1])
        rest = rest[2:]
    else:
        extra.append(rest.pop(0))
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(db_path) as f:
    db = [e for e in json.load(f)
          if not any(os.path.relpath(e["file"], root).startswith(d) for d in excluded)]

def strip_output(args):
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-MD", "-MMD", "-c"):
            continue
        out.append(a)
    return out

def run(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    # The compiler may sit behind a launcher (ccache through cmake -E env).
    compiler = re.compile(r"(clang\+\+|clang|g\+\+|gcc|c\+\+|cc)(-[0-9.]+)?$")
    while args and not compiler.fullmatch(os.path.basename(args[0])):
        args = args[1:]
    args = strip_output(args) + ["-fsyntax-only"] + extra
    p = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], p.returncode, p.stderr

failed = 0
with ThreadPoolExecutor(max_workers=int(os.environ.get("JOBS") or os.cpu_count() or 2)) as pool:
    for file, rc, err in pool.map(run, db):
        if rc != 0:
            failed += 1
            sys.stderr.write(err)
print(f"syntax_only: {len(db)} translation units, {failed} failed")
sys.exit(1 if failed else 0)
