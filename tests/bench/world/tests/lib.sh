# shellcheck shell=bash disable=SC2034
# Helpers of the world's smoke tests (sourced).
set -uo pipefail
WORLD=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PY=/usr/bin/python3; [ -x "$PY" ] || PY=python3
FAILS=0
T0=$(date +%s.%N)

fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }
pass() { echo "ok: $*"; }
check() { # description command...
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; return 1; fi
}
eq() { # description expected actual
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected [$2], got [$3]"; fi
}
contains() { # description needle haystack
  if [[ "$3" == *"$2"* ]]; then pass "$1"; else fail "$1: [$2] not in [$3]"; fi
}
# alive PID: the process exists and is not a zombie (an orphan's parent here
# may take its time to reap it, so kill -0 is not enough)
alive() { [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }
dead() { ! alive "$1"; }
need_root() { [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }; }
# JSON member by a Python expression over d, e.g. jq_ 'd["data"]["status"]'
jq_() { "$PY" -c 'import json,sys; d=json.load(sys.stdin); v='"$1"'; print(json.dumps(v) if isinstance(v,(dict,list,bool)) or v is None else v)'; }
free_port() { "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
ms_since() { "$PY" -c "import sys; print(int((float('$(now)')-float('$1'))*1000))"; }
finish() {
  echo "time: $(ms_since "$T0") ms"
  [ "$FAILS" -eq 0 ] || { echo "$FAILS check(s) failed" >&2; exit 1; }
  exit 0
}
# Products and JDK archives, built once per build tree (the CTest fixture
# passes WORLD_OUT); a hand run builds into a temporary folder.
world_out() {
  WORLD_OUT=${WORLD_OUT:-${TMPDIR:-/tmp}/ondrix-bench-world-$(id -u)}
  [ -f "$WORLD_OUT/products/products.json" ] || "$WORLD/products" build "$WORLD_OUT/products" > /dev/null || exit 1
  [ -f "$WORLD_OUT/jdk/jdk.json" ] || "$WORLD/jdk" build "$WORLD_OUT/jdk" > /dev/null || exit 1
}
