#!/usr/bin/env bash
# Compares Quillary with nginx under wrk, both in one run, and measures what
# idle and slow connections cost Quillary:
#
#   - GET /api/health (nginx answers the same 21-byte body), keep-alive with 64
#     and 256 connections, and with "Connection: close", each also against
#     bench/canned_server.c, an epoll server that answers every request head
#     with Quillary's bytes without reading it: the most these cores allow, of
#     which each server's figure is also given as a share;
#   - a 4 KiB static file, keep-alive;
#   - a cached post page of 4 KiB text, against nginx serving the same bytes
#     as a static file;
#   - the resident memory and threads of 10 000 idle keep-alive connections
#     (each has made one request), and of as many as the descriptor limit
#     allows, and the keep-alive figure while 10 000 of them are open;
#   - the keep-alive figure while 2 000 clients send a header byte each every
#     two seconds.
#
#   [QUILLARY_BINARY=...] [QUILLARY_BASELINE_BINARY=...] \
#     bench/http_bench.sh [SERVER_CORES] [ROUNDS] [DURATION]
#
# QUILLARY_BINARY is the executable measured (default build/quillary, built when
# missing). QUILLARY_BASELINE_BINARY names another build, an older one, measured
# in the same rounds as a third server: both listen on port 8080, so each round
# starts the one it measures next, and each figure of either comes from a fresh
# process; the idle and slow connections are then measured for both. Each
# executable runs with the templates and static files of the tree it was built
# in (TREE/src when it lies in TREE/build), or else of this one.
#
# All servers are pinned to the same SERVER_CORES cores (default 4) and wrk to
# the cores after them; figures are medians of ROUNDS runs (default 3) of
# DURATION (default 10s), Quillary, the baseline, nginx and the canned server
# alternating. On a machine with
# fewer than 2 * SERVER_CORES cores it runs unpinned and says so. Every request
# carries its own X-Forwarded-For address (with TRUSTED_PROXIES naming the
# loopback address), so the rate limiter counts a fresh client each time and
# the answers are real ones; one extra round sends all requests as one client,
# which is over its limit after 150 requests and measures refusals. The post
# page needs MySQL: the benchmark starts a private MariaDB server for it.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
cores="${1:-4}"
rounds="${2:-3}"
duration="${3:-10s}"
mariadb_port=33327

need_tools wrk nginx:nginx-light python3 taskset:util-linux cc:gcc
choose_binary
baseline="${QUILLARY_BASELINE_BINARY:-}"
[ -z "$baseline" ] || [ -x "$baseline" ] || fail "$baseline is not an executable"

total=$(nproc)
if ((total >= 2 * cores)); then
  server_cpus="0-$((cores - 1))"
  wrk_cpus="$cores-$((total - 1))"
  echo "servers on cores $server_cpus, wrk on cores $wrk_cpus"
else
  cores=$total
  echo "only $total cores: running unpinned, servers and wrk share the machine"
fi
# Idle connections need descriptors on both sides.
ulimit -n "$(ulimit -Hn)"
steal_mark

make_workdir
# Each executable's working directory: its templates and static files, and a
# 4 KiB file.
head -c 4096 /dev/urandom | base64 -w 64 | head -c 4096 >"$work/bench-4k.txt"
make_bench_app() {  # directory executable
  make_app "$1" "$2"
  cp "$work/bench-4k.txt" "$1/static/"
}
make_bench_app "$work/app" "$binary"
[ -z "$baseline" ] || make_bench_app "$work/app-baseline" "$baseline"

start_mariadb "$mariadb_port"

running=
start_executable() {  # [quillary|baseline]: starts that executable on port 8080
  running="${1:-quillary}"
  if [ "$running" = quillary ]; then
    start_quillary "$work/app" "$binary"
  else
    start_quillary "$work/app-baseline" "$baseline"
  fi
}
# A post of 4 KiB text. A process caches the posts written through it, not those
# it reads, so each process that serves the post's page writes it first.
text=$(head -c 4096 "$work/bench-4k.txt")
write_post() {
  curl -s -o /dev/null --data-urlencode "name=benchpost" --data-urlencode "content=$text" \
    localhost:8080/api/post
}
use() {  # quillary|baseline: makes that executable the one on port 8080
  [ "$running" = "$1" ] && return
  stop_quillary
  start_executable "$1"
  write_post
}
start_executable
write_post

# The post's page as a file for nginx.
curl -s -o "$work/app/static/benchpost.html" localhost:8080/benchpost

