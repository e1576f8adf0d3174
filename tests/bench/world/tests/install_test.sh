#!/usr/bin/env bash
# The packages' install.sh registers and starts the unit the way the assistant
# relies on (WorkingDirectory=, the java of PATH, JVM_XMX, User=, VQR_DATA_DIR),
# refuses a too old Java, and `products place --mode none` lays out a product
# with its behaviour file and database configuration. Runs in a private mount
# namespace with a scratch /etc/systemd/system and a minimal stand-in for
# systemctl, so that nothing of this machine's /etc is touched.
. "$(dirname "$0")/lib.sh"
need_root
if [ "${1:-}" != --inside ]; then
  world_out
  export WORLD_OUT
  exec unshare --mount --propagation private bash "$0" --inside
fi
TMP=$(mktemp -d)
chmod 755 "$TMP"
mount -t tmpfs tmpfs /etc/systemd/system 2>/dev/null || { mkdir -p /etc/systemd/system && mount -t tmpfs tmpfs /etc/systemd/system; }
cleanup() {
  local f
  for f in "$TMP"/run/*.pid; do [ -f "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null; done
  rm -rf "$TMP"
}
trap cleanup EXIT

# The stand-in: start/restart run ExecStart= in WorkingDirectory= with the
# unit's Environment= and User=; everything else is only recorded.
mkdir -p "$TMP/bin" "$TMP/run"
cat > "$TMP/bin/systemctl" <<EOF
#!/usr/bin/env bash
echo "\$*" >> $TMP/run/calls
case "\$1" in
  start|restart)
    u=/etc/systemd/system/\$2.service
    wd=\$(sed -n 's/^WorkingDirectory=//p' "\$u")
    ex=\$(sed -n 's/^ExecStart=//p' "\$u")
    us=\$(sed -n 's/^User=//p' "\$u")
    mapfile -t envs < <(sed -n 's/^Environment=//p' "\$u")
    cd "\$wd" || exit 1
    if [ -n "\$us" ]; then
      setsid setpriv --reuid "\$us" --regid "\$(id -g "\$us")" --init-groups env "\${envs[@]}" \$ex > $TMP/run/\$2.journal 2>&1 < /dev/null &
    else
      setsid env "\${envs[@]}" \$ex > $TMP/run/\$2.journal 2>&1 < /dev/null &
    fi
    echo \$! > $TMP/run/\$2.pid ;;
esac
exit 0
EOF
chmod 755 "$TMP/bin/systemctl"
mkdir -p "$TMP/jdk"
tar -xzf "$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["good"])' "$WORLD_OUT/jdk/jdk.json")" -C "$TMP/jdk"
JBIN=$(echo "$TMP"/jdk/*/bin)
declare -A VER=([ondrix-report]=2.0.71 [ondrix-wall]=2.0.71 [ondrix-datalink]=1.3.0)
id nobody > /dev/null 2>&1 && OWNER=nobody

