#!/bin/bash
# Several server scripts in one command (remote/run_script.h). PIECES holds
# each script's whole text; they run at the same time, each as a bash of its
# own in a process group of its own (so that one killed with its group
# leaves the others), and their outputs come in order, each followed by a
# line "<MARK> <exit status>".
MARK=__MARK__
PIECES=(__PIECES__)

fds=()
for piece in "${PIECES[@]}"; do
  # Job control gives the piece its group; not on a terminal (sudo's
  # pseudo-terminal mode), where a group of its own could be stopped.
  exec {fd}< <(
    if [ ! -t 0 ]; then set -m; fi
    bash -c "$piece" &
    wait "$!"
    printf '\n%s %s\n' "$MARK" "$?"
  )
  fds+=("$fd")
done
for fd in "${fds[@]}"; do
  cat <&"$fd"
  exec {fd}<&-
done
