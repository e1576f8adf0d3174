#!/usr/bin/env bash
# Test hosts: a real OpenSSH sshd per host, each in namespaces of its own
# (network, mount, PID, UTS) over a copy-on-write view of this machine's
# root file system. See ../README.md for the layout and the JSON record.
set -euo pipefail

HERE=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)
BENCH_DIR=${ONDRIX_BENCH_DIR:-/tmp/ondrix-bench}
HOSTS_DIR=$BENCH_DIR/hosts
KEYS_DIR=$BENCH_DIR/keys
PY=/usr/bin/python3
# Every address lives in 10.213.0.0/16: host i gets 10.213.i.0/30, the
# operator side .1 and the host .2; 10.213.0.1 is the world address (a dummy
# interface here) that every host reaches through its default route.
NET_PREFIX=10.213
# private links between a jump host and the hosts behind it (--behind)
BEHIND_PREFIX=10.214
WORLD_ADDR=$NET_PREFIX.0.1
WORLD_IF=obworld

die() { echo "bench host: $*" >&2; exit 1; }

need_root() { [ "$(id -u)" -eq 0 ] || { echo "bench host: needs root" >&2; exit 77; }; }

lock() { # serialise address allocation (machine-wide) and key generation
  mkdir -p "$BENCH_DIR"
  exec 9>/tmp/.ondrix-bench.lock
  flock 9
}
unlock() { flock -u 9; exec 9>&-; }

valid_name() {
  [[ $1 =~ ^[a-z0-9][a-z0-9-]{0,30}$ ]] || die "host name must be [a-z0-9-], at most 31 characters: $1"
}

# ---------------------------------------------------------------- keys
ensure_keys() {
  [ -f "$KEYS_DIR/ready" ] && return 0
  lock
  if [ ! -f "$KEYS_DIR/ready" ]; then
    rm -rf "$KEYS_DIR"; mkdir -p "$KEYS_DIR"; chmod 700 "$KEYS_DIR"
    local pp; pp="pp-$(openssl rand -hex 6)"
    printf '%s' "$pp" > "$KEYS_DIR/passphrase"
    ssh-keygen -q -t ed25519 -N '' -C bench-ed25519 -f "$KEYS_DIR/ed25519"
    ssh-keygen -q -t ed25519 -N "$pp" -C bench-ed25519-pp -f "$KEYS_DIR/ed25519_pp"
    ssh-keygen -q -t ecdsa -b 256 -N '' -C bench-ecdsa -f "$KEYS_DIR/ecdsa"
    ssh-keygen -q -t ecdsa -b 256 -N "$pp" -C bench-ecdsa-pp -f "$KEYS_DIR/ecdsa_pp"
    ssh-keygen -q -t rsa -b 2048 -N '' -C bench-rsa -f "$KEYS_DIR/rsa"
    ssh-keygen -q -t rsa -b 2048 -N "$pp" -C bench-rsa-pp -f "$KEYS_DIR/rsa_pp"
    ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C bench-rsa-pem -f "$KEYS_DIR/rsa_pem"
    ssh-keygen -q -t rsa -b 2048 -m PEM -N "$pp" -C bench-rsa-pem-pp -f "$KEYS_DIR/rsa_pem_pp"
    cat "$KEYS_DIR"/*.pub > "$KEYS_DIR/authorized_keys"
    touch "$KEYS_DIR/ready"
  fi
  unlock
}

# ---------------------------------------------------------------- state
host_dir() { echo "$HOSTS_DIR/$1"; }

# outer PID of the host's first process (sshd), if it still runs
host_pid() {
  local d; d=$(host_dir "$1")
  [ -f "$d/pid" ] || return 1
  local p st; read -r p st < "$d/pid" || return 1
  [ -n "$p" ] && [ -d "/proc/$p" ] || return 1
  # the PID may have been reused: compare the start time recorded at start
  [ "$(awk '{print $22}' "/proc/$p/stat" 2>/dev/null)" = "$st" ] || return 1
  echo "$p"
}

alive() { # a process that exists and is not a zombie
  local st; st=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "$st" != Z ]
}

# Network namespaces of hosts that died without a down (no process left in
# them, older than a start takes) are removed with their veth.
gc_netns() {
  local f now made; now=$(date +%s)
  for f in /run/netns/ondrix-*; do
    # another bench directory may remove it between the listing and here
    made=$(stat -c %Y "$f" 2>/dev/null) || continue
    [ $((now - made)) -gt 30 ] || continue
    [ -z "$(ip netns pids "${f##*/}" 2>/dev/null)" ] || continue
    # a host still coming up (waiting for the lock to build its layers can
    # take longer than the 30 s) has no process inside yet, only its claim
    alive "$(cat "$LINK_RUN/claim-${f##*-}" 2>/dev/null)" && continue
    link_teardown "${f##*-}"
    ip netns del "${f##*/}" 2>/dev/null || true
    ip link del "obh${f##*-}" 2>/dev/null || true
  done
}

