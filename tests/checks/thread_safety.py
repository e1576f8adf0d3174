#!/usr/bin/env python3
"""Compiles every product source with clang's -Wthread-safety (syntax only).

The locking marks of core/thread_annotations.h are checked only by clang;
the product itself may be built by another compiler. This reuses the flags
of a configured build (its compile_commands.json) and fails on the first
thread-safety warning.

Usage: thread_safety.py BUILD_DIR SOURCE_DIR
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def clang_args(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out, skip = ["clang++"], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MT", "-MF"):
            skip = True
            continue
        if a in ("-c", "-MD") or a.startswith("-fsanitize"):
            continue
        out.append(a)
    return out + ["-fsyntax-only", "-Wno-unknown-warning-option", "-Wthread-safety",
                  "-Werror=thread-safety"]


def main():
    build, source = sys.argv[1], os.path.realpath(sys.argv[2])
    entries = json.load(open(os.path.join(build, "compile_commands.json")))
    src = os.path.join(source, "src") + os.sep
    todo = [e for e in entries
            if os.path.realpath(e["file"]).startswith(src) and not e["file"].endswith("_test.cc")]
    if not todo:
        sys.exit("no product sources in compile_commands.json")

    def check(e):
        p = subprocess.run(clang_args(e), cwd=e["directory"], capture_output=True, text=True)
        return e["file"], p.returncode, p.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        for f, rc, err in pool.map(check, todo):
            if rc != 0:
                failed += 1
                print(f"{f}:\n{err}")
    print(f"thread-safety check: {len(todo)} files, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