for k in ondrix-report ondrix-datalink; do
  d=$TMP/opt/$k
  mkdir -p "$TMP/opt"
  unzip -q "$WORLD_OUT/products/$k-${VER[$k]}.zip" -d "$TMP/opt"
  mv "$TMP/opt/$k-${VER[$k]}" "$d"
  mkdir -p "$d/data" "$d/logs"
  chmod 755 "$TMP/opt"
  port=$(free_port)
  sed -i "s/^server.port=.*/server.port=$port/" "$d/config/application.properties"
  # datalink: only data/ and logs/ belong to the account
  if [ "$k" = ondrix-datalink ]; then chown -R "$OWNER": "$d/data" "$d/logs"; else chown -R "$OWNER": "$d"; fi
  out=$(cd "$d" && env PATH="$JBIN:$TMP/bin:/usr/bin:/bin" JVM_XMX=96m bash ./install.sh install prod 2>&1)
  eq "$k install.sh exits 0" 0 "$?"
  unit=$(cat "/etc/systemd/system/$k.service" 2>/dev/null)
  contains "$k unit: WorkingDirectory" "WorkingDirectory=$d" "$unit"
  contains "$k unit: ExecStart uses the java of PATH and JVM_XMX" "ExecStart=$JBIN/java -Xmx96m" "$unit"
  contains "$k unit: ExecStart names the jar by its full path" "-jar $d/$k.jar --spring.profiles.active=prod" "$unit"
  contains "$k unit: User= the installation's account" "User=$OWNER" "$unit"
  contains "$k unit: restarted after a crash" "Restart=on-failure" "$unit"
  if [ "$k" = ondrix-datalink ]; then
    contains "$k unit: VQR_DATA_DIR" "Environment=VQR_DATA_DIR=$d/data" "$unit"
  fi
  contains "$k install.sh: daemon-reload, enable, restart" "daemon-reload enable $k restart $k" "$(tr '\n' ' ' < "$TMP/run/calls")"
  : > "$TMP/run/calls"
  ok=0
  for _ in $(seq 1 500); do curl -sf "http://127.0.0.1:$port/api/health" > /dev/null && { ok=1; break; }; sleep 0.02; done
  eq "$k runs as the unit and answers" 1 "$ok"
  [ $ok = 1 ] || { cat "$TMP/run/$k.journal" >&2; continue; }
  info=$(curl -s "http://127.0.0.1:$port/api/fake/info")
  eq "$k runs as $OWNER" "$OWNER" "$(echo "$info" | jq_ 'd["user"]')"
  check "$k heap follows JVM_XMX" [ "$(echo "$info" | jq_ 'd["maxMemory"]')" -le $((96 * 1024 * 1024)) ]
done

# A Java below the package's Java-Version is refused, and so is a server without systemctl.
mkdir -p "$TMP/j17"
ln -s "$(readlink -f "$(command -v java)")" "$TMP/j17/java"
out=$(cd "$TMP/opt/ondrix-report" && env PATH="$TMP/j17:$TMP/bin:/usr/bin:/bin" bash ./install.sh install prod 2>&1)
eq "install.sh refuses Java 17" 1 "$?"
contains "install.sh names the Java it needs" "需要 Java 21 或更高" "$out"
out=$(cd "$TMP/opt/ondrix-report" && env PATH="$JBIN:/usr/bin:/bin" bash ./install.sh install prod 2>&1)
eq "install.sh without systemctl fails" 1 "$?"

# Fixture placement without starting: files, behaviour, database configuration.
PLACE_DB_USER=meta PLACE_DB_PASSWORD=secret "$WORLD/products" place local ondrix-datalink "$TMP/srv/dl" \
  --mode none --behaviour waiting=true --behaviour schema_version=5 --db jdbc:postgresql://db:5432/meta \
  --port 18777 --java "$JBIN/java" > /dev/null
eq "place: behaviour file" "waiting=true schema_version=5" "$(tr '\n' ' ' < "$TMP/srv/dl/data/fake-behaviour.properties" | sed 's/ $//')"
eq "place: datalink.properties" "DB_URL=jdbc:postgresql://db:5432/meta DB_USERNAME=meta DB_PASSWORD=secret" \
  "$(tr '\n' ' ' < "$TMP/srv/dl/data/datalink.properties" | sed 's/ $//')"
contains "place: port in config/application.properties" "server.port=18777" "$(cat "$TMP/srv/dl/config/application.properties")"
check "place --mode none starts nothing" bash -c "! curl -s -o /dev/null --max-time 1 http://127.0.0.1:18777/"
"$WORLD/products" place local ondrix-wall "$TMP/srv/wall" --mode none --version 2.1.0 \
  --db jdbc:postgresql://db:5432/wall --java "$JBIN/java" > /dev/null
contains "place: report/wall database.config" '"url": "jdbc:postgresql://db:5432/wall"' "$(cat "$TMP/srv/wall/data/work/database.config")"
contains "place --version builds that version" "Product-Version: 2.1.0" "$(unzip -p "$TMP/srv/wall/ondrix-wall.jar" META-INF/MANIFEST.MF)"
finish
