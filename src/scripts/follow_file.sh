#!/bin/bash
# The live view of a log file (src/deploy/follow.h), from a place in it, until
# the command is ended. Output, one item a line:
#   |TEXT          a line of the file
#   @rotated       the file was replaced or cut short: what follows is the
#                  new file's from its start
#   @pos ID OFF    everything above comes before byte OFF of the file ID
#                  (device:inode); the reader takes the lines as shown only
#                  here, and comes back with ID and OFF after a lost link
#   @alive         nothing new (every BEAT naps of 0.02 s)
# With ID empty it starts at the last LINES lines. The file is held open, so
# that lines written to it after it was renamed are still read; a rotated
# file is read to its end before the new one. News is noticed by a `tail -f`
# writing into a private file, so an idle log costs no process starts; where
# that cannot run, the file is looked at on every nap.
F=__FILE__
ID=__IDENT__
OFF=__OFFSET__
N=__LINES__
BEAT=__BEAT__
CHUNK=262144

D=$(mktemp -d 2>/dev/null)
T=${D:+$D/news}
W=
cleanup() {
  [ -n "$W" ] && kill "$W" 2>/dev/null
  [ -n "$D" ] && rm -rf -- "$D"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM PIPE
# A nap without starting a process: a read that times out on a pipe that
# never has data (sleep where that is refused).
exec 7<> <(:)
nap() {
  read -r -t 0.02 -u 7 _ 2>/dev/null
  [ $? -gt 128 ] || sleep 0.02
}
FD=/proc/$$/fd/3
ident() { stat -Lc %d:%i -- "$1" 2>/dev/null; }
beats=0
tick() {
  beats=$((beats + 1))
  [ "$beats" -ge "$BEAT" ] || return 1
  beats=0
  # Nobody reads any more (the job ended): the trap on SIGPIPE ends us, and
  # should that signal be missed, the failed write does.
  echo "@alive" 2>/dev/null || exit 1
}

# The lines of the held file from OFF on, in chunks; with $1 = 1 (the file
# is left for another) its unfinished last line too. awk prints a chunk's
# lines and, last, how many bytes they took; it exits 3 when it had to end
# on an unfinished line (one longer than a chunk, or the end of a file left
# behind), whose last byte is then no line break.
# shellcheck disable=SC2016
PICK='{ if (NR > 1) print "|" prev; prev = $0; n += length($0) + 1 }
END {
  if (NR == 0) { print 0; exit }
  if (n <= len) { print "|" prev; print n; exit }
  if (last == 1 || (full == 1 && NR == 1)) { print "|" prev; print len; exit 3 }
  print n - length(prev) - 1
}'
nl_before=1
emit() {
  local size len full out rc took
  size=$(stat -Lc %s -- "$FD" 2>/dev/null) || return 0
  # Cut short or written over: the byte before OFF is no longer the line
  # break it was.
  if [ "$size" -lt "$OFF" ] || { [ "$OFF" -gt 0 ] && [ "$nl_before" = 1 ] &&
    [ -n "$(tail -c +"$OFF" -- "$FD" 2>/dev/null | head -c 1)" ]; }; then
    restart_file
  fi
  while [ "$size" -gt "$OFF" ]; do
    len=$((size - OFF))
    full=0
    [ "$len" -ge "$CHUNK" ] && len=$CHUNK full=1
    out=$(tail -c +"$((OFF + 1))" -- "$FD" 2>/dev/null | head -c "$len" |
      awk -v len="$len" -v full="$full" -v last="${1:-0}" "$PICK")
    rc=$?
    took=${out##*$'\n'}
    case $took in '' | *[!0-9]*) return 0 ;; esac
    [ "$took" -gt 0 ] || return 0
    [ "$out" = "$took" ] || printf '%s\n' "${out%$'\n'*}"
    nl_before=1
    [ "$rc" = 3 ] && nl_before=0
    OFF=$((OFF + took))
    echo "@pos $ID $OFF"
  done
}
restart_file() {
  echo "@rotated"
  OFF=0
  nl_before=1
  echo "@pos $ID 0"
}
# Notices news of the file named $1 (the held one).
start_waiter() {
  [ -n "$W" ] && kill "$W" 2>/dev/null
  W=
  [ -n "$T" ] || return 0
  : >"$T"
  tail -c +"$((OFF + 1))" -f --pid=$$ -- "$1" >>"$T" 2>/dev/null &
  W=$!
}
wait_for_file() {
  until [ -e "$F" ] && exec 3<"$F"; do
    tick
    nap
  done 2>/dev/null
}

rotated=0 # a replacement of the file was seen and the old one read once
if [ -z "$ID" ]; then
  wait_for_file
  ID=$(ident "$FD")
  size=$(stat -Lc %s -- "$FD")
  if [ "$size" -le 1048576 ]; then
    b=$(head -c "$size" -- "$FD" | tail -n "$N" | wc -c)
  else
    # The last lines are looked for in the last MiB only (whose first line
    # may be cut, so it does not count).
    b=$(tail -c +"$((size - 1048576 + 1))" -- "$FD" | head -c 1048576 | tail -n +2 |
      tail -n "$N" | wc -c)
  fi
  OFF=$((size - b))
  echo "@pos $ID $OFF"
  src=$F
elif [ -e "$F" ] && [ "$(ident "$F")" = "$ID" ] && exec 3<"$F"; then
  src=$F
else
  # Rotated while the link was down: the old file is looked for beside the
  # new one, by its inode, to read the rest of it first.
  src=
  for old in "$(dirname -- "$F")"/*; do
    if [ "$(ident "$old")" = "$ID" ] && exec 3<"$old"; then
      src=$old
      rotated=1
      break
    fi
  done 2>/dev/null
  if [ -z "$src" ]; then
    wait_for_file
    ID=$(ident "$FD")
    restart_file
    src=$F
  fi
fi
start_waiter "$src"
emit 0
while :; do
  look=0
  if [ -n "$T" ] && [ -s "$T" ]; then
    : >"$T"
    look=1
  fi
  [ -n "$W" ] && kill -0 "$W" 2>/dev/null || look=1
  tick && look=1
  if [ -e "$F" ] && ! [ "$F" -ef "$FD" ]; then
    if [ "$rotated" = 0 ]; then
      # Read the old file now, and once more after a nap for a writer that
      # opened it just before it was renamed; then go over to the new one.
      rotated=1
      emit 0
    else
      emit 1
      if exec 3<"$F"; then
        ID=$(ident "$FD")
        restart_file
        start_waiter "$F"
        emit 0
      fi 2>/dev/null
      rotated=0
    fi
  elif [ "$look" = 1 ]; then
    emit 0
  fi
  nap
done
