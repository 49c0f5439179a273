#!/usr/bin/env python3
"""Runs each compile command of a compile_commands.json with -fsyntax-only and
extra flags, in parallel; exits non-zero when any translation unit fails.
Usage: syntax_only.py COMPILE_COMMANDS [--exclude DIR/]... [FLAG]...
(--exclude skips translation units under DIR/ of the source tree).

A unit that passed once is not parsed again while its preprocessed text and
the flags that act after preprocessing stay the same: the verdict is kept in
QM_TSA_CACHE (default ~/.cache/quillmar-tsa; "off" disables it). Preprocessing
costs a tenth of the parse, and the text is taken without line markers so a
clone elsewhere on disk finds the same entries."""
import hashlib, json, os, re, shlex, subprocess, sys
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

cache_dir = os.environ.get("QM_TSA_CACHE") or os.path.expanduser("~/.cache/quillmar-tsa")
if cache_dir == "off":
    cache_dir = None

def compiler_identity(compiler):
    p = subprocess.run([compiler, "--version"], capture_output=True, text=True)
    return p.stdout

identities = {}

def cache_key(args, directory):
    """The hash of what decides the verdict, or None when it can't be had."""
    # Include paths and the file name act only through the preprocessed text.
    pre = [a for a in args if a != "-fsyntax-only"] + ["-E", "-P"]
    p = subprocess.run(pre, cwd=directory, capture_output=True)
    if p.returncode != 0:
        return None
    h = hashlib.sha256()
    if args[0] not in identities:
        identities[args[0]] = compiler_identity(args[0])
    h.update(identities[args[0]].encode())
    for a in args[1:]:
        if a.startswith(("-W", "-f", "-std", "-O", "-m")):
            h.update(a.encode() + b"\0")
    h.update(p.stdout)
    return h.hexdigest()

def run(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    # The compiler may sit behind a launcher (ccache through cmake -E env).
    compiler = re.compile(r"(clang\+\+|clang|g\+\+|gcc|c\+\+|cc)(-[0-9.]+)?$")
    while args and not compiler.fullmatch(os.path.basename(args[0])):
        args = args[1:]
    args = strip_output(args) + ["-fsyntax-only"] + extra
    key = cache_key(args, entry["directory"]) if cache_dir else None
    mark = os.path.join(cache_dir, key[:2], key) if key else None
    if mark and os.path.exists(mark):
        return entry["file"], 0, "", True
    p = subprocess.run(args, cwd=entry["directory"], capture_output=True, text=True)
    if p.returncode == 0 and mark:
        os.makedirs(os.path.dirname(mark), exist_ok=True)
        open(mark, "w").close()
    return entry["file"], p.returncode, p.stderr, False

failed = cached = 0
with ThreadPoolExecutor(max_workers=int(os.environ.get("JOBS") or os.cpu_count() or 2)) as pool:
    for file, rc, err, hit in pool.map(run, db):
        cached += hit
        if rc != 0:
            failed += 1
            sys.stderr.write(err)
print(f"syntax_only: {len(db)} translation units ({cached} unchanged since a clean pass), {failed} failed")
sys.exit(1 if failed else 0)
