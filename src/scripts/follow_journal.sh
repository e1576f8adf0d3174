#!/bin/bash
# The live view of a unit's journal (src/deploy/follow.h), from a place in
# it, until the command is ended. Output, one item a line:
#   |TEXT          a line as journalctl shows it
#   @cursor C      everything above comes up to the entry with cursor C; the
#                  reader takes the lines as shown only here, and comes back
#                  with C after a lost link
#   @alive         nothing new (every BEAT naps of 0.02 s)
# With CURSOR empty it starts at the last LINES entries. The entries are read
# in batches after the cursor (journalctl --after-cursor --show-cursor); a
# `journalctl -f` writing into a private file says when there is news, so an
# idle journal costs no process starts.
U=__UNIT__
C=__CURSOR__
N=__LINES__
BEAT=__BEAT__

D=$(mktemp -d 2>/dev/null) || {
  echo "无法在服务器上建立临时目录" >&2
  exit 1
}
T=$D/news
B=$D/batch
W=
cleanup() {
  [ -n "$W" ] && kill "$W" 2>/dev/null
  rm -rf -- "$D"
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

first=1
batch() {
  local c
  if [ -n "$C" ]; then
    set -- --after-cursor="$C"
  elif [ "$first" = 1 ]; then
    set -- -n "$N"
  else
    # Still no entry at all when we began: every entry is new.
    set -- -n all
  fi
  first=0
  # -a: a message with a colour code would otherwise come as "[N blob data]".
  journalctl -u "$U" "$@" -a --no-pager -q --show-cursor >"$B" 2>/dev/null
  c=$(sed -n 's/^-- cursor: //p' "$B" | tail -n 1)
  [ -n "$c" ] || return 0
  sed -e '/^-- cursor: /d' -e 's/^/|/' "$B"
  C=$c
  echo "@cursor $C"
}
start_waiter() {
  [ -n "$W" ] && kill "$W" 2>/dev/null
  : >"$T"
  if [ -n "$C" ]; then
    set -- --after-cursor="$C"
  else
    set -- -n all
  fi
  journalctl -u "$U" "$@" -f -q --no-pager >>"$T" 2>/dev/null &
  W=$!
}

batch
start_waiter
beats=0
while :; do
  look=0
  if [ -s "$T" ]; then
    : >"$T"
    look=1
  fi
  beats=$((beats + 1))
  if [ "$beats" -ge "$BEAT" ]; then
    beats=0
    # A failed write ends us even where the SIGPIPE trap was missed.
    echo "@alive" 2>/dev/null || exit 1
    look=1
    kill -0 "$W" 2>/dev/null || start_waiter
  fi
  [ "$look" = 1 ] && batch
  nap
done
