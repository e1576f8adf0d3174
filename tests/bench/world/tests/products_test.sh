#!/usr/bin/env bash
# The fake products honour the product contract: packages, manifests, health
# and version endpoints, logs, start variables, and every behaviour switch.
. "$(dirname "$0")/lib.sh"
world_out
TMP=$(mktemp -d)
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]+"${PIDS[@]}"}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$TMP"
}
trap cleanup EXIT

mkdir -p "$TMP/jdk"
tar -xzf "$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["good"])' "$WORLD_OUT/jdk/jdk.json")" -C "$TMP/jdk"
JAVA_BIN=$(echo "$TMP"/jdk/*/bin)
declare -A VER=([ondrix-report]=2.0.71 [ondrix-wall]=2.0.71 [ondrix-datalink]=1.3.0)
declare -A CLS=([ondrix-report]=OndrixDataApplication [ondrix-wall]=OndrixWallApplication
                [ondrix-datalink]=QXDataLinkBackendApplication)

# --- packages and manifests -------------------------------------------------
for k in ondrix-report ondrix-wall ondrix-datalink; do
  z=$WORLD_OUT/products/$k-${VER[$k]}.zip
  list=$(unzip -Z1 "$z")
  for f in "$k.jar" install.sh start.sh config/application.properties; do
    contains "$k package holds $f in its top folder" "$k-${VER[$k]}/$f" "$list"
  done
  mf=$(unzip -p "$z" "$k-${VER[$k]}/$k.jar" > "$TMP/m.jar" && unzip -p "$TMP/m.jar" META-INF/MANIFEST.MF | tr -d '\r')
  contains "$k manifest Product-Version" "Product-Version: ${VER[$k]}" "$mf"
  contains "$k manifest Java-Version" "Java-Version: 21" "$mf"
  contains "$k manifest Start-Class" "Start-Class: com.ondrix.fake.${CLS[$k]}" "$mf"
done

# install KEY NAME [behaviour lines...] -> prints the installation folder
install_fake() {
  local k=$1 name=$2; shift 2
  mkdir -p "$TMP/$name"
  unzip -q "$WORLD_OUT/products/$k-${VER[$k]}.zip" -d "$TMP/$name"
  local d=$TMP/$name/$k-${VER[$k]}
  mkdir -p "$d/data"
  [ $# -gt 0 ] && printf '%s\n' "$@" > "$d/data/fake-behaviour.properties"
  echo "$d"
}
# start DIR PORT [VAR=value...]: start.sh with the fake JDK first on PATH
start_fake() {
  local d=$1 port=$2; shift 2
  (cd "$d" && env PATH="$JAVA_BIN:/usr/bin:/bin" SERVER_PORT="$port" "$@" bash ./start.sh prod > /dev/null)
  PIDS+=("$(cat "$d"/*.pid)")
}
# health PORT -> body (empty when no 200 answer)
health() { curl -sf --max-time 2 "http://127.0.0.1:$1/api/health"; }
# wait_health PORT LIMIT_MS -> ms until the first 200 answer, or fails
wait_health() {
  local t i
  t=$(now)
  for ((i = 0; i < $2 / 20; i++)); do
    health "$1" > /dev/null && { ms_since "$t"; return 0; }
    sleep 0.02
  done
  return 1
}

# --- each product, default behaviour: up within a second ---------------------
for k in ondrix-report ondrix-wall ondrix-datalink; do
  d=$(install_fake "$k" "plain-$k")
  port=$(free_port)
  t=$(now)
  start_fake "$d" "$port"
  if wait_health "$port" 5000 > /dev/null; then
    ms=$(ms_since "$t")
    echo "   $k healthy after $ms ms"
    # The goal is a second; a loaded CI machine gets some slack, a product
    # that sleeps before it listens still fails.
    check "$k answers its health endpoint in time" [ "$ms" -lt 3000 ]
  else
    fail "$k never answered"; continue
  fi
  body=$(health "$port")
  pid=$(cat "$d/$k.pid")
  if [ "$k" = ondrix-datalink ]; then
    eq "$k wraps its health record in data" UP "$(echo "$body" | jq_ 'd["data"]["status"]')"
    eq "$k has no version endpoint" 404 "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/app/version")"
    for f in console.out ondrix-datalink.log; do
      tok=$(grep -ao '初始化令牌：[A-Za-z0-9_-]*' "$d/logs/$f" | head -n1)
      check "$k prints a setup token of 16+ characters in logs/$f" [ "${#tok}" -ge 22 ]
    done
  else
    eq "$k health record is not wrapped" UP "$(echo "$body" | jq_ 'd["status"]')"
    eq "$k version endpoint" "${VER[$k]}" "$(curl -s "http://127.0.0.1:$port/api/app/version" | jq_ 'd["version"]')"
    for f in console.out ondrix-data-info.log; do
      check "$k writes logs/$f" grep -q "Started ${CLS[$k]}" "$d/logs/$f"
    done
  fi
  for m in mode bootstrapped dbConfigured dbReachable lastError activeNodes adminInitialized schemaVersion version; do
    [[ "$body" == *"\"$m\":"* ]] || fail "$k health lacks $m"
  done
  exe=$(readlink "/proc/$pid/exe")
  eq "$k process runs the fake JDK's bin/java" "$JAVA_BIN/java" "$exe"
  contains "$k command line names the jar by its full path" "$d/$k.jar" "$(tr '\0' ' ' < "/proc/$pid/cmdline")"
done

# --- behaviour switches (started together, checked afterwards) -----------------
declare -A P
for n in delayed never never503 boot waiting cluster schema version atver sigterm plainterm second conf xmx db live prof mgmt; do
  P[$n]=$(free_port)
done
P[second2]=$(free_port)
P[prof2]=$(free_port)
P[mgmt2]=$(free_port)
start_fake "$(install_fake ondrix-report never never_healthy=closed)" "${P[never]}"
start_fake "$(install_fake ondrix-report never503 never_healthy=true)" "${P[never503]}"
# The switches that change with time start first; their later state is
# checked once the others have been looked at.
t_timed=$(now)
start_fake "$(install_fake ondrix-report delayed healthy_after_ms=2500)" "${P[delayed]}"
start_fake "$(install_fake ondrix-wall boot bootstrapped_after_ms=2500)" "${P[boot]}"
start_fake "$(install_fake ondrix-datalink waiting waiting=true waiting_for_ms=2500)" "${P[waiting]}"
wait_health "${P[boot]}" 2000 > /dev/null || fail "boot: no health answer"
wait_health "${P[waiting]}" 2000 > /dev/null || fail "waiting: no health answer"
check "healthy_after_ms: not answering before the delay" bash -c "! curl -s -o /dev/null --max-time 1 http://127.0.0.1:${P[delayed]}/api/health"
eq "bootstrapped_after_ms: up but not bootstrapped at first" false "$(health "${P[boot]}" | jq_ 'd["bootstrapped"]')"
w=$(health "${P[waiting]}")
eq "waiting: mode" waiting "$(echo "$w" | jq_ 'd["data"]["mode"]')"
eq "waiting: database unreachable" false "$(echo "$w" | jq_ 'd["data"]["dbReachable"]')"
contains "waiting: lastError carries a password" "password=" "$(echo "$w" | jq_ 'd["data"]["lastError"]')"
start_fake "$(install_fake ondrix-datalink cluster cluster_nodes=3 bootstrapped=true)" "${P[cluster]}"
start_fake "$(install_fake ondrix-datalink schema schema_version=42 print_token=true)" "${P[schema]}" VQR_SETUP_TOKEN=from-the-deployer-123456
start_fake "$(install_fake ondrix-wall version version=9.9.9)" "${P[version]}"
start_fake "$(install_fake ondrix-report atver "version@2.0.71=3.0.0" "never_healthy@2.0.72=true")" "${P[atver]}"
start_fake "$(install_fake ondrix-report sigterm ignore_sigterm=true)" "${P[sigterm]}"
start_fake "$(install_fake ondrix-report plainterm)" "${P[plainterm]}"
start_fake "$(install_fake ondrix-wall second "second_port=${P[second2]}")" "${P[second]}"
start_fake "$(install_fake ondrix-report mgmt "second_port=${P[mgmt2]}" second_port_health=false)" "${P[mgmt]}"
start_fake "$(install_fake ondrix-report xmx)" "${P[xmx]}" JVM_XMX=64m
start_fake "$(install_fake ondrix-datalink db)" "${P[db]}" DB_URL=jdbc:postgresql://127.0.0.1:1/meta
d_live=$(install_fake ondrix-report live)
start_fake "$d_live" "${P[live]}"
# server.port from config/application.properties when SERVER_PORT is not set
d_conf=$(install_fake ondrix-wall conf)
sed -i "s/^server.port=.*/server.port=${P[conf]}/" "$d_conf/config/application.properties"
(cd "$d_conf" && env PATH="$JAVA_BIN:/usr/bin:/bin" bash ./start.sh prod > /dev/null)
PIDS+=("$(cat "$d_conf/ondrix-wall.pid")")
# the active profile's file wins over config/application.properties
d_prof=$(install_fake ondrix-wall prof)
sed -i "s/^server.port=.*/server.port=${P[prof2]}/" "$d_prof/config/application.properties"
echo "server.port=${P[prof]}" > "$d_prof/config/application-prod.properties"
(cd "$d_prof" && env PATH="$JAVA_BIN:/usr/bin:/bin" bash ./start.sh prod > /dev/null)
PIDS+=("$(cat "$d_prof/ondrix-wall.pid")")

for n in cluster schema version atver sigterm plainterm second conf xmx db live prof mgmt; do
  wait_health "${P[$n]}" 8000 > /dev/null || fail "$n: no health answer"
done
c=$(health "${P[cluster]}")
eq "cluster: mode" CLUSTER "$(echo "$c" | jq_ 'd["data"]["mode"]')"
eq "cluster: activeNodes" 3 "$(echo "$c" | jq_ 'd["data"]["activeNodes"]')"
eq "schema_version reported" 42 "$(health "${P[schema]}" | jq_ 'd["data"]["schemaVersion"]')"
for ((i = 0; i < 100; i++)); do grep -q 初始化令牌 "$TMP/schema/ondrix-datalink-1.3.0/logs/console.out" 2>/dev/null && break; sleep 0.05; done
contains "token from VQR_SETUP_TOKEN is explained, not printed" "初始化令牌：（使用部署时设置的 VQR_SETUP_TOKEN）" \
  "$(cat "$TMP/schema/ondrix-datalink-1.3.0/logs/console.out")"
eq "version: health reports the other version" 9.9.9 "$(health "${P[version]}" | jq_ 'd["version"]')"
eq "version: version endpoint too" 9.9.9 "$(curl -s "http://127.0.0.1:${P[version]}/api/app/version" | jq_ 'd["version"]')"
eq "KEY@VERSION applies to the running version only" "3.0.0 UP" \
  "$(health "${P[atver]}" | jq_ 'd["version"]+" "+d["status"]')"
eq "second_port answers too" UP "$(health "${P[second2]}" | jq_ 'd["status"]')"
eq "server.port of config/application.properties" UP "$(health "${P[conf]}" | jq_ 'd["status"]')"
eq "server.port of config/application-prod.properties" UP "$(health "${P[prof]}" | jq_ 'd["status"]')"
check "the plain file's port is not opened beside the profile's" bash -c "! curl -s -o /dev/null --max-time 1 http://127.0.0.1:${P[prof2]}/"
eq "second_port_health=false: the main port answers health" UP "$(health "${P[mgmt]}" | jq_ 'd["status"]')"
eq "second_port_health=false: the second port answers 404 to health" 404 \
  "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${P[mgmt2]}/api/health")"
