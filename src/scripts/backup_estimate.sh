#!/bin/bash
# Estimates the size of a backup of an installation and the free space where
# it would go: size_kb (KiB of the folder minus what the backup leaves out
# for certain) and free_kb (available KiB on the disk of the backup folder,
# or of its nearest existing ancestor when it does not exist yet). A figure
# that could not be measured is not printed at all, never as 0.
D=__DIR__
BD=__BDIR__
# Paths inside D that the backup leaves out, and patterns (under data/) that
# stand for more of them.
SKIP=(__SKIP__)
SKIP_GLOBS=(__SKIPGLOBS__)

if ! [ -e "$D" ]; then
  echo "size_kb=0"
elif cd -- "$D" 2>/dev/null; then
  # Measured from inside the folder: when D itself is a symbolic link, the
  # backup holds what it points to, which du of the link alone would not
  # count.
  t=$(du -sk . 2>/dev/null | awk 'NR == 1 {print $1}')
  found=("${SKIP[@]}")
  # The patterns are meant to expand here, each match one whole name.
  saved_ifs=$IFS
  IFS=
  for g in "${SKIP_GLOBS[@]}"; do
    # shellcheck disable=SC2206
    found+=($g)
  done
  IFS=$saved_ifs
  s=0
  for p in "${found[@]}"; do
    # A data/ that is a link is backed up as the link: nothing behind it was
    # counted, so nothing behind it is subtracted.
    case $p in data/*) [ -L data ] && continue ;; esac
    [ -e "$p" ] || continue
    k=$(du -sk -- "$p" 2>/dev/null | awk 'NR == 1 {print $1}')
    s=$((s + ${k:-0}))
  done
  if [ -n "$t" ]; then echo "size_kb=$((t - s))"; fi
fi

d=$BD
while [ ! -d "$d" ]; do d=$(dirname -- "$d"); done
echo "free_kb=$(df -Pk -- "$d" 2>/dev/null | awk 'NR == 2 {print $4}')"