start_nginx "$cores" "worker_rlimit_nofile 65536;" <<CONF
  # As Quillary does: each connection kept for as many requests as a run
  # makes, and one line a request in the same words and length as Quillary's
  # access line (its client address as wrk names it), buffered as Quillary
  # buffers a loop turn's lines, to the same place.
  keepalive_requests 100000000;
  log_format quillary '[QUILLARY] \$time_iso8601 | \$status |             \$request_time s | '
                      '\$http_x_forwarded_for | \$request_method "\$uri"';
  access_log /dev/null quillary buffer=64k flush=1s;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/health {
      default_type "application/json; charset=utf-8";
      return 200 '{"message":"Healthy"}';
    }
    location /static/ { root $work/app; }
    location = /benchpost { default_type "text/html; charset=utf-8"; alias $work/app/static/benchpost.html; }
  }
CONF

start_canned_server

# Holds COUNT connections to port 8080 until its standard input closes. "idle":
# each makes one request and then waits; "slow": each sends a request head one
# byte every two seconds. Prints "ready" once all are open.
cat >"$work/hold.py" <<'PY'
import resource, selectors, socket, sys, threading, time
mode, count = sys.argv[1], int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
conns = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", 8080))
    if mode == "idle":
        s.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.9.%d.%d\r\n\r\n" % (i // 250 % 250, i % 250))
        s.recv(4096)
    conns.append(s)
print("ready", flush=True)
if mode == "slow":
    head = b"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100000
    def drip():
        position = 0
        while True:
            for s in conns:
                s.send(head[position:position + 1])
            position = (position + 1) % len(head)
            time.sleep(2)
    threading.Thread(target=drip, daemon=True).start()
sys.stdin.read()
PY
hold() {  # mode count: starts the holder, waits until its connections are open
  coproc HOLDER { python3 "$work/hold.py" "$1" "$2"; }
  clients_pid=$HOLDER_PID
  watch_process "$clients_pid"
  read -r _ <&"${HOLDER[0]}"
}
release() {
  # shellcheck disable=SC1083,SC2093 # closes the holder's standard input
  exec {HOLDER[1]}>&-
  end_process "$clients_pid"
}

# wrk against URL with CONNECTIONS connections: each request a client of its own
# that keeps its connection ("keep") or closes it ("close"), or wrk's plain
# requests, all of one client ("one").
load() {  # url connections keep|close|one -> "requests/s p99-ms"
  case "$3" in
    keep) run_wrk -c "$2" -s "$root/bench/distinct_clients.lua" "$1" ;;
    close) run_wrk -c "$2" -s "$root/bench/distinct_clients.lua" "$1" -- close net=1 ;;
    one) run_wrk -c "$2" "$1" ;;
  esac | wrk_figures
}

