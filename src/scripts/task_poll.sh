#!/bin/bash
# One look at a detached task, in one command (see TaskRead in
# src/deploy/tasks.h for what it prints). Kept short on top: the session
# log shows a command's first 600 characters, and every look is one.
LOG=__LOG__
ST=__STATUS__
OFF=__OFFSET__
SEEN=__SEEN__
WAIT=__WAIT__
HOLD=__HOLD__
ALIVE=__ALIVE__

read_status() {
  s=
  { read -r s <"$ST"; } 2>/dev/null
}
is_final() {
  case $s in OK* | FAIL*) return 0 ;; esac
  return 1
}
log_size() {
  n=$({ wc -c <"$LOG"; } 2>/dev/null)
  n=$((${n:-0} + 0))
}
log_part() {
  tail -c +"$((OFF + 1))" -- "$LOG" 2>/dev/null | head -c "$((n - OFF))"
}

read_status
log_size
gone=0
if [ "$ALIVE" = 1 ]; then
  p=$(cat -- "$ST.pid" 2>/dev/null)
  if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then
    echo alive=1
  else
    echo alive=0
    gone=1
    read_status
    log_size
  fi
fi
i=0
while [ "$gone" = 0 ] && ! is_final && [ "$i" -lt "$WAIT" ] &&
  { [ "$n" = "$SEEN" ] || [ "$i" -lt "$HOLD" ]; }; do
  sleep 0.2 2>/dev/null || sleep 1
  i=$((i + 2))
  read_status
  log_size
done
echo "status=$s"
echo "size=$n"
if [ "$n" -gt "$OFF" ]; then
  lines=$(log_part | wc -l)
  done_bytes=$(log_part | head -n "$lines" | wc -c)
  echo "next=$((OFF + done_bytes))"
else
  echo "next=$OFF"
fi
echo data:
if [ "$n" -gt "$OFF" ]; then log_part; fi
