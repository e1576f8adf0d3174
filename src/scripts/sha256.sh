#!/bin/bash
# SHA-256 of server files: sha256sum's own lines ("<digest>  <path>"), or the
# same lines from openssl where sha256sum is missing. A path that does not
# exist has no line. "tool=none" when the server has neither tool.
set -- __PATHS__

if [ "$#" -eq 0 ]; then
  :
elif command -v sha256sum >/dev/null 2>&1; then
  sha256sum -- "$@" 2>/dev/null
elif command -v openssl >/dev/null 2>&1; then
  for f in "$@"; do
    [ -e "$f" ] || continue
    h=$(openssl dgst -sha256 "$f" 2>/dev/null | awk '{print $NF}')
    if [ -n "$h" ]; then printf '%s  %s\n' "$h" "$f"; fi
  done
else
  echo "tool=none"
fi
