#!/usr/bin/env bash
# Counts the system calls that Quillary and nginx make per answer under wrk:
# GET /api/health (nginx answers the same body), keep-alive and with
# "Connection: close", 64 connections, every request a client of its own in
# X-Forwarded-For. The kernel's tracepoints count each call of the servers'
# threads for 5 s in the middle of a 7 s run; the figures are divided by the
# answers sent in that time (sendmsg for Quillary, writev for nginx), so they
# hold whatever the rate. Reads and accepts that found nothing are counted
# apart (EAGAIN). A second 7 s run of each mode, without the tracepoints, gives
# the CPU time the servers' threads spent per answer (perf's task-clock over 5 s,
# divided by wrk's rate): the figure that decides which server is faster once
# both fill their cores.
#
#   bench/syscalls_bench.sh [BINARY...]
#
# Each BINARY (default build/quillary) is measured in turn, then nginx. The
# servers run on cores 0-3 and wrk on 4-11. Needs root (perf's tracepoints, a
# network namespace of its own for port 8080) and starts a private MariaDB.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
if [ -z "${SYSCALLS_BENCH_INSIDE:-}" ]; then
  need_tools wrk nginx:nginx-light perf:linux-perf
  SYSCALLS_BENCH_INSIDE=1 exec unshare -n "$0" "$@"
fi
ip link set lo up
binaries=()
for binary in "${@:-$root/build/quillary}"; do binaries+=("$(realpath "$binary")"); done
mariadb_port=33328
server_cpus=0-3
wrk_cpus=4-11
duration=7s

make_workdir
start_mariadb "$mariadb_port"

calls=(recvfrom sendmsg write writev epoll_wait epoll_ctl accept4 close shutdown prlimit64)
events=raw_syscalls:sys_enter
for call in "${calls[@]}"; do events+=",syscalls:sys_enter_$call"; done

# wrk with 64 connections, each request a client of its own that keeps its
# connection or closes it.
clients() {  # keep|close url
  local args=(net=1)
  [ "$1" = keep ] || args+=(close)
  run_wrk -c 64 -s "$root/bench/distinct_clients.lua" "$2" -- "${args[@]}"
}

measure() {  # name port pids answer-call
  for mode in keep close; do
    clients "$mode" "http://127.0.0.1:$2/api/health" >/dev/null &
    local wrk_pid=$!
    sleep 1
    perf stat -x, -e "$events" \
      -e syscalls:sys_exit_recvfrom --filter 'ret == -11' \
      -e syscalls:sys_exit_accept4 --filter 'ret == -11' \
      -p "$3" -- sleep 5 2>"$work/counts"
    wait "$wrk_pid"
    awk -F, -v name="$1" -v mode="$mode" -v answer="syscalls:sys_enter_$4" '
      { count[$3] = $1; order[++n] = $3 }
      END {
        answers = count[answer]
        printf "%-12s %-6s %8d answers:", name, mode, answers
        for (i = 1; i <= n; i++) {
          e = order[i]; label = e
          sub(/^syscalls:sys_enter_/, "", label)
          sub(/^raw_syscalls:sys_enter$/, "all", label)
          sub(/^syscalls:sys_exit_recvfrom$/, "recvfrom-EAGAIN", label)
          sub(/^syscalls:sys_exit_accept4$/, "accept4-EAGAIN", label)
          if (count[e] > 0 && answers > 0) printf " %s %.2f", label, count[e] / answers
        }
        print ""
      }' "$work/counts"
    # Then the CPU time per answer, without the tracepoints, which cost time of their own.
    clients "$mode" "http://127.0.0.1:$2/api/health" >"$work/wrk" &
    wrk_pid=$!
    sleep 1
    perf stat -x, -e task-clock -p "$3" -- sleep 5 2>"$work/cpu"
    wait "$wrk_pid"
    awk -F, -v name="$1" -v mode="$mode" -v rate="$(awk '/Requests\/sec/ {print $2}' "$work/wrk")" '
      $3 == "task-clock" {
        printf "%-12s %-6s %8.0f req/s: %.1f us of CPU per answer\n", name, mode, rate, $1 * 1000 / (rate * 5)
      }' "$work/cpu"
  done
}

for i in "${!binaries[@]}"; do
  make_app "$work/app-$i" "${binaries[i]}"
  start_quillary "$work/app-$i" "${binaries[i]}"
  measure "$(basename "${binaries[i]}")" 8080 "$quillary_pid" sendmsg
  stop_quillary
done

start_nginx 4 <<CONF
  access_log $work/access.log;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /api/health {
      default_type "application/json; charset=utf-8";
      return 200 '{"message":"Healthy"}';
    }
  }
CONF
measure nginx "$nginx_port" "$(nginx_workers)" writev
