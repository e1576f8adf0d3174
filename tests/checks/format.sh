#!/usr/bin/env bash
# Every C++ and Objective-C++ file of the project is as clang-format (the repository's
# .clang-format) writes it.
set -euo pipefail
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cc' '*.h' '*.mm')
else
  mapfile -t files < <(find src tests -name '*.cc' -o -name '*.h' -o -name '*.mm')
fi
existing=()
for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
clang-format --dry-run --Werror "${existing[@]}"
echo "format check: ${#existing[@]} files"
