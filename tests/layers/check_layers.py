#!/usr/bin/env python3
"""Fails when a file under src/ includes a folder that is not below its own.

The compiler already refuses an upward include in a .cc file (each library
sees only its own include view), but a header is compiled only as part of
whoever includes it, so an upward include inside a header would slip through
whenever a higher folder happens to be the includer. This reads every source
and header instead.

Usage: check_layers.py SRC_DIR LAYER...   where a LAYER is "folder dep dep..."
"""
import os
import re
import sys


def visible_sets(layers):
    seen = {}
    for layer in layers:
        folder, *deps = layer.split()
        vis = {folder}
        for d in deps:
            if d not in seen:
                sys.exit(f"layer {folder} names {d}, which is not listed before it")
            vis |= seen[d]
        seen[folder] = vis
    return seen


def main():
    src, layers = sys.argv[1], sys.argv[2:]
    visible = visible_sets(layers)
    include = re.compile(r'^\s*#\s*include\s+"([^"/]+)/', re.M)
    bad = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path) or folder == "scripts":
            continue
        if folder not in visible:
            bad.append(f"{folder}/: a folder that has no place in the layers")
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith((".h", ".cc")):
                continue
            text = open(os.path.join(path, name), encoding="utf-8", errors="replace").read()
            allowed = visible[folder] | ({"support"} if name.endswith("_test.cc") else set())
            for m in include.finditer(text):
                if m.group(1) not in allowed:
                    bad.append(f"{folder}/{name} includes {m.group(1)}/")
    for b in bad:
        print(b)
    if bad:
        sys.exit(1)
    print(f"layers hold: {len(visible)} folders")


if __name__ == "__main__":
    main()
