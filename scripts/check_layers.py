#!/usr/bin/env python3
"""Keeps the application's layers one-way: a file of app/ may include headers
of its own layer or of a lower one, never of a higher one.

    scripts/check_layers.py              check this tree
    scripts/check_layers.py --root DIR   check the tree at DIR (its app/)
    scripts/check_layers.py --self-test  check the checker on fixture trees

Every file of app/main, app/src, app/include/app and app/shell_gtk gets its
layer from its path by the table below; a file the table does not place is an
error too, so that a new module is placed on purpose. Includes are followed
as the compiler finds them: "app/..." in app/include, others beside the file
or in app/src. Anything outside app/ (engine, support, system headers) is not
a layer of the application and is not checked.
"""

import argparse
import fnmatch
import os
import re
import subprocess
import sys
import tempfile

# Top to bottom. Paths are relative to app/include/app, app/src and app/
# (for main/ and shell_gtk/), so a header and its source share a pattern.
# Layers on one row are side by side: neither may include the other.
LAYERS = [
    [("composition root", ["main/*", "setup.*"])],
    [("commands", ["commands/*"])],
    [("ipc", ["ipc/*"])],
    [("agents", ["agents/*", "idle.*", "shared_memory.*"])],
    [("state", ["state.*"])],
    [("connections", ["connection/*", "history_watcher.*"])],
    [("config files", ["profile/*", "analytics.*"]), ("folders", ["folders.*"])],
    [("dto", ["dto/*"])],
    # The shell is the platform layer (window, transports, plugin host): it
    # knows nothing of the application above it.
    [("app_db", ["app_db.*"]), ("shell", ["shell/*", "shell_gtk/*"])],
    # The event hub depends on nothing of the application, and both the
    # emitters above and the shell's transports below the application use it.
    [("base", ["error.*", "version.*", "event_hub.*"])],
]

ROOTS = [  # (directory under the tree, prefix of its keys)
    ("app/include/app", ""),
    ("app/src", ""),
    ("app/main", "main/"),
    ("app/shell_gtk", "shell_gtk/"),
]
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(key):
    """(row, name) of a key, or None when no pattern places it."""
    for row, layers in enumerate(LAYERS):
        for name, patterns in layers:
            if any(fnmatch.fnmatchcase(key, p) for p in patterns):
                return row, name
    return None


def key_of(tree, path):
    """The key of a file of the tree, or None when it is outside app/."""
    rel = os.path.relpath(path, tree)
    for root, prefix in ROOTS:
        if rel.startswith(root + "/"):
            return prefix + rel[len(root) + 1:]
    return None


def resolve(tree, including, name):
    """The file an include names, as the compiler finds it, or None."""
    candidates = []
    if name.startswith("app/"):
        candidates.append(os.path.join(tree, "app/include", name))
    candidates.append(os.path.join(os.path.dirname(including), name))
    candidates.append(os.path.join(tree, "app/src", name))
    for c in candidates:
        if os.path.isfile(c):
            return os.path.normpath(c)
    if name.startswith("app/"):  # not there (yet): still judged by its path
        return os.path.normpath(os.path.join(tree, "app/include", name))
    return None


def check(tree):
    """The violations of the tree, one line each."""
    problems = []
    for root, _ in ROOTS:
        top = os.path.join(tree, root)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, filename)
                shown = os.path.relpath(path, tree)
                own = layer_of(key_of(tree, path))
                if own is None:
                    problems.append(f"{shown}: no layer in scripts/check_layers.py places it")
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = resolve(tree, path, m.group(1))
                        key = key_of(tree, target) if target else None
                        if key is None:
                            continue
                        theirs = layer_of(key)
                        if theirs is None or theirs[1] == own[1]:
                            continue
                        if theirs[0] <= own[0]:
                            side = "a higher" if theirs[0] < own[0] else "a neighbouring"
                            problems.append(f"{shown}:{number}: {own[1]} includes "
                                            f"\"{m.group(1)}\" of {theirs[1]}, {side} layer")
    return problems


def write(tree, rel, text):
    path = os.path.join(tree, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def self_test():
    """A clean fixture passes; each bad include fails, naming its file:line."""
    clean = {
        "app/main/main.cpp": '#include "app/setup.hpp"\n#include "app/shell/runner.hpp"\n',
        "app/include/app/setup.hpp": '#include "app/state.hpp"\n',
        "app/include/app/state.hpp": '#include "app/app_db.hpp"\n#include <vector>\n',
        "app/src/state.cpp": '#include "app/state.hpp"\n#include "engine/x.hpp"\n',
        "app/include/app/app_db.hpp": '#include "app/error.hpp"\n',
        "app/include/app/error.hpp": "",
        "app/include/app/shell/runner.hpp": '#include "app/event_hub.hpp"\n',
        "app/src/shell/runner.cpp": '#include "shell/private.hpp"\n',
        "app/src/shell/private.hpp": "",
        "app/include/app/event_hub.hpp": "",
        "app/src/dto/a.cpp": '#include "impl.hpp"\n',
        "app/src/dto/impl.hpp": "",
    }
    bad = [
        ("app/src/connection/remote.cpp", 2, '#include "app/error.hpp"\n#include "app/state.hpp"\n'),
        ("app/src/dto/b.cpp", 1, '#include "app/state.hpp"\n'),
        ("app/src/app_db.cpp", 1, '#include "app/state.hpp"\n'),
        ("app/src/shell/folders.cpp", 1, '#include "app/setup.hpp"\n'),
        ("app/src/shell/hub_user.cpp", 1, '#include "app/app_db.hpp"\n'),
        ("app/src/agents/start.cpp", 1, '#include "commands/private.hpp"\n'),
        ("app/src/unplaced.cpp", None, ""),
    ]
    failures = []
    with tempfile.TemporaryDirectory() as tree:
        for rel, text in clean.items():
            write(tree, rel, text)
        write(tree, "app/src/commands/private.hpp", "")
        if check(tree):
            failures.append(f"clean fixture refused: {check(tree)}")
        for rel, line, text in bad:
            write(tree, rel, text)
            found = check(tree)
            want = f"{rel}:{line}:" if line else f"{rel}: no layer"
            if len(found) != 1 or not found[0].startswith(want):
                failures.append(f"{rel}: wanted one problem at {want}, got {found}")
            os.remove(os.path.join(tree, rel))
        # The command line: the exit code and the listing.
        write(tree, "app/src/dto/b.cpp", '#include "app/state.hpp"\n')
        run = subprocess.run([sys.executable, __file__, "--root", tree],
                             capture_output=True, text=True)
        if run.returncode != 1 or "app/src/dto/b.cpp:1:" not in run.stdout:
            failures.append(f"--root on a bad tree: exit {run.returncode}, {run.stdout!r}")
    for f in failures:
        print(f"check_layers self-test: {f}")
    if not failures:
        print("check_layers self-test: ok")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    problems = check(os.path.abspath(args.root))
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} include(s) against the layers "
              "(the table is at the top of scripts/check_layers.py)")
        return 1
    print("check_layers: every include of app/ goes down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
