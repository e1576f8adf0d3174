#!/usr/bin/env bash
# The download site: catalogue, ranged files, HEAD sizes, TLS, and the
# switches (ignore ranges, 404, cut after N bytes for the first K answers).
. "$(dirname "$0")/lib.sh"
command -v nginx > /dev/null || [ -x /usr/sbin/nginx ] || { echo "skipped: no nginx"; exit 77; }
TMP=$(mktemp -d)
S=$TMP/site
trap '"$WORLD/site" down "$S"; rm -rf "$TMP"' EXIT

t=$(now)
"$WORLD/site" up "$S" --tls --json "$TMP/site.json" > /dev/null || { fail "site up"; finish; }
echo "   site up in $(ms_since "$t") ms"
U=$(jq_ 'd["url"]' < "$TMP/site.json")
head -c 1000000 /dev/urandom > "$TMP/pkg.zip"
"$WORLD/site" put "$S" dl-report "$TMP/pkg.zip" --version 2.0.72 --name ondrix-report-2.0.72.zip > /dev/null
"$WORLD/site" put "$S" dl-wall "$TMP/pkg.zip" --version 2.0.70 --unpublished > /dev/null
F=$U/downloads/file/dl-report

cat=$(curl -sf "$U/api/downloads")
eq "catalogue lists both entries" "dl-report dl-wall" "$(echo "$cat" | jq_ '" ".join(e["id"] for e in d)')"
eq "catalogue entry fields" "2.0.72 ondrix-report-2.0.72.zip True True" \
  "$(echo "$cat" | jq_ '" ".join(str(d[0][k]) for k in ("version","fileName","localFile","published"))')"
eq "unpublished entry" False "$(echo "$cat" | jq_ 'str(d[1]["published"])')"

# code size: one request
req() { curl -s -o "$TMP/body" -w '%{http_code} %{size_download}' "$@"; }
eq "whole file" "200 1000000" "$(req "$F")"
eq "range from 400000" "206 600000" "$(req -r 400000- "$F")"
check "ranged bytes are the file's bytes" cmp -s "$TMP/body" <(tail -c 600000 "$TMP/pkg.zip")
contains "Content-Range of a range" "bytes 1000-1999/1000000" "$(curl -sI -r 1000-1999 "$F")"
contains "HEAD announces the size" "Content-Length: 1000000" "$(curl -sI "$F" | tr -d '\r')"
eq "range past the end" "416" "$(req -r 2000000- "$F" | cut -d' ' -f1)"
eq "unknown id" "404" "$(req "$U/downloads/file/nope" | cut -d' ' -f1)"
eq "TLS with the site's CA" "200 1000000" "$(req --cacert "$(jq_ 'd["ca"]' < "$TMP/site.json")" "$(jq_ 'd["https_url"]' < "$TMP/site.json")/downloads/file/dl-report")"

"$WORLD/site" conf "$S" --ranges off
eq "ranges off: a ranged request gets the whole file" "200 1000000" "$(req -r 400000- "$F")"
"$WORLD/site" conf "$S" --ranges on --id dl-report --status 404
eq "404 for one id" "404" "$(req "$F" | cut -d' ' -f1)"
eq "other ids unaffected" "200 1000000" "$(req "$U/downloads/file/dl-wall")"
"$WORLD/site" conf "$S" --id dl-report --status ok --cut 300000 --cut-times 2
eq "cut: first answer breaks off after 300000 bytes" "200 300000" "$(req "$F")"
eq "cut: resumed answer breaks off again" "206 300000" "$(req -r 300000- "$F")"
eq "cut: third answer is whole" "206 400000" "$(req -r 600000- "$F")"
check "cut: the pieces make the file" cmp -s "$TMP/body" <(tail -c 400000 "$TMP/pkg.zip")
contains "cut: HEAD still announces the size" "Content-Length: 1000000" "$(curl -sI "$F" | tr -d '\r')"
eq "cut: range past the end" "416" "$(req -r 2000000- "$F" | cut -d' ' -f1)"
"$WORLD/site" conf "$S" --reset --api-status 500
eq "catalogue answers 500" "500" "$(req "$U/api/downloads" | cut -d' ' -f1)"
eq "reset: the file is whole again" "200 1000000" "$(req "$F")"

pid=$(cat "$S/nginx.pid")
"$WORLD/site" down "$S"
check "down stops nginx" dead "$pid"
check "down stops the port" bash -c "! curl -s -o /dev/null --max-time 1 $U/api/downloads"
finish
