#!/usr/bin/env bash
# Proves that the build refuses an upward include: a file compiled with the
# lowest folder's include view finds its own headers but not a higher one's.
# Usage: probe_upward.sh CXX VIEW_DIR
set -euo pipefail
cxx=$1 view=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '#include "core/text.h"\n' >"$tmp/down.cc"
printf '#include "service/job.h"\n' >"$tmp/up.cc"
"$cxx" -std=c++20 -fsyntax-only -I"$view" "$tmp/down.cc" || { echo "a header of its own folder was not found"; exit 1; }
if "$cxx" -std=c++20 -fsyntax-only -I"$view" "$tmp/up.cc" 2>"$tmp/err"; then
  echo "an upward include compiled"; exit 1
fi
grep -q 'service/job.h' "$tmp/err" || { cat "$tmp/err"; exit 1; }
echo "upward include refused"
