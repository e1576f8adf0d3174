#!/bin/bash
# One lane of a parallel upload (remote/parallel_upload.h): writes the
# ranges that arrive on standard input into PART, each at its own offset,
# and records in RANGES (format: upload_control.sh) what it wrote. Input,
# repeated: a line "<offset> <length>", exactly <length> bytes,
# and a line "ok". The end of input ends the lane.
#
# A range counts once dd has written it: in full after its "ok" line; when
# the input ends inside a range (the client was cut off), as far as dd says
# it wrote before it ended (dd killed outright says nothing, and nothing is
# recorded).
#
# Exit status: 0 at the end of input between ranges; 1 when dd failed (its
# message on standard error); 5 when the input ended inside a range; 6 for
# input out of order.
PART=__PART__
RANGES=__RANGES__
ATTEMPT=__ATTEMPT__

lane() {
  local off len t pg stats n registered=0
  while IFS=' ' read -r off len; do
    case "$off$len" in '' | *[!0-9]*) return 6 ;; esac
    if [ "$registered" = 0 ]; then
      # Only now: the control has made RANGES for this attempt.
      read -r _ _ _ _ pg _ <"/proc/$$/stat"
      printf 'lane %s %s\n' "$ATTEMPT" "$pg" >>"$RANGES"
      registered=1
    fi
    # dd's closing report says how many bytes it wrote.
    if ! stats=$(dd of="$PART" seek="$off" count="$len" bs=65536 iflag=count_bytes,fullblock \
      oflag=seek_bytes conv=notrunc 2>&1); then
      # Its message, without the report.
      printf '%s\n' "$stats" | grep -v -e ' records in$' -e ' records out$' -e ' copied' >&2
      return 1
    fi
    if ! IFS= read -r t; then
      n=${stats##*$'\n'}
      n=${n%% bytes*}
      case "$n" in '' | *[!0-9]*) n=0 ;; esac
      if [ "$n" -gt 0 ] && [ "$n" -le "$len" ]; then
        printf 'have %s %s\n' "$off" "$n" >>"$RANGES"
      fi
      return 5
    fi
    [ "$t" = ok ] || return 6
    printf 'have %s %s\n' "$off" "$len" >>"$RANGES" || return 1
  done
  return 0
}

lane