declare -A results
compare() {  # key quillary-path nginx-path connections clients [canned]
  local q=() b=() n=() c=() line
  for ((round = 1; round <= rounds; round++)); do
    use quillary
    q+=("$(load "http://127.0.0.1:8080$2" "$4" "$5")")
    if [ -n "$baseline" ]; then
      use baseline
      b+=("$(load "http://127.0.0.1:8080$2" "$4" "$5")")
    fi
    n+=("$(load "http://127.0.0.1:$nginx_port$3" "$4" "$5")")
    [ -z "${6:-}" ] || c+=("$(load "http://127.0.0.1:$canned_port$3" "$4" "$5")")
  done
  results["$1"]="$(printf '%s\n' "${q[@]}" | column_medians) $(printf '%s\n' "${n[@]}" | column_medians)"
  line="$1: quillary ${q[*]}"
  if [ -n "$baseline" ]; then
    results["$1/baseline"]="$(printf '%s\n' "${b[@]}" | column_medians)"
    line+=" | baseline ${b[*]}"
  fi
  line+=" | nginx ${n[*]}"
  if [ -n "${6:-}" ]; then
    results["$1/canned"]="$(printf '%s\n' "${c[@]}" | column_medians)"
    line+=" | canned ${c[*]}"
  fi
  echo "$line  (req/s p99-ms)"
}
quillary_only() {  # key path connections clients: the executable that is running
  local q=()
  for ((round = 1; round <= rounds; round++)); do
    q+=("$(load "http://127.0.0.1:8080$2" "$3" "$4")")
  done
  results["$1"]="$(printf '%s\n' "${q[@]}" | column_medians)"
  echo "$1: $running ${q[*]}  (req/s p99-ms)"
}
status_of() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$quillary_pid/status"; }

compare keepalive-64 /api/health /api/health 64 keep canned
compare keepalive-256 /api/health /api/health 256 keep canned
compare close-64 /api/health /api/health 64 close canned
compare static-4k /static/bench-4k.txt /static/bench-4k.txt 64 one
compare post-page /benchpost /benchpost 64 one

echo "one client over its limit (refusals), keep-alive c=64:"
for executable in quillary ${baseline:+baseline}; do
  use "$executable"
  echo "  $executable $(load http://127.0.0.1:8080/api/health 64 one | awk '{print $1}') req/s"
done

# What idle connections cost is measured on a fresh process, whose heap holds
# no memory freed by the load above that they could reuse. The keep-alive figure
# they are compared with is taken again on it.
limit_connections=$(($(ulimit -n) - 200))
measure_idle() {  # quillary|baseline: results under "<executable>/<key>"
  stop_quillary
  start_executable "$1"
  local rss_before
  rss_before=$(status_of VmRSS)
  hold idle 10000
  results["$1/idle"]="$rss_before $(status_of VmRSS) $(status_of Threads)"
  release

  hold idle "$limit_connections"
  results["$1/limit"]="$rss_before $(status_of VmRSS) $(status_of Threads)"
  release

  quillary_only "$1/keepalive-64-fresh" /api/health 64 keep
  hold idle 10000
  quillary_only "$1/idle-10000-keepalive-64" /api/health 64 keep
  release

  hold slow 2000
  quillary_only "$1/slow-2000-keepalive-64" /api/health 64 keep
  release
}
for executable in quillary ${baseline:+baseline}; do measure_idle "$executable"; done

echo
echo "median requests per second and p99 latency (quillary / nginx = ratio)"
for key in keepalive-64 keepalive-256 close-64 static-4k post-page; do
  read -r qr qp nr np <<<"${results[$key]}"
  awk -v k="$key" -v qr="$qr" -v qp="$qp" -v nr="$nr" -v np="$np" \
    'BEGIN {printf "  %-14s %9.0f / %9.0f = %.2f   p99 %6.2f / %6.2f ms\n", k, qr, nr, qr / nr, qp, np}'
  br=
  if [ -n "$baseline" ]; then
    read -r br bp <<<"${results[$key/baseline]}"
    awk -v qr="$qr" -v br="$br" -v bp="$bp" -v nr="$nr" \
      'BEGIN {printf "    baseline %9.0f req/s, p99 %6.2f ms: %.2f of nginx; quillary / baseline = %.2f\n", br, bp, br / nr, qr / br}'
  fi
  if [ -n "${results[$key/canned]:-}" ]; then
    read -r cr cp <<<"${results[$key/canned]}"
    awk -v qr="$qr" -v br="$br" -v nr="$nr" -v cr="$cr" -v cp="$cp" \
      'BEGIN {printf "    canned   %9.0f req/s, p99 %6.2f ms: quillary %.2f of it, nginx %.2f", cr, cp, qr / cr, nr / cr
              if (br != "") printf ", baseline %.2f", br / cr
              printf "\n"}'
  fi
done
indent=
for executable in quillary ${baseline:+baseline}; do
  if [ -n "$baseline" ]; then
    echo "  $executable:"
    indent="  "
  fi
  read -r base _ <<<"${results[$executable/keepalive-64-fresh]}"
  for key in idle-10000-keepalive-64 slow-2000-keepalive-64; do
    read -r qr qp <<<"${results[$executable/$key]}"
    awk -v k="$key" -v qr="$qr" -v b="$base" -v qp="$qp" -v pre="$indent" \
      'BEGIN {printf pre "  %-24s %9.0f req/s, %.2f of keep-alive-64 alone on the fresh process, p99 %.2f ms\n", k, qr, qr / b, qp}'
  done
  read -r b i t <<<"${results[$executable/idle]}"
  awk -v b="$b" -v i="$i" -v t="$t" -v pre="$indent" \
    'BEGIN {printf pre "  10000 idle connections: RSS %d -> %d KiB, %.2f KiB each, %d threads\n", b, i, (i - b) / 10000, t}'
  read -r b i t <<<"${results[$executable/limit]}"
  awk -v b="$b" -v i="$i" -v t="$t" -v n="$limit_connections" -v pre="$indent" \
    'BEGIN {printf pre "  %d idle connections (descriptor limit): RSS %d -> %d KiB, %.2f KiB each, %d threads\n", n, b, i, (i - b) / n, t}'
done
echo "  CPU time the host took from this machine during the run: $(steal_since) %"
