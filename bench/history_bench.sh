#!/usr/bin/env bash
# Measures what keeping the history costs a write: 16 writers, each on a name
# of its own and each write a new text, so that every write keeps the text it
# replaces. The service runs with the history on (HISTORY_VERSIONS=20) and off
# (HISTORY_VERSIONS=0), alternating, against one private MariaDB server, for
# texts of 1 KiB and of 1 MiB. Reports each case's median throughput and mean
# latency over the rounds, their ratio and the latency that the history adds.
# In the same rounds bench/replace_client.c gives the database's own rate for
# the same writes, one REPLACE per connection, and with kept connections.
#
#   [QUILLARY_BINARY=...] [QUILLARY_BASELINE_BINARY=...] \
#     bench/history_bench.sh [ROUNDS] [DURATION] [SERVER_CORES] [CLIENT_CORES]
#
# QUILLARY_BASELINE_BINARY names another build, an older one, measured in the
# same rounds, each case right after the same case of QUILLARY_BINARY.
#
# ROUNDS (default 3) of DURATION (default 10s) per case; the service and
# MariaDB share the first SERVER_CORES cores (default 4), wrk and the client
# the next CLIENT_CORES (default: all the others).
# Every request names a client of its own in X-Forwarded-For, so the rate
# limit never refuses one. Port 8080 must be free.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
rounds="${1:-3}"
duration="${2:-10s}"
cores="${3:-4}"
client_cores="${4:-0}"
mariadb_port=33328

need_tools wrk
choose_binary
baseline="${QUILLARY_BASELINE_BINARY:-}"
builds=(quillary ${baseline:+baseline})
declare -A executable=([quillary]="$binary" [baseline]="$baseline")

total=$(nproc)
if ((total >= cores + 2)); then
  server_cpus="0-$((cores - 1))"
  last=$((total - 1))
  ((client_cores > 0 && cores + client_cores <= total)) && last=$((cores + client_cores - 1))
  wrk_cpus="$cores-$last"
fi

make_workdir
# shellcheck disable=SC2046 # the compiler takes each flag as a word of its own
cc -O2 -pthread -o "$work/replace_client" "$root/bench/replace_client.c" \
  $(mariadb_config --cflags --libs)
for build in "${builds[@]}"; do make_app "$work/app-$build" "${executable[$build]}"; done

start_mariadb "$mariadb_port" "$server_cpus"

declare -A rps lat p50 p99
# Each writer writes a name of its own, a new text at each write.
writers() {  # bytes [wrk options...]: the 16 writers against the service
  TEXT_BYTES="$1" run_wrk -t 16 -c 16 --timeout 60s -s "$root/bench/writers.lua" "${@:2}" \
    http://127.0.0.1:8080
}

run_case() { # versions bytes build
  start_quillary "$work/app-$3" "${executable[$3]}" HISTORY_VERSIONS="$1"
  # Every name holds a text before the clock starts.
  writers "$2" -d 2s >/dev/null
  local line
  line=$(writers "$2" | grep '^RESULT')
  stop_quillary
  # What the server still writes from the last case is not counted in the next.
  sleep 3
  read -r _ r m a b refused broken <<<"$line"
  if [ "$refused" != 0 ] || [ "$broken" != 0 ]; then
    echo "$3 history=$1 bytes=$2: $refused writes refused, $broken without an answer" >&2
    exit 1
  fi
  local key="$3/$1/$2"
  rps[$key]+="$r "
  lat[$key]+="$m "
  p50[$key]+="$a "
  p99[$key]+="$b "
  echo "  $3, HISTORY_VERSIONS=$1, $2-byte texts: $r writes/s, mean $m ms, p50 $a ms, p99 $b ms" >&2
}

run_client() { # bytes [keep]
  local key="db${2:-}/$1" line
  line=$(taskset -c "$wrk_cpus" "$work/replace_client" 16 "${duration%s}" "$1" ${2:+"$2"})
  read -r _ r m <<<"$line"
  rps[$key]+="$r "
  echo "  one REPLACE per ${2:+kept }connection, $1-byte texts: $r writes/s, mean $m ms" >&2
}

for bytes in 1024 1048576; do
  for round in $(seq "$rounds"); do
    echo "round $round, $bytes-byte texts" >&2
    for versions in 0 20; do
      for build in "${builds[@]}"; do run_case "$versions" "$bytes" "$build"; done
    done
    run_client "$bytes"
    run_client "$bytes" keep
  done
done

echo
echo "| build, texts | history off | history on | ratio | latency added per write (mean, p50) | database, one REPLACE per connection (off / it) | database, kept connections |"
echo "|---|---|---|---|---|---|---|"
for build in "${builds[@]}"; do for bytes in 1024 1048576; do
  off_r=$(echo "${rps[$build/0/$bytes]}" | median)
  on_r=$(echo "${rps[$build/20/$bytes]}" | median)
  off_m=$(echo "${lat[$build/0/$bytes]}" | median)
  on_m=$(echo "${lat[$build/20/$bytes]}" | median)
  off_a=$(echo "${p50[$build/0/$bytes]}" | median)
  on_a=$(echo "${p50[$build/20/$bytes]}" | median)
  off_b=$(echo "${p99[$build/0/$bytes]}" | median)
  on_b=$(echo "${p99[$build/20/$bytes]}" | median)
  db_r=$(echo "${rps[db/$bytes]}" | median)
  kept_r=$(echo "${rps[dbkeep/$bytes]}" | median)
  label="$build, $([ "$bytes" = 1024 ] && echo "1 KiB" || echo "1 MiB")"
  awk -v l="$label" -v r0="$off_r" -v r1="$on_r" -v m0="$off_m" -v m1="$on_m" -v a0="$off_a" -v a1="$on_a" \
    -v b0="$off_b" -v b1="$on_b" -v d="$db_r" -v k="$kept_r" 'BEGIN {
      printf "| %s | %.0f writes/s, mean %.2f ms, p99 %.2f ms | %.0f writes/s, mean %.2f ms, p99 %.2f ms | %.2f | %+.2f ms, %+.2f ms | %.0f writes/s (%.2f) | %.0f writes/s |\n",
        l, r0, m0, b0, r1, m1, b1, r1 / r0, m1 - m0, a1 - a0, d, r0 / d, k }'
done; done
