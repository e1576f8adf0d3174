#!/bin/bash
# Finds where a product may be installed: its systemd unit's folder, the
# folders its running Java processes run from, and the usual folders that
# hold its jar, then SAVED (a folder remembered from earlier, may be empty)
# when it holds the jar. One "cand=<dir>|<source>" line per find, in that
# order.
SVC=__SVC__
JAR=__JAR__
SAVED=__SAVED__

U=/etc/systemd/system/$SVC.service
if [ -f "$U" ]; then
  wd=$(sed -n 's/^[[:space:]]*WorkingDirectory=//p' "$U" | head -n 1)
  if [ -n "$wd" ]; then echo "cand=$wd|unit"; fi
fi

for pid in $(pgrep -f -- "$JAR" 2>/dev/null); do
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null)
  case "$exe" in */java) ;; *) continue ;; esac
  cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null)
  arg=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -F -m1 -- "$JAR")
  case "$arg" in
    /*) echo "cand=$(dirname -- "$arg")|proc" ;;
    *) if [ -n "$cwd" ]; then echo "cand=$cwd|proc"; fi ;;
  esac
done

for d in "/opt/$SVC" "/opt/ondrix/$SVC" "/opt/ondrix-data/$SVC" "/usr/local/$SVC" "/data/$SVC" \
  "/data/ondrix/$SVC" "/app/$SVC" "/srv/$SVC" "/root/$SVC" /home/*/"$SVC" /opt/*/"$SVC"; do
  if [ -f "$d/$JAR" ]; then echo "cand=$d|dir"; fi
done
if [ -n "$SAVED" ] && [ -f "$SAVED/$JAR" ]; then echo "cand=$SAVED|saved"; fi
true
