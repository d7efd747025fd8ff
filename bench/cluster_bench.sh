#!/usr/bin/env bash
# Measures cached post reads through nginx with three instances against the
# same with one, on the parts of tests/cluster/cluster.sh (a Galera cluster,
# Redis, three instances and nginx with deploy/nginx/quillary-cluster.conf,
# each in a network namespace of its own), with wrk:
#
#   - the page of a 4 KiB post through nginx with the three instances behind
#     it and with the first one alone (nginx reloaded in between), and straight
#     from the first instance without nginx, alternating, keep-alive;
#   - the CPU time of nginx's processes and of the instances over each run
#     (utime + stime from /proc/<pid>/stat), as cores busy and per request,
#     which shows whether nginx or the instances are the limit;
#   - the SELECTs the database nodes ran meanwhile, which shows whether the
#     reads came from the instances' caches.
#
#   bench/cluster_bench.sh [NGINX_WORKERS] [ROUNDS] [DURATION] [CONNECTIONS]
#
# Each instance runs on a core of its own (0, 1, 2), nginx's NGINX_WORKERS
# workers (default 4) on the next cores, the database nodes and Redis on the
# two after them and wrk on the rest; figures are medians of ROUNDS runs
# (default 3) of DURATION (default 10s) with CONNECTIONS connections (default 64).
#
# Reads never put a post into a cache, and with REDIS_URL an instance drops the
# post that another writes, so with REDIS_URL a post is cached only by the
# instance that wrote it last. The benchmark therefore runs the cluster twice:
# with the instances started without REDIS_URL and the post written through
# each of them (every instance serves it from its cache), and as deployed, with
# REDIS_URL and the post written through the first instance (the other two read
# it from the database). Needs root, as cluster.sh does.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
self="$root/bench/cluster_bench.sh"
cluster="$root/tests/cluster/cluster.sh"

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# --- in the client's namespace, with the cluster up ---------------------------

# The CPU ticks of each of the parts' processes, "pid ticks" a line.
ticks() {
  local part pid
  for part in "$@"; do
    for pid in $("$cluster" pids "$part"); do
      echo "$pid $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0) $part"
    done
  done
}

selects() {
  local n sum=0
  for n in 1 2 3; do
    sum=$((sum + $("$cluster" sql "$n" "SHOW GLOBAL STATUS LIKE 'Com_select'" | cut -f2)))
  done
  echo "$sum"
}

# One run against a URL: "requests/s p99-ms nginx-cores nginx-us/req
# busiest-nginx-process-cores instances-cores instances-us/req client-cores
# selects errors".
measure_one() {
  local url="$1" out s0 s1
  wrk -t "$threads" -c "$connections" -d 2s "$url" >/dev/null
  s0=$(selects)
  ticks nginx app1 app2 app3 >"$work/before"
  # wrk's own ticks: those of this (sub)shell's children that ended.
  local me=$BASHPID
  echo "$me $(awk '{print $16 + $17}' "/proc/$me/stat") client" >>"$work/before"
  out=$(wrk -t "$threads" -c "$connections" -d "$duration" --latency "$url")
  ticks nginx app1 app2 app3 >"$work/after"
  echo "$me $(awk '{print $16 + $17}' "/proc/$me/stat") client" >>"$work/after"
  s1=$(selects)
  # The ticks each part's processes spent in the run, and those of nginx's busiest one.
  read -r n busiest a c < <(awk '
    NR == FNR {before[$1] = $2; next}
    {d = $2 - before[$1]; part = $3
     if (part == "nginx") {n += d; if (d > busiest) busiest = d}
     else if (part == "client") c += d
     else a += d}
    END {print n + 0, busiest + 0, a + 0, c + 0}' "$work/before" "$work/after")
  { echo "$out"; echo "ticks $n $busiest $a $c $((s1 - s0))"; } | awk -v hz="$(getconf CLK_TCK)" '
    $1 == "ticks" {n = $2; busiest = $3; a = $4; c = $5; sel = $6}
    /requests in/ {count = $1; seconds = $4; sub(/s,$/, "", seconds)}
    /Requests\/sec/ {rate = $2}
    /Non-2xx/ {errors = $NF}
    $1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
                 p99 = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : v}
    END {printf "%s %s %.2f %.2f %.2f %.2f %.2f %.2f %d %d\n", rate, p99, n / hz / seconds,
                n / hz * 1e6 / count, busiest / hz / seconds, a / hz / seconds, a / hz * 1e6 / count,
                c / hz / seconds, sel, errors + 0}'
}

write_post() {  # instance
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' --data-urlencode name=benchpost \
    --data-urlencode "content@$work/text" "http://$1/api/post")
  [[ "$status" == 200 ]] || { echo "writing the post through $1 answered $status" >&2; exit 1; }
}

