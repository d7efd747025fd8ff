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
# Without REDIS_URL reads never put a post into a cache; with it, a read that
# missed fills its instance's cache and the entry is renewed every 2 seconds.
# The benchmark therefore runs the cluster twice: with the instances started
# without REDIS_URL and the post written through each of them (every instance
# serves it from its cache), and as deployed, with REDIS_URL and the post
# written through the first instance (the other two cache it on their first
# read). Needs root, as cluster.sh does.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
self="$root/bench/cluster_bench.sh"
cluster="$root/tests/cluster/cluster.sh"

# --- in the client's namespace, with the cluster up ---------------------------
# (wrk runs on the client's cores, a thread for each)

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
  run_wrk -c "$connections" -d 2s "$url" >/dev/null
  s0=$(selects)
  ticks nginx app1 app2 app3 >"$work/before"
  # wrk's own ticks: those of this (sub)shell's children that ended.
  local me=$BASHPID
  echo "$me $(awk '{print $16 + $17}' "/proc/$me/stat") client" >>"$work/before"
  out=$(run_wrk -c "$connections" "$url")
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
  { echo "$out"; echo "ticks $n $busiest $a $c $((s1 - s0))"; } | awk -v hz="$(getconf CLK_TCK)" \
    -v figures="$(wrk_figures <<<"$out")" '
    $1 == "ticks" {n = $2; busiest = $3; a = $4; c = $5; sel = $6}
    /requests in/ {count = $1; seconds = $4; sub(/s,$/, "", seconds)}
    /Non-2xx/ {errors = $NF}
    END {split(figures, f, " "); rate = f[1]; p99 = f[2]
         printf "%s %s %.2f %.2f %.2f %.2f %.2f %.2f %d %d\n", rate, p99, n / hz / seconds,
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
  make_workdir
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
    echo "as deployed (REDIS_URL; the post written through the first instance), median of $rounds runs of $duration, c=$connections:"
  fi
  for key in three one direct; do
    runs[$key-median]="$(column_medians <<<"${runs[$key]}")"
    awk -v k="$key" -v line="${runs[$key-median]}" 'BEGIN {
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

cmdBench() {
  local workers="${1:-4}" rounds="${2:-3}" duration="${3:-10s}" connections="${4:-64}"
  local total nginx_cpus db_cpus client_cpus
  need_tools wrk taskset:util-linux
  choose_binary
  need_cores $((3 + workers + 2 + 2))
  total=$(nproc)
  nginx_cpus="3-$((2 + workers))"
  db_cpus="$((3 + workers))-$((4 + workers))"
  client_cpus="$((5 + workers))-$((total - 1))"
  echo "instances on cores 0, 1 and 2, nginx ($workers workers) on $nginx_cpus," \
    "database nodes and Redis on $db_cpus, wrk on $client_cpus; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
  steal_mark
  local pins=(--cpus app1=0 --cpus app2=1 --cpus app3=2 --cpus "nginx=$nginx_cpus"
    --cpus "db1=$db_cpus" --cpus "db2=$db_cpus" --cpus "db3=$db_cpus" --cpus "redis=$db_cpus"
    --cpus "client=$client_cpus" --nginx-workers "$workers")
  "$cluster" run "${pins[@]}" --without-redis-url "$binary" "$self" measure own "$rounds" "$duration" "$connections"
  "$cluster" run "${pins[@]}" "$binary" "$self" measure shared "$rounds" "$duration" "$connections"
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "CPU time the host took from this machine during the run: $(steal_since) %"
}

if [[ "${1:-}" == measure ]]; then
  shift
  cmdMeasure "$@"
else
  cmdBench "$@"
fi
