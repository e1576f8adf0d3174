#!/bin/bash
# Describes one installation of a product: owner, whether the product's
# systemd unit runs this folder, the Java processes that belong to it with
# their environment and listening ports and the first one's Java version,
# its database settings (only the URL lines, never passwords), its
# configured port, the jar's manifest, marker and free disk.
D=__DIR__
SVC=__SVC__
JAR=__JAR__
ENVRE=__ENVRE__
DBR=__DBR__
OWNF=__OWNF__
MARKER=__MARKER__

R=$(readlink -f -- "$D" 2>/dev/null)
[ -n "$R" ] || R=$D

owner=
if [ -n "$OWNF" ] && [ -e "$D/$OWNF" ]; then owner=$(stat -c %U -- "$D/$OWNF" 2>/dev/null); fi
if [ -z "$owner" ] && [ -e "$D/$JAR" ]; then owner=$(stat -c %U -- "$D/$JAR" 2>/dev/null); fi
echo "owner=$owner"

U=/etc/systemd/system/$SVC.service
mine=0
if [ -f "$U" ]; then
  wd=$(sed -n 's/^[[:space:]]*WorkingDirectory=//p' "$U" | head -n 1)
  if [ -n "$wd" ] && [ "$(readlink -f -- "$wd" 2>/dev/null)" = "$R" ]; then
    mine=1
  else
    echo "other_unit_dir=$wd"
  fi
fi
echo "unit=$mine"

if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  echo "systemd=1"
  if [ "$mine" = 1 ]; then
    echo "active=$(systemctl is-active "$SVC" 2>/dev/null)"
    systemctl cat "$SVC" 2>/dev/null | grep -E '^(Environment|ExecStart)=' | sed 's/^/unitline=/'
  fi
else
  echo "systemd=0"
fi

if [ -L "$D/data" ]; then echo "data_link=$(readlink -f -- "$D/data" 2>/dev/null)"; fi

have_ss=0
if command -v ss >/dev/null 2>&1; then have_ss=1; fi
first_java=
for pid in $(pgrep -f -- "$JAR" 2>/dev/null); do
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null)
  case "$exe" in */java) ;; *) continue ;; esac
  cwd=$(readlink -f "/proc/$pid/cwd" 2>/dev/null)
  args=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)
  case "$args" in
    *"$R/$JAR"* | *"$D/$JAR"*) ;;
    *) [ "$cwd" = "$R" ] || continue ;;
  esac
  echo "pid=$pid"
  echo "pid_java=$exe"
  if [ -z "$first_java" ]; then first_java=$exe; fi
  echo "pid_args=$args"
  tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null |
    grep -E "^(SERVER_PORT|CHECK_PORT|JVM_XMX|JVM_XMS|JVM_RAM_PCT|JVM_OPTS|SPRING_PROFILES_ACTIVE|$ENVRE)=" |
    sed 's/^/pid_env_/'
  if [ "$DBR" = datalink ]; then
    dburl=$(tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -m1 '^DB_URL=')
    if [ -n "$dburl" ]; then echo "pid_dburl=${dburl#DB_URL=}"; fi
  fi
  if [ "$have_ss" = 1 ]; then
    ss -ltnp 2>/dev/null | grep -F "pid=$pid," | awk '{print $4}'
  else
    netstat -ltnp 2>/dev/null | grep -F " $pid/" | awk '{print $4}'
  fi | sed -n 's/.*[:.]\([0-9][0-9]*\)$/pid_port=\1/p'
done

# The first process's Java, as `java -version` names it.
if [ -n "$first_java" ]; then
  echo "java_version=$("$first_java" -version 2>&1 | grep -i -m1 version)"
fi

# The jar's manifest as unzip reads it, in base64 on one line (the client
# reads the jar itself where this prints nothing).
if [ -f "$D/$JAR" ] && command -v unzip >/dev/null 2>&1 && command -v base64 >/dev/null 2>&1; then
  mf=$(unzip -p "$D/$JAR" META-INF/MANIFEST.MF 2>/dev/null | head -c 262144 | base64 -w 0)
  if [ -n "$mf" ]; then echo "manifest=$mf"; fi
fi

if [ "$DBR" = datalink ]; then
  if [ -f "$D/data/datalink.properties" ]; then
    grep -E '^[[:space:]]*DB_URL([[:space:]]|=|:)' "$D/data/datalink.properties" 2>/dev/null |
      sed 's/^/dbprop=/'
  fi
  if [ -f "$D/ondrix-datalink.env" ]; then
    grep -E '^[[:space:]]*(export[[:space:]]+)?DB_URL=' "$D/ondrix-datalink.env" 2>/dev/null |
      sed 's/^/dbenvfile=/'
  fi
elif [ -f "$D/data/work/database.config" ]; then
  echo "dbconf=$(tr -d '\r\n' <"$D/data/work/database.config")"
fi

for f in config/application.properties config/application.yml config/application.yaml \
  application.properties application.yml application.yaml; do
  [ -f "$D/$f" ] || continue
  case "$f" in
    *.properties)
      port=$(sed -n 's/^[[:space:]]*server\.port[[:space:]]*[=:][[:space:]]*\([0-9][0-9]*\).*/\1/p' \
        "$D/$f" | head -n 1)
      ;;
    *)
      port=$(awk '
        /^server\.port:/ { v = $2; gsub(/[^0-9]/, "", v); if (v != "") { print v; exit } }
        /^server:/ { inblk = 1; next }
        inblk && /^[^[:space:]#]/ { inblk = 0 }
        inblk && /^[[:space:]]+port:/ { v = $2; gsub(/[^0-9]/, "", v); if (v != "") { print v; exit } }
      ' "$D/$f")
      ;;
  esac
  if [ -n "$port" ]; then echo "cfgport=$port"; fi
done

if [ -f "$D/$MARKER" ]; then echo "marker=$(tr -d '\r\n' <"$D/$MARKER")"; fi

echo "disk_free_mb=$(df -Pk -- "$D" 2>/dev/null | awk 'NR == 2 {print int($4 / 1024)}')"
true
