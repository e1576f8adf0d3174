# shellcheck shell=bash disable=SC2034
# Shared helpers of the bench's world commands (sourced, not run).

# The system interpreter: a python3 found first on PATH may be a slow shim.
PY=/usr/bin/python3; [ -x "$PY" ] || PY=python3
WORLD_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_STATE=${ONDRIX_BENCH_DIR:-/tmp/ondrix-bench}
# Someone else's state folder (root's, seen by a user): keep a cache of our own.
if ! { mkdir -p "$BENCH_STATE/cache" && [ -w "$BENCH_STATE/cache" ]; } 2>/dev/null; then
  BENCH_STATE=${TMPDIR:-/tmp}/ondrix-bench-$(id -u)
  mkdir -p "$BENCH_STATE/cache"
fi
# The machine's own Java: the fake products are compiled by it and the fake
# JDK's bin/java hands over to it.
REAL_JAVA=${ONDRIX_BENCH_REAL_JAVA:-$(readlink -f "$(command -v java)")}
REAL_JAVA_BIN=$(dirname "$REAL_JAVA")
REAL_HOME=$(dirname "$REAL_JAVA_BIN")

# Runs a command while holding the cache lock, so that parallel tests never
# build the same cache entry at once.
locked() {
  ( flock 8; "$@" ) 8>"$BENCH_STATE/cache/.lock"
}

# Whether a process runs: exists and is no zombie (an orphan's parent here may
# take its time to reap it).
alive() { [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }

die() { echo "$(basename "$0"): $*" >&2; exit 1; }

# A TCP port on 127.0.0.1 that nobody listens on right now.
free_port() {
  "$PY" - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# JSON string of $1.
json_str() {
  "$PY" -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"
}

# Waits up to $2 seconds (default 10) for a TCP port $1 on 127.0.0.1.
wait_port() {
  local port=$1 limit=${2:-10} i
  for ((i = 0; i < limit * 20; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}
