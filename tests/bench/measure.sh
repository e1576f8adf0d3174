# shellcheck shell=bash
# What the table scripts share, sourced by them: the time a command takes
# and the median of a file of figures. Expects WORK (their scratch folder)
# and log (their message to standard error).

# seconds a command takes (its output dropped); a failure ends the run
timed() {
  local t0=$EPOCHREALTIME
  "$@" > "$WORK/cmd.log" 2>&1 || { log "failed: $*"; cat "$WORK/cmd.log" >&2; exit 1; }
  awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f\n", b - a }'
}
# the middle one of the numbers in a file, one a line
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
