#!/bin/bash
# The metadata files of the given backups in one go: "meta=<path>", a tab,
# and the file's JSON with its line breaks removed, for every backup whose
# <path>.json is a regular file.
set -- __PATHS__
for p in "$@"; do
  if [ -f "$p.json" ]; then printf 'meta=%s\t%s\n' "$p" "$(tr -d '\r\n' < "$p.json")"; fi
done
true
