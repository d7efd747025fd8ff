#!/usr/bin/env bash
# Measures what counting the rate limit in Redis costs one instance: GET
# /api/health keep-alive with CONNECTIONS connections (default 64), every request a client of its own
# (X-Forwarded-For, as in http_bench.sh), once without REDIS_URL and once with
# it, alternating, and Redis's own CPU time per request (from /proc/<pid>/stat).
#
#   bench/redis_limit_bench.sh [SERVER_CORES] [ROUNDS] [DURATION] [CONNECTIONS]
#
# Quillary runs on SERVER_CORES cores (default 4), Redis on the next core alone
# and wrk on the cores after it; figures are medians of ROUNDS runs (default 3)
# of DURATION (default 10s). It uses port 8080: run it in a network namespace
# of its own when something else may be listening there.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
cores="${1:-4}"
rounds="${2:-3}"
duration="${3:-10s}"
connections="${4:-64}"
redis_port=16379
mariadb_port=33328

need_tools wrk redis-server redis-cli:redis-tools
choose_binary
need_cores $((cores + 3))
total=$(nproc)
server_cpus="0-$((cores - 1))"
redis_cpu="$cores"
wrk_cpus="$((cores + 1))-$((total - 1))"
echo "quillary on cores $server_cpus, redis on core $redis_cpu, wrk on cores $wrk_cpus"
ulimit -n "$(ulimit -Hn)"

make_workdir
make_app "$work/app" "$binary"
start_mariadb "$mariadb_port"

taskset -c "$redis_cpu" redis-server --port "$redis_port" --bind 127.0.0.1 --save '' \
  --appendonly no --dir "$work" >/dev/null &
redis_pid=$!
watch_process "$redis_pid"
redis_answers() { redis-cli -p "$redis_port" ping >/dev/null 2>&1; }
wait_until redis_answers || fail "redis-server does not answer on port $redis_port"

redis_ticks() { awk '{print $14 + $15}' "/proc/$redis_pid/stat"; }

run() {  # REDIS_URL -> "requests/s p99-ms redis-us-per-request"
  redis-cli -p "$redis_port" flushall >/dev/null
  start_quillary "$work/app" "$binary" REDIS_URL="$1"
  local before after out
  before=$(redis_ticks)
  out=$(run_wrk -c "$connections" -s "$root/bench/distinct_clients.lua" \
    http://127.0.0.1:8080/api/health)
  after=$(redis_ticks)
  stop_quillary
  echo "$(wrk_figures <<<"$out")" "$(awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    '/requests in/ {printf "%.2f", ticks / hz * 1e6 / $1}' <<<"$out")"
}

without=()
with=()
for ((round = 1; round <= rounds; round++)); do
  without+=("$(run "")")
  with+=("$(run "redis://127.0.0.1:$redis_port")")
  echo "round $round: without ${without[-1]} | with ${with[-1]}  (req/s p99-ms redis-us/req)"
done
quillary_stderr
read -r w_rate w_p99 _ < <(printf '%s\n' "${without[@]}" | column_medians)
read -r r_rate r_p99 r_cpu < <(printf '%s\n' "${with[@]}" | column_medians)
echo
echo "median of $rounds rounds of $duration, keep-alive c=$connections, a client per request:"
awk -v a="$w_rate" -v b="$r_rate" -v ap="$w_p99" -v bp="$r_p99" -v cpu="$r_cpu" 'BEGIN {
  printf "  without REDIS_URL %9.0f req/s  p99 %5.2f ms\n", a, ap
  printf "  with REDIS_URL    %9.0f req/s  p99 %5.2f ms  (%.2f of without; Redis %.2f us CPU per request)\n", b, bp, b / a, cpu
}'
