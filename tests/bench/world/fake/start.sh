#!/usr/bin/env bash
# Starts @NAME@ in the background without systemd: start.sh [profile]
# Output goes to logs/console.out, the process id to @PIDFILE@.
cd "$(dirname "$0")" || exit 1
D=$(pwd)
JAR=@JAR@
PIDF=$D/@PIDFILE@
profile=${1:-prod}

if [ -s "$PIDF" ]; then
  old=$(cat "$PIDF")
  if [ -r "/proc/$old/cmdline" ] && tr '\0' ' ' < "/proc/$old/cmdline" | grep -qF -- "$D/$JAR"; then
    echo "@NAME@ 已在运行（PID $old）"
    exit 0
  fi
fi
if [ -n "${JAVA_HOME:-}" ] && [ -x "$JAVA_HOME/bin/java" ]; then JAVA=$JAVA_HOME/bin/java; else JAVA=java; fi
if [ -n "${JVM_XMX:-}" ]; then heap="-Xmx$JVM_XMX"; else heap="-XX:MaxRAMPercentage=75"; fi
@START_ENV@
mkdir -p logs
nohup "$JAVA" $heap @JAVA_OPTS@ -jar "$D/$JAR" --spring.profiles.active="$profile" >> logs/console.out 2>&1 < /dev/null &
echo $! 2>/dev/null > "$PIDF" || echo "无法写入 $PIDF（继续运行）"
echo "@NAME@ 已启动（PID $!）"
