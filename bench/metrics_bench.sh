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
root="$(cd "$(dirname "$0")/.." && pwd)"
cores="${1:-4}"
rounds="${2:-3}"
duration="${3:-10s}"
connections="${4:-64}"
first="${5:-0}"
mariadb_port=33329
metrics_address=127.0.0.1:9464

binary="${QUILLARY_BINARY:-$root/build/quillary}"
[ -x "$binary" ] || "$root/scripts/build.sh"
total=$(nproc)
if ((total < cores + 3)); then
  echo "needs at least $((cores + 3)) cores, this machine has $total" >&2
  exit 1
fi
if ((first + cores > total - 2)); then
  echo "cores $first to $((first + cores - 1)) leave too few for wrk and the scraper" >&2
  exit 1
fi
server_cpus="$first-$((first + cores - 1))"
wrk_cpus=$(seq 0 $((total - 2)) | awk -v a="$first" -v b="$((first + cores - 1))" '$1 < a || $1 > b' |
  paste -sd, -)
wrk_threads=$((total - cores - 1))
scrape_cpu=$((total - 1))
echo "quillary on cores $server_cpus, wrk on cores $wrk_cpus, the scraper on core $scrape_cpu"
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d)"
cleanup() {
  [ -n "${scraper_pid:-}" ] && kill "$scraper_pid" 2>/dev/null || true
  [ -n "${quillary_pid:-}" ] && kill "$quillary_pid" 2>/dev/null || true
  "$root/scripts/mariadb.sh" stop "$work/mariadb" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/app"
cp -r "$root/src/templates" "$root/src/static" "$work/app/"
"$root/scripts/mariadb.sh" start "$work/mariadb" "$mariadb_port" >/dev/null
eval "$("$root/scripts/mariadb.sh" env "$work/mariadb" "$mariadb_port")"

start_quillary() {  # METRICS_ADDRESS or nothing
  (cd "$work/app" && TRUSTED_PROXIES=127.0.0.1 METRICS_ADDRESS="$1" exec taskset -c "$server_cpus" \
    "$binary" >/dev/null 2>"$work/stderr") &
  quillary_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null localhost:8080/api/health && break; sleep 0.1; done
}
stop_quillary() {
  kill "$quillary_pid"
  wait "$quillary_pid" 2>/dev/null || true
  quillary_pid=
}

run() {  # METRICS_ADDRESS -> "requests/s p99-ms"
  start_quillary "$1"
  if [ -n "$1" ]; then
    (while :; do
      taskset -c "$scrape_cpu" curl -s -o /dev/null -w '%{time_total}\n' "http://$1/metrics"
      sleep 0.1
    done >>"$work/scrapes") &
    scraper_pid=$!
  fi
  local out
  out=$(taskset -c "$wrk_cpus" wrk -t "$wrk_threads" -c "$connections" -d "$duration" --latency \
    -s "$root/bench/distinct_clients.lua" http://127.0.0.1:8080/api/health)
  if [ -n "${scraper_pid:-}" ]; then
    kill "$scraper_pid"
    wait "$scraper_pid" 2>/dev/null || true
    scraper_pid=
  fi
  stop_quillary
  awk '
    /Requests\/sec/ {rate = $2}
    $1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
                 p99 = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : v}
    END {printf "%s %s\n", rate, p99}' <<<"$out"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

without=()
with=()
for ((round = 1; round <= rounds; round++)); do
  without+=("$(run "")")
  with+=("$(run "$metrics_address")")
  echo "round $round: without ${without[-1]} | with ${with[-1]}  (req/s p99-ms)"
done
if [ -s "$work/stderr" ]; then
  echo "the service wrote to standard error:"
  cat "$work/stderr"
fi
column() { printf '%s\n' "${@:2}" | awk -v c="$1" '{print $c}' | median; }
w_rate=$(column 1 "${without[@]}")
w_p99=$(column 2 "${without[@]}")
m_rate=$(column 1 "${with[@]}")
m_p99=$(column 2 "${with[@]}")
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
