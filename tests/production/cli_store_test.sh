#!/bin/bash
# The station database as a line's operators name it, through the real
# kestrane-cli as a black box, on SQLite files and on a PostgreSQL server the
# test starts itself: a path, a URI in any letter case or libpq's key=value
# string, blanks around it or not; anything else refused before a board is
# opened; no password ever printed or made into a file's name, whatever its
# form (random passwords in random forms, through every command); a spooled
# completion whose attempt the server lost kept, and a spool that cannot be
# read left as it is and said; names with terminal escapes printed escaped,
# and CSV cells a spreadsheet would run guarded.
# Usage: cli_store_test.sh KESTRANE-CLI DEMO-LIBRARY-DIR UART-SIM PG-SERVER
set -u
cli=$(realpath "$1") demo_dir=$(realpath "$2") sim=$(realpath "$3") pg_server=$(realpath "$4")
. "$(dirname "$0")/../common/cli_common.sh"
start_pg "$pg_server"
sql() { "$pg_server" psql "$pg" -XqAt -c "$1"; }
export XDG_STATE_HOME=$work/state
spool=$XDG_STATE_HOME/kestrane/spool.sqlite
random_image 5000 > fw.bin
head -c 16384 /dev/urandom > junk
"$cli" station init --db "$db" > /dev/null || fail "station init on the server"
sql "CREATE ROLE bench LOGIN PASSWORD 'right'"

# secret_free WHAT SECRET...: neither out nor err holds a secret, and no file
# anywhere under the work folder or the state folder is named with one.
secret_free() {
  local what=$1 secret
  shift
  for secret in "$@"; do
    grep -qF -- "$secret" out err && fail "$what: the password was shown: $(cat out err)"
    find "$work" -print | grep -qF -- "$secret" && fail "$what: a file was named with the password: $(find "$work" | grep -F -- "$secret")"
  done
}
# Every command that names a database, with it given by --db.
database_commands=("flash fw.bin" "watch --count 1 fw.bin" "history" "serial show" "serial init c --first 1"
                   "station init" "station sync")
run_with_db() {  # run_with_db DATABASE COMMAND...: as expect_on_junk, any status; the status in $got
  : > log
  rm -f flash flash.state
  env LD_LIBRARY_PATH="$demo_dir" KESTRANE_SIM_LOG="$work/log" KESTRANE_SIM_FLASH_OUT="$work/flash" \
    KESTRANE_SIM_FLASH_IN="$work/junk" timeout 60 "$cli" "${@:2}" --db "$1" < /dev/null > out 2> err
  got=$?
}

# A value that is neither a path nor a server: refused by every command and
# by KESTRANE_DB (64), nothing opened, nothing made, no password shown.
for value in "mysql://station:S3cret@10.0.0.5/line" "station:S3cret@10.0.0.5/line" "host=10.0.0.5 pasword=S3cret" \
             "host=10.0.0.5 password S3cret" "   " $'line\e[2J.sqlite'; do
  for command in "${database_commands[@]}"; do
    run_with_db "$value" $command
    [ "$got" -eq 64 ] || fail "$command --db '$value' exited $got, not 64: $(cat err)"
    untouched "$command --db '$value'"
    secret_free "$command --db '$value'" S3cret
    LC_ALL=C grep -q $'\e' err && fail "$command --db '$value': a raw escape in $(cat -v err)"
  done
  KESTRANE_DB=$value expect_on_junk 64 flash fw.bin
  untouched "KESTRANE_DB='$value' flash"
  secret_free "KESTRANE_DB='$value' flash" S3cret
done
[ -z "$(find "$work" -name 'line*' -o -name '*mysql*' -o -name '*host=*' -o -name '*S3cret*')" ] ||
  fail "files were made: $(ls "$work")"

