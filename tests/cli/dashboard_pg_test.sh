#!/bin/bash
# The dashboard over a line's PostgreSQL server, logged in as a role that
# may only SELECT: its API gives what history and serial show give, its
# output names the server without the password, and a server it cannot
# reach is exit 73. Waits on output lines.
# Usage: dashboard_pg_test.sh KESTRANE-CLI DEMO-LIBRARY-DIR PG-SERVER
set -u
cli=$(realpath "$1") demo_dir=$(realpath "$2") pg_server=$(realpath "$3")
. "$(dirname "$0")/../common/cli_common.sh"
start_pg "$pg_server"
export XDG_STATE_HOME=$work/state
random_image 3000 > fw.bin
"$cli" station init --db "$db" > /dev/null && "$cli" serial init line --first 100 --last 199 --db "$db" > /dev/null ||
  fail "station and serial init"
for station in north south '<b>east</b>'; do
  for answer in "" 4:43; do
    env LD_LIBRARY_PATH="$demo_dir" ${answer:+KESTRANE_SIM_ANSWER=$answer} "$cli" flash --db "$db" --station "$station" \
      --counter line --serial le32@0x3000 fw.bin > out 2> err
    [ $? -eq "$([ -z "$answer" ] && echo 0 || echo 76)" ] || fail "flash on $station ($answer): $(cat err)"
  done
done
# The viewer was granted the tables of the version before the hourly
# tally; station init upgrades the line and lets it read the new tally too.
"$pg_server" psql "$pg" -q -v ON_ERROR_STOP=1 -c "CREATE ROLE viewer LOGIN PASSWORD 'v1ew-s3cret'" \
  -c "DROP TRIGGER attempts_hours_insert ON attempts" -c "DROP TRIGGER attempts_hours_update ON attempts" \
  -c "DROP TABLE hour_tally" -c "UPDATE kestrane_schema SET version = 3" \
  -c "GRANT SELECT ON kestrane_schema, counters, attempts, image_tally TO viewer" > /dev/null ||
  fail "the line set back to the version before"
"$cli" station init --db "$db" | grep -q 'is at schema version 4$' || fail "station init did not upgrade the line"
viewer="postgresql://viewer:v1ew-s3cret@127.0.0.1:$port_number/kestrane"

listen=127.0.0.1:$(free_port)
"$cli" dashboard --db "$viewer" --listen "$listen" > dashboard.out 2> dashboard.err &
wait_line dashboard.out 1 1 'is at http://' > /dev/null || fail "the dashboard did not start: $(cat dashboard.err)"
grep -q 'v1ew-s3cret' dashboard.out dashboard.err && fail "the password was shown: $(cat dashboard.out dashboard.err)"
fetch() { http_get "http://$listen$1"; }
same() {  # same API-PATH LINES KESTRANE-CLI-ARGS...: the API's array is the command's last LINES lines
  local path=$1 lines=$2
  shift 2
  fetch "$path" | jq -S . > api.json || fail "GET $path"
  "$cli" "$@" --db "$viewer" | tail -n "$lines" | jq -sS . > cli.json || fail "kestrane-cli $* as the viewer"
  cmp -s api.json cli.json || fail "GET $path is not kestrane-cli $*: $(diff api.json cli.json | head)"
}
same /api/summary +1 history --summary --json
same '/api/attempts?station=south&limit=1' 1 history --station south --json
same /api/counters +1 serial show --json
[ "$(fetch /api/summary | jq 'map(select(.station == null)) | .[0].attempts')" = 6 ] || fail "not the six attempts"
fetch /api/page | one_json '.failures | length == 3 and all(.command == "setup")' ||
  fail "the failures by cause: $(fetch /api/page | jq -c .failures)"

# A server not there: exit 73, the password unsaid.
"$cli" dashboard --db "postgresql://viewer:v1ew-s3cret@127.0.0.1:1/kestrane" --listen 127.0.0.1:1 > out 2> err
status=$?
[ "$status" -eq 73 ] || fail "a server not there: exit $status: $(cat err)"
grep -q 'v1ew-s3cret' out err && fail "the password was shown: $(cat err)"

[ "$failures" -eq 0 ] || exit 1
echo "the dashboard over a PostgreSQL server as a SELECT-only role gives what history and serial show give"
