#!/bin/bash
# First process of a test host (PID 1 of its PID namespace, already inside
# its network, mount and UTS namespaces). Builds the host's root: this
# machine's root file system under a copy-on-write overlay whose upper layer
# (accounts, sshd config, hidden tools, the systemd and firewall layers)
# bench host up prepared in $D/stage; then private tmpfs where servers keep
# their own things; then pivots into it and becomes sshd.
set -euo pipefail
D=$1
. "$D/options"
hostname "$NAME"
M=$D/mnt
mount -t tmpfs -o mode=0700 tmpfs "$M"
mkdir -p "$M/up" "$M/work" "$M/root"
cp -a "$D/stage/." "$M/up/"
if [ -f "$M/up/usr/lib/jvm/.bench-opaque" ]; then
  # hide this machine's own Java installations, keep the host's
  rm "$M/up/usr/lib/jvm/.bench-opaque"
  /usr/bin/python3 -c 'import os, sys; os.setxattr(sys.argv[1], "trusted.overlay.opaque", b"y")' "$M/up/usr/lib/jvm"
fi
mount -t overlay overlay -o "lowerdir=/,upperdir=$M/up,workdir=$M/work" "$M/root"
R=$M/root
mount --rbind /dev "$R/dev"
# the fake JDK homes run this machine's JVM: its lib and conf, bound in
while read -r target source; do
  [ -n "$target" ] && mount --bind "$source" "$R$target"
done < "$D/binds"
mount -t proc proc "$R/proc"
mount -t sysfs sysfs "$R/sys"
for dir in run tmp var/tmp opt srv data home root usr/local etc/systemd/system var/log var/lib/sudo; do
  mkdir -p "$R/$dir"
  case $dir in
    tmp|var/tmp) mount -t tmpfs -o mode=1777 tmpfs "$R/$dir" ;;
    root) mount -t tmpfs -o mode=0700 tmpfs "$R/$dir" ;;
    *) mount -t tmpfs -o mode=0755 tmpfs "$R/$dir" ;;
  esac
done
mkdir -p "$R/run/sshd" "$R/run/lock" "$R/usr/local/bin" "$R/usr/local/sbin" "$R/usr/local/lib"
ln -s /run "$R/var/run" 2>/dev/null || true
chmod 700 "$R/var/lib/sudo"
for a in $ACCOUNTS; do
  u=${a%%:*}; id=${a##*:}
  mkdir -p "$R/home/$u"; chown "$id:$id" "$R/home/$u"; chmod 750 "$R/home/$u"
done
if [ "$SYSTEMD" = 1 ]; then
  mkdir -p "$R/run/systemd/system" "$R/etc/systemd/system/multi-user.target.wants"
fi
# a small disk at a folder: DIR:SIZE, e.g. /opt/full:2m
for sd in $SMALL_DISK; do
  mkdir -p "$R${sd%%:*}"
  mount -t tmpfs -o "size=${sd##*:},mode=0755" tmpfs "$R${sd%%:*}"
done
cd "$R"
mkdir -p .oldroot
pivot_root . .oldroot
cd /
umount -l /.oldroot
rmdir /.oldroot
case "$FIREWALL" in
  ufw) /usr/sbin/ufw --bench-init ;;
  firewalld) /usr/bin/firewall-cmd --bench-init ;;
esac
# the systemd layer's resident manager (calls run without it, only slower)
if [ "$SYSTEMD" = 1 ]; then
  setsid env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    /usr/bin/python3 /usr/lib/ondrix-bench/systemd/systemctl __serve < /dev/null > /dev/null 2>&1 &
fi
exec /usr/sbin/sshd -D -e -f /etc/ssh/sshd_config 2>>/var/log/sshd.log
