#!/usr/bin/env bash
# The world seen from a real bench host: a product placed by `products place`
# runs there as its account on its default port (reachable inside the host and
# from this side), as a systemd unit on a host with the systemd layer, and the
# throw-away PostgreSQL takes a pg_dump run inside the host.
. "$(dirname "$0")/lib.sh"
need_root
BENCH=$(cd "$WORLD/.." && pwd)/bench
[ -x "$BENCH" ] || { echo "skipped: no bench command"; exit 77; }
world_out
TMP=$(mktemp -d)
chmod 755 "$TMP"
H=wt$$
HS=wts$$
cleanup() {
  "$BENCH" host down "$H" > /dev/null 2>&1
  "$BENCH" host down "$HS" > /dev/null 2>&1
  "$WORLD/pg" down "$TMP/pg"
  rm -rf "$TMP"
}
trap cleanup EXIT
good=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["good"])' "$WORLD_OUT/jdk/jdk.json")
on() { local h=$1; shift; "$BENCH" host exec "$h" -- bash -c "$*"; }
give_jdk() { on "$1" 'mkdir -p /opt/ondrix-jdk && tar -xzf - -C /opt/ondrix-jdk' < "$good"; }

t=$(now)
"$BENCH" host up "$H" --json "$TMP/h.json" > /dev/null || { echo "skipped: bench host up failed"; exit 77; }
echo "   host up in $(ms_since "$t") ms"
give_jdk "$H"
addr=$(jq_ 'd["addr"]' < "$TMP/h.json")

t=$(now)
"$WORLD/products" place "$H" ondrix-datalink /opt/ondrix-datalink --mode process --owner nopass \
  --behaviour schema_version=3 > /dev/null
check "place --mode process" [ $? -eq 0 ]
h=""
for _ in $(seq 1 200); do h=$(on "$H" 'curl -sf http://127.0.0.1:18680/api/health') && break; sleep 0.05; done
echo "   placed and healthy in $(ms_since "$t") ms"
eq "healthy inside the host on the default port" "UP 3" "$(echo "$h" | jq_ 'd["data"]["status"]+" "+d["data"]["schemaVersion"]')"
procs=$(on "$H" 'for p in $(pgrep -f -- /opt/ondrix-datalink/ondrix-datalink.jar); do
  case "$(readlink /proc/$p/exe)" in */java) echo "$(stat -c %U /proc/$p) $(readlink /proc/$p/exe)";; esac; done')
eq "one Java process, run by the account, through the JDK's java" \
  "nopass /opt/ondrix-jdk/jdk-21.0.5+11/bin/java" "$procs"
eq "reachable from this side at the host's address" UP \
  "$(curl -sf --max-time 2 "http://$addr:18680/api/health" | jq_ 'd["data"]["status"]')"
contains "token line in logs/console.out" "初始化令牌：" "$(on "$H" 'cat /opt/ondrix-datalink/logs/console.out')"

# PostgreSQL on the world address, dumped from inside the host.
if "$WORLD/pg" up "$TMP/pg" --json "$TMP/pg.json" > /dev/null; then
  far=$(jq_ 'd["hosts_host"]' < "$TMP/pg.json")
  if [ "$far" = null ]; then
    fail "pg has no address for the hosts"
  else
    port=$(jq_ 'd["port"]' < "$TMP/pg.json")
    pw=$(jq_ 'd["password"]' < "$TMP/pg.json")
    out=$(on "$H" "PGPASSWORD=$pw pg_dump -h $far -p $port -U meta -d meta -Fc -f /tmp/m.dump && pg_restore -l /tmp/m.dump")
    contains "pg_dump inside the host reaches the cluster" "TABLE DATA public datasource" "$out"
  fi
else
  fail "pg up"
fi

# A host with the systemd layer: the unit that install.sh registers.
if "$BENCH" host up "$HS" --systemd --json "$TMP/hs.json" > /dev/null 2>&1 && on "$HS" 'command -v systemctl' > /dev/null; then
  give_jdk "$HS"
  out=$("$WORLD/products" place "$HS" ondrix-wall /opt/ondrix-wall --mode systemd --owner sudopw 2>&1)
  check "place --mode systemd" [ $? -eq 0 ] || echo "$out" >&2
  h=""
  for _ in $(seq 1 200); do h=$(on "$HS" 'curl -sf http://127.0.0.1:9090/api/health') && break; sleep 0.05; done
  eq "unit healthy" UP "$(echo "$h" | jq_ 'd["status"]')"
  eq "unit active" active "$(on "$HS" 'systemctl is-active ondrix-wall')"
  contains "unit's WorkingDirectory" "WorkingDirectory=/opt/ondrix-wall" "$(on "$HS" 'systemctl cat ondrix-wall')"
else
  echo "   (no systemd layer yet: unit placement not checked)"
fi
finish
