#!/usr/bin/env bash
# The README's side-by-side figures: the assistant against OpenSSH and curl,
# whole command against whole command, same file, same host, the order
# rotating from round to round, medians of ROUNDS (default 5), on one test
# host whose link is changed between the rows: the plain veth ("bench
# link"), then vde_switch + wirefilter with a 20 ms and a 50 ms round trip
# and 20 ms with 1 % loss each way (bench host link).
#
#   upload  256 MiB of random bytes: `remote_bench upload` (connect, log in,
#           upload, close: the assistant's whole command) against `sftp`
#           (put from a batch) and `scp`, all as root with the same ed25519
#           key and the same key exchange (curve25519-sha256, libssh's);
#   run     run("true") on an open connection (the time of the call) against
#           `ssh … true` over a ControlMaster connection (the whole command);
#   download 300 MB over TLS from the bench's nginx, fetched from inside the
#           host's network namespace through its link: download_file against
#           `curl -o` (download_bench compare).
#
# Each row also gives the round trip that ping measured on the link, idle
# and while the uploads ran (the filter works in user space: a busy
# machine adds to it).
#
# Usage (as root): tests/bench/bench-table.sh [BUILD_DIR]     default build/release
#   ROUNDS=N   rounds per figure (odd; default 5)
#   ROWS="plain 20 50 20+1"   which rows
#   PARTS="upload run download"   which columns (the others print as "–")
# The binaries: cmake --build BUILD_DIR --target remote_bench download_bench
set -euo pipefail
HERE=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
ROUNDS=${ROUNDS:-5}
ROWS=${ROWS:-plain 20 50 20+1}
PARTS=${PARTS:-upload run download}
has_part() { case " $PARTS " in *" $1 "*) return 0 ;; esac; return 1; }
RUN_CALLS=20  # run("true") calls per round and tool
BENCH=$HERE/bench
RB=$BUILD/tests/e2e/remote/remote_bench
DB=$BUILD/tests/e2e/online/download_bench
HOST=btable

[ "$(id -u)" -eq 0 ] || { echo "bench-table: needs root (a bench host)" >&2; exit 77; }
need=("$RB")
if has_part download; then need+=("$DB"); fi
for b in "${need[@]}"; do
  [ -x "$b" ] || { echo "bench-table: $b missing (cmake --build $BUILD --target remote_bench download_bench)" >&2; exit 2; }
done
[ $((ROUNDS % 2)) = 1 ] || { echo "bench-table: ROUNDS must be odd (a median of its own)" >&2; exit 2; }

export ONDRIX_BENCH_DIR=${ONDRIX_BENCH_DIR:-/tmp/ondrix-bench-table}
WORK=$(mktemp -d /tmp/ondrix-bench-table.XXXXXX)
PING_PID="" ADDR=""
cleanup() {
  if [ -n "$PING_PID" ]; then kill "$PING_PID" 2>/dev/null || true; fi
  [ -S "$WORK/cm" ] && ssh -S "$WORK/cm" -O exit "root@$ADDR" >/dev/null 2>&1
  "$BENCH" host down "$HOST" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

log() { echo "bench-table: $*" >&2; }

"$BENCH" host down "$HOST" >/dev/null 2>&1 || true
"$BENCH" host up "$HOST" --json "$WORK/host.json" >/dev/null
J=$WORK/host.json
jget() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))
for k in sys.argv[2:]: d=d[k]
print(d)' "$J" "$@"; }
ADDR=$(jget host)
SSH_OPTS=(-F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes -i "$(jget keys ed25519)"
  -o "UserKnownHostsFile=$(jget known_hosts)" -o StrictHostKeyChecking=yes
  -o KexAlgorithms=curve25519-sha256)
BIG=$WORK/big.bin
head -c 268435456 /dev/urandom > "$BIG"

