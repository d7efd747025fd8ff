#!/usr/bin/env bash
# Measures what the operators' figures cost one instance: GET /api/health
# keep-alive with CONNECTIONS connections (default 64), every request a client
# of its own (X-Forwarded-For, as in http_bench.sh), once without
# METRICS_ADDRESS and once with it, alternating; during the runs with it,
# /metrics is scraped every 100 ms and each scrape's time is kept.
#
#   bench/metrics_bench.sh [SERVER_CORES] [ROUNDS] [DURATION] [CONNECTIONS] [FIRST_CORE]
#
# Quillary runs on SERVER_CORES cores from FIRST_CORE on (default 4 from 0),
# wrk on the other cores but the last, and the scraper on the last core; figures are medians of ROUNDS runs
# (default 3) of DURATION (default 10s). It uses port 8080 and 9464: run it
# in a network namespace of its own when something else may be listening there.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
cores="${1:-4}"
rounds="${2:-3}"
duration="${3:-10s}"
connections="${4:-64}"
first="${5:-0}"
mariadb_port=33329
metrics_address=127.0.0.1:9464

need_tools wrk
choose_binary
need_cores $((cores + 3))
total=$(nproc)
if ((first + cores > total - 2)); then
  fail "cores $first to $((first + cores - 1)) leave too few for wrk and the scraper"
fi
server_cpus="$first-$((first + cores - 1))"
wrk_cpus=$(seq 0 $((total - 2)) | awk -v a="$first" -v b="$((first + cores - 1))" '$1 < a || $1 > b' |
  paste -sd, -)
scrape_cpu=$((total - 1))
echo "quillary on cores $server_cpus, wrk on cores $wrk_cpus, the scraper on core $scrape_cpu"
ulimit -n "$(ulimit -Hn)"

make_workdir
make_app "$work/app" "$binary"
start_mariadb "$mariadb_port"

run() {  # METRICS_ADDRESS -> "requests/s p99-ms"
  start_quillary "$work/app" "$binary" METRICS_ADDRESS="$1"
  if [ -n "$1" ]; then
    (while :; do
      taskset -c "$scrape_cpu" curl -s -o /dev/null -w '%{time_total}\n' "http://$1/metrics"
      sleep 0.1
    done >>"$work/scrapes") &
    scraper_pid=$!
    watch_process "$scraper_pid"
  fi
  local out
  out=$(run_wrk -c "$connections" -s "$root/bench/distinct_clients.lua" \
    http://127.0.0.1:8080/api/health)
  if [ -n "${scraper_pid:-}" ]; then
    end_process "$scraper_pid"
    scraper_pid=
  fi
  stop_quillary
  wrk_figures <<<"$out"
}

without=()
with=()
for ((round = 1; round <= rounds; round++)); do
  without+=("$(run "")")
  with+=("$(run "$metrics_address")")
  echo "round $round: without ${without[-1]} | with ${with[-1]}  (req/s p99-ms)"
done
quillary_stderr
read -r w_rate w_p99 < <(printf '%s\n' "${without[@]}" | column_medians)
read -r m_rate m_p99 < <(printf '%s\n' "${with[@]}" | column_medians)
scrapes=$(wc -l <"$work/scrapes")
s_median=$(awk '{print $1 * 1000}' "$work/scrapes" | median)
s_p99=$(awk '{print $1 * 1000}' "$work/scrapes" | sort -n |
  awk '{a[NR]=$1} END {i = int(NR * 0.99); if (i < 1) i = 1; print a[i]}')
s_max=$(awk '{print $1 * 1000}' "$work/scrapes" | sort -n | tail -1)
echo
echo "median of $rounds rounds of $duration, keep-alive c=$connections, a client per request:"
awk -v a="$w_rate" -v b="$m_rate" -v ap="$w_p99" -v bp="$m_p99" 'BEGIN {
  printf "  without METRICS_ADDRESS %9.0f req/s  p99 %5.2f ms\n", a, ap
  printf "  with METRICS_ADDRESS    %9.0f req/s  p99 %5.2f ms  (%.3f of without)\n", b, bp, b / a
}'
ratios=()
for ((i = 0; i < rounds; i++)); do
  ratios+=("$(awk -v a="${without[i]%% *}" -v b="${with[i]%% *}" 'BEGIN {printf "%.3f", b / a}')")
done
echo "  the rounds' own ratios: ${ratios[*]} (median $(printf '%s\n' "${ratios[@]}" | median))"
echo "  $scrapes scrapes under load: median ${s_median} ms, p99 ${s_p99} ms, max ${s_max} ms"