eq "second_port_health=false: the second port serves the rest" 2.0.71 \
  "$(curl -s "http://127.0.0.1:${P[mgmt2]}/api/fake/info" | jq_ 'd["version"]')"
mx=$(curl -s "http://127.0.0.1:${P[xmx]}/api/fake/info" | jq_ 'd["maxMemory"]')
check "JVM_XMX=64m limits the heap (maxMemory $mx)" [ "$mx" -le $((64 * 1024 * 1024)) ]
db=$(health "${P[db]}")
eq "DB_URL: configured, bootstrapped, unreachable" "true true false" \
  "$(echo "$db" | jq_ '" ".join(str(d["data"][k]).lower() for k in ("dbConfigured","bootstrapped","dbReachable"))')"
check "DB_URL: no token printed once bootstrapped" bash -c "! grep -q 初始化令牌 $TMP/db/ondrix-datalink-1.3.0/logs/console.out"
wait_port() { local i; for ((i = 0; i < 200; i++)); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.02; done; return 1; }
wait_port "${P[never503]}"
eq "never_healthy=true answers 503" 503 "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:${P[never503]}/api/health")"
# the behaviour file is read again when it changes
echo "cluster_nodes=2" > "$d_live/data/fake-behaviour.properties"
eq "behaviour file changed at run time" CLUSTER "$(health "${P[live]}" | jq_ 'd["mode"]')"
# signals
sp=$(cat "$TMP/sigterm/ondrix-report-2.0.71/ondrix-report.pid")
pp=$(cat "$TMP/plainterm/ondrix-report-2.0.71/ondrix-report.pid")
kill -TERM "$sp" "$pp"
# A JVM on a loaded machine may take a while to exit; then the other one has
# had the same time to (wrongly) end.
for ((i = 0; i < 250; i++)); do dead "$pp" && break; sleep 0.02; done
sleep 0.2
check "ignore_sigterm: still running after SIGTERM" alive "$sp"
check "default: SIGTERM ends the product" dead "$pp"
check "default: shutdown is logged" grep -q "Shutting down" "$TMP/plainterm/ondrix-report-2.0.71/logs/ondrix-data-info.log"
# later states
left=$((3000 - $(ms_since "$t_timed")))
[ "$left" -gt 0 ] && sleep "$("$PY" -c "print($left/1000)")"
eq "healthy_after_ms: answers after the delay" UP "$(health "${P[delayed]}" | jq_ 'd["status"]')"
eq "bootstrapped_after_ms: bootstrapped later" true "$(health "${P[boot]}" | jq_ 'd["bootstrapped"]')"
eq "waiting_for_ms: waiting mode ends" STANDALONE "$(health "${P[waiting]}" | jq_ 'd["data"]["mode"]')"
check "never_healthy=closed never opens its port" bash -c "! curl -s -o /dev/null --max-time 1 http://127.0.0.1:${P[never]}/api/health"

# exits at once, with the chosen code and an error log line
d_exit=$(install_fake ondrix-report exit exit_at_start=3)
(cd "$d_exit" && PATH="$JAVA_BIN:/usr/bin:/bin" SERVER_PORT=$(free_port) java -jar "$d_exit/ondrix-report.jar" > /dev/null 2>&1)
eq "exit_at_start: exit code" 3 "$?"
check "exit_at_start: error log line" grep -q "exit at start" "$d_exit/logs/ondrix-data-error.log"

finish
