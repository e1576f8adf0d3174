#!/bin/bash
# Before a package upload: with MKDIR=1 (a root login) creates <staging>/pkg
# ("mkdir_error=<message>" when that fails), then prints free_kb, the
# available 1-KiB blocks of the file system that holds the staging folder or
# its nearest existing parent (empty when df does not answer).
S=__STAGING__
MKDIR=__MKDIR__
if [ "$MKDIR" = 1 ]; then
  if ! err=$(mkdir -p -- "$S/pkg" 2>&1); then echo "mkdir_error=${err//$'\n'/ }"; fi
fi
d=$S
while [ ! -d "$d" ]; do d=$(dirname "$d"); done
echo "free_kb=$(df -Pk "$d" 2>/dev/null | awk 'NR==2{print $4}')"
