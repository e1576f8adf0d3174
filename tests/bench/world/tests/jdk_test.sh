#!/usr/bin/env bash
# The JDK archives: the good one is a Linux x86_64 JDK 21 whose java reports 21
# and keeps /proc/PID/exe ending in /java; each refused one has exactly the flaw
# jdk.json states (read the way the assistant reads archives: top folder,
# release file at the second level, <top>/bin/java).
. "$(dirname "$0")/lib.sh"
world_out
TMP=$(mktemp -d)
PID=""
trap '[ -n "$PID" ] && kill -9 "$PID" 2>/dev/null; rm -rf "$TMP"' EXIT

# Every archive described as the assistant would see it, compared with jdk.json.
out=$("$PY" - "$WORLD_OUT/jdk/jdk.json" <<'PY'
import json, re, sys, tarfile
described = json.load(open(sys.argv[1]))
for a in described["archives"]:
    got = {"top": None, "version": None, "os": None, "arch": None, "has_java": False}
    try:
        with tarfile.open(a["file"], "r:*") as t:
            for m in t:
                parts = m.name.lstrip("./").split("/")
                if len(parts) == 2 and parts[1] == "release" and m.isfile():
                    got["top"] = parts[0]
                    kv = dict(re.findall(r'^(\w+)="?([^"\n]*)', t.extractfile(m).read().decode(), re.M))
                    got["version"] = kv.get("JAVA_VERSION", "")
                    got["os"], got["arch"] = kv.get("OS_NAME", ""), kv.get("OS_ARCH", "")
                if len(parts) == 3 and parts[1:] == ["bin", "java"]:
                    got["has_java"] = True
                    got["top"] = got["top"] or parts[0]
    except tarfile.TarError:
        got = {"top": None, "version": None, "os": None, "arch": None, "has_java": False}
        ok = a["flaw"] == "unreadable"
        print(("ok" if ok else "FAIL"), a["file"].rsplit("/", 1)[1], "unreadable as tar")
        continue
    want = {k: a[k] for k in got}
    flaw = a["flaw"]
    verdict = (None if got["has_java"] and got["top"] else "no-java")
    if verdict is None and got["os"] and got["os"].lower() != "linux":
        verdict = "os"
    if verdict is None and got["arch"] and got["arch"].lower() not in ("x64", "amd64", "x86_64"):
        verdict = "arch"
    v = got["version"] or ""
    nums = re.findall(r"\d+", v)
    major = 0 if not nums else int(nums[1]) if nums[0] == "1" and len(nums) > 1 else int(nums[0])
    if verdict is None and v and major < 21:
        verdict = "version"
    ok = got == want and verdict == flaw and major == a["major"]
    print(("ok" if ok else "FAIL"), a["file"].rsplit("/", 1)[1], "flaw", flaw, "got", got, verdict)
PY
)
echo "$out"
n=$(grep -c '^FAIL' <<< "$out")
eq "every archive reads as described in jdk.json" 0 "$n"
eq "all eleven archives checked" 11 "$(grep -c . <<< "$out")"

good=$("$PY" -c 'import json,sys; print(json.load(open(sys.argv[1]))["good"])' "$WORLD_OUT/jdk/jdk.json")
tar -xzf "$good" -C "$TMP"
java=$(echo "$TMP"/*/bin/java)
v=$("$java" -version 2>&1 >/dev/null | head -n1)
eq "java -version reports 21 on standard error" 'openjdk version "21.0.5" 2024-10-15 LTS' "$v"
eq "java -version prints nothing on standard output" "" "$("$java" -version 2>/dev/null)"
contains "java --version reports 21 on standard output" "openjdk 21.0.5" "$("$java" --version 2>/dev/null)"

# A product started by it: exe is this bin/java, and that exe says 21 too.
mkdir -p "$TMP/p"
unzip -q "$WORLD_OUT/products/ondrix-wall-2.0.71.zip" -d "$TMP/p"
d=$TMP/p/ondrix-wall-2.0.71
port=$(free_port)
(cd "$d" && env PATH="$(dirname "$java"):/usr/bin:/bin" SERVER_PORT=$port bash ./start.sh prod > /dev/null)
PID=$(cat "$d/ondrix-wall.pid")
for _ in $(seq 1 500); do curl -sf "http://127.0.0.1:$port/api/health" > /dev/null && break; sleep 0.02; done
exe=$(readlink "/proc/$PID/exe")
check "/proc/PID/exe ends in /java ($exe)" bash -c "[[ '$exe' == */java ]]"
eq "running /proc/PID/exe with -version reports 21" 'openjdk version "21.0.5" 2024-10-15 LTS' \
  "$("/proc/$PID/exe" -version 2>&1 | head -n1)"
contains "the product itself runs" '"status":"UP"' "$(curl -s "http://127.0.0.1:$port/api/health")"

# The host-side Java homes made by `jdk wrapper`.
w8=$("$WORLD/jdk" wrapper "$TMP/j8" --version 1.8.0_392)
contains "wrapper --version 1.8.0_392" 'version "1.8.0_392"' "$("$w8" -version 2>&1)"
finish
