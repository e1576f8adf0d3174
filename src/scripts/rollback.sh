# shellcheck shell=bash
# The body of a rollback task, after the service block and backup_to:
# restore the installation "$D" from the backup B, program files only or
# with data/ (WITH_DATA 1), first saving the current state as SNAP when it
# is not empty. The final word goes into the task's status file "$ST"; a
# failure before the restore starts the service again untouched.
B=__B__
SNAP=__SNAP__
WITH_DATA=__WITH_DATA__
finish() { echo "$1" >"$ST"; }

if [ ! -s "$B" ] && [ ! -d "$B" ]; then
  say "备份文件不存在：$B"
  finish FAIL:nofile
  exit 1
fi

say "停止服务 …"
if ! stop_svc; then
  say "服务停止失败（未做改动）"
  start_svc
  finish FAIL:stop
  exit 1
fi

if [ -n "$SNAP" ]; then
  say "先把当前状态另存一份：$SNAP"
  if ! backup_to "$SNAP"; then
    say "另存失败（磁盘空间不足？），已取消回滚并重新启动服务"
    start_svc
    finish FAIL:snapshot
    exit 1
  fi
fi

# The backup's entries are written over the installation; entries it does
# not hold stay where they are.
say "从备份恢复 …"
rc=0
case "$B" in
  *.dir)
    cp_copy "$B" "$D" "$WITH_DATA" || rc=$?
    ;;
  *)
    if [ "$WITH_DATA" = 1 ]; then
      # shellcheck disable=SC2086
      tar $TAROPT -xzf "$B" -C "$D" || rc=$?
    else
      # shellcheck disable=SC2086
      tar $TAROPT -xzf "$B" -C "$D" --exclude=./data || rc=$?
    fi
    ;;
esac
if [ "$rc" != 0 ]; then
  say "解压失败，尝试启动服务 …"
  start_svc
  finish FAIL:extract
  exit 1
fi

say "启动服务 …"
if ! start_svc; then
  finish FAIL:start
  exit 1
fi
finish OK
