#!/usr/bin/env bash
# Stops the @NAME@ process started by start.sh.
cd "$(dirname "$0")" || exit 1
PIDF=$(pwd)/@PIDFILE@
[ -s "$PIDF" ] || { echo "没有运行"; exit 0; }
pid=$(cat "$PIDF")
kill "$pid" 2>/dev/null
for _ in $(seq 1 30); do
  kill -0 "$pid" 2>/dev/null || { rm -f "$PIDF"; echo "已停止"; exit 0; }
  sleep 1
done
kill -9 "$pid" 2>/dev/null
rm -f "$PIDF"
echo "已强制停止"
