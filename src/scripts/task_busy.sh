#!/bin/bash
# The detached tasks of one staging folder that still run: a status file
# that says exactly RUNNING whose recorded bash is alive. A RUNNING left by
# a task that died blocks nothing. "busy=<status file>" for each.
S=__STAGING__
for f in "$S"/*.status; do
  [ -f "$f" ] || continue
  [ "$(cat -- "$f" 2>/dev/null)" = RUNNING ] || continue
  p=$(cat -- "$f.pid" 2>/dev/null)
  if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then
    echo "busy=$f"
  fi
done
true