alloc_index() { # first free i in 1..250 (caller holds the lock)
  gc_netns
  local i used=" "
  for f in "$HOSTS_DIR"/*/index; do [ -f "$f" ] && used+="$(cat "$f") "; done
  # other bench directories allocate from the same plan: their links count
  for ((i = 1; i <= 250; i++)); do
    [[ $used == *" $i "* ]] && continue
    ip link show "obh$i" >/dev/null 2>&1 && continue
    ip link show "obtb$i" >/dev/null 2>&1 && continue
    [ -e "$LINK_RUN/link-$i" ] && continue
    [ -e "/run/netns/ondrix-$i" ] && continue
    echo "$i"; return 0
  done
  die "no free host address"
}

net_up() {
  if ! ip link show "$WORLD_IF" >/dev/null 2>&1; then
    # no dummy driver on every machine: a veth pair whose far end stays idle
    ip link add "$WORLD_IF" type veth peer name "${WORLD_IF}p"
    ip link set "${WORLD_IF}p" up
  fi
  ip addr replace "$WORLD_ADDR/32" dev "$WORLD_IF"
  ip link set "$WORLD_IF" up
  # The private links behind jump hosts are reached through those hosts
  # only: from here they are unreachable, and nothing leaves by the default
  # route.
  ip route replace unreachable "$BEHIND_PREFIX.0.0/16"
}
net_down() {
  ip link del "$WORLD_IF" 2>/dev/null || true
  ip route del unreachable "$BEHIND_PREFIX.0.0/16" 2>/dev/null || true
}

pw() { printf '%s_%s_P@ss' "$1" "$(openssl rand -hex 5)"; }

json_get() { # json_get FILE KEY [SUBKEY]
  "$PY" -c 'import json,sys
d=json.load(open(sys.argv[1]))
for k in sys.argv[2:]: d=d[k]
print(d)' "$@"
}

# ---------------------------------------------------------------- link
# A delayed, lossy link in place of the plain veth: the host's outer end
# obh<i> goes onto a bridge obbr<i> with a tap obta<i>; a second tap obtb<i>
# takes the operator-side address. Between the taps a vde_switch (a hub on
# obta<i>) and a wirefilter (from the hub to obtb<i>) hold every frame for
# half the round trip in each direction and drop the asked share. This
# kernel has no netem; the filter works in user space, so the figures of a
# delayed link include what it costs. Its processes and sockets live in
# $LINK_RUN/link-<i>/, keyed by the address index like the namespace, so
# that a host that died without a down is still cleaned up.
LINK_RUN=/run/ondrix-bench
# Frames a tap holds for the filter to read. The filter reads in bursts
# and, on a busy machine, late: with the usual 1000 a 256 MiB upload at
# 50 ms lost about 4 % of its frames at the tap, loss that nobody asked for.
TAP_QUEUE=10000

opt_get() { sed -n "s/^$2=//p" "$1/options" | tr -d '"'; }

group_alive() { # a process of group $1 that is not a zombie
  local q
  for q in $(pgrep -g "$1" 2>/dev/null); do alive "$q" && return 0; done
  return 1
}

num_ok() { [[ $1 =~ ^[0-9]+([.][0-9]+)?$ ]]; }

link_pids_stop() { # i: the filter and the hub of link i, if they run
  link_dir_stop "$LINK_RUN/link-$1" "${2:-}"
}

link_dir_stop() { # DIR [all]: the filter (and the hub) whose records are in DIR
  local L=$1 p
  if [ -f "$L/wirefilter.pgid" ]; then
    p=$(cat "$L/wirefilter.pgid")
    # the filter runs under sh (its group leader) behind a sleep that keeps
    # its console open: the whole group goes
    if [ -n "$p" ]; then kill -TERM -- "-$p" 2>/dev/null || true; fi
    for _ in $(seq 200); do group_alive "$p" || break; sleep 0.01; done
    rm -f "$L/wirefilter.pgid"
  fi
  if [ "${2:-}" = all ] && [ -f "$L/vde_switch.pid" ]; then
    p=$(cat "$L/vde_switch.pid")
    if [ -n "$p" ]; then kill -TERM "$p" 2>/dev/null || true; fi
    for _ in $(seq 200); do alive "$p" || break; sleep 0.01; done
    rm -f "$L/vde_switch.pid"
  fi
}

link_teardown() { # i: everything of link i (the veth stays as it is)
  link_pids_stop "$1" all
  ip link del "obbr$1" 2>/dev/null || true
  ip link del "obta$1" 2>/dev/null || true
  ip link del "obtb$1" 2>/dev/null || true
  rm -rf "${LINK_RUN:?}/link-$1"
  plink_teardown "$1"
}

# A delayed private link to a jump host (--behind-delay): the veth pair runs
# through this machine as two bridges joined by a vde_switch hub and a
# wirefilter, at layer 2 only (no address here), so that the link stays
# private and still gets its round trip.
#   jump host jp<i>k<k> ── obpa<i>k<k> ┐ obqa<i>k<k> ┌ obra<i>k<k> ─ hub ─ wirefilter ─ obrb<i>k<k> ┐ obqb<i>k<k> ┌ obpb<i>k<k> ── bh<k> host
plink_up() { # i k JUMP_NS NS DELAY
  local i=$1 k=$2 bns=$3 ns=$4 delay=$5 n=$1k$2
  local L=$LINK_RUN/plink-$i-$k
  mkdir -p "$L"
  ip link add "jp$n" netns "$bns" type veth peer name "obpa$n"
  ip link add "bh$k" netns "$ns" type veth peer name "obpb$n"
  ip tuntap add dev "obra$n" mode tap
  ip tuntap add dev "obrb$n" mode tap
  ip link set "obra$n" txqueuelen "$TAP_QUEUE"
  ip link set "obrb$n" txqueuelen "$TAP_QUEUE"
  ip link add "obqa$n" type bridge
  ip link add "obqb$n" type bridge
  local d
  for d in "obpa$n" "obpb$n" "obra$n" "obrb$n" "obqa$n" "obqb$n"; do
    sysctl -qw "net.ipv6.conf.$d.disable_ipv6=1" 2>/dev/null || true
  done
  ip link set "obpa$n" master "obqa$n"; ip link set "obra$n" master "obqa$n"
  ip link set "obpb$n" master "obqb$n"; ip link set "obrb$n" master "obqb$n"
  for d in "obqa$n" "obqb$n" "obpa$n" "obpb$n" "obra$n" "obrb$n"; do ip link set "$d" up; done
  vde_switch --daemon --hub --tap "obra$n" --sock "$L/hub" --pidfile "$L/vde_switch.pid" \
    < /dev/null > "$L/vde_switch.log" 2>&1 || die "vde_switch did not start (see $L/vde_switch.log)"
  local half; half=$(awk -v d="$delay" 'BEGIN { printf "%g", d / 2 }')
  setsid -f sh -c 'echo $$ > "$1/wirefilter.pgid"; shift; sleep infinity | wirefilter "$@"' \
    _ "$L" -v "$L/hub:tap://obrb$n" -d "$half" < /dev/null > "$L/wirefilter.log" 2>&1
  for _ in $(seq 500); do
    carrier "obra$n" && carrier "obrb$n" && [ -s "$L/wirefilter.pgid" ] && break
    sleep 0.01
  done
  { carrier "obra$n" && carrier "obrb$n"; } || die "the delayed private link did not come up (see $L)"
}

plink_teardown() { # i: every delayed private link of host i
  local L k d
  for L in "$LINK_RUN"/plink-"$1"-*; do
    [ -d "$L" ] || continue
    k=${L##*-}
    link_dir_stop "$L" all
    for d in obqa obqb obra obrb obpa obpb; do ip link del "$d$1k$k" 2>/dev/null || true; done
    rm -rf "$L"
  done
}

carrier() { [ "$(cat "/sys/class/net/$1/carrier" 2>/dev/null)" = 1 ]; }

link_check() { # DELAY JITTER LOSS: the values are usable
  num_ok "$1" || die "--delay MS (a round trip in milliseconds)"
  num_ok "$2" || die "--jitter MS"
  num_ok "$3" || die "--loss PCT"
  awk -v l="$3" 'BEGIN { exit !(l <= 100) }' || die "--loss is at most 100"
  awk -v d="$1" -v j="$2" 'BEGIN { exit !(j <= d) }' || die "--jitter is at most the delay"
  if awk -v d="$1" -v l="$3" 'BEGIN { exit !(d > 0 || l > 0) }'; then
    { command -v vde_switch && command -v wirefilter; } >/dev/null ||
      die "a delayed link needs vde_switch and wirefilter (packages vde-switch, vde-wirefilter: scripts/install-deps.sh)"
  fi
}

# link_set DIR DELAY JITTER LOSS: the host's link as asked; no delay and no
# loss is the plain veth again.
link_set() {
  local d=$1 delay=$2 jitter=$3 loss=$4
  link_check "$delay" "$jitter" "$loss"
  local i ns gw addr L
  i=$(opt_get "$d" INDEX) ns=$(opt_get "$d" NS) gw=$(opt_get "$d" GW) addr=$(opt_get "$d" ADDR)
  L=$LINK_RUN/link-$i
  if awk -v d="$delay" -v l="$loss" 'BEGIN { exit !(d == 0 && l == 0) }'; then
    if [ -d "$L" ]; then
      link_teardown "$i"
      ip addr replace "$gw/30" dev "obh$i"
      ip link set "obh$i" up
      ip -n "$ns" neigh del "$gw" dev eth0 2>/dev/null || true
    fi
    printf 'DELAY=0\nJITTER=0\nLOSS=0\n' > "$d/link"
    return 0
  fi
  local fresh=0
  if [ ! -d "$L" ]; then
    fresh=1
    mkdir -p "$L"
    ip tuntap add dev "obta$i" mode tap
    ip tuntap add dev "obtb$i" mode tap
    ip link set "obta$i" txqueuelen "$TAP_QUEUE"
    ip link set "obtb$i" txqueuelen "$TAP_QUEUE"
    ip link add "obbr$i" type bridge
    local n
    for n in "obbr$i" "obta$i" "obtb$i"; do
      sysctl -qw "net.ipv6.conf.$n.disable_ipv6=1" 2>/dev/null || true
    done
    ip link set "obta$i" master "obbr$i"
    ip link set "obbr$i" up
    ip link set "obta$i" up
    ip link set "obtb$i" up
    vde_switch --daemon --hub --tap "obta$i" --sock "$L/hub" --pidfile "$L/vde_switch.pid" \
      < /dev/null > "$L/vde_switch.log" 2>&1 || die "vde_switch did not start (see $L/vde_switch.log)"
  else
    link_pids_stop "$i"
  fi
  # wirefilter: each direction half the round trip, the jitter spread
  # evenly around it, the loss in each direction
  local args=()
  if awk -v d="$delay" 'BEGIN { exit !(d > 0) }'; then
    args+=(-d "$(awk -v d="$delay" -v j="$jitter" 'BEGIN { if (j > 0) printf "%g+%gU", d / 2, j / 2; else printf "%g", d / 2 }')")
  fi
  if awk -v l="$loss" 'BEGIN { exit !(l > 0) }'; then args+=(-l "$loss"); fi
  setsid -f sh -c 'echo $$ > "$1/wirefilter.pgid"; shift; sleep infinity | wirefilter "$@"' \
    _ "$L" -v "$L/hub:tap://obtb$i" "${args[@]}" < /dev/null > "$L/wirefilter.log" 2>&1
  for _ in $(seq 500); do
    carrier "obta$i" && carrier "obtb$i" && [ -s "$L/wirefilter.pgid" ] && break
    sleep 0.01
  done
  { carrier "obta$i" && carrier "obtb$i"; } ||
    die "the delayed link did not come up (see $L/vde_switch.log, $L/wirefilter.log)"
  if [ $fresh = 1 ]; then
    # the operator-side address moves to obtb<i>, the veth joins the bridge
    ip addr del "$gw/30" dev "obh$i" 2>/dev/null || true
    ip addr replace "$gw/30" dev "obtb$i"
    ip link set "obh$i" master "obbr$i"
    ip link set "obh$i" up
    # Fixed neighbours on both ends: an address lookup would cross the
    # filter (delayed, maybe lost), and the host's cache still names obh<i>.
    local mac_b mac_h
    mac_b=$(cat "/sys/class/net/obtb$i/address")
    mac_h=$(ip -n "$ns" -br link show dev eth0 | awk '{print $3}')
    ip -n "$ns" neigh replace "$gw" lladdr "$mac_b" dev eth0 nud permanent
    ip neigh replace "$addr" lladdr "$mac_h" dev "obtb$i" nud permanent
  fi
  printf 'DELAY=%s\nJITTER=%s\nLOSS=%s\n' "$delay" "$jitter" "$loss" > "$d/link"
}

cmd_link() { # link NAME [--delay MS] [--jitter MS] [--loss PCT] | link NAME --off
  need_root
  local name=${1:?host link NAME [--delay MS] [--jitter MS] [--loss PCT] | --off}; shift
  valid_name "$name"
  local delay=0 jitter=0 loss=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --delay) delay=$2; shift ;;
      --delay=*) delay=${1#*=} ;;
      --jitter) jitter=$2; shift ;;
      --jitter=*) jitter=${1#*=} ;;
      --loss) loss=$2; shift ;;
      --loss=*) loss=${1#*=} ;;
      --off) delay=0 jitter=0 loss=0 ;;
      *) die "host link NAME [--delay MS] [--jitter MS] [--loss PCT] | --off" ;;
    esac
    shift
  done
  host_pid "$name" >/dev/null || die "host $name is not up"
  local d; d=$(host_dir "$name")
  link_set "$d" "$delay" "$jitter" "$loss"
  write_json "$name"
  cat "$d/host.json"
}

# ---------------------------------------------------------------- up
ACCOUNTS="nopass:3101 sudopw:3102 sudotty:3103 nosudo:3104"

write_stage() { # build the upper layer (files that differ from this machine)
  local d=$1 name=$2 S=$1/stage
  rm -rf "$S"; mkdir -p "$S/etc/ssh" "$S/etc/sudoers.d" "$S/etc/pam.d" "$S/usr/bin" "$S/usr/sbin"
  # accounts exist only inside the host
  local names="root" a u id
  for a in $ACCOUNTS; do names+=" ${a%%:*}"; done
  local re; re="^($(echo "$names" | tr ' ' '|')):"
  grep -Ev "$re" /etc/passwd | grep -v '^root:' > "$S/etc/passwd.rest" || true
  { echo "root:x:0:0:root:/root:/bin/bash"; cat "$S/etc/passwd.rest"; } > "$S/etc/passwd"
  rm "$S/etc/passwd.rest"
  grep -Ev "$re" /etc/group > "$S/etc/group" || true
  grep -Ev "$re" /etc/shadow > "$S/etc/shadow" || true
  grep -Ev "$re" /etc/gshadow > "$S/etc/gshadow" 2>/dev/null || true
  local hash
  hash=$(openssl passwd -6 -stdin <<< "$(cat "$d/pw/root")")
  sed -i "1i root:$hash:20000:0:99999:7:::" "$S/etc/shadow"
  sed -i '1i root:x:0:' "$S/etc/group"
  for a in $ACCOUNTS; do
    u=${a%%:*}; id=${a##*:}
    hash=$(openssl passwd -6 -stdin <<< "$(cat "$d/pw/$u")")
    echo "$u:x:$id:$id::/home/$u:/bin/bash" >> "$S/etc/passwd"
    echo "$u:x:$id:" >> "$S/etc/group"
    echo "$u:$hash:20000:0:99999:7:::" >> "$S/etc/shadow"
    echo "$u:!::" >> "$S/etc/gshadow"
  done
  chmod 644 "$S/etc/passwd" "$S/etc/group"; chmod 640 "$S/etc/shadow" "$S/etc/gshadow"
  chgrp shadow "$S/etc/shadow" "$S/etc/gshadow" 2>/dev/null || true
  cat > "$S/etc/sudoers.d/ondrix-bench" <<'SUDO'
Defaults lecture=never
nopass ALL=(ALL:ALL) NOPASSWD: ALL
sudopw ALL=(ALL:ALL) ALL
Defaults:sudotty requiretty
sudotty ALL=(ALL:ALL) ALL
SUDO
  chmod 440 "$S/etc/sudoers.d/ondrix-bench"
  echo "$name" > "$S/etc/hostname"
  { echo "127.0.0.1 localhost"; echo "127.0.1.1 $name"; echo "$WORLD_ADDR ondrix-world"; } > "$S/etc/hosts"
  # No name service on a test host: the machine's own resolver lies outside
  # the bench, so lookups must fail at once instead of waiting on it.
  printf '# test hosts have no name service; names come from /etc/hosts\noptions timeout:1 attempts:1\n' > "$S/etc/resolv.conf"
  # sshd: own config and host key
  ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$S/etc/ssh/ssh_host_ed25519_key"
  cp "$KEYS_DIR/authorized_keys" "$S/etc/ssh/ondrix_bench_keys"; chmod 644 "$S/etc/ssh/ondrix_bench_keys"
  local pwauth=yes kbd=no pam=no fwd=yes extra=""
  if [ "$OPT_KBD" = 1 ]; then pwauth=no; kbd=yes; pam=yes; fi
  [ "$OPT_NOFWD" = 1 ] && fwd=no
  if [ -n "$OPT_ALIVE" ]; then
    [[ $OPT_ALIVE =~ ^[0-9]+:[0-9]+$ ]] || die "--client-alive SECONDS:COUNT"
    extra+="ClientAliveInterval ${OPT_ALIVE%%:*}"$'\n'"ClientAliveCountMax ${OPT_ALIVE##*:}"$'\n'
  fi
  if [ -n "$OPT_LANG" ]; then
    locale_layer "$S" "$OPT_LANG"
    extra+="SetEnv LANG=$OPT_LANG"$'\n'
  fi
  cat > "$S/etc/ssh/sshd_config" <<CONF
Port 22
ListenAddress 0.0.0.0
HostKey /etc/ssh/ssh_host_ed25519_key
PidFile /run/sshd.pid
PermitRootLogin yes
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys /etc/ssh/ondrix_bench_keys
PasswordAuthentication $pwauth
KbdInteractiveAuthentication $kbd
UsePAM $pam
AllowTcpForwarding $fwd
X11Forwarding no
PrintMotd no
UseDNS no
MaxStartups 100:30:200
MaxSessions 64
AcceptEnv LANG LC_*
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
  printf '%s' "$extra" >> "$S/etc/ssh/sshd_config"
  # PAM without the login-session modules a namespace cannot satisfy
  local otp_auth=""
  if [ "$OPT_OTP" = 1 ]; then
    # after the password, a one-time code (layer/pam_bench_otp.c)
    lock; pam_otp_module; unlock
    mkdir -p "$S/usr/lib/ondrix-bench" "$S/etc/bench-otp"
    chmod 700 "$S/etc/bench-otp"
    install -m 644 "$PAM_OTP" "$S/usr/lib/ondrix-bench/pam_bench_otp.so"
    otp_auth="auth required /usr/lib/ondrix-bench/pam_bench_otp.so\n"
  fi
  printf '@include common-auth\n%baccount required pam_nologin.so\n@include common-account\n@include common-session-noninteractive\n' "$otp_auth" > "$S/etc/pam.d/sshd"
  # tools: the systemd layer or nothing of systemd
  if [ "$OPT_SYSTEMD" = 1 ]; then
    local sd=$S/usr/lib/ondrix-bench/systemd t
    mkdir -p "$sd"
    install -m 755 "$HERE/layer/systemctl" "$sd/systemctl"
    lock; systemd_client; unlock
    install -m 755 "$SYSTEMD_CLIENT" "$S/usr/bin/systemctl"
    for t in journalctl systemd-run; do
      ln -s systemctl "$sd/$t"
      ln -s systemctl "$S/usr/bin/$t"
    done
  else
    OPT_HIDE+=" systemctl journalctl systemd-run"
  fi
  case "$OPT_FW" in
    ufw) install -m 755 "$HERE/layer/firewall" "$S/usr/sbin/ufw" ;;
    firewalld) install -m 755 "$HERE/layer/firewall" "$S/usr/bin/firewall-cmd" ;;
    none) ;;
    *) die "--firewall ufw|firewalld|none" ;;
  esac
  # the package manager: the bench's own in place of this machine's apt-get
  if [ -n "$OPT_PKG" ]; then
    local m
    for m in dnf yum apt-get apt zypper; do [ "$m" = "$OPT_PKG" ] || OPT_HIDE+=" $m"; done
    case "$OPT_PKG" in
      dnf|yum|apt-get|zypper)
        install -m 755 "$HERE/layer/pkgmgr" "$S/usr/bin/$OPT_PKG"
        mkdir -p "$S/etc/bench-pkg"
        case "$OPT_PKG" in
          apt-get) printf 'fontconfig\nlibfreetype6\nopenjdk-21-jre-headless\nopenjdk-21-jdk-headless\n' ;;
          zypper) printf 'fontconfig\nfreetype2\njava-21-openjdk-headless\njava-21-openjdk\n' ;;
          *) printf 'fontconfig\nfreetype\njava-21-openjdk-headless\njava-21-openjdk\n' ;;
        esac > "$S/etc/bench-pkg/repo"
        # what the OpenJDK 21 packages bring: the bench's JDK 21, whole
        # (its launcher may be compiled first: one host at a time)
        lock
        "$HERE/../world/jdk" wrapper "$S/usr/lib/ondrix-bench/pkg-jdk-21" --version 21.0.5 --full >/dev/null ||
          { unlock; die "cannot make the package manager's JDK 21"; }
        unlock ;;
      none) ;;
      *) die "--pkg dnf|yum|apt-get|zypper|none" ;;
    esac
  fi
  # no font libraries: ldconfig's listing leaves them out until installed
  if [ "$OPT_NOFONTS" = 1 ]; then
    mkdir -p "$S/usr/lib/ondrix-bench"
    cp /usr/sbin/ldconfig "$S/usr/lib/ondrix-bench/ldconfig.real"
    install -m 755 "$HERE/layer/ldconfig" "$S/usr/sbin/ldconfig"
  fi
  # the first JDK home of a state directory compiles its launcher: one at a time
  lock; java_layer "$S" "$d"; unlock
  # the machine's own working tree is no part of a server
  mknod "$S/work" c 0 0
  local t
  for t in $OPT_HIDE; do
    for dir in usr/bin usr/sbin; do
      [ -e "/$dir/$t" ] || [ -L "/$dir/$t" ] || continue
      rm -f "$S/$dir/$t"; mknod "$S/$dir/$t" c 0 0
    done
  done
}

# The systemd layer's client program, compiled once per state directory
# and source (caller holds the lock).
systemd_client() {
  local src=$HERE/layer/systemctl-client.c h
  h=$(sha256sum "$src" | cut -c1-12)
  SYSTEMD_CLIENT=$BENCH_DIR/bin/systemctl-client-$h
  [ -x "$SYSTEMD_CLIENT" ] && return 0
  mkdir -p "$BENCH_DIR/bin"
  gcc -O2 -Wall -Wextra -Werror -o "$SYSTEMD_CLIENT.tmp" "$src" || { unlock; die "cannot compile $src"; }
  mv "$SYSTEMD_CLIENT.tmp" "$SYSTEMD_CLIENT"
}

# The one-time code PAM module of --otp hosts, compiled once per state
# directory and source (caller holds the lock). Needs the PAM headers
# (libpam0g-dev).
pam_otp_module() {
  local src=$HERE/layer/pam_bench_otp.c h
  h=$(sha256sum "$src" | cut -c1-12)
  PAM_OTP=$BENCH_DIR/bin/pam_bench_otp-$h.so
  [ -f "$PAM_OTP" ] && return 0
  [ -f /usr/include/security/pam_modules.h ] ||
    { unlock; die "--otp needs the PAM headers (package libpam0g-dev: scripts/install-deps.sh)"; }
  mkdir -p "$BENCH_DIR/bin"
  gcc -O2 -Wall -Wextra -Werror -shared -fPIC -o "$PAM_OTP.tmp" "$src" -lpam ||
    { unlock; die "cannot compile $src"; }
  mv "$PAM_OTP.tmp" "$PAM_OTP"
}

# Private links to the jump hosts this host sits behind (--behind NAME):
# a veth pair from the jump host's namespace straight into this one, link k
# with 10.214.<i>.<4k+1> on the jump host's side and .<4k+2> here. Nothing
# on this machine routes there, and SSH from the operator's side (eth0) is
# refused with "No route to host" by an nftables table of this host, so the
# host is reached through its jump hosts only.
behind_up() {
  local d=$1 i ns k=0 b bd bns bi addrs=""
  i=$(opt_get "$d" INDEX) ns=$(opt_get "$d" NS)
  for b in $OPT_BEHIND; do
    valid_name "$b"
    host_pid "$b" >/dev/null || die "--behind $b: host $b is not up"
    bd=$(host_dir "$b"); bns=$(opt_get "$bd" NS); bi=$(opt_get "$bd" INDEX)
    local near=$BEHIND_PREFIX.$i.$((4 * k + 1)) far=$BEHIND_PREFIX.$i.$((4 * k + 2))
    if awk -v d="$OPT_BEHIND_DELAY" 'BEGIN { exit !(d > 0) }'; then
      plink_up "$i" "$k" "$bns" "$ns" "$OPT_BEHIND_DELAY"
    else
      ip link add "jp${i}k$k" netns "$bns" type veth peer name "bh$k" netns "$ns"
    fi
    ip -n "$bns" addr add "$near/30" dev "jp${i}k$k"
    ip -n "$bns" link set "jp${i}k$k" up
    ip -n "$ns" addr add "$far/30" dev "bh$k"
    ip -n "$ns" link set "bh$k" up
    addrs+=" $b=$far"
    k=$((k + 1))
    [ -n "$bi" ] || die "--behind $b: no index"
  done
  printf 'BEHIND="%s"\nBEHIND_DELAY=%s\n' "${addrs# }" "$OPT_BEHIND_DELAY" >> "$d/options"
  ip netns exec "$ns" nft -f - <<'NFT'
table inet bench_behind {
  chain input {
    type filter hook input priority -10; policy accept;
    iifname "eth0" tcp dport 22 reject with icmpx type admin-prohibited
  }
}
NFT
}

# sshd answers again: from this machine, or for a host behind jump hosts
# from inside its own namespace.
ssh_up() { # DIR
  local d=$1
  if [ -n "$(opt_get "$d" BEHIND)" ]; then
    ip netns exec "$(opt_get "$d" NS)" bash -c '(exec 3<>/dev/tcp/127.0.0.1/22)' 2>/dev/null
  else
    (exec 3<>"/dev/tcp/$(opt_get "$d" ADDR)/22") 2>/dev/null
  fi
}

# A locale such as zh_CN.UTF-8 that this machine may not have generated:
# compiled once per state directory from the locales package's sources and
# laid into the host's /usr/lib/locale, so this machine's own list stays as
# it is.
locale_layer() {
  local S=$1 lang=$2 base codeset dir
  base=${lang%%.*}
  codeset=${lang#*.}; [ "$codeset" != "$lang" ] || codeset=UTF-8
  dir="$base.$(echo "$codeset" | tr -d -- '-' | tr '[:upper:]' '[:lower:]')"
  [ -f "/usr/share/i18n/locales/$base" ] ||
    die "no locale source $base (install the locales package: scripts/install-deps.sh)"
  lock
  if [ ! -d "$BENCH_DIR/locales/$dir" ]; then
    mkdir -p "$BENCH_DIR/locales"
    rm -rf "$BENCH_DIR/locales/$dir.tmp"
    localedef -i "$base" -f "$codeset" "$BENCH_DIR/locales/$dir.tmp" ||
      { unlock; die "localedef $lang failed"; }
    mv "$BENCH_DIR/locales/$dir.tmp" "$BENCH_DIR/locales/$dir"
  fi
  unlock
  mkdir -p "$S/usr/lib/locale"
  cp -a "$BENCH_DIR/locales/$dir" "$S/usr/lib/locale/$dir"
}

# Java installations: the bench's fake JDK homes (a real bin/java reporting
# the chosen release, running this machine's JVM), under /usr/lib/jvm like a
# distribution's packages, with /usr/bin/java pointing at the first. The
# machine's own Java stays out of sight unless --java system is asked for.
java_layer() {
  local S=$1 d=$2 list=${OPT_JAVA//,/ } first="" v ver dir real_home
  : > "$d/binds"
  [ "$list" = system ] && return 0
  real_home=$(dirname "$(dirname "$(readlink -f "$(command -v java)")")")
  mkdir -p "$S/usr/lib/jvm"
  touch "$S/usr/lib/jvm/.bench-opaque"   # ns-init makes the folder opaque
  for v in $list; do
    case $v in
      none) continue ;;
      8) ver=1.8.0_392; dir=java-8-openjdk-amd64 ;;
      21) ver=21.0.5; dir=java-21-openjdk-amd64 ;;
      *) ver=$v; dir=java-$v-bench ;;
    esac
    "$HERE/../world/jdk" wrapper "$S/usr/lib/jvm/$dir" --version "$ver" >/dev/null ||
      die "cannot make the Java $v home"
    for sub in lib conf; do
      if [ -L "$S/usr/lib/jvm/$dir/$sub" ]; then
        rm "$S/usr/lib/jvm/$dir/$sub"; mkdir "$S/usr/lib/jvm/$dir/$sub"
        echo "/usr/lib/jvm/$dir/$sub $real_home/$sub" >> "$d/binds"
      fi
    done
    [ -n "$first" ] || first=/usr/lib/jvm/$dir/bin/java
  done
  rm -f "$S/usr/bin/java"
  if [ -n "$first" ]; then ln -s "$first" "$S/usr/bin/java"; else mknod "$S/usr/bin/java" c 0 0; fi
}

cmd_up() {
  need_root
  local name="" json=""
  OPT_SYSTEMD=0 OPT_KBD=0 OPT_NOFWD=0 OPT_HIDE="" OPT_SMALL="" OPT_FW=none OPT_JAVA=21 OPT_REPLACE=0
  OPT_LANG="" OPT_ALIVE=""
  OPT_PKG="" OPT_NOFONTS=0 OPT_OTP=0 OPT_BEHIND="" OPT_BEHIND_DELAY=0
  local delay=0 jitter=0 loss=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --systemd) OPT_SYSTEMD=1 ;;
      --kbd-interactive) OPT_KBD=1 ;;
      --no-forwarding) OPT_NOFWD=1 ;;
      --hide) OPT_HIDE+=" $2"; shift ;;
      --hide=*) OPT_HIDE+=" ${1#*=}" ;;
      --small-disk) OPT_SMALL+=" $2"; shift ;;
      --small-disk=*) OPT_SMALL+=" ${1#*=}" ;;
      --firewall) OPT_FW=$2; shift ;;
      --firewall=*) OPT_FW=${1#*=} ;;
      --java) OPT_JAVA=$2; shift ;;
      --java=*) OPT_JAVA=${1#*=} ;;
      --pkg) OPT_PKG=$2; shift ;;
      --pkg=*) OPT_PKG=${1#*=} ;;
      --no-fonts) OPT_NOFONTS=1 ;;
      --otp) OPT_OTP=1 OPT_KBD=1 ;;
      --behind) OPT_BEHIND+=" $2"; shift ;;
      --behind=*) OPT_BEHIND+=" ${1#*=}" ;;
      --behind-delay) OPT_BEHIND_DELAY=$2; shift ;;
      --behind-delay=*) OPT_BEHIND_DELAY=${1#*=} ;;
      --json) json=$2; shift ;;
      --json=*) json=${1#*=} ;;
      --replace) OPT_REPLACE=1 ;;
      --lang) OPT_LANG=$2; shift ;;
      --lang=*) OPT_LANG=${1#*=} ;;
      --client-alive) OPT_ALIVE=$2; shift ;;
      --client-alive=*) OPT_ALIVE=${1#*=} ;;
      --delay) delay=$2; shift ;;
      --delay=*) delay=${1#*=} ;;
      --jitter) jitter=$2; shift ;;
      --jitter=*) jitter=${1#*=} ;;
      --loss) loss=$2; shift ;;
      --loss=*) loss=${1#*=} ;;
      -*) die "unknown option $1" ;;
      *) [ -z "$name" ] || die "one host name only"; name=$1 ;;
    esac
    shift
  done
  [ -n "$name" ] || die "host up NAME"
  valid_name "$name"
  link_check "$delay" "$jitter" "$loss"
  link_check "$OPT_BEHIND_DELAY" 0 0
  OPT_HIDE=${OPT_HIDE//,/ }
  local d; d=$(host_dir "$name")
  if host_pid "$name" >/dev/null; then
    [ "$OPT_REPLACE" = 1 ] || die "host $name is already up (use --replace)"
  fi
  [ -e "$d" ] && cmd_down "$name" >/dev/null
  ensure_keys
  lock
  mkdir -p "$d"
  local i; i=$(alloc_index); echo "$i" > "$d/index"
  net_up
  ip netns add "ondrix-$i"
  mkdir -p "$LINK_RUN"; echo "$$" > "$LINK_RUN/claim-$i"
  unlock
  local ns="ondrix-$i" out="obh$i" addr="$NET_PREFIX.$i.2" gw="$NET_PREFIX.$i.1"
  mkdir -p "$d/pw" "$d/mnt"; chmod 700 "$d" "$d/pw"
  local a; for a in root $ACCOUNTS; do pw "${a%%:*}" > "$d/pw/${a%%:*}"; done
  write_stage "$d" "$name"
  cat > "$d/options" <<OPTS
NAME=$name
INDEX=$i
NS=$ns
ADDR=$addr
GW=$gw
SYSTEMD=$OPT_SYSTEMD
FIREWALL=$OPT_FW
SMALL_DISK="${OPT_SMALL# }"
HIDE="${OPT_HIDE# }"
ACCOUNTS="$ACCOUNTS"
JAVA=$OPT_JAVA
LANG_VARIANT=$OPT_LANG
CLIENT_ALIVE=$OPT_ALIVE
PKG=$OPT_PKG
NOFONTS=$OPT_NOFONTS
OTP=$OPT_OTP
OPTS
  # network: a veth pair, the host's end renamed eth0 inside its namespace
  ip link add "$out" type veth peer name eth0 netns "$ns"
  ip addr add "$gw/30" dev "$out"
  ip link set "$out" up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$addr/30" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via "$gw"
  # a delayed link from the first packet on (sshd starts behind it)
  if ! (link_set "$d" "$delay" "$jitter" "$loss"); then
    cmd_down "$name" >/dev/null 2>&1 || true
    die "host $name: no delayed link"
  fi
  # the host itself: ns-init.sh sets up the file system and becomes sshd
  setsid bash -c 'echo $$ > "$1/unshare.pid"; exec ip netns exec "$2" unshare --mount --propagation private --uts --pid --fork "$3" "$1"' \
    _ "$d" "$ns" "$HERE/ns-init.sh" < /dev/null > "$d/init.log" 2>&1 &
  local t0=$SECONDS up=0 p=""
  while [ $((SECONDS - t0)) -lt 10 ]; do
    if [ -z "$p" ] && [ -f "$d/unshare.pid" ]; then
      local u; u=$(cat "$d/unshare.pid")
      p=$(cat "/proc/$u/task/$u/children" 2>/dev/null | awk '{print $1}') || true
      [ -n "$p" ] && echo "$p $(awk '{print $22}' "/proc/$p/stat")" > "$d/pid"
    fi
    if [ -n "$p" ] && [ ! -d "/proc/$p" ]; then break; fi
    # Only once the host's first process is recorded: on a loaded machine
    # sshd may already listen when the read above still found no child.
    if [ -n "$p" ] && (exec 3<>"/dev/tcp/$addr/22") 2>/dev/null; then up=1; break; fi
    sleep 0.02
  done
  if [ "$up" != 1 ]; then
    cat "$d/init.log" >&2 || true
    cmd_down "$name" >/dev/null 2>&1 || true
    die "host $name did not come up"
  fi
  if [ -n "${OPT_BEHIND# }" ] && ! (behind_up "$d"); then
    cmd_down "$name" >/dev/null 2>&1 || true
    die "host $name: no private link to ${OPT_BEHIND# }"
  fi
  rm -f "$LINK_RUN/claim-$i"
  write_json "$name"
  [ -n "$json" ] && cp "$d/host.json" "$json"
  cat "$d/host.json"
}

write_json() {
  local name=$1 d; d=$(host_dir "$1")
  local p; p=$(host_pid "$name") || die "host $name: no recorded first process"
  # the host key as the host serves it now (rekey changes it)
  cat "/proc/$p/root/etc/ssh/ssh_host_ed25519_key.pub" > "$d/host_key.pub"
  "$PY" - "$d" "$KEYS_DIR" "$p" <<'PYEOF'
import json, os, subprocess, sys
d, keys, pid = sys.argv[1], sys.argv[2], sys.argv[3]
opts = {}
for line in open(os.path.join(d, "options")):
    k, _, v = line.rstrip("\n").partition("=")
    opts[k] = v.strip('"')
pub = open(os.path.join(d, "host_key.pub")).read().split()
fp = subprocess.run(["ssh-keygen", "-lf", os.path.join(d, "host_key.pub")],
                    capture_output=True, text=True, check=True).stdout.split()[1]
pw = lambda u: open(os.path.join(d, "pw", u)).read().strip()
link = {"DELAY": "0", "JITTER": "0", "LOSS": "0"}
if os.path.exists(os.path.join(d, "link")):
    for line in open(os.path.join(d, "link")):
        k, _, v = line.strip().partition("=")
        link[k] = v
num = lambda v: int(float(v)) if float(v).is_integer() else float(v)
accounts = {"root": {"user": "root", "password": pw("root"), "sudo": "root"}}
modes = {"nopass": "nopass", "sudopw": "pass", "sudotty": "pass_pty", "nosudo": "none"}
for a in opts["ACCOUNTS"].split():
    u = a.split(":")[0]
    accounts[u] = {"user": u, "password": pw(u), "sudo": modes[u]}
k = lambda n: os.path.join(keys, n)
rec = {
    "name": opts["NAME"],
    "host": opts["ADDR"],
    "port": 22,
    "addr": opts["ADDR"],
    "gw": opts["GW"],
    "world": "10.213.0.1",
    "dir": d,
    "pid": int(pid),
    "root": "/proc/%s/root" % pid,
    "netns": opts["NS"],
    "host_key_fp": fp,
    "host_key": pub[0] + " " + pub[1],
    "known_hosts": os.path.join(d, "known_hosts"),
    "accounts": accounts,
    "keys": {n: k(n) for n in ["ed25519", "ed25519_pp", "ecdsa", "ecdsa_pp", "rsa", "rsa_pp", "rsa_pem", "rsa_pem_pp"]},
    "variants": {
        "systemd": opts["SYSTEMD"] == "1",
        "firewall": opts["FIREWALL"],
        "hidden": opts["HIDE"].split(),
        "small_disk": opts["SMALL_DISK"].split(),
        "java": opts["JAVA"],
        "lang": opts.get("LANG_VARIANT", ""),
        "client_alive": opts.get("CLIENT_ALIVE", ""),
        "pkg": opts.get("PKG", ""),
        "no_fonts": opts.get("NOFONTS") == "1",
        "otp": opts.get("OTP") == "1",
        "behind_delay_ms": num(opts.get("BEHIND_DELAY", "0")),
    },
    "link": {"delay_ms": num(link["DELAY"]), "jitter_ms": num(link["JITTER"]), "loss_pct": num(link["LOSS"])},
}
rec["keys"]["passphrase"] = open(k("passphrase")).read().strip()
# behind jump hosts: reached at the private address of the first one
behind = dict(b.split("=", 1) for b in opts.get("BEHIND", "").split())
if behind:
    rec["behind"] = behind
    rec["host"] = next(iter(behind.values()))
with open(os.path.join(d, "known_hosts"), "w") as f:
    for a in [opts["ADDR"]] + list(behind.values()):
        f.write("%s %s\n" % (a, rec["host_key"]))
tmp = os.path.join(d, "host.json.tmp")
with open(tmp, "w") as f:
    json.dump(rec, f, indent=2, ensure_ascii=False)
    f.write("\n")
os.replace(tmp, os.path.join(d, "host.json"))
PYEOF
}

# ---------------------------------------------------------------- down
cmd_down() {
  need_root
  if [ "${1:-}" = "--all" ]; then
    local h
    for h in "$HOSTS_DIR"/*/; do [ -d "$h" ] && cmd_down "$(basename "$h")"; done
    return 0
  fi
  local name=${1:?host down NAME}
  valid_name "$name"
  local d; d=$(host_dir "$name")
  local p u
  if p=$(host_pid "$name"); then
    # the first process of a PID namespace takes every other one with it
    kill -KILL "$p" 2>/dev/null || true
  fi
  # a host whose records were lost (state folder removed, up interrupted)
  # is still found by its command line
  local s c
  for s in $(pgrep -x unshare 2>/dev/null); do
    tr '\0' ' ' < "/proc/$s/cmdline" 2>/dev/null | grep -qF "ns-init.sh $d " || continue
    for c in $(cat "/proc/$s/task/$s/children" 2>/dev/null); do
      local ino f; ino=$(stat -L -c %i "/proc/$c/ns/net" 2>/dev/null) || true
      kill -KILL "$c" 2>/dev/null || true
      for f in /run/netns/ondrix-*; do
        [ -e "$f" ] && [ -n "$ino" ] && [ "$(stat -L -c %i "$f")" = "$ino" ] || continue
        link_teardown "${f##*-}"
        ip netns del "${f##*/}" 2>/dev/null || true
        ip link del "obh${f##*-}" 2>/dev/null || true
      done
    done
  done
  if [ -f "$d/unshare.pid" ]; then
    u=$(cat "$d/unshare.pid")
    # unshare's parent is this machine's init, which may reap late: a zombie counts as gone
    for _ in $(seq 300); do alive "$u" || break; sleep 0.01; done
  fi
  if [ -n "${p:-}" ]; then
    for _ in $(seq 300); do alive "$p" || break; sleep 0.01; done
  fi
  local i=""; [ -f "$d/index" ] && i=$(cat "$d/index")
  if [ -n "$i" ]; then
    link_teardown "$i"
    rm -f "$LINK_RUN/claim-$i"
    ip netns del "ondrix-$i" 2>/dev/null || true
    ip link del "obh$i" 2>/dev/null || true
  fi
  rm -rf "$d"
  echo "host $name down"
}

