#!/bin/bash
# Starts a task script detached from this SSH session, so that it lives on
# when the connection drops: as a transient systemd unit where systemd runs
# (an older systemd refuses --collect: then without it, the unit name
# marked "b"), else in a session of its own under setsid, else under nohup.
# INNER is the command that runs the script with its output in the log.
# Its verdict is its exit status: only a staging folder that cannot be
# entered fails it.
cd __STAGING__ || exit 1
INNER=__INNER__
NAME=__NAME__
if [ -d /run/systemd/system ] && command -v systemd-run >/dev/null 2>&1 &&
  { systemd-run --collect --unit="ondrix-deploy-$NAME-$(date +%s)" -p KillMode=process \
    /bin/bash -c "$INNER" >/dev/null 2>&1 ||
    systemd-run --unit="ondrix-deploy-$NAME-$(date +%s)b" -p KillMode=process \
      /bin/bash -c "$INNER" >/dev/null 2>&1; }; then
  echo launcher=systemd-run
elif command -v setsid >/dev/null 2>&1; then
  setsid nohup bash -c "$INNER" >/dev/null 2>&1 </dev/null &
  echo launcher=setsid
else
  nohup bash -c "$INNER" >/dev/null 2>&1 </dev/null &
  echo launcher=nohup
fi
