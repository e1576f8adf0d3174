#!/usr/bin/env bash
# The throw-away PostgreSQL cluster takes password logins on 127.0.0.1 (and on
# the bench's world address when it exists) and pg_dump works against it.
. "$(dirname "$0")/lib.sh"
ls /usr/lib/postgresql/*/bin/initdb > /dev/null 2>&1 || { echo "skipped: no PostgreSQL"; exit 77; }
TMP=$(mktemp -d)
chmod 755 "$TMP"
trap '"$WORLD/pg" down "$TMP/pg"; rm -rf "$TMP"' EXIT
t=$(now)
"$WORLD/pg" up "$TMP/pg" --json "$TMP/pg.json" > /dev/null || { fail "pg up"; finish; }
echo "   cluster up in $(ms_since "$t") ms"
J=$TMP/pg.json
port=$(jq_ 'd["port"]' < "$J")
user=$(jq_ 'd["user"]' < "$J")
db=$(jq_ 'd["db"]' < "$J")
export PGPASSWORD
PGPASSWORD=$(jq_ 'd["password"]' < "$J")
check "pg_dump -Fc over 127.0.0.1 with the password" \
  pg_dump -h 127.0.0.1 -p "$port" -U "$user" -d "$db" -Fc -f "$TMP/meta.dump"
contains "the dump holds the seeded tables" "TABLE DATA public flyway_schema_history" "$(pg_restore -l "$TMP/meta.dump")"
far=$(jq_ 'd["hosts_host"]' < "$J")
if [ "$far" != null ]; then
  check "reachable on the world address $far" \
    psql -X -q -h "$far" -p "$port" -U "$user" -d "$db" -c "select 1" -o /dev/null
fi
PGPASSWORD=wrong
check "a wrong password is refused" bash -c "! psql -X -h 127.0.0.1 -p $port -U $user -d $db -c 'select 1' >/dev/null 2>&1"
"$WORLD/pg" down "$TMP/pg"
check "down stops the cluster" bash -c "! pg_isready -q -h 127.0.0.1 -p $port"
finish