cmdMeasure() {
  local mode="$1" rounds="$2"
  duration="$3"
  connections="$4"
  threads=$(nproc)
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  IFS=, read -r -a instances <<<"$QUILLARY_CLUSTER_INSTANCES"
  head -c 3072 /dev/urandom | base64 -w 64 | head -c 4096 >"$work/text"
  if [[ "$mode" == own ]]; then
    for instance in "${instances[@]}"; do write_post "$instance"; done
  else
    write_post "${instances[0]}"
  fi
  local round key
  declare -A runs=()
  for ((round = 1; round <= rounds; round++)); do
    "$cluster" nginx-instances 3
    runs[three]+="$(measure_one "http://$QUILLARY_CLUSTER_NGINX/benchpost")"$'\n'
    "$cluster" nginx-instances 1
    runs[one]+="$(measure_one "http://$QUILLARY_CLUSTER_NGINX/benchpost")"$'\n'
    runs[direct]+="$(measure_one "http://${instances[0]}/benchpost")"$'\n'
    echo "round $round:" >&2
    for key in three one direct; do
      echo "  $key: $(tail -n 1 <<<"${runs[$key]%$'\n'}")" >&2
    done
  done
  echo "(req/s p99-ms nginx-cores nginx-us/req busiest-nginx-process-cores instances-cores" \
    "instances-us/req client-cores selects non-2xx)" >&2
  echo
  if [[ "$mode" == own ]]; then
    echo "each instance caching the post (instances without REDIS_URL), median of $rounds runs of $duration, c=$connections:"
  else
    echo "as deployed (REDIS_URL; the post cached by the first instance only), median of $rounds runs of $duration, c=$connections:"
  fi
  local column values=()
  for key in three one direct; do
    values=()
    for column in 1 2 3 4 5 6 7 8 9 10; do
      values+=("$(awk -v c="$column" 'NF {print $c}' <<<"${runs[$key]}" | median)")
    done
    runs[$key-median]="${values[*]}"
    awk -v k="$key" -v line="${values[*]}" 'BEGIN {
      split(line, v, " ")
      label = (k == "three") ? "nginx, 3 instances" : (k == "one") ? "nginx, 1 instance " : "1 instance direct "
      printf "  %s %7.0f req/s  p99 %6.2f ms  nginx %4.2f cores (busiest process %4.2f) %5.1f us/req" \
        "  instances %4.2f cores %5.1f us/req  wrk %4.2f cores  %d selects  %d non-2xx\n",
        label, v[1], v[2], v[3], v[5], v[4], v[6], v[7], v[8], v[9], v[10]}'
  done
  awk -v a="${runs[three-median]%% *}" -v b="${runs[one-median]%% *}" \
    'BEGIN {printf "  three instances / one instance behind nginx: %.2f\n", a / b}'
}

# --- on the host ----------------------------------------------------------------

# On a virtual machine the host may take CPU time from it ("steal" in /proc/stat).
stolen() { awk '$1 == "cpu" {print $9}' /proc/stat; }

cmdBench() {
  local workers="${1:-4}" rounds="${2:-3}" duration="${3:-10s}" connections="${4:-64}"
  local total nginx_cpus db_cpus client_cpus binary
  for tool in wrk taskset; do
    command -v "$tool" >/dev/null || { echo "cluster_bench.sh: $tool is missing" >&2; exit 1; }
  done
  binary="${QUILLARY_BINARY:-$root/build/quillary}"
  [ -x "$binary" ] || "$root/scripts/build.sh"
  total=$(nproc)
  if ((total < 3 + workers + 2 + 2)); then
    echo "needs at least $((3 + workers + 2 + 2)) cores, this machine has $total" >&2
    exit 1
  fi
  nginx_cpus="3-$((2 + workers))"
  db_cpus="$((3 + workers))-$((4 + workers))"
  client_cpus="$((5 + workers))-$((total - 1))"
  echo "instances on cores 0, 1 and 2, nginx ($workers workers) on $nginx_cpus," \
    "database nodes and Redis on $db_cpus, wrk on $client_cpus; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  local stolen_start started_at
  stolen_start=$(stolen)
  started_at=$(date +%s)
  local pins=(--cpus app1=0 --cpus app2=1 --cpus app3=2 --cpus "nginx=$nginx_cpus"
    --cpus "db1=$db_cpus" --cpus "db2=$db_cpus" --cpus "db3=$db_cpus" --cpus "redis=$db_cpus"
    --cpus "client=$client_cpus" --nginx-workers "$workers")
  "$cluster" run "${pins[@]}" --without-redis-url "$binary" "$self" measure own "$rounds" "$duration" "$connections"
  "$cluster" run "${pins[@]}" "$binary" "$self" measure shared "$rounds" "$duration" "$connections"
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  awk -v s="$(($(stolen) - stolen_start))" -v t="$(($(date +%s) - started_at))" -v n="$total" \
    -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "CPU time the host took from this machine during the run: %.1f %%\n", 100 * s / hz / (t * n)}'
}

if [[ "${1:-}" == measure ]]; then
  shift
  cmdMeasure "$@"
else
  cmdBench "$@"
fi