# The issue's own key=value string, for a server not there: a server's
# failure (73) that names it without its password, and no file.
kv_away="host=127.0.0.1 port=1 user=station password=S3cret dbname=line"
for command in "${database_commands[@]}"; do
  run_with_db "$kv_away" $command
  [ "$got" -eq 73 ] || fail "$command --db '$kv_away' exited $got, not 73: $(cat err)"
  grep -q 'postgresql://station@127.0.0.1:1/line' err || fail "$command: the server is not named: $(cat err)"
  secret_free "$command --db '$kv_away'" S3cret
done
[ -z "$(find "$work" -name '*host=*')" ] || fail "a file was made of the connection string: $(find "$work" -name '*host=*')"

# The same server by key=value, by URI in any letter case, with blanks
# around, by --db and by KESTRANE_DB: each flash recorded on it.
kv="host=$pg/socket port=$port_number user=postgres dbname=kestrane"
n=0
for value in "$kv" "  $kv  " "POSTGRESQL:${db#postgresql:}" " Postgres:${db#postgresql:}" "$db	"; do
  n=$((n + 1))
  expect_on_junk 0 flash --db "$value" --station "by-$n" fw.bin
  KESTRANE_DB=$value expect_on_junk 0 flash --station "env-$n" fw.bin
  [ "$("$cli" history --db "$db" --station "by-$n" --json | jq -s length)" = 1 ] &&
    [ "$("$cli" history --db "$value" --station "env-$n" --json | jq -s length)" = 1 ] ||
    fail "--db '$value' is not the server: $(cat err)"
done
"$cli" serial init kv --first 7 --db "  $kv" > out && grep -q '^kv  next 7' out || fail "serial init by key=value: $(cat out)"
"$cli" station sync --db " $kv " > out 2> err && grep -q '^sent 0 pending records to postgresql://postgres@' out ||
  fail "station sync by key=value: $(cat out err)"
[ -z "$(find "$work" -name '*host=*' -o -name '*ostgres*')" ] || fail "a file was made: $(find "$work")"

# A path with blanks around it is the path without them.
"$cli" serial init files --first 1 --db "  $work/lined.sqlite  " > /dev/null && [ -f "$work/lined.sqlite" ] ||
  fail "--db with blanks around a path: $(ls "$work")"
KESTRANE_DB=" lined.sqlite	" expect_on_junk 0 flash fw.bin
[ "$("$cli" history --db "lined.sqlite " --json | jq -s length)" = 1 ] || fail "KESTRANE_DB with blanks: $(cat err)"

