#!/bin/bash
# The control channel of a parallel upload (remote/parallel_upload.h): it
# prepares PART, says which of its bytes are already written, reads the file
# back as the lanes (upload_lane.sh) fill it, and moves it onto TARGET once
# every byte of the SIZE bytes is written.
#
# RANGES, the record of what PART holds: a first line "inode <dev>:<ino>"
# naming the PART it describes, then "have <offset> <length>" for every
# range a lane wrote (upload_lane.sh), and "lane <attempt> <pgid>" for the process
# group of every lane and control that writes into it. What counts as
# written:
#   no RANGES file            the first <size of PART> bytes (the PART of a
#                             writer that writes from its start on)
#   RANGES naming this PART   its "have" ranges
#   any other RANGES          nothing (an empty RANGES included)
# So a RANGES file is made before a lane writes past a sequential writer's
# end, emptied before PART is truncated or moved, and removed last.
#
# Output lines, in this order:
#   dd=0                  no dd that writes at byte offsets: nothing done
#   error=<text>          PART cannot be made (the system's words)
#   have=<offset> <length>  per range written, after the preparation
#   ready=1               the lanes may write
#   sha256=<hex>          with HASH=1: the file as read back from PART once
#                         complete (empty: no checksum tool)
#   placed=1 | error=<text>  TARGET is the file, or why not
# Standard input stays open as long as the client wants the upload; its end
# (a closed channel, a dead connection) ends the wait without a result.
PART=__PART__
RANGES=__RANGES__
TARGET=__TARGET__
SIZE=__SIZE__
ATTEMPT=__ATTEMPT__
HASH=__HASH__

# The system's text of a failed command's message: what follows the last ": ".
reason() {
  local m
  m=$(printf '%s' "$1" | tail -n 1)
  printf '%s' "${m##*: }"
}

# The process groups of writers of an earlier attempt, still running after
# their connection was cut: stopped before PART changes under them. A group
# counts only while its leader still carries that attempt's token.
stop_old_writers() {
  local kind att pg
  [ -f "$RANGES" ] || return 0
  while read -r kind att pg; do
    if [ "$kind" != lane ] || [ "$att" = "$ATTEMPT" ]; then continue; fi
    case "$pg" in '' | *[!0-9]*) continue ;; esac
    if tr '\0' ' ' <"/proc/$pg/cmdline" 2>/dev/null | grep -qF -- "$att"; then
      kill -KILL -- "-$pg" 2>/dev/null
    fi
  done <"$RANGES"
}

# How far from the start PART is written without a gap, by the "have" lines.
covered() {
  awk -v size="$SIZE" '
    BEGIN { n = 0 }
    $1 == "have" { s[n] = $2 + 0; e[n] = $2 + $3; n++ }
    END {
      pos = 0
      do {
        moved = 0
        for (i = 0; i < n; i++) if (s[i] <= pos && e[i] > pos) { pos = e[i]; moved = 1 }
      } while (moved)
      if (pos > size) pos = size
      printf "%d\n", pos
    }' "$RANGES" 2>/dev/null
}

# Writes RANGES anew in one step: its inode line and the lines given.
new_ranges() {
  local ino
  ino=$(stat -c %d:%i -- "$PART") || return 1
  { printf 'inode %s\n' "$ino" && printf '%s' "$1"; } >"$RANGES.tmp" && mv -f -- "$RANGES.tmp" "$RANGES"
}

# Waits until every byte of PART is written; 4 when standard input ends
# first.
wait_written() {
  local st
  while [ "$(covered)" -lt "$SIZE" ]; do
    IFS= read -r -t 0.05 _
    st=$?
    if [ "$st" -le 128 ]; then return 4; fi
  done
}

# Hashes PART from the start, each part once it is written, until all SIZE
# bytes are read; prints nothing of its own. Ends with 4 when standard input
# ends first.
follow() {
  local pos=0 upto st
  while [ "$pos" -lt "$SIZE" ]; do
    upto=$(covered)
    if [ "${upto:-0}" -gt "$pos" ]; then
      dd if="$PART" bs=1048576 skip="$pos" count=$((upto - pos)) iflag=skip_bytes,count_bytes \
        status=none || return 3
      pos=$upto
      continue
    fi
    IFS= read -r -t 0.05 _
    st=$?
    if [ "$st" -le 128 ]; then return 4; fi
  done
}

main() {
  local err size=-1 ino="" state=fresh pg sum="" tool
  if ! dd if=/dev/null of=/dev/null bs=65536 count=0 iflag=count_bytes,fullblock,skip_bytes \
    oflag=seek_bytes conv=notrunc status=none 2>/dev/null; then
    echo "dd=0"
    return 0
  fi
  stop_old_writers
  if [ -f "$PART" ]; then
    size=$(stat -c %s -- "$PART")
    ino=$(stat -c %d:%i -- "$PART")
  fi
  if [ "$size" -ge 0 ] && [ "$size" -le "$SIZE" ]; then
    if [ ! -e "$RANGES" ]; then
      state=sequential
    elif [ "$(head -n 1 -- "$RANGES" 2>/dev/null)" = "inode $ino" ]; then
      state=ranges
    fi
  fi
  case $state in
    fresh)
      # First a record that claims nothing, then the truncation.
      if ! err=$({ [ -e "$PART" ] || : >"$PART"; } 2>&1); then
        echo "error=$(reason "$err")"
        return 0
      fi
      if ! err=$({ new_ranges "" && : >"$PART"; } 2>&1); then
        echo "error=$(reason "$err")"
        return 0
      fi
      ;;
    sequential)
      if ! err=$(new_ranges "have 0 $size
" 2>&1); then
        echo "error=$(reason "$err")"
        return 0
      fi
      ;;
  esac
  read -r _ _ _ _ pg _ <"/proc/$$/stat"
  printf 'lane %s %s\n' "$ATTEMPT" "$pg" >>"$RANGES"
  awk '$1 == "have" { print "have=" $2 " " $3 }' "$RANGES"
  echo "ready=1"

  if [ "$HASH" != 1 ]; then
    tool=none
  elif openssl dgst -sha256 -r /dev/null >/dev/null 2>&1; then
    tool=openssl
  elif command -v sha256sum >/dev/null 2>&1; then
    tool=sha256sum
  else
    tool=none
  fi
  # pipefail: a follow that ended early gives no checksum.
  case $tool in
    openssl) sum=$(set -o pipefail && follow | openssl dgst -sha256 -r) || return 0 ;;
    sha256sum) sum=$(set -o pipefail && follow | sha256sum) || return 0 ;;
    *) wait_written || return 0 ;;
  esac
  sum=${sum%% *}
  echo "sha256=$sum"
  : >"$RANGES"
  rm -f -- "$TARGET" 2>/dev/null
  if ! err=$(mv -f -T -- "$PART" "$TARGET" 2>&1); then
    echo "error=$(reason "$err")"
    return 0
  fi
  rm -f -- "$RANGES" "$RANGES.tmp"
  echo "placed=1"
}

main
