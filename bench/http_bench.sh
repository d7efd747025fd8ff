#!/usr/bin/env bash
# Compares Quillary's GET /api/health with nginx answering the same 21-byte
# body, under wrk, with and without keep-alive, and measures the resident memory
# of Quillary holding 1000 idle keep-alive connections.
#
#   bench/http_bench.sh [SERVER_CORES] [ROUNDS] [DURATION]
#
# Both servers are pinned to the same SERVER_CORES cores (default 4) and wrk to
# the cores after them. On a machine with fewer than 2 * SERVER_CORES cores it
# runs unpinned and says so. Every request carries its own X-Forwarded-For
# address (with TRUSTED_PROXIES naming the loopback address), so the rate
# limiter counts a fresh client each time and the answers are real ones; one
# extra round sends all requests as one client, which is over its limit after
# 150 requests and measures refusals.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cores="${1:-4}"
rounds="${2:-3}"
duration="${3:-10s}"
nginx_port=18080

for tool in wrk nginx python3 taskset; do
  if ! command -v "$tool" >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q wrk nginx-light python3 util-linux >/dev/null
    break
  fi
done
binary="${QUILLARY_BINARY:-$root/build/quillary}"
[ -x "$binary" ] || "$root/scripts/build.sh"

total=$(nproc)
if ((total >= 2 * cores)); then
  server_cpus="0-$((cores - 1))"
  wrk_cpus="$cores-$((total - 1))"
  pin_server=(taskset -c "$server_cpus")
  pin_wrk=(taskset -c "$wrk_cpus")
  wrk_threads=$((total - cores))
  echo "servers on cores $server_cpus, wrk on cores $wrk_cpus"
else
  cores=$total
  pin_server=()
  pin_wrk=()
  wrk_threads=$total
  echo "only $total cores: running unpinned, servers and wrk share the machine"
fi

work="$(mktemp -d)"
cleanup() {
  [ -n "${quillary_pid:-}" ] && kill "$quillary_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/nginx.conf" <<CONF
worker_processes $cores;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log $work/access.log;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/health {
      default_type "application/json; charset=utf-8";
      return 200 '{"message":"Healthy"}';
    }
  }
}
CONF
"${pin_server[@]}" nginx -c "$work/nginx.conf" -p "$work"

(cd "$root/src" && TRUSTED_PROXIES=127.0.0.1 "${pin_server[@]}" "$binary" >/dev/null 2>&1) &
quillary_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null localhost:8080/api/health && break; sleep 0.1; done
quillary_pid=$(pgrep -n -x quillary)

# Each request names a client address of its own.
cat >"$work/clients.lua" <<'LUA'
local counter = 0
request = function()
  counter = counter + 1
  local a = counter % 250
  local b = math.floor(counter / 250) % 250
  local c = math.floor(counter / 62500) % 250
  wrk.headers["X-Forwarded-For"] = "10." .. c .. "." .. b .. "." .. a
  return wrk.format(nil)
end
LUA
cat >"$work/close.lua" <<'LUA'
local counter = 0
request = function()
  counter = counter + 1
  wrk.headers["X-Forwarded-For"] = "10.1." .. (math.floor(counter / 250) % 250) .. "." .. (counter % 250)
  wrk.headers["Connection"] = "close"
  return wrk.format(nil)
end
LUA

rate() {  # url connections script
  "${pin_wrk[@]}" wrk -t "$wrk_threads" -c "$2" -d "$duration" -s "$3" "$1" |
    awk '/Requests\/sec/ {print $2}'
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

declare -A results
for scenario in "keepalive 64 clients.lua" "keepalive 256 clients.lua" "close 64 close.lua"; do
  read -r kind connections script <<<"$scenario"
  q=()
  n=()
  for ((round = 1; round <= rounds; round++)); do
    q+=("$(rate http://127.0.0.1:8080/api/health "$connections" "$work/$script")")
    n+=("$(rate "http://127.0.0.1:$nginx_port/api/health" "$connections" "$work/$script")")
  done
  qm=$(printf '%s\n' "${q[@]}" | median)
  nm=$(printf '%s\n' "${n[@]}" | median)
  results["$kind-$connections"]="$qm $nm"
  echo "$kind c=$connections: quillary ${q[*]} | nginx ${n[*]}"
done

echo "one client over its limit (refusals), keep-alive c=64:"
refused=$("${pin_wrk[@]}" wrk -t "$wrk_threads" -c 64 -d "$duration" http://127.0.0.1:8080/api/health |
  awk '/Requests\/sec/ {print $2}')
echo "  quillary $refused req/s"

rss_before=$(awk '/VmRSS/ {print $2}' "/proc/$quillary_pid/status")
python3 - <<'PY' &
import socket, time
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", 8080))
    s.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.9.9.9\r\n\r\n")
    s.recv(4096)
    conns.append(s)
time.sleep(3)
PY
idle_pid=$!
sleep 2.5
rss_idle=$(awk '/VmRSS/ {print $2}' "/proc/$quillary_pid/status")
wait "$idle_pid"

echo
echo "median requests per second (quillary / nginx = ratio)"
for key in keepalive-64 keepalive-256 close-64; do
  read -r qm nm <<<"${results[$key]}"
  awk -v k="$key" -v q="$qm" -v n="$nm" 'BEGIN {printf "  %-14s %10.0f / %10.0f = %.2f\n", k, q, n, q / n}'
done
echo "resident memory: $((rss_before / 1024)) MiB before, $((rss_idle / 1024)) MiB with 1000 idle keep-alive connections"
