#!/bin/sh
# The import of clear passwords, one hashing worker against as many as the
# cores and the memory allow, side by side in one run, each into a database
# of its own on a PostgreSQL server of the script's own. Not a test: the
# figures are the machine's.
#
#   bench/import_hashing.sh PROGRAM [N_PARALLEL [N_SERIAL [EARLIER_PROGRAM]]]
#
# One at a time is what ZANDORIK_HASH_WORKERS=1 leaves; at about 16
# hashes a second it is run on fewer accounts, and its time for N_PARALLEL
# is projected from its rate. EARLIER_PROGRAM, when given, is an earlier
# build (one that hashed on threads, say), run at its own defaults on
# N_SERIAL accounts and projected likewise.
set -eu

program=$(realpath "$1")
parallel=${2:-100000}
serial=${3:-3000}
earlier=${4:+$(realpath "$4")}

bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
work=$(mktemp -d)
server_user=""
if [ "$(id -u)" = 0 ]; then
  server_user=postgres
  chown postgres "$work"
fi
as_server() {
  if [ -n "$server_user" ]; then su "$server_user" -s /bin/sh -c "$*"; else sh -c "$*"; fi
}
stop() {
  as_server "'$bin/pg_ctl' -D '$work/data' -m immediate stop" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop EXIT INT TERM

as_server "'$bin/initdb' -D '$work/data' -A trust -E UTF8 --locale=C.UTF-8 -U zandorik" >"$work/initdb.log" 2>&1
as_server "'$bin/pg_ctl' -D '$work/data' -w -l '$work/server.log' \
  -o \"-k '$work' -c listen_addresses= -c fsync=off\" start" >/dev/null

# n accounts named like e-mail addresses, each with a clear password.
accounts() {
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) printf "user%07d@example.com secret%d N/A 0.000000 0\n", i, i }'
}

# Imports n clear-password accounts with ZANDORIK_HASH_WORKERS set to
# threads, or unset for "all"; prints "seconds-hashing seconds-whole".
import_with() {
  n=$1 threads=$2 db=db_$1_$2
  as_server "'$bin/createdb' -h '$work' -U zandorik $db"
  accounts "$n" >"$work/$db.txt"
  setting=""
  case $threads in all | earlier) ;; *) setting="ZANDORIK_HASH_WORKERS=$threads" ;; esac
  start=$(date +%s.%N)
  out=$(env -u ZANDORIK_HASH_WORKERS $setting ZANDORIK_DATABASE="host=$work user=zandorik dbname=$db" \
    "${3:-$program}" --import "$work/$db.txt")
  end=$(date +%s.%N)
  hashing=$(printf '%s\n' "$out" | sed -n 's/^[0-9]* clear passwords\{0,1\} hashed in \([0-9.]*\) s$/\1/p')
  # An earlier build may not say how long its hashing took: the whole then.
  if [ -z "$hashing" ]; then hashing=$(calc "$end - $start"); fi
  printf '%s\n' "$out" | grep -q "^$n accounts added" || { echo "the import of $n failed: $out" >&2; exit 1; }
  echo "$hashing $(calc "$end - $start")"
}

# Arithmetic to one decimal, with awk rather than bc, which not every
# machine has.
calc() { awk "BEGIN { printf \"%.1f\", $1 }"; }

cores=$(nproc)
if [ -n "$earlier" ]; then
  set -- $(import_with "$serial" earlier "$earlier")
  earlier_hashing=$1 earlier_whole=$2
fi
set -- $(import_with "$serial" 1)
serial_hashing=$1 serial_whole=$2
set -- $(import_with "$parallel" all)
parallel_hashing=$1 parallel_whole=$2

serial_rate=$(calc "$serial / $serial_hashing")
parallel_rate=$(calc "$parallel / $parallel_hashing")
projected=$(calc "$parallel / ($serial / $serial_hashing)")
echo "| way | accounts | hashing workers | hashing s | passwords a second | whole import s |"
echo "|---|---|---|---|---|---|"
if [ -n "$earlier" ]; then
  echo "| earlier build, its defaults | $serial | its own | $earlier_hashing | $(calc "$serial / $earlier_hashing") | $earlier_whole |"
  echo "| earlier build, projected | $parallel | its own | $(calc "$parallel / ($serial / $earlier_hashing)") (projected) | $(calc "$serial / $earlier_hashing") | |"
fi
echo "| one at a time | $serial | 1 | $serial_hashing | $serial_rate | $serial_whole |"
echo "| one at a time, projected | $parallel | 1 | $projected (projected) | $serial_rate | |"
echo "| parallel | $parallel | up to $cores | $parallel_hashing | $parallel_rate | $parallel_whole |"
echo "parallel / one at a time: $(calc "($parallel / $parallel_hashing) / ($serial / $serial_hashing)")x"
