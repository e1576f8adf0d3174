#!/bin/bash
# Describes a server before anything is installed on it: one key=value line
# per fact. Placeholders are filled (shell-quoted) by the assistant.
D=__DIR__
P=__PORT__
SVC=__SVC__
JAR=__JAR__

echo "os=$(uname -s 2>/dev/null)"
echo "arch=$(uname -m 2>/dev/null)"

if [ -r /etc/os-release ]; then
  # shellcheck disable=SC1091
  . /etc/os-release 2>/dev/null
  echo "distro=${PRETTY_NAME:-$ID}"
  echo "distro_id=$ID"
  echo "distro_like=${ID_LIKE:-}"
fi

if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  echo "systemd=1"
else
  echo "systemd=0"
fi

echo "mem_mb=$(awk '/^MemTotal:/ {print int($2 / 1024); exit}' /proc/meminfo 2>/dev/null)"
echo "cpus=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null)"

d=$D
while [ -n "$d" ] && [ ! -d "$d" ]; do
  d=$(dirname -- "$d")
done
df_line=$(df -Pk -- "${d:-/}" 2>/dev/null | awk 'NR == 2')
if [ -n "$df_line" ]; then
  echo "disk_free_mb=$(echo "$df_line" | awk '{print int($4 / 1024)}')"
  echo "disk_mount=$(echo "$df_line" | awk '{print $6}')"
fi

seen=" "
probe_java() {
  j=$1
  [ -n "$j" ] && [ -x "$j" ] || return 0
  real=$(readlink -f -- "$j" 2>/dev/null) || real=$j
  [ -n "$real" ] || real=$j
  case "$seen" in *" $real "*) return 0 ;; esac
  seen="$seen$real "
  line=$("$real" -version 2>&1 | grep -i -m1 version)
  ver=$(printf '%s\n' "$line" | sed -n 's/.*[Vv][Ee][Rr][Ss][Ii][Oo][Nn] *"\([^"]*\)".*/\1/p')
  [ -n "$ver" ] || ver=$line
  echo "java=$real|$ver"
}
if [ -n "${JAVA_HOME:-}" ]; then probe_java "$JAVA_HOME/bin/java"; fi
probe_java "$(command -v java 2>/dev/null)"
for j in /opt/ondrix-jdk/*/bin/java /usr/lib/jvm/*/bin/java /usr/lib/jvm/*/jre/bin/java \
  /usr/java/*/bin/java /usr/local/*/bin/java /opt/*/bin/java /opt/*/*/bin/java; do
  probe_java "$j"
done

jp=$(command -v java 2>/dev/null)
if [ -n "$jp" ]; then jp=$(readlink -f -- "$jp" 2>/dev/null || echo "$jp"); fi
echo "java_path=$jp"

libs=$(ldconfig -p 2>/dev/null)
case "$libs" in *libfreetype.so*) echo "freetype=1" ;; *) echo "freetype=0" ;; esac
case "$libs" in *libfontconfig.so*) echo "fontconfig=1" ;; *) echo "fontconfig=0" ;; esac

listens() {
  awk -v p="$P" 'NR > 1 { if ($4 ~ ("[:.]" p "$")) found = 1 } END { exit !found }'
}
busy=0
if command -v ss >/dev/null 2>&1; then
  ss -ltn 2>/dev/null | listens && busy=1
elif command -v netstat >/dev/null 2>&1; then
  netstat -ltn 2>/dev/null | awk 'NR > 1' | listens && busy=1
elif (exec 3<>"/dev/tcp/127.0.0.1/$P") 2>/dev/null; then
  busy=1
fi
echo "port_busy=$busy"

if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then
  echo "fw=firewalld"
  if firewall-cmd --query-port="$P/tcp" >/dev/null 2>&1; then echo "fw_open=1"; else echo "fw_open=0"; fi
elif command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -q "Status: active"; then
  echo "fw=ufw"
  if ufw status 2>/dev/null | grep -Eq "^$P(/tcp)?[[:space:]].*ALLOW"; then
    echo "fw_open=1"
  else
    echo "fw_open=0"
  fi
else
  echo "fw=none"
fi

for t in tar gzip sha256sum setsid; do
  if command -v "$t" >/dev/null 2>&1; then echo "tool_$t=1"; else echo "tool_$t=0"; fi
done

# Every manager found, so that the assistant can take the one that belongs
# to the server's family rather than the first that happens to be there.
pkgs=""
for m in dnf yum apt-get zypper; do
  if command -v "$m" >/dev/null 2>&1; then
    [ -n "$pkgs" ] || echo "pkg=$m"
    pkgs="$pkgs${pkgs:+ }$m"
  fi
done
echo "pkgs=$pkgs"

if [ -e "$D" ]; then
  echo "dir_exists=1"
  # The entry count is all that is wanted, so ls -A is safe here.
  # shellcheck disable=SC2012
  echo "dir_entries=$(ls -A -- "$D" 2>/dev/null | wc -l | tr -d ' ')"
fi
if [ -f "$D/$JAR" ]; then echo "dir_has_jar=1"; fi

U=/etc/systemd/system/$SVC.service
if [ -f "$U" ]; then
  echo "unit=1"
  echo "unit_dir=$(sed -n 's/^[[:space:]]*WorkingDirectory=//p' "$U" | head -n 1)"
fi
true