# ---------------------------------------------------------------- exec
nsrun() { # nsrun PID CMD... : run inside every namespace of the host
  local p=$1; shift
  nsenter -t "$p" -m -u -n -p -i --wdns=/ -- "$@"
}

cmd_exec() {
  need_root
  local name=${1:?host exec NAME [--user U] -- CMD...}; shift
  local user=root
  while [ $# -gt 0 ]; do
    case "$1" in
      --user) user=$2; shift 2 ;;
      --user=*) user=${1#*=}; shift ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  [ $# -gt 0 ] || die "host exec NAME -- CMD..."
  local p; p=$(host_pid "$name") || die "host $name is not up"
  if [ "$user" = root ]; then
    nsrun "$p" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root LOGNAME=root "$@"
  else
    nsrun "$p" env -i PATH=/usr/local/bin:/usr/bin:/bin setpriv --reuid "$user" --regid "$user" --init-groups \
      env HOME="/home/$user" USER="$user" LOGNAME="$user" "$@"
  fi
}

cmd_push() { # push NAME SRC... DEST  (DEST is a path inside the host)
  need_root
  local name=${1:?}; shift
  [ $# -ge 2 ] || die "host push NAME SRC... DEST"
  local p; p=$(host_pid "$name") || die "host $name is not up"
  local args=("$@")
  local dest=${args[-1]}
  unset 'args[-1]'
  cp -a "${args[@]}" "/proc/$p/root$dest"
}

# ---------------------------------------------------------------- faults
wait_sshd() { # DIR: until the host answers on port 22 again
  for _ in $(seq 500); do
    ssh_up "$1" && return 0
    sleep 0.01
  done
  die "sshd did not come back"
}

cmd_fault() {
  need_root
  local name=${1:?host fault NAME KIND ...}; shift
  local kind=${1:?fault kind}; shift
  local p; p=$(host_pid "$name") || die "host $name is not up"
  local d; d=$(host_dir "$name")
  case "$kind" in
    cut-ssh)
      # kill every per-connection sshd (the listener is PID 1 and stays):
      # the kernel closes their sockets, the clients see the connection end
      nsrun "$p" "$PY" - kill-sshd-sessions "$@" < "$HERE/layer/procs.py"
      ;;
    restart-sshd)
      # sshd re-executes itself on SIGHUP; established sessions stay, as with
      # systemctl restart ssh on a real server
      kill -HUP "$p"; sleep 0.05; wait_sshd "$d"
      ;;
    rekey)
      nsrun "$p" sh -c 'rm -f /etc/ssh/ssh_host_ed25519_key /etc/ssh/ssh_host_ed25519_key.pub &&
        ssh-keygen -q -t ed25519 -N "" -C "$(hostname)-rekeyed" -f /etc/ssh/ssh_host_ed25519_key'
      kill -HUP "$p"; sleep 0.05; wait_sshd "$d"
      write_json "$name"
      cat "$d/host.json"
      ;;
    refuse-ssh)
      # as if sshd had stopped: every packet to port 22 (new logins and
      # open connections alike) is answered with a reset
      ip netns exec "$(opt_get "$d" NS)" nft -f - <<'NFT'