# Random passwords in random forms, through random commands: never shown,
# never a file's name, on a server not there and on one refusing the login.
percent() { local i c out=; for ((i = 0; i < ${#1}; i++)); do c=${1:i:1}; [[ $c =~ [A-Za-z0-9] ]] && out+=$c || out+=$(printf '%%%02X' "'$c"); done; echo "$out"; }
quoted() { local v=${1//\\/\\\\}; echo "'${v//\'/\\\'}'"; }
random_case() { local i c out=; for ((i = 0; i < ${#1}; i++)); do c=${1:i:1}; ((RANDOM % 2)) && out+=${c^^} || out+=$c; done; echo "$out"; }
for ((round = 0; round < 24; round++)); do
  password=$(head -c 400 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9!#$%&()*+,.:;<=>?@[]^_{|}~/ '"'"'\\-' | head -c $((10 + RANDOM % 10)))
  [[ $password =~ ^[[:space:]]|[[:space:]]$ ]] && password="x${password}x"
  encoded=$(percent "$password")
  server_port=$((RANDOM % 2 ? 1 : port_number))
  scheme=$(random_case "$( ((RANDOM % 2)) && echo postgresql || echo postgres)")
  case $((RANDOM % 6)) in
    0) value="$scheme://bench:$encoded@127.0.0.1:$server_port/kestrane" ;;
    1) value="$scheme://bench@127.0.0.1:$server_port/kestrane?password=$encoded&application_name=x" ;;
    2) value="password=$(quoted "$password") host=127.0.0.1 user=bench port=$server_port dbname=kestrane" ;;
    3) value="host=127.0.0.1 user=bench password = $(quoted "$password") port=$server_port" ;;
    4) value="host=127.0.0.1 pasword=$(quoted "$password")" ;;
    5) value="$scheme://bench:$encoded@127.0.0.1:$server_port/kestrane?bogus=1" ;;
  esac
  ((RANDOM % 2)) && value=" $value "
  command=${database_commands[RANDOM % ${#database_commands[@]}]}
  if ((RANDOM % 2)); then
    run_with_db "$value" $command
  else
    KESTRANE_DB=$value run_with_db "" $command
  fi
  [ "$got" -ne 0 ] || fail "$command with a wrong password passed"
  secret_free "$command with the password '$password' as '$value'" "$password" "$encoded"
done

# A spooled completion whose attempt the server does not hold (restored
# from a backup) stays in the spool and is said; one the server has is sent.
expect_on_junk 0 flash --db "$db" --station spooled fw.bin
held=$("$cli" history --db "$db" --station spooled --json | jq .id)
line_id=$(sql "SELECT line FROM kestrane_schema")
mkdir -p "$(dirname "$spool")"
sqlite3 "$spool" "CREATE TABLE completions (line TEXT NOT NULL, server TEXT NOT NULL, attempt INTEGER NOT NULL,
  ended TEXT NOT NULL, part TEXT NOT NULL, result TEXT NOT NULL, exit_code INTEGER NOT NULL, message TEXT NOT NULL,
  commands INTEGER NOT NULL, bytes_written INTEGER NOT NULL, seconds REAL NOT NULL, tries INTEGER NOT NULL,
  PRIMARY KEY (line, attempt));
  INSERT INTO completions VALUES ('$line_id', 'x', $held, '2026-01-01T00:00:00.000Z', 'EFM8UB10F16G', 'ok', 0, '', 1, 1, 1, 1),
                                 ('$line_id', 'x', 987654, '2026-01-01T00:00:00.000Z', 'EFM8UB10F16G', 'ok', 0, '', 1, 1, 1, 1);"
"$cli" station sync --db "$db" > out 2> err
status=$?
[ "$status" -eq 73 ] || fail "station sync with a lost attempt exited $status, not 73: $(cat out err)"
grep -q '^sent 1 pending record to ' out || fail "the completion the server had: $(cat out)"
grep -qF "1 record the server has no attempt for, kept in $spool" err || fail "the lost attempt is not said: $(cat err)"
[ "$(sqlite3 "$spool" "SELECT attempt FROM completions")" = 987654 ] || fail "the spool: $(sqlite3 "$spool" .dump)"
expect_on_junk 0 flash --db "$db" fw.bin
[ "$(sqlite3 "$spool" "SELECT attempt FROM completions")" = 987654 ] || fail "a flash dropped the kept completion"

# A spool that cannot be read: flash says so once and goes on, station sync
# names it and what to do; it is left as it is.
for kind in corrupt empty directory foreign; do
  rm -rf "$spool"
  case $kind in
    corrupt) head -c 4096 /dev/urandom > "$spool" ;;
    empty) : > "$spool" ;;
    directory) mkdir "$spool" ;;
    foreign) sqlite3 "$spool" "CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('mine')" ;;
  esac
  before=$(find "$spool" -type f -exec md5sum {} +; ls -la "$spool")
  expect_on_junk 0 flash --db "$db" --station "spool-$kind" fw.bin
  [ "$(grep -c "spool $spool cannot be read.*records may be pending" err)" = 1 ] ||
    fail "flash over a $kind spool did not say so once: $(cat err)"
  [ "$("$cli" history --db "$db" --station "spool-$kind" --json | jq -s length)" = 1 ] || fail "$kind spool: not recorded"
  "$cli" station sync --db "$db" > out 2> err
  status=$?
  [ "$status" -eq 73 ] && grep -qF "$spool" err && grep -q 'Move it aside' err ||
    fail "station sync over a $kind spool exited $status: $(cat out err)"
  [ "$before" = "$(find "$spool" -type f -exec md5sum {} +; ls -la "$spool")" ] || fail "the $kind spool was changed"
done
rm -rf "$spool"

# Names with terminal escapes, and cells a spreadsheet would run, on both
# stores: every text output escaped, every CSV cell guarded.
raw_controls() { LC_ALL=C grep -q $'[\x01-\x09\x0b-\x1f\x7f]' "$@"; }
station=$'\e]0;owned\a\e[2J' counter=$'c\e[31m'
for store in "$work/names.sqlite" "$db"; do
  "$cli" serial init "$counter" --first 1 --db "$store" > out 2> err || fail "serial init $(cat -v err)"
  "$cli" serial init "$counter" --first 5 --db "$store" >> out 2>> err && fail "serial init with other bounds passed"
  grep -qF '"c\x1B[31m"' out && grep -qF '"c\x1B[31m"' err || fail "$store: serial init's names: $(cat -v out err)"
  raw_controls out err && fail "$store: serial init wrote $(cat -v out err)"
  expect_on_junk 0 flash --db "$store" --station "$station" --counter "$counter" --serial le32@0x3000 fw.bin
  raw_controls out err && fail "$store: flash wrote $(cat -v out err)"
  expect_on_junk 78 flash --db "$store" --counter $'nope\e[1m' --serial le32@0x3000 fw.bin
  grep -qF '"nope\x1B[1m"' err && ! raw_controls out err || fail "$store: the missing counter: $(cat -v err)"
  for command in "serial show" "history" "history --summary"; do
    "$cli" $command --db "$store" > out 2> err || fail "$command: $(cat -v err)"
    raw_controls out err && fail "$store: $command wrote $(cat -v out err)"
  done
  "$cli" serial show "$counter" --db "$store" > out
  grep -qF 'drawn by "\x1B]0;owned\x07\x1B[2J": 1' out || fail "$store: serial show's stations: $(cat -v out)"
  for cell in "=1+2" "@SUM(1)" "-2+3" "+3" $'\tx'; do
    expect_on_junk 0 flash --db "$store" --station "$cell" fw.bin
  done
  cp fw.bin "=cmd.bin"
  expect_on_junk 0 flash --db "$store" --station csv "=cmd.bin"
  for command in "history --csv" "history --summary --csv"; do
    "$cli" $command --db "$store" > out
    grep -E '(^|,)"?[-=+@	]' out && fail "$store: $command has a formula: $(cat out)"
    grep -qF ",'=1+2," out && grep -qF ",'@SUM(1)," out && grep -qF ",'-2+3," out && grep -qF "'=cmd.bin" out ||
      fail "$store: $command's guarded cells: $(cat out)"
  done
done

# Files and ports from the command line, in results, progress and errors.
escape_run() {  # escape_run ARGS...: any status; neither out nor err holds a raw control character
  env LD_LIBRARY_PATH="$demo_dir" KESTRANE_SIM_FLASH_OUT="$work/flash" KESTRANE_SIM_FLASH_IN="$work/junk" \
    timeout 30 "$cli" "$@" < /dev/null > out 2> err
  raw_controls out err && fail "$* wrote $(cat -v out err)"
  grep -qF '\x1B' err || fail "$*: the name is not escaped: $(cat -v err)"
}
escape_run flash --no-record $'no\e[2J.bin'
escape_run flash --no-record --port $'/tmp/no\e[2J' fw.bin
escape_run identify --port $'/tmp/no\e]0;x\a'

[ "$failures" -eq 0 ] && echo "all passed" || echo "$failures failed"
[ "$failures" -eq 0 ]
