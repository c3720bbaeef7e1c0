#!/bin/bash
# The stations of a line sharing a PostgreSQL server, through the real
# kestrane-cli as a black box, against a server the test starts itself: two
# stations drawing from one counter, the station role of the README, a
# SIGKILL mid-flash, the server stopped in the middle of a watch and started
# again, servers not reached, logins refused and schemas too new, with
# nothing flashed and no password shown. Waits on log and output lines.
# Usage: cli_pg_test.sh KESTRANE-CLI DEMO-LIBRARY-DIR UART-SIM PG-SERVER README
set -u
cli=$(realpath "$1") demo_dir=$(realpath "$2") sim=$(realpath "$3") pg_server=$(realpath "$4") readme=$(realpath "$5")
. "$(dirname "$0")/../common/cli_common.sh"
start_pg "$pg_server"
sql() { "$pg_server" psql "$pg" -c "$1"; }
export XDG_STATE_HOME=$work/state
random_image 5000 > fw.bin
head -c 16384 /dev/urandom > junk
mkfifo control
port=$work/ttySIM1
uart_log=ulog uart_fifo=control

# Nothing flashed, exit 73, the server and why named, never the password:
# before station init, a server not there, a login refused, a URI libpq
# cannot read, a schema too new.
refused() {  # refused WHY-PATTERN ARGS...
  local why=$1
  shift
  expect_on_junk 73 "$@" --counter line --serial le32@0x3000 fw.bin
  untouched "$*"
  grep -q "$why" err || fail "$*: not said why: $(cat err)"
  grep -q s3cret err && fail "$*: the password was shown: $(cat err)"
}
refused 'no Kestrane tables yet: kestrane-cli station init' flash --db "$db"
"$cli" station init --db "$db" > out && "$cli" station init --db "$db" > out2 &&
  grep -q 'is at schema version 4$' out2 || fail "station init, twice: $(cat out out2)"
"$cli" serial init line --first 1 --db "$db" > /dev/null || fail "serial init on the server"
refused 'cannot reach the station database server postgresql://bench@127.0.0.1:1/kestrane: .*refused' \
  flash --db "postgresql://bench:s3cret@127.0.0.1:1/kestrane"
sql "CREATE ROLE bench LOGIN PASSWORD 'right'"
refused 'password authentication failed for user "bench"' \
  flash --db "postgresql://bench:s3cret@127.0.0.1:$port_number/kestrane"
# TLS as libpq gives it: this server has none, so a URI that requires it is refused.
refused 'server does not support SSL' flash --db "postgresql://postgres:s3cret@127.0.0.1:$port_number/kestrane?sslmode=require"
KESTRANE_DB="postgresql://bench:s3cret@localhost/kestrane?sslmode=sometimes" refused 'invalid sslmode value' flash
refused 'not one libpq reads' flash --db "postgresql://bench:s3cret@localhost/kestrane?bogus=1"
sql "UPDATE kestrane_schema SET version = 5"
refused 'schema version 5, made by a newer Kestrane' flash --db "$db"
for command in "station init" "history" "serial show"; do
  "$cli" $command --db "$db" > out 2> err
  [ $? -eq 73 ] && grep -q 'newer Kestrane' err || fail "$command on a newer schema: $(cat err)"
done
sql "UPDATE kestrane_schema SET version = 4"

# The README's station role: flashes with its password from libpq's
# environment, and can neither delete attempts nor rewrite finished ones.
sed -n '/^```sql station-role$/,/^```$/p' "$readme" | sed '1d;$d' > role.sql
[ -s role.sql ] || fail "the README shows no station role"
"$pg_server" psql "$pg" -f "$work/role.sql" > /dev/null || fail "the README's GRANTs do not run"
station_db="postgresql://station@127.0.0.1:$port_number/kestrane"
psql=/usr/lib/postgresql/15/bin/psql
[ -x "$psql" ] || psql=psql
station_psql() { PGPASSWORD=change-me "$psql" -XqAt -v ON_ERROR_STOP=1 "$station_db" -c "$1" 2>&1; }
PGPASSWORD=change-me expect_on_junk 0 flash --db "$station_db" --station role --counter line --serial le32@0x3000 fw.bin
for rewrite in "DELETE FROM attempts" "UPDATE attempts SET result = 'mismatch'" "UPDATE attempts SET serial = 99" \
               "UPDATE counters SET handed_out = 0" "DROP TABLE attempts"; do
  station_psql "$rewrite" > out && fail "the station role could: $rewrite"
done
[ "$("$cli" history --db "$db" --station role --json | jq -s 'map(select(.result == "ok")) | length')" = 1 ] ||
  fail "the station role's flash is not kept as it was"

# Two stations (their own processes and state folders), four boards each,
# one counter: eight numbers, each once, each on the board its record names.
for station in east west; do
  mkdir -p "$station"
  env LD_LIBRARY_PATH="$demo_dir" KESTRANE_SIM_BOARDS=4 KESTRANE_SIM_FLASH_OUT="$work/$station/flash" \
    XDG_STATE_HOME="$work/$station/state" KESTRANE_DB="$db" \
    "$cli" flash --all --json --station "$station" --counter line --serial le32@0x3000 fw.bin \
    > "$station/out" 2> "$station/err" &
done
wait %1 && wait %2 || fail "a station exited $?: $(cat east/err west/err)"
jq -es '[.[].serial] | sort == [2, 3, 4, 5, 6, 7, 8, 9]' east/out west/out > /dev/null ||
  fail "not eight numbers once each: $(cat east/out west/out)"
