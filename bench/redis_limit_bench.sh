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
root="$(cd "$(dirname "$0")/.." && pwd)"
cores="${1:-4}"
rounds="${2:-3}"
duration="${3:-10s}"
connections="${4:-64}"
redis_port=16379
mariadb_port=33328

binary="${QUILLARY_BINARY:-$root/build/quillary}"
[ -x "$binary" ] || "$root/scripts/build.sh"
total=$(nproc)
if ((total < cores + 3)); then
  echo "needs at least $((cores + 3)) cores, this machine has $total" >&2
  exit 1
fi
server_cpus="0-$((cores - 1))"
redis_cpu="$cores"
wrk_cpus="$((cores + 1))-$((total - 1))"
wrk_threads=$((total - cores - 1))
echo "quillary on cores $server_cpus, redis on core $redis_cpu, wrk on cores $wrk_cpus"
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d)"
cleanup() {
  [ -n "${quillary_pid:-}" ] && kill "$quillary_pid" 2>/dev/null || true
  [ -n "${redis_pid:-}" ] && kill "$redis_pid" 2>/dev/null || true
  "$root/scripts/mariadb.sh" stop "$work/mariadb" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/app"
cp -r "$root/src/templates" "$root/src/static" "$work/app/"
"$root/scripts/mariadb.sh" start "$work/mariadb" "$mariadb_port" >/dev/null
eval "$("$root/scripts/mariadb.sh" env "$work/mariadb" "$mariadb_port")"

taskset -c "$redis_cpu" redis-server --port "$redis_port" --bind 127.0.0.1 --save '' \
  --appendonly no --dir "$work" >/dev/null &
redis_pid=$!
for _ in $(seq 100); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.1; done


start_quillary() {  # REDIS_URL or nothing
  (cd "$work/app" && TRUSTED_PROXIES=127.0.0.1 REDIS_URL="$1" exec taskset -c "$server_cpus" \
    "$binary" >/dev/null 2>"$work/stderr") &
  quillary_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null localhost:8080/api/health && break; sleep 0.1; done
}
stop_quillary() {
  kill "$quillary_pid"
  wait "$quillary_pid" 2>/dev/null || true
  quillary_pid=
}
redis_ticks() { awk '{print $14 + $15}' "/proc/$redis_pid/stat"; }

run() {  # REDIS_URL -> "requests/s p99-ms redis-us-per-request"
  redis-cli -p "$redis_port" flushall >/dev/null
  start_quillary "$1"
  local before after out
  before=$(redis_ticks)
  out=$(taskset -c "$wrk_cpus" wrk -t "$wrk_threads" -c "$connections" -d "$duration" --latency \
    -s "$root/bench/distinct_clients.lua" http://127.0.0.1:8080/api/health)
  after=$(redis_ticks)
  stop_quillary
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ {count = $1}
    /Requests\/sec/ {rate = $2}
    $1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
                 p99 = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : v}
    END {printf "%s %s %.2f\n", rate, p99, ticks / hz * 1e6 / count}' <<<"$out"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

without=()
with=()
for ((round = 1; round <= rounds; round++)); do
  without+=("$(run "")")
  with+=("$(run "redis://127.0.0.1:$redis_port")")
  echo "round $round: without ${without[-1]} | with ${with[-1]}  (req/s p99-ms redis-us/req)"
done
if [ -s "$work/stderr" ]; then
  echo "the service wrote to standard error:"
  cat "$work/stderr"
fi
column() { printf '%s\n' "${@:2}" | awk -v c="$1" '{print $c}' | median; }
w_rate=$(column 1 "${without[@]}")
w_p99=$(column 2 "${without[@]}")
r_rate=$(column 1 "${with[@]}")
r_p99=$(column 2 "${with[@]}")
r_cpu=$(column 3 "${with[@]}")
echo
echo "median of $rounds rounds of $duration, keep-alive c=$connections, a client per request:"
awk -v a="$w_rate" -v b="$r_rate" -v ap="$w_p99" -v bp="$r_p99" -v cpu="$r_cpu" 'BEGIN {
  printf "  without REDIS_URL %9.0f req/s  p99 %5.2f ms\n", a, ap
  printf "  with REDIS_URL    %9.0f req/s  p99 %5.2f ms  (%.2f of without; Redis %.2f us CPU per request)\n", b, bp, b / a, cpu
}'
