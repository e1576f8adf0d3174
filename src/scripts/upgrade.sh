# shellcheck shell=bash
# The body of an upgrade task, after the service block and backup_to: stop
# the product, back it up (program files and data/) to B, swap in the staged
# program files, write the marker (and the drop-in when the assistant asks
# for it) and start the new version. A failure at any step puts the old
# program files back from the fresh backup where they were touched, starts
# the old version, and leaves the step's word in the task's status file
# "$ST". data/ is never restored here: until the new version has started,
# nothing has written to it.
#
# The assistant fills the placeholders (each value shell-quoted) and puts
# its generated commands at the "#:part" lines: swap_files (the copy chain
# of the staged files), the metadata file beside the backup, the marker and
# the drop-in.
B=__B__
BD=__BD__
finish() { echo "$1" >"$ST"; }
#:part copy
# The marker is written before the start; one that the old version did
# not have must not outlive a restore.
HAD_MARKER=0
[ -e "$D/.ondrix-deploy.json" ] && HAD_MARKER=1

# The old program files from the fresh backup over "$D" (never data/),
# then the old version's start.
restore_old() {
  case "$B" in
    *.dir)
      cp_copy "$B" "$D" 0
      ;;
    *)
      # shellcheck disable=SC2086
      tar $TAROPT -xzf "$B" -C "$D" --exclude=./data
      ;;
  esac
  [ "$HAD_MARKER" = 1 ] || rm -f "$D/.ondrix-deploy.json"
  start_svc
}

say "停止服务 …"
if ! stop_svc; then
  say "服务停止失败（服务未改动）"
  start_svc
  finish FAIL:stop
  exit 1
fi

say "服务已停止，开始备份（程序 + data/）…"
mkdir -p "$BD"
if ! backup_to "$B"; then
  say "备份失败（tar 退出码 $BACKUP_RC），正在重新启动旧版本 …"
  start_svc
  finish FAIL:backup
  exit 1
fi
#:part meta
say "备份完成：$(du -sh "$B" | cut -f1)"

say "替换程序文件 …"
if ! swap_files; then
  # A jar copy cut short by a full disk is of no use, and its room may be
  # what the restore needs.
  rm -f "$D/$J.new"
  say "替换失败（磁盘满或权限问题？），从备份恢复程序文件并启动旧版本 …"
  restore_old
  finish FAIL:swap
  exit 1
fi
#:part marker
#:part dropin

say "启动新版本 …"
if ! start_svc; then
  say "启动命令失败，恢复旧版本程序文件并启动 …"
  stop_svc
  restore_old
  finish FAIL:start
  exit 1
fi
finish OK