for station in east west; do
  for ((n = 1; n <= 4; n++)); do
    file=$station/flash.$n
    [ "$n" -eq 1 ] && file=$station/flash
    number=$(jq --arg path "sim:$n" 'select(.path == $path) | .serial' "$station/out")
    head -c 5000 "$file" | cmp -s - fw.bin &&
      [ "$(od -An -tu4 -j $((0x3000)) -N4 "$file" | tr -d ' ')" = "$number" ] ||
      fail "$station's board $n does not hold its number $number"
  done
done
"$cli" serial show line --db "$db" --json > out
one_json '.next == 10 and ([.drawn[] | select(.station == "east" or .station == "west") | .count] | add) == 8' \
  out || fail "serial show does not say who drew what: $(cat out)"
"$cli" serial show line --db "$db" | grep -q '^  drawn by east: ' || fail "serial show's text: $("$cli" serial show --db "$db")"
[ "$("$cli" history --db "$db" --station west --json | jq -s length)" = 4 ] || fail "history --station"
"$cli" history --db "$db" --summary --json > out
jq -es 'map(select(.station == null) | .attempts) == [9] and
        (map(select(.station == "east" or .station == "west") | .attempts) == [4, 4])' out > /dev/null ||
  fail "the summary across the line and per station: $(cat out)"

# Killed in the middle of a flash: the attempt stays unfinished on the
# server, its number never handed out again.
start_boards --silent 14
KESTRANE_DB=$db "$cli" flash --counter line --serial le32@0x3000 --port "$port" --timeout 60 fw.bin > out 2> err &
victim=$!
wait_line ulog 1 1 '^1 silent' > /dev/null || fail "the flash never reached the silence"
kill -KILL "$victim"
wait "$victim" 2> /dev/null
stop_boards
"$cli" history --db "$db" --serial 10 --json | one_json '.result == "unfinished" and (.void | not)' ||
  fail "the killed attempt: $("$cli" history --db "$db" --serial 10)"
[ "$("$cli" serial show line --db "$db" --json | jq .next)" = 11 ] || fail "the killed attempt's number is handed out again"

# The server stopped (immediately) in the middle of a watch over 20 boards
# on four ports, and started again. Board 1 goes silent mid-flash and fails
# while the server is away: its result is printed, its completion spooled.
# Nothing is taken while the server is away; once it is back the spool is
# sent and the line goes on. Boards that left come back as the next ones.
start_boards --boards 4 --silent 14
ports=()
for ((n = 1; n <= 4; n++)); do ports+=(--port "$work/ttySIM$n"); done
"$cli" watch --db "$db" --station watcher --counter line --serial le32@0x3000 --count 20 --retries 0 \
  --timeout 3 "${ports[@]}" fw.bin > out 2> err &
watcher=$!
wait_line ulog 1 1 '^1 silent' > /dev/null || fail "board 1 never went silent"
wait_line out 1 3 '  ok  ' > /dev/null || fail "boards 2 to 4 were not flashed: $(cat err)"
"$pg_server" stop "$pg" immediate || fail "the server did not stop"
wait_line err 1 1 'ttySIM1: the record of attempt [0-9]* is pending: lost the station database server' > /dev/null ||
  fail "board 1's record is not said to be pending: $(cat err)"
wait_line err 1 1 'no board is taken until the server is back' > /dev/null || fail "watch did not say it waits: $(cat err)"
wait_line err 1 3 'ttySIM[234]  the board left' > /dev/null || fail "boards 2 to 4 did not leave: $(cat err)"
# Seen back in its bootloader, and not taken.
from=$(wc -l < ulog)
send_to control "return 2"
wait_line ulog "$((from + 1))" 1 '^2 reply' > /dev/null || fail "board 2 did not answer again"
[ "$(grep -c '  ok  \|failed (exit' out)" = 4 ] || fail "a board was taken while the server was away: $(cat out)"
from=$(($(wc -l < err) + 1))
(tail -n "+$from" -f --pid=$watcher err | while IFS= read -r line; do
  if [[ $line =~ ttySIM([234])\ +the\ board\ left ]]; then echo "return ${BASH_REMATCH[1]}" > control; fi
done) &
"$pg_server" start "$pg" > /dev/null || fail "the server did not start again"
send_to control "return 3"
send_to control "return 4"
wait "$watcher"
status=$?
[ "$status" -eq 74 ] || fail "watch over the server's stop exited $status, not 74 (board 1's): $(tail -n 5 err)"
grep -q 'is back: sent 1 pending record' err || fail "the spool was not sent: $(cat err)"
[ "$(grep -c '  ok  ' out)" = 19 ] && grep -q 'ttySIM1 .*failed (exit 74)' out || fail "the 20 boards: $(cat out)"
"$cli" history --db "$db" --station watcher --json > history
jq -es 'length == 20 and all(.result != "unfinished") and (map(.serial) | unique | length) == 20
        and (map(.serial) | min) == 11 and (map(.serial) | max) == 30
        and (map(select(.void)) | length) == 1' history > /dev/null ||
  fail "every attempt, numbers once each, none lost: $(cat history)"
"$cli" station sync --db "$db" > out && grep -q '^sent 0 pending records' out || fail "station sync: $(cat out)"
stop_boards

[ "$failures" -eq 0 ] && echo "all passed" || echo "$failures failed"
[ "$failures" -eq 0 ]
