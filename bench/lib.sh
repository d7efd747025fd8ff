# shellcheck shell=bash
# The set-up the benchmark scripts share; each sources it (it runs nothing of
# its own). It gives a script:
#
#   root                   the tree the script lies in
#   need_tools, need_cores the tools it runs (installed when missing) and the cores it needs
#   make_workdir           $work, removed at exit together with every process
#                          started through this file or handed to watch_process
#   server_cpus, wrk_cpus  taskset lists of the cores the servers and wrk run on;
#                          both start as every core the script may use
#   start_mariadb          a private MariaDB, the service's MYSQL_* settings exported
#   make_app, start_quillary, stop_quillary
#                          the service on port 8080 in a directory of its own
#   start_nginx            nginx with a configuration of the script's own
#   start_canned_server    bench/canned_server.c, answering as the service does
#   run_wrk, wrk_figures   wrk on the wrk cores for $duration, and its rate and
#                          p99 latency
#   median, column_medians the figures of several rounds
#   steal_mark, steal_since
#                          the CPU time the host took from this machine meanwhile
#
# Ports: nginx listens on $nginx_port and the canned server on $canned_port.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck disable=SC2034 # the scripts' nginx configurations name it
nginx_port=18080
canned_port=18081
duration=10s
all_cpus="$(awk '$1 == "Cpus_allowed_list:" {print $2}' /proc/self/status)"
server_cpus="$all_cpus"
wrk_cpus="$all_cpus"
work=
mariadb_dir=
quillary_pid=
declare -A watched=()

fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# Each argument is a command, or COMMAND:PACKAGE when its Debian package has
# another name; the packages of the missing ones are installed.
need_tools() {
  local tool missing=()
  for tool in "$@"; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
  done
  ((${#missing[@]} == 0)) ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
}

need_cores() {  # count
  local total
  total=$(nproc)
  ((total >= $1)) || fail "needs at least $1 cores, this machine has $total"
}

# The number of cores in a taskset list such as 0-3,8,10-11.
cpu_count() {
  awk -v list="$1" 'BEGIN {
    n = split(list, parts, ",")
    for (i = 1; i <= n; i++) {
      if (split(parts[i], ends, "-") == 2) count += ends[2] - ends[1] + 1
      else count++
    }
    print count
  }'
}

# Runs a command every 0.1 s until it succeeds, for up to 10 s.
wait_until() {
  local _
  for _ in $(seq 100); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# --- the working directory and what runs in the background --------------------

make_workdir() {  # (in $TMPDIR, as mktemp's)
  work="$(mktemp -d)"
  trap clean_up EXIT
}

clean_up() {
  local pid
  for pid in "${!watched[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ ! -f "$work/nginx.pid" ] || kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [ -z "$mariadb_dir" ] || "$root/scripts/mariadb.sh" stop "$mariadb_dir" >/dev/null 2>&1 || true
  rm -rf "$work"
}

watch_process() { watched[$1]=1; }

end_process() {  # pid: ends it and waits for it
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  unset "watched[$1]"
}

# --- MariaDB and the service ------------------------------------------------------

# A private MariaDB server on PORT, its processes on CPUS (default: any of the
# script's); the service's MYSQL_* settings name it.
start_mariadb() {  # port [cpus]
  mariadb_dir="$work/mariadb"
  taskset -c "${2:-$all_cpus}" "$root/scripts/mariadb.sh" start "$mariadb_dir" "$1" >/dev/null
  eval "$("$root/scripts/mariadb.sh" env "$mariadb_dir" "$1")"
}

# Fills DIR with the templates and static files of the tree EXECUTABLE was built
# in (TREE/src when it lies in TREE/build), or else of this one.
make_app() {  # dir executable
  local tree
  tree="$(cd "$(dirname "$2")/.." && pwd)"
  [ -d "$tree/src/templates" ] && [ -d "$tree/src/static" ] || tree="$root"
  mkdir -p "$1"
  cp -r "$tree/src/templates" "$tree/src/static" "$1/"
}

# The executable measured: QUILLARY_BINARY, or this tree's build, built when missing.
choose_binary() {
  binary="${QUILLARY_BINARY:-$root/build/quillary}"
  [ -n "${QUILLARY_BINARY:-}" ] || [ -x "$binary" ] || "$root/scripts/build.sh"
  [ -x "$binary" ] || fail "$binary is not an executable"
}

# Starts EXECUTABLE in DIR on the server cores, with TRUSTED_PROXIES naming the
# loopback address and the settings given as NAME=VALUE, and waits until it
# answers on port 8080. Its standard error goes to $work/quillary.stderr.
start_quillary() {  # dir executable [NAME=VALUE...]
  (cd "$1" && exec env TRUSTED_PROXIES=127.0.0.1 "${@:3}" taskset -c "$server_cpus" "$2" \
    >/dev/null 2>>"$work/quillary.stderr") &
  quillary_pid=$!
  watch_process "$quillary_pid"
  wait_until curl -fs -o /dev/null localhost:8080/api/health && return
  cat "$work/quillary.stderr" >&2
  fail "$2 does not answer on port 8080"
}

stop_quillary() {
  end_process "$quillary_pid"
  quillary_pid=
}

quillary_stderr() {  # prints what the service wrote to standard error, if anything
  [ -s "$work/quillary.stderr" ] || return 0
  echo "the service wrote to standard error:"
  cat "$work/quillary.stderr"
}

# --- nginx and the canned answers -------------------------------------------------

# Starts nginx on the server cores with WORKERS worker processes, the
# directives given after it in its main context and the body of its http block
# read from standard input, and waits until its workers run.
start_nginx() {  # workers [directive...] <http-block
  local workers="$1"
  shift
  {
    echo "worker_processes $workers;"
    (($# == 0)) || printf '%s\n' "$@"
    echo "pid $work/nginx.pid;"
    echo "error_log $work/error.log;"
    echo "events { worker_connections 16384; }"
    echo "http {"
    cat
    echo "}"
  } >"$work/nginx.conf"
  taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -p "$work"
  wait_until nginx_runs_workers "$workers" || fail "nginx did not start its $workers workers"
}

nginx_workers() {  # its worker processes' ids, comma-separated
  [ -s "$work/nginx.pid" ] && pgrep -d, -P "$(cat "$work/nginx.pid")"
}

nginx_runs_workers() {  # count
  [ "$(nginx_workers | tr , '\n' | grep -c .)" = "$1" ]
}

start_canned_server() {
  cc -O2 -pthread -o "$work/canned_server" "$root/bench/canned_server.c"
  taskset -c "$server_cpus" "$work/canned_server" "$canned_port" &
  watch_process $!
  wait_until curl -s -o /dev/null "localhost:$canned_port/" ||
    fail "the canned server does not answer on port $canned_port"
}

# --- wrk and the figures ----------------------------------------------------------

# wrk on the wrk cores, a thread for each, for $duration, with its latency
# distribution; the options given (which may replace those) and the URL follow.
run_wrk() {
  taskset -c "$wrk_cpus" wrk -t "$(cpu_count "$wrk_cpus")" -d "$duration" --latency "$@"
}

# Reads wrk's report and prints "requests/s p99-ms".
wrk_figures() {
  awk '/Requests\/sec/ {rate = $2}
       $1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
                    p99 = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : v}
       END {print rate, p99}'
}

# The median of the numbers read (separated by spaces or lines); of an even
# count, the mean of the middle two.
median() {
  tr -s ' \t' '\n' | awk 'NF' | sort -g |
    awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}

# Reads lines of figures and prints the median of each column.
column_medians() {
  local lines columns column medians=()
  lines=$(awk 'NF')
  columns=$(head -n 1 <<<"$lines" | wc -w)
  for ((column = 1; column <= columns; column++)); do
    medians+=("$(awk -v c="$column" '{print $c}' <<<"$lines" | median)")
  done
  echo "${medians[*]}"
}

# The share of the machine's CPU time (in %) that the host took from it ("steal"
# in /proc/stat, on a virtual machine) since steal_mark; figures are only as
# good as it is small.
steal_ticks() { awk '$1 == "cpu" {print $9}' /proc/stat; }
steal_mark() {
  steal_start=$(steal_ticks)
  steal_started_at=$(date +%s)
}
steal_since() {
  awk -v s="$(($(steal_ticks) - steal_start))" -v t="$(($(date +%s) - steal_started_at))" \
    -v n="$(nproc)" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", 100 * s / hz / (t * n)}'
}
