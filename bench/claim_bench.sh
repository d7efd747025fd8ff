#!/usr/bin/env bash
# Measures what a claim costs a write: 16 writers, each on a name of its own
# and each write a new 1 KiB text, to names nobody claimed and to claimed names
# written with their keys, alternating, with the history on (HISTORY_VERSIONS=20:
# the write's transaction) and off (0: its one statement), against one private
# MariaDB server. Reports each case's median throughput and mean latency over
# the rounds and the ratio of claimed to unclaimed.
#
#   [QUILLARY_BINARY=...] bench/claim_bench.sh [ROUNDS] [DURATION] [SERVER_CORES]
#
# ROUNDS (default 3) of DURATION (default 10s) per case; the service and
# MariaDB share the first SERVER_CORES cores (default 4), wrk the others.
# Every request names a client of its own in X-Forwarded-For, so the rate
# limit never refuses one. Port 8080 must be free.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
rounds="${1:-3}"
duration="${2:-10s}"
cores="${3:-4}"
mariadb_port=33329

need_tools wrk curl
choose_binary
total=$(nproc)
if ((total >= cores + 2)); then
  server_cpus="0-$((cores - 1))"
  wrk_cpus="$cores-$((total - 1))"
fi
make_workdir
make_app "$work/app" "$binary"
start_mariadb "$mariadb_port" "$server_cpus"

declare -A rps lat
# Each writer writes a name of its own (claimed-N or free-N); a writer of a
# claimed name sends its key, the Nth line of the keys file.
writers() {  # names [wrk options...]
  local keys=""
  [ "$1" = claimed ] && keys="$work/keys"
  NAME_PREFIX="$1" KEYS="$keys" run_wrk -t 16 -c 16 --timeout 60s -s "$root/bench/writers.lua" "${@:2}" \
    http://127.0.0.1:8080
}

run_case() { # versions names
  start_quillary "$work/app" "$binary" HISTORY_VERSIONS="$1"
  if [ "$2" = claimed ] && [ ! -s "$work/keys" ]; then
    for id in $(seq 16); do
      curl -s -X POST -H "X-Forwarded-For: 10.99.0.$id" -d "name=claimed-$id" \
        http://127.0.0.1:8080/api/claim | grep -o '"key":"[0-9a-f]*"' | cut -d'"' -f4
    done >"$work/keys"
    [ "$(grep -c . "$work/keys")" = 16 ] || fail "the claims did not give 16 keys"
  fi
  writers "$2" -d 2s >/dev/null
  local line
  line=$(writers "$2" | grep '^RESULT')
  stop_quillary
  sleep 3  # what the server still writes from the last case is not counted in the next
  read -r _ r m _ _ refused broken <<<"$line"
  if [ "$refused" != 0 ] || [ "$broken" != 0 ]; then
    fail "history=$1 $2: $refused writes refused, $broken without an answer"
  fi
  rps["$1/$2"]+="$r "
  lat["$1/$2"]+="$m "
  echo "  HISTORY_VERSIONS=$1, $2 names: $r writes/s, mean $m ms" >&2
}

for round in $(seq "$rounds"); do
  echo "round $round" >&2
  for versions in 20 0; do
    for names in free claimed; do run_case "$versions" "$names"; done
  done
done

echo
echo "| history | unclaimed names | claimed names, with their keys | ratio |"
echo "|---|---|---|---|"
for versions in 20 0; do
  awk -v v="$versions" -v r0="$(echo "${rps[$versions/free]}" | median)" \
    -v r1="$(echo "${rps[$versions/claimed]}" | median)" \
    -v m0="$(echo "${lat[$versions/free]}" | median)" -v m1="$(echo "${lat[$versions/claimed]}" | median)" \
    'BEGIN { printf "| HISTORY_VERSIONS=%s | %.0f writes/s, mean %.2f ms | %.0f writes/s, mean %.2f ms | %.3f |\n",
      v, r0, m0, r1, m1, r1 / r0 }'
done
