#!/usr/bin/env bash
# @NAME@ service installer.
#   install.sh install [profile]   register @SERVICE@.service for this folder and start it
#   install.sh uninstall           stop and remove the service
# Run as root in the installation folder; the java found first on PATH runs the
# service, JVM_XMX (e.g. 4g) sets the heap, otherwise 75% of the memory.
set -euo pipefail
cd "$(dirname "$0")"
D=$(pwd)
SVC=@SERVICE@
JAR=@JAR@
NEED_JAVA=@JAVA_REQ@
UNIT=/etc/systemd/system/$SVC.service

cmd=${1:-}
profile=${2:-prod}

case "$cmd" in
  install)
    [ "$(id -u)" -eq 0 ] || { echo "请用 root 运行 install.sh" >&2; exit 1; }
    command -v systemctl >/dev/null 2>&1 || { echo "没有找到 systemctl，请用 start.sh 启动" >&2; exit 1; }
    JAVA=$(command -v java) || { echo "没有找到 java（PATH=$PATH）" >&2; exit 1; }
    ver=$("$JAVA" -version 2>&1 | sed -n 's/.*version "\([^"]*\)".*/\1/p' | head -n1)
    major=${ver%%.*}
    [ "$major" = 1 ] && major=$(echo "$ver" | cut -d. -f2)
    if [ -z "$major" ] || [ "$major" -lt "$NEED_JAVA" ]; then
      echo "需要 Java $NEED_JAVA 或更高，当前 $JAVA 是 ${ver:-未知版本}" >&2
      exit 1
    fi
    owner=$(stat -c %U "$D/@OWNER_DIR@" 2>/dev/null || echo root)
    if [ -n "${JVM_XMX:-}" ]; then heap="-Xmx$JVM_XMX"; else heap="-XX:MaxRAMPercentage=75"; fi
    mkdir -p "$D/logs"
    {
      echo "[Unit]"
      echo "Description=@NAME@"
      echo "After=network.target"
      echo
      echo "[Service]"
      echo "Type=simple"
      [ "$owner" != root ] && echo "User=$owner"
      echo "WorkingDirectory=$D"
      @UNIT_ENV@
      echo "ExecStart=$JAVA $heap @JAVA_OPTS@ -jar $D/$JAR --spring.profiles.active=$profile"
      echo "SuccessExitStatus=143"
      echo "Restart=on-failure"
      echo "RestartSec=2"
      echo
      echo "[Install]"
      echo "WantedBy=multi-user.target"
    } > "$UNIT"
    systemctl daemon-reload
    systemctl enable "$SVC" >/dev/null 2>&1 || true
    systemctl restart "$SVC"
    echo "已注册并启动 $SVC（$UNIT，java: $JAVA）"
    ;;
  uninstall)
    systemctl stop "$SVC" 2>/dev/null || true
    systemctl disable "$SVC" 2>/dev/null || true
    rm -f "$UNIT"
    systemctl daemon-reload 2>/dev/null || true
    echo "已移除 $SVC"
    ;;
  *)
    echo "用法: $0 install [profile] | uninstall" >&2
    exit 2
    ;;
esac
