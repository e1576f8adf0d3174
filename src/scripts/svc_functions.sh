# shellcheck shell=bash
# The service-control block every script that stops or starts a product
# begins with. The assistant fills the placeholders (each value
# shell-quoted), leaves out these comment lines, and appends the caller's
# commands. Lines beginning with ">> " are progress for the operator.
D=__D__ J=__J__ SVC=__SVC__ UNIT=__UNIT__ OWNER=__OWNER__
# Tar commands of the callers put this before their exclusion options, so
# that GNU tar matches them the way the other tars do.
TAROPT=
if tar --version 2>/dev/null | grep -q GNU; then
  # shellcheck disable=SC2034
  TAROPT='--anchored --no-wildcards-match-slash'
fi
# Seconds stop_svc gives the termination signal before it kills.
STOP_WAIT=90
# Entries of data/ a copy leaves out: patterns separated by "|".
DATA_EXCLUDES=__DATA_EXCLUDES__

say() { echo ">> $*"; }

# cp_copy SRC DST WITH_DATA: the program files of SRC into DST, without
# logs, staging, pid files and leftovers; data/ only when WITH_DATA is 1 (a
# link as the link itself, a directory without the excluded entries).
cp_copy() {
  local src=$1 dst=$2 with_data=$3
  mkdir -p "$dst" || return 1
  dst=$(cd "$dst" && pwd) || return 1
  (
    cd "$src" || exit 1
    IFS='|' read -r -a dx <<< "$DATA_EXCLUDES"
    for e in .[!.]* ..?* *; do
      [ -e "$e" ] || [ -L "$e" ] || continue
      case "$e" in
        logs | .ondrix-staging | *.pid | *.bak.* | *.jar.new) continue ;;
      esac
      if [ "$e" = data ] && [ -L data ]; then
        [ "$with_data" = 1 ] || continue
        cp -a data "$dst/" || exit 1
      elif [ "$e" = data ] && [ -d data ]; then
        [ "$with_data" = 1 ] || continue
        mkdir -p "$dst/data" || exit 1
        for f in data/.[!.]* data/..?* data/*; do
          [ -e "$f" ] || [ -L "$f" ] || continue
          skip=0
          for p in "${dx[@]}"; do
            # The patterns are globs on purpose.
            # shellcheck disable=SC2254
            case "${f#data/}" in $p) skip=1 ;; esac
          done
          [ "$skip" = 1 ] && continue
          cp -a -- "$f" "$dst/data/" || exit 1
        done
      else
        cp -a -- "$e" "$dst/" || exit 1
      fi
    done
  )
}

# The Java processes of exactly this installation, one id per line: the
# command line names this folder's jar (resolved or as given, as a whole
# path, not the tail of a longer one), else the process works in this
# folder. A process whose executable is not java (a tail -f of a file with
# the jar's name, the script's own bash) never counts. A java replaced on
# disk while it runs still counts.
jar_pids() {
  local r p exe cwd cmd
  r=$(readlink -f "$D")
  for p in $(pgrep -f -- "$J"); do
    exe=$(readlink "/proc/$p/exe" 2>/dev/null)
    case "$exe" in
      */java | */java\ \(deleted\)) ;;
      *) continue ;;
    esac
    cwd=$(readlink -f "/proc/$p/cwd" 2>/dev/null)
    cmd=$(tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null)
    case " $cmd" in
      *[\ =:]"$r/$J"* | *[\ =:]"$D/$J"*) echo "$p" ;;
      *) if [ -n "$cwd" ] && [ "$cwd" = "$r" ]; then echo "$p"; fi ;;
    esac
  done
}

stop_svc() {
  local pids i=0
  if [ "$UNIT" = 1 ]; then
    systemctl stop "$SVC" || return 1
  fi
  # Also in unit mode: a stray process of this folder is stopped as well.
  pids=$(jar_pids)
  # shellcheck disable=SC2086
  [ -n "$pids" ] && kill $pids 2>/dev/null
  while [ -n "$(jar_pids)" ] && [ "$i" -lt "$STOP_WAIT" ]; do
    sleep 1
    i=$((i + 1))
  done
  pids=$(jar_pids)
  if [ -n "$pids" ]; then
    say "$STOP_WAIT 秒内未退出，强制结束"
    # shellcheck disable=SC2086
    kill -9 $pids 2>/dev/null
    sleep 2
  fi
  rm -f "$D/${J%.jar}.pid"
  [ -z "$(jar_pids)" ]
}

# Unit: systemd starts it. Otherwise a background start through the
# product's start.sh, its output appended to logs/console.out, as the
# owner when this runs as root (whatever the owner's login shell).
start_svc() {
  if [ "$UNIT" = 1 ]; then
    systemctl daemon-reload 2>/dev/null
    systemctl start "$SVC"
    return
  fi
  mkdir -p "$D/logs"
  chown "$OWNER": "$D/logs" 2>/dev/null
  if [ "$(id -u)" = 0 ] && [ -n "$OWNER" ] && [ "$OWNER" != root ]; then
    su -s /bin/bash "$OWNER" -c __START__
  else
    bash -c __START__
  fi
}