# shellcheck source-path=SCRIPTDIR source=measure.sh
. "$HERE/measure.sh"
# round trips (ms) out of ping's lines
ping_times() { sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' "$@"; }

up_ours() { "$RB" upload "$J" "$BIG" /root/ours.bin; }
up_sftp() { echo "put $BIG /root/sftp.bin" | sftp "${SSH_OPTS[@]}" -q -b - "root@$ADDR"; }
up_scp() { scp "${SSH_OPTS[@]}" -q "$BIG" "root@$ADDR:/root/scp.bin"; }
clean_host() { "$BENCH" host exec "$HOST" -- rm -f /root/ours.bin /root/ours.bin.part /root/ours.bin.part.ranges /root/sftp.bin /root/scp.bin; }

row() { # row LABEL [bench host link options]
  local label=$1 r k t; shift
  local R=$WORK/row-$label
  mkdir -p "$R"
  "$BENCH" host link "$HOST" "$@" > "$J"
  ping -n -c 20 -i 0.05 "$ADDR" > "$R/ping.idle"
  if has_part upload; then
    # uploads, ping running beside them
    ping -n -i 0.2 "$ADDR" > "$R/ping.load" 2>&1 &
    PING_PID=$!
    local tools=(ours sftp scp)
    for ((r = 0; r < ROUNDS; r++)); do
      for ((k = 0; k < 3; k++)); do
        t=${tools[$(((r + k) % 3))]}
        clean_host
        timed "up_$t" >> "$R/up.$t"
      done
      log "$label: upload round $((r + 1)): $(tail -qn1 "$R/up.ours" "$R/up.sftp" "$R/up.scp" 2>/dev/null | tr '\n' ' ')"
    done
    kill "$PING_PID"; wait "$PING_PID" 2>/dev/null || true; PING_PID=""
    clean_host
  fi
  has_part run || { has_part download && download_part "$label"; return 0; }
  # run("true") against ssh over a ControlMaster connection
  ssh "${SSH_OPTS[@]}" -o ControlMaster=yes -o "ControlPath=$WORK/cm" -o ControlPersist=yes -fN "root@$ADDR"
  for ((r = 0; r < ROUNDS; r++)); do
    if [ $((r % 2)) = 0 ]; then "$RB" run "$J" "$RUN_CALLS" >> "$R/run.ours"; fi
    for ((k = 0; k < RUN_CALLS; k++)); do
      timed ssh "${SSH_OPTS[@]}" -o "ControlPath=$WORK/cm" "root@$ADDR" true |
        awk '{ printf "%.3f\n", $1 * 1000 }' >> "$R/run.ssh"
    done
    if [ $((r % 2)) = 1 ]; then "$RB" run "$J" "$RUN_CALLS" >> "$R/run.ours"; fi
  done
  ssh -S "$WORK/cm" -O exit "root@$ADDR" >/dev/null 2>&1
  log "$label: run(\"true\") $(median "$R/run.ours") ms, ssh ControlMaster $(median "$R/run.ssh") ms"
  has_part download && download_part "$label"
  return 0
}

download_part() { # download_part LABEL
  local R=$WORK/row-$1
  "$DB" compare "$J" "$ROUNDS" > "$R/download"
  log "$1: $(grep RESULT "$R/download")"
}

mibs() { awk -v s="$1" 'BEGIN { printf "%.1f", 256 / s }'; }

for link in $ROWS; do
  case $link in
    plain) row plain --off ;;
    *+*) row "$link" --delay "${link%+*}" --loss "${link#*+}" ;;
    *) row "$link" --delay "$link" ;;
  esac
done

echo
echo "Whole commands, same file, same host, order rotating, median of $ROUNDS ($(date -u +%Y-%m-%d), $(nproc) cores):"
echo
echo "| link (ping idle / under load) | 256 MiB upload: assistant | sftp | scp | assistant ÷ faster OpenSSH | \`run(\"true\")\` | ssh ControlMaster | 300 MB download: assistant | curl -o |"
echo "|---|---|---|---|---|---|---|---|---|"
for link in $ROWS; do
  R=$WORK/row-$link
  case $link in
    plain) name="bench link" ;;
    *+*) name="${link%+*} ms + ${link#*+} % loss" ;;
    *) name="$link ms" ;;
  esac
  ping_times "$R/ping.idle" > "$R/ping.idle.ms"
  up="– | – | – | –" run="– | –" dl="– | –" load="–"
  if has_part upload; then
    ping_times "$R/ping.load" > "$R/ping.load.ms"
    load=$(printf '%.2f' "$(median "$R/ping.load.ms")")
    o=$(median "$R/up.ours") s=$(median "$R/up.sftp") c=$(median "$R/up.scp")
    ratio=$(awk -v o="$o" -v s="$s" -v c="$c" 'BEGIN { b = s < c ? s : c; printf "%.2f", b / o }')
    up="$(mibs "$o") MiB/s | $(mibs "$s") | $(mibs "$c") | ${ratio}×"
  fi
  if has_part run; then
    run=$(printf '%.2f ms | %.2f ms' "$(median "$R/run.ours")" "$(median "$R/run.ssh")")
  fi
  if has_part download; then
    read -r d_ours d_curl < <(sed -n 's/^RESULT ours_s=\([0-9.]*\) curl_s=\([0-9.]*\)$/\1 \2/p' "$R/download")
    dl=$(printf '%.2f s | %.2f s' "$d_ours" "$d_curl")
  fi
  printf '| %s (%.2f / %s ms) | %s | %s | %s |\n' \
    "$name" "$(median "$R/ping.idle.ms")" "$load" "$up" "$run" "$dl"
done