table inet bench_refuse {
  chain input {
    type filter hook input priority -20; policy accept;
    tcp dport 22 reject with tcp reset
  }
}
NFT
      ;;
    allow-ssh)
      ip netns exec "$(opt_get "$d" NS)" nft delete table inet bench_refuse 2>/dev/null || true
      ;;
    fill-disk)
      local dir=${1:?fill-disk DIR}
      # leaves 0 bytes free; writing anything more fails with ENOSPC
      nsrun "$p" sh -c 'dd if=/dev/zero of="$1/.bench-fill" bs=64k status=none 2>/dev/null;
        dd if=/dev/zero of="$1/.bench-fill2" bs=1 status=none 2>/dev/null; sync; exit 0' _ "$dir"
      nsrun "$p" df -Pk "$dir" | tail -n 1
      ;;
    free-disk)
      local dir=${1:?free-disk DIR}
      nsrun "$p" rm -f "$dir/.bench-fill" "$dir/.bench-fill2"
      ;;
    kill-task)
      [ $# -ge 1 ] || die "kill-task PATTERN [--signal SIG] [--exe SUFFIX]"
      nsrun "$p" "$PY" - kill "$@" < "$HERE/layer/procs.py"
      ;;
    *) die "unknown fault $kind" ;;
  esac
}

cmd_list() {
  local h n
  for h in "$HOSTS_DIR"/*/; do
    [ -d "$h" ] || continue
    n=$(basename "$h")
    if host_pid "$n" >/dev/null 2>&1 && [ -f "$h/host.json" ]; then
      printf '%s\t%s\tup\n' "$n" "$(json_get "$h/host.json" addr)"
    else
      printf '%s\t-\tdead\n' "$n"
    fi
  done
}

group=${1:-}; shift || true
case "$group" in
  net)
    need_root
    # Hosts coming up at the same time make the link too: under the same lock.
    case "${1:-}" in up) lock; net_up; unlock; echo "$WORLD_ADDR" ;; down) net_down ;; *) die "net up|down" ;; esac ;;
  host)
    verb=${1:-}; shift || true
    case "$verb" in
      up) cmd_up "$@" ;;
      down) cmd_down "$@" ;;
      exec) cmd_exec "$@" ;;
      push) cmd_push "$@" ;;
      fault) cmd_fault "$@" ;;
      list) cmd_list ;;
      link) cmd_link "$@" ;;
      *) die "host up|down|exec|push|fault|list|link" ;;
    esac ;;
  *) die "host|net" ;;
esac
