# shellcheck shell=bash
# A product's first installation, run with sudo. The assistant fills the
# placeholders (each value shell-quoted) and puts its generated commands at
# the "#:part" lines: the copy chain of the staged files, the marker file,
# the hand-over to the owner, and the start (install.sh with systemd, the
# service-control functions' start_svc without).
set -e
D=__D__
mkdir -p "$D"
#:part copy
#:part marker
mkdir -p "$D/logs" "$D/data"
chmod 600 "$D/.ondrix-deploy.json"
#:part owner
#:part start
