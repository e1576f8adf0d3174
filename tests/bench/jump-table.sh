#!/usr/bin/env bash
# The README's figures for a server reached through one jump host: the
# assistant against OpenSSH, whole command against whole command, same file,
# same hosts, the order rotating from round to round, medians of ROUNDS
# (default 5). Two bench hosts: the jump host, on a delayed link from this
# machine, and the server, on a delayed private link behind it (both made
# with vde_switch + wirefilter, DELAY ms round trip each, default 20).
#
#   upload  256 MiB of random bytes: `jump_bench upload` (both logins, the
#           upload, close) against `scp -J`, as root with the same ed25519
#           key and key exchange (curve25519-sha256) on both hops;
#   run     run("true") on an open connection through the jump host (the
#           time of the call) against `ssh … true` over a ControlMaster
#           connection made with `ssh -J` (the whole command).
#
# Usage (as root): tests/bench/jump-table.sh [BUILD_DIR]     default build/release
#   ROUNDS=N   rounds per figure (odd; default 5)
#   DELAY=MS   round trip of each link (default 20)
# The binary: cmake --build BUILD_DIR --target jump_bench
set -euo pipefail
HERE=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build/release}" && pwd)
ROUNDS=${ROUNDS:-5}
DELAY=${DELAY:-20}
RUN_CALLS=20
BENCH=$HERE/bench
JB=$BUILD/tests/e2e/jump/jump_bench
JUMP=jtab-jump
TARGET=jtab-srv

[ "$(id -u)" -eq 0 ] || { echo "jump-table: needs root (bench hosts)" >&2; exit 77; }
[ -x "$JB" ] || { echo "jump-table: $JB missing (cmake --build $BUILD --target jump_bench)" >&2; exit 2; }
[ $((ROUNDS % 2)) = 1 ] || { echo "jump-table: ROUNDS must be odd" >&2; exit 2; }

export ONDRIX_BENCH_DIR=${ONDRIX_BENCH_DIR:-/tmp/ondrix-jump-table}
WORK=$(mktemp -d /tmp/ondrix-jump-table.XXXXXX)
cleanup() {
  [ -S "$WORK/cm" ] && ssh -F "$WORK/ssh_config" -S "$WORK/cm" -O exit "root@$T" >/dev/null 2>&1
  "$BENCH" host down "$TARGET" >/dev/null 2>&1 || true
  "$BENCH" host down "$JUMP" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
log() { echo "jump-table: $*" >&2; }

"$BENCH" host down "$TARGET" >/dev/null 2>&1 || true
"$BENCH" host down "$JUMP" >/dev/null 2>&1 || true
"$BENCH" host up "$JUMP" --delay "$DELAY" --json "$WORK/jump.json" >/dev/null
"$BENCH" host up "$TARGET" --behind "$JUMP" --behind-delay "$DELAY" --json "$WORK/target.json" >/dev/null
jget() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))
for k in sys.argv[2:]: d=d[k]
print(d)' "$@"; }
B=$(jget "$WORK/jump.json" host)
T=$(jget "$WORK/target.json" behind "$JUMP")
# One configuration for both hops (scp -J and ssh -J hand it to the jump
# connection too): the bench's key, pinned host keys, libssh's key exchange.
cat "$(jget "$WORK/jump.json" known_hosts)" "$(jget "$WORK/target.json" known_hosts)" > "$WORK/known_hosts"
cat > "$WORK/ssh_config" <<CONF
Host *
  BatchMode yes
  IdentitiesOnly yes
  IdentityFile $(jget "$WORK/target.json" keys ed25519)
  UserKnownHostsFile $WORK/known_hosts
  StrictHostKeyChecking yes
  KexAlgorithms curve25519-sha256
CONF
BIG=$WORK/big.bin
head -c 268435456 /dev/urandom > "$BIG"

# shellcheck source-path=SCRIPTDIR source=measure.sh
. "$HERE/measure.sh"

up_ours() { "$JB" upload "$WORK/jump.json" "$WORK/target.json" "$BIG" /root/ours.bin; }
up_scp() { scp -F "$WORK/ssh_config" -q -J "root@$B" "$BIG" "root@$T:/root/scp.bin"; }
clean_host() { "$BENCH" host exec "$TARGET" -- rm -f /root/ours.bin /root/ours.bin.part /root/scp.bin; }

tools=(ours scp)
for ((r = 0; r < ROUNDS; r++)); do
  for ((k = 0; k < 2; k++)); do
    t=${tools[$(((r + k) % 2))]}
    clean_host
    timed "up_$t" >> "$WORK/up.$t"
  done
  log "upload round $((r + 1)): ours $(tail -n1 "$WORK/up.ours") s, scp -J $(tail -n1 "$WORK/up.scp") s"
done
clean_host

ssh -F "$WORK/ssh_config" -J "root@$B" -o ControlMaster=yes -o "ControlPath=$WORK/cm" \
  -o ControlPersist=yes -fN "root@$T"
for ((r = 0; r < ROUNDS; r++)); do
  if [ $((r % 2)) = 0 ]; then "$JB" run "$WORK/jump.json" "$WORK/target.json" "$RUN_CALLS" >> "$WORK/run.ours"; fi
  for ((k = 0; k < RUN_CALLS; k++)); do
    timed ssh -F "$WORK/ssh_config" -o "ControlPath=$WORK/cm" "root@$T" true |
      awk '{ printf "%.3f\n", $1 * 1000 }' >> "$WORK/run.ssh"
  done
  if [ $((r % 2)) = 1 ]; then "$JB" run "$WORK/jump.json" "$WORK/target.json" "$RUN_CALLS" >> "$WORK/run.ours"; fi
done

o=$(median "$WORK/up.ours") s=$(median "$WORK/up.scp")
ro=$(median "$WORK/run.ours") rs=$(median "$WORK/run.ssh")
echo
echo "Through one jump host, $DELAY ms round trip on each link, median of $ROUNDS ($(date -u +%Y-%m-%d), $(nproc) cores):"
echo
echo "| figure | assistant | OpenSSH | assistant ÷ OpenSSH |"
echo "|---|---|---|---|"
awk -v o="$o" -v s="$s" 'BEGIN { printf "| 256 MiB upload (whole command) | %.2f s (%.1f MiB/s) | scp -J %.2f s (%.1f MiB/s) | %.2f× the speed |\n", o, 256 / o, s, 256 / s, s / o }'
awk -v o="$ro" -v s="$rs" 'BEGIN { printf "| run(\"true\") on an open connection | %.2f ms | ssh -J, ControlMaster %.2f ms | %.2f× the time |\n", o, s, o / s }'
