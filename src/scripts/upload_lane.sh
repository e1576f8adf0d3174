#!/bin/bash
# One lane of a parallel upload (remote/parallel_upload.h): writes the
# ranges that arrive on standard input into PART, each at its own offset,
# and records in RANGES (format: upload_control.sh) every range it wrote in
# full. Input, repeated: a line "<offset> <length>", exactly <length> bytes,
# and a line "ok". The end of input ends the lane.
#
# A range counts only after its "ok" line: when the input ends inside a
# range (the client was cut off), dd still writes what it got, but the line
# never comes and nothing is recorded.
#
# Exit status: 0 at the end of input between ranges; 1 when dd failed (its
# message on standard error); 5 when the input ended inside a range; 6 for
# input out of order.
PART=__PART__
RANGES=__RANGES__
ATTEMPT=__ATTEMPT__

lane() {
  local off len t pg registered=0
  while IFS=' ' read -r off len; do
    case "$off$len" in '' | *[!0-9]*) return 6 ;; esac
    if [ "$registered" = 0 ]; then
      # Only now: the control has made RANGES for this attempt.
      read -r _ _ _ _ pg _ <"/proc/$$/stat"
      printf 'lane %s %s\n' "$ATTEMPT" "$pg" >>"$RANGES"
      registered=1
    fi
    dd of="$PART" seek="$off" count="$len" bs=65536 iflag=count_bytes,fullblock \
      oflag=seek_bytes conv=notrunc status=none || return 1
    IFS= read -r t || return 5
    [ "$t" = ok ] || return 6
    printf 'have %s %s\n' "$off" "$len" >>"$RANGES" || return 1
  done
  return 0
}

lane
