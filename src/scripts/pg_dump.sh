# shellcheck shell=bash
# A hot dump of the metadata database before an upgrade, in pg_dump's
# custom format, written as OUT.tmp and renamed when complete. The
# connection's password comes in the environment file EF (0600), which this
# script reads and deletes before anything else, so it never shows on a
# command line. Run with sudo; prints size= of the finished dump.
EF=__EF__
OUT=__OUT__
trap 'rm -f "$EF"' EXIT
set -a
# shellcheck disable=SC1090
. "$EF" || exit 1
set +a
rm -f "$EF"
mkdir -p "$(dirname "$OUT")" || exit 1
umask 077
if ! pg_dump -h __HOST__ -p __PORT__ -U __USER__ -d __DB__ -Fc -f "$OUT.tmp"; then
  rm -f "$OUT.tmp"
  exit 1
fi
mv -f "$OUT.tmp" "$OUT" || {
  rm -f "$OUT.tmp"
  exit 1
}
echo "size=$(du -sh "$OUT" | cut -f1)"
