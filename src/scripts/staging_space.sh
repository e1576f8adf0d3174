#!/bin/bash
# Before a package upload, as the login user: creates the folders of the
# staged package, <staging>/pkg and every folder below it that a package
# file lies in ("mkdir_error=<message>" when that fails; none are made for
# an empty list), says whether the server has tar ("tar=1"), then prints
# free_kb, the available 1-KiB blocks of the file system that holds the
# staging folder or its nearest existing parent (empty when df does not
# answer).
S=__STAGING__
DIRS=(__DIRS__)
if [ "${#DIRS[@]}" -gt 0 ]; then
  if ! err=$(mkdir -p -- "${DIRS[@]}" 2>&1); then echo "mkdir_error=${err//$'\n'/ }"; fi
fi
if command -v tar >/dev/null 2>&1; then echo "tar=1"; fi
d=$S
while [ ! -d "$d" ]; do d=$(dirname "$d"); done
echo "free_kb=$(df -Pk "$d" 2>/dev/null | awk 'NR==2{print $4}')"
