#!/usr/bin/env bash
# Several Quillary instances on real parts, each part in a network namespace
# of its own on one Linux bridge: a three-node Galera cluster, Redis, three
# instances of the build's executable and nginx in front of them with the site
# deploy/nginx/quillary-cluster.conf, and a client. Nothing of it reaches the
# caller's own network: the bridge lives in a namespace of its own too.
#
#   tests/cluster/cluster.sh run [--cpus PART=LIST]... [--nginx-workers N] [--without-redis-url]
#                                QUILLARY TEST [ARGS...]
#       bring everything up, run TEST in the client's namespace, take it all
#       down again (also when TEST fails, or this script is interrupted or killed);
#       --cpus runs a part's processes on the cores of LIST only (taskset's
#       list, such as 3-6; PART as below, or client), --nginx-workers sets
#       nginx's worker processes (default 2), --without-redis-url starts the
#       instances without REDIS_URL (each counts and caches on its own)
#
# TEST finds the state in QUILLARY_CLUSTER_DIR and calls this script back, in
# its own namespace, to act on the parts (N is 1, 2 or 3):
#
#   node-kill N | node-start N | node-wait N     a database node: kill -9, start and join, wait until synced
#   node-isolate N on|off                        cut it off from the cluster (it then answers 1047) and back
#   node-stop N                                  stop a node in order (SIGTERM) and wait until it is gone
#   node-position N                              a stopped node's last committed sequence number
#   node-bootstrap N                             start a stopped node as a new cluster of its own
#   node-join N                                  start a stopped node and wait until it is synced itself
#   minority N on|off                            cut node N and instance N off together from the rest
#   link PART down|up                            take a part's link to the bridge down, or up (db1, app2, ...)
#   slow-link PART DELAY|off                     send a part's traffic over a wire that delays each packet
#                                                by DELAY ms each way (wirefilter's syntax: 125+75U is 50 to
#                                                200 ms, uniformly), or back over its own link
#   instance-kill N | instance-start N           an instance: kill -9, start (waits until it listens)
#   redis-pause | redis-resume | redis-kill | redis-start
#   sql N STATEMENT                              run SQL as root on node N, tab-separated rows
#   nginx-instances N                            nginx passes requests to the first N instances only
#   pids PART                                    the process ids of a part, one a line
#
# Addresses (10.213.0.0/24): db1-3 .11-.13, redis .5, instances .21-.23 on
# port 8080 (operators' port 9100), nginx .30 on port 80, client .40. Exits
# 77 (skipped) when not run as root or when network namespaces cannot be made.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
self="$root/tests/cluster/cluster.sh"
readonly net=10.213.0
readonly prefix=qcl
declare -A address=([db1]=$net.11 [db2]=$net.12 [db3]=$net.13 [redis]=$net.5
  [app1]=$net.21 [app2]=$net.22 [app3]=$net.23 [nginx]=$net.30 [client]=$net.40)
readonly parts=(db1 db2 db3 redis app1 app2 app3 nginx client)
# The cores each part runs on (none: any), and nginx's workers; kept in the state.
declare -A cpus=()
nginx_workers=2
redis_url=yes

die() {
  echo "cluster.sh: $*" >&2
  exit 1
}
say() { echo "cluster.sh: $*" >&2; }

# Runs a command in a part's namespace, on the part's cores.
inPart() {
  local part="$1" pin
  shift
  pinFor "$part"
  ip netns exec "$id-$part" "${pin[@]}" "$@"
}

# Sets pin to the command that runs what follows it on a part's cores, or to nothing.
pinFor() {
  pin=()
  if [[ -n "${cpus[$1]:-}" ]]; then pin=(taskset -c "${cpus[$1]}"); fi
}

# Waits up to $1 seconds for the command after it to succeed.
waitFor() {
  local seconds="$1"
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

loadState() {
  [[ -n "${QUILLARY_CLUSTER_DIR:-}" && -f "$QUILLARY_CLUSTER_DIR/state" ]] ||
    die "QUILLARY_CLUSTER_DIR names no running cluster"
  # shellcheck source=/dev/null
  source "$QUILLARY_CLUSTER_DIR/state"
}

# --- taking down -------------------------------------------------------------

# Kills every process in the namespaces of run $1 and removes them and its
# directory. Safe to run more than once, and for a run that never got far.
down() {
  local run="$1" n pids
  for n in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$run-" || true); do
    pids="$(ip netns pids "$n" 2>/dev/null || true)"
    if [[ -n "$pids" ]]; then
      # shellcheck disable=SC2086
      kill -CONT $pids 2>/dev/null || true
      # shellcheck disable=SC2086
      kill -KILL $pids 2>/dev/null || true
      for _ in $(seq 50); do
        [[ -z "$(ip netns pids "$n" 2>/dev/null)" ]] && break
        sleep 0.1
      done
    fi
    ip netns del "$n" 2>/dev/null || true
  done
  rm -rf "/tmp/quillary-cluster-$run"
}

# Takes down what earlier runs left behind when they were killed outright.
reapStale() {
  local run pid
  for run in $(ip netns list 2>/dev/null | grep -oE "^$prefix[0-9]+-" | sort -u | tr -d -); do
    pid="${run#"$prefix"}"
    if ! kill -0 "$pid" 2>/dev/null; then
      say "removing the namespaces of an earlier run ($run)"
      down "$run"
    fi
  done
}

# --- the network ---------------------------------------------------------------

makeNetwork() {
  ip netns add "$id-switch"
  ip -n "$id-switch" link set lo up
  ip -n "$id-switch" link add br0 type bridge
  ip -n "$id-switch" link set br0 up
  local part
  for part in "${parts[@]}"; do
    ip netns add "$id-$part"
    ip -n "$id-switch" link add "$part" type veth peer name eth0 netns "$id-$part"
    ip -n "$id-switch" link set "$part" master br0 up
    ip -n "$id-$part" addr add "${address[$part]}/24" dev eth0
    ip -n "$id-$part" link set eth0 up
    ip -n "$id-$part" link set lo up
  done
}

cmdLink() {
  [[ -n "${address[$1]:-}" && "$2" =~ ^(up|down)$ ]] || die "usage: link PART down|up"
  ip -n "$id-switch" link set "$1" "$2"
}

# A part's slow link: a tap in the part's namespace and one on the bridge, each
# on a VDE switch of its own, with a wirefilter between the two switches. The
# part's address and MAC move from its veth to its tap and back, so that its
# connections live on.
cmdSlowLink() {
  local part="$1" delay="$2" d="$dir/slow-$1" mac
  [[ -n "${address[$part]:-}" && "$delay" =~ ^([0-9+UN]+|off)$ ]] || die "usage: slow-link PART DELAY|off"
  if [[ "$delay" == off ]]; then
    [[ -d "$d" ]] || return 0
    ip -n "$id-$part" addr del "${address[$part]}/24" dev slow0
    ip -n "$id-$part" addr add "${address[$part]}/24" dev eth0
    ip -n "$id-$part" link set eth0 up
    ip -n "$id-switch" link set "$part" up
    kill "$(cat "$d/wire.pid")" "$(cat "$d/near.pid")" "$(cat "$d/far.pid")"
    rm -rf "$d"
    return 0
  fi
  [[ -d "$d" ]] && die "$part already has a slow link"
  mkdir -p "$d"
  mac="$(ip -n "$id-$part" -br link show eth0 | awk '{print $3}')"
  ip netns exec "$id-switch" vde_switch -s "$d/near" -t "slow-$part" -d -p "$d/near.pid" >/dev/null
  ip netns exec "$id-$part" vde_switch -s "$d/far" -t slow0 -d -p "$d/far.pid" >/dev/null
  waitFor 5 test -S "$d/near/ctl" -a -S "$d/far/ctl" || die "the VDE switches for $part did not start"
  wirefilter -v "$d/near:$d/far" -d "$delay" --daemon --pidfile "$d/wire.pid" >/dev/null 2>&1
  ip -n "$id-switch" link set "slow-$part" master br0 up
  ip -n "$id-$part" link set slow0 address "$mac"
  ip -n "$id-$part" link set slow0 up
  ip -n "$id-switch" link set "$part" down
  ip -n "$id-$part" addr del "${address[$part]}/24" dev eth0
  ip -n "$id-$part" addr add "${address[$part]}/24" dev slow0
}

# --- Galera ----------------------------------------------------------------------

nodeDir() { echo "$dir/db$1"; }

nodeSql() {
  mariadb --no-defaults --socket="$(nodeDir "$1")/mariadb.sock" --user=root \
    --connect-timeout=2 --batch --skip-column-names -e "$2"
}

nodeStatus() {
  nodeSql "$1" "SHOW STATUS LIKE '$2'" 2>/dev/null | cut -f2
}

nodeSynced() {
  [[ "$(nodeStatus "$1" wsrep_local_state_comment)" == Synced &&
    "$(nodeStatus "$1" wsrep_cluster_size)" == 3 ]] || return 1
}

nodeSyncedAlone() { [[ "$(nodeStatus "$1" wsrep_local_state_comment)" == Synced ]]; }

# The deployment's own node settings, with this node's addresses, a small
# gcache and the files inside the node's directory.
nodeConfig() {
  local n="$1" d options
  d="$(nodeDir "$n")"
  mkdir -p "$d"
  options="$(sed -nE 's/^wsrep_provider_options *= *"(.*)"$/\1/p' "$root/deploy/mariadb/galera.cnf" |
    sed -E 's/gcache\.size=[^;]*/gcache.size=32M/')"
  [[ -n "$options" ]] || die "no wsrep_provider_options in deploy/mariadb/galera.cnf"
  cat >"$d/my.cnf" <<CNF
!include $root/deploy/mariadb/galera.cnf
[galera]
wsrep_cluster_address = gcomm://${address[db1]},${address[db2]},${address[db3]}
wsrep_node_address = ${address[db$n]}
wsrep_node_name = db$n
wsrep_provider_options = "$options"
bind_address = ${address[db$n]}
[mariadbd]
datadir = $d/data
socket = $d/mariadb.sock
pid_file = $d/mariadb.pid
log_error = $d/mariadb.err
port = 3306
innodb_buffer_pool_size = 64M
innodb_log_file_size = 32M
skip_log_bin
CNF
}

nodeStart() {
  local n="$1" bootstrap="${2:-}" d
  d="$(nodeDir "$n")"
  if [[ ! -d "$d/data/mysql" ]]; then
    mkdir -p "$d/data"
    nodeConfig "$n"
    chown -R mysql:mysql "$d"
    mariadb-install-db --no-defaults --datadir="$d/data" --user=mysql \
      --auth-root-authentication-method=socket --auth-root-socket-user=root \
      --skip-test-db --skip-name-resolve --force >"$d/install.log" 2>&1 ||
      { tail -n 20 "$d/install.log" >&2; die "mariadb-install-db failed for db$n"; }
  fi
  rm -f "$d/mariadb.sock"
  inPart "db$n" setsid mariadbd --defaults-file="$d/my.cnf" --user=mysql $bootstrap \
    </dev/null >>"$d/mariadb.err" 2>&1 &
  disown
  local wait=nodeSynced
  [[ -n "$bootstrap" ]] && wait=nodeSyncedAlone
  waitFor 90 "$wait" "$n" || { tail -n 30 "$d/mariadb.err" >&2; die "db$n did not join the cluster"; }
}

# Ends node $2's server with signal $1 (KILL: at once; TERM: in order) and
# waits until it is gone.
nodeEnd() {
  local pid
  pid="$(cat "$(nodeDir "$2")/mariadb.pid")"
  kill -"$1" "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

cmdNodeIsolate() {
  case "$2" in
    on) nodeSql "$1" "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'" ;;
    off) nodeSql "$1" "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0'" ;;
    *) die "usage: node-isolate N on|off" ;;
  esac
}

# The sequence number a stopped node committed last, as the whole-cluster
# restart of docs/cluster.md finds it: from grastate.dat after an orderly stop,
# else recovered from the storage engine.
cmdNodePosition() {
  local n="$1" d seqno
  d="$(nodeDir "$n")"
  seqno="$(sed -nE 's/^seqno: *(-?[0-9]+)$/\1/p' "$d/data/grastate.dat")"
  if [[ "$seqno" == -1 ]]; then
    inPart "db$n" mariadbd --defaults-file="$d/my.cnf" --user=mysql --wsrep-recover \
      --log-error="$d/recover.err" >/dev/null 2>&1 || true
    seqno="$(sed -nE 's/.*WSREP: Recovered position: .*:(-?[0-9]+).*/\1/p' "$d/recover.err" | tail -n 1)"
  fi
  [[ -n "$seqno" ]] || die "no position found for db$n"
  echo "$seqno"
}

# Marks the node safe to bootstrap, as docs/cluster.md has the operator do for
# the most advanced node, and starts a new cluster on it.
cmdNodeBootstrap() {
  sed -i -E 's/^safe_to_bootstrap: *0$/safe_to_bootstrap: 1/' "$(nodeDir "$1")/data/grastate.dat"
  nodeStart "$1" --wsrep-new-cluster
}

# A node and the instance that prefers it, cut off from the other nodes:
# the node leaves the cluster, and the instance's packets to the others go
# to an address nobody has, as over a link that drops them.
cmdMinority() {
  local n="$1" other
  case "$2" in
    on) cmdNodeIsolate "$n" on ;;
    off) ;;
    *) die "usage: minority N on|off" ;;
  esac
  for other in 1 2 3; do
    ((other == n)) && continue
    if [[ "$2" == on ]]; then
      ip -n "$id-app$n" route add "${address[db$other]}/32" via "$net.99"
    else
      ip -n "$id-app$n" route del "${address[db$other]}/32"
    fi
  done
  [[ "$2" == off ]] && cmdNodeIsolate "$n" off
  return 0
}

cmdNodeWait() {
  waitFor 90 nodeSynced "$1" || die "db$1 is not a synced member of a cluster of three"
}

# --- Redis -----------------------------------------------------------------------

redisUp() {
  [[ "$(REDISCLI_AUTH="$password" inPart client redis-cli -h "${address[redis]}" ping)" == PONG ]]
}

cmdRedisStart() {
  mkdir -p "$dir/redis"
  inPart redis setsid redis-server "$root/deploy/redis/quillary.conf" --bind "${address[redis]}" \
    --requirepass "$password" --dir "$dir/redis" --pidfile "$dir/redis/redis.pid" --logfile "$dir/redis/redis.log" \
    --daemonize no </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/redis/pid"
  disown
  waitFor 20 redisUp || die "redis-server did not answer"
}

redisPid() { cat "$dir/redis/pid"; }

# --- the instances ---------------------------------------------------------------

instanceListens() { inPart client timeout 1 bash -c "exec 3<>/dev/tcp/${address[app$1]}/8080"; }

cmdInstanceStart() {
  local n="$1" d nodes pin redis=()
  d="$dir/app$n"
  pinFor "app$n"
  [[ "$redis_url" == yes ]] && redis=(REDIS_URL="redis://default:$password@${address[redis]}:6379")
  mkdir -p "$d/app"
  # A working directory of its own (its main.db is its own), with the
  # templates, static files and migrations of the source tree.
  ln -sfn "$root/src/templates" "$d/app/templates"
  ln -sfn "$root/src/static" "$d/app/static"
  ln -sfn "$root/db" "$d/db"
  # Each instance prefers another node.
  case "$n" in
    1) nodes="${address[db1]}:3306,${address[db2]}:3306,${address[db3]}:3306" ;;
    2) nodes="${address[db2]}:3306,${address[db3]}:3306,${address[db1]}:3306" ;;
    3) nodes="${address[db3]}:3306,${address[db1]}:3306,${address[db2]}:3306" ;;
    *) die "no instance $n" ;;
  esac
  # The history keeps up to 1000 versions, so that the test's check finds
  # every acknowledged text of a name that it wrote many times.
  (cd "$d/app" && exec ip netns exec "$id-app$n" "${pin[@]}" env -i PATH=/usr/bin:/bin \
    MYSQL_URL="$nodes" MYSQL_USER=quillary MYSQL_PASSWORD="$password" \
    "${redis[@]}" \
    TRUSTED_PROXIES="${address[nginx]}, ${address[client]}" \
    CACHE_MAP_LIMIT=1000000 DOMAIN_BASE=http://notes.example.org HISTORY_VERSIONS=1000 \
    METRICS_ADDRESS="${address[app$n]}:9100" \
    setsid "$quillary" </dev/null >>"$d/stdout" 2>>"$d/stderr") &
  echo $! >"$d/pid"
  disown
  waitFor 15 instanceListens "$n" || { tail -n 20 "$d/stderr" >&2; die "instance $n did not listen"; }
}

cmdInstanceKill() {
  local pid
  pid="$(cat "$dir/app$1/pid")"
  kill -KILL "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

# --- nginx -----------------------------------------------------------------------

# The site as it stands, with one listen line on nginx's address and the
# example instances' addresses replaced by the real ones, of which it keeps
# the first $1.
nginxSite() {
  local count="$1" d="$dir/nginx" site="$root/deploy/nginx/quillary-cluster.conf" drop=()
  ((count < 3)) && drop=(-e "/^\s*server $net\.2[$((count + 1))-3]:8080/d")
  sed -E -e "0,/^(\s*)listen\s.*;/s//\1listen ${address[nginx]}:80;/" \
    -e '/^\s*listen\s/{/'"${address[nginx]}"':80/!d}' \
    -e "s/^(\s*server) 10\.0\.0\.2([1-3]):8080/\1 $net.2\2:8080/" "${drop[@]}" "$site" >"$d/site.conf"
  [[ "$(grep -cE "^\s*server $net\.2[1-3]:8080" "$d/site.conf")" == "$count" ]] ||
    die "$site does not list the three instances as expected"
}

nginxStart() {
  local d="$dir/nginx"
  mkdir -p "$d"
  chmod 755 "$d"
  ln -sfn "$root/deploy/nginx" "$d/snippets"
  nginxSite 3
  cat >"$d/nginx.conf" <<CONF
worker_processes $nginx_workers;
pid $d/nginx.pid;
error_log $d/error.log info;
events {
  worker_connections 1024;
}
http {
  access_log $d/access.log;
  client_body_temp_path $d/body;
  proxy_temp_path $d/proxy;
  fastcgi_temp_path $d/fastcgi;
  uwsgi_temp_path $d/uwsgi;
  scgi_temp_path $d/scgi;
  include $d/site.conf;
}
CONF
  inPart nginx nginx -q -t -p "$d" -e "$d/error.log" -c "$d/nginx.conf" || die "nginx configuration test failed"
  inPart nginx nginx -p "$d" -e "$d/error.log" -c "$d/nginx.conf"
}

# Reloads nginx with the first N instances and waits until its workers of
# before are gone.
cmdNginxInstances() {
  local d="$dir/nginx"
  [[ "$1" =~ ^[1-3]$ ]] || die "usage: nginx-instances 1|2|3"
  nginxSite "$1"
  inPart nginx nginx -q -t -p "$d" -e "$d/error.log" -c "$d/nginx.conf" || die "nginx configuration test failed"
  local old
  mapfile -t old < <(nginxWorkers)
  inPart nginx nginx -p "$d" -e "$d/error.log" -c "$d/nginx.conf" -s reload
  waitFor 30 nginxChangedOver "${old[@]}" || die "nginx's workers did not change over"
}

nginxWorkers() { ps -o pid= --ppid "$(cat "$dir/nginx/nginx.pid")"; }

# Whether the workers named are gone and nginx has its number of new ones.
nginxChangedOver() {
  local pid
  for pid in "$@"; do
    ! kill -0 "$pid" 2>/dev/null || return 1
  done
  (($(nginxWorkers | wc -l) == nginx_workers))
}

# --- bringing up and running -------------------------------------------------------

up() {
  local started=$SECONDS n part
  makeNetwork
  password="$(head -c 18 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n')"
  cat >"$dir/state" <<STATE
id=$id
dir=$dir
quillary=$quillary
password=$password
nginx_workers=$nginx_workers
redis_url=$redis_url
STATE
  for part in "${!cpus[@]}"; do echo "cpus[$part]=${cpus[$part]}" >>"$dir/state"; done
  nodeStart 1 --wsrep-new-cluster
  nodeSql 1 "CREATE USER 'quillary'@'%' IDENTIFIED BY '$password';
             GRANT ALL ON quillary.* TO 'quillary'@'%';"
  nodeSql 1 "$(cat "$root/db/mysql/schema.sql")"
  # The third node starts once the second is a member.
  for n in 2 3; do
    nodeConfig "$n"
    nodeStartJoining "$n"
  done
  cmdRedisStart
  for n in 1 2 3; do cmdInstanceStart "$n"; done
  nginxStart
  say "up in $((SECONDS - started)) s"
}

# A joining node waits only until it is synced itself: the cluster of three
# is complete once the last one is.
nodeStartJoining() {
  local n="$1" d
  d="$(nodeDir "$n")"
  mkdir -p "$d/data"
  chown -R mysql:mysql "$d"
  rm -f "$d/mariadb.sock"
  inPart "db$n" setsid mariadbd --defaults-file="$d/my.cnf" --user=mysql \
    </dev/null >>"$d/mariadb.err" 2>&1 &
  disown
  waitFor 90 nodeSyncedAlone "$n" || { tail -n 30 "$d/mariadb.err" >&2; die "db$n did not join the cluster"; }
}

cmdRun() {
  while [[ "${1:-}" == --* ]]; do
    case "$1" in
      --cpus)
        [[ "${2:-}" =~ ^([a-z0-9]+)=([0-9,-]+)$ && -n "${address[${BASH_REMATCH[1]}]:-}" ]] ||
          die "usage: --cpus PART=LIST"
        cpus[${BASH_REMATCH[1]}]="${BASH_REMATCH[2]}"
        shift
        ;;
      --nginx-workers)
        [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || die "usage: --nginx-workers N"
        nginx_workers="$2"
        shift
        ;;
      --without-redis-url) redis_url=no ;;
      *) die "unknown option $1" ;;
    esac
    shift
  done
  (($# >= 2)) || die "usage: run [--cpus PART=LIST]... [--nginx-workers N] [--without-redis-url] QUILLARY TEST [ARGS...]"
  quillary="$(realpath "$1")"
  shift
  if [[ "$(id -u)" -ne 0 ]]; then
    echo "cluster.sh: skipped: making network namespaces needs root" >&2
    exit 77
  fi
  local tool
  for tool in ip mariadbd mariadb-install-db redis-server redis-cli nginx rsync vde_switch wirefilter; do
    command -v "$tool" >/dev/null || { echo "cluster.sh: skipped: $tool is missing (scripts/setup.sh test installs it)" >&2; exit 77; }
  done
  [[ -f /usr/lib/galera/libgalera_smm.so ]] ||
    { echo "cluster.sh: skipped: galera-4 is missing" >&2; exit 77; }
  reapStale
  id="$prefix$$"
  dir="/tmp/quillary-cluster-$id"
  if ! ip netns add "$id-probe" 2>/dev/null; then
    echo "cluster.sh: skipped: network namespaces cannot be made here" >&2
    exit 77
  fi
  ip netns del "$id-probe"
  mkdir -p "$dir"
  chmod 755 "$dir"
  # Whatever way this script ends, even killed outright, the namespaces and
  # their processes go: the trap, and a watcher of its own session for a kill.
  setsid "$self" watch "$id" "$$" </dev/null >/dev/null 2>&1 &
  watcher=$!
  trap 'down "$id"; kill "$watcher" 2>/dev/null || true' EXIT
  trap 'exit 130' INT TERM HUP
  up
  # The test runs in the background so that a signal is acted on at once
  # (taking down its namespace ends it too).
  local status=0
  inPart client env QUILLARY_CLUSTER_DIR="$dir" QUILLARY_CLUSTER_NGINX="${address[nginx]}:80" \
    QUILLARY_CLUSTER_INSTANCES="${address[app1]}:8080,${address[app2]}:8080,${address[app3]}:8080" \
    QUILLARY_CLUSTER_CLIENT="${address[client]}" "$@" &
  wait $! || status=$?
  if ((status != 0)); then
    for n in 1 2 3; do
      echo "--- last lines of instance $n's standard error ---" >&2
      tail -n 15 "$dir/app$n/stderr" >&2 || true
    done
  fi
  exit "$status"
}

cmdWatch() {
  local run="$1" pid="$2"
  while kill -0 "$pid" 2>/dev/null; do sleep 1; done
  down "$run"
}

command="${1:-}"
shift || true
case "$command" in
  run) cmdRun "$@" ;;
  watch) cmdWatch "$@" ;;
  *)
    loadState
    case "$command" in
      node-kill) nodeEnd KILL "$1" ;;
      node-start) nodeStartJoining "$1"; cmdNodeWait "$1" ;;
      node-wait) cmdNodeWait "$1" ;;
      node-isolate) cmdNodeIsolate "$1" "$2" ;;
      node-stop) nodeEnd TERM "$1" ;;
      node-position) cmdNodePosition "$1" ;;
      node-bootstrap) cmdNodeBootstrap "$1" ;;
      node-join) nodeStartJoining "$1" ;;
      minority) cmdMinority "$1" "$2" ;;
      link) cmdLink "$1" "$2" ;;
      slow-link) cmdSlowLink "$1" "$2" ;;
      instance-kill) cmdInstanceKill "$1" ;;
      instance-start) cmdInstanceStart "$1" ;;
      redis-pause) kill -STOP "$(redisPid)" ;;
      redis-resume) kill -CONT "$(redisPid)" ;;
      redis-kill) kill -KILL "$(redisPid)" ;;
      redis-start) cmdRedisStart ;;
      sql) nodeSql "$1" "$2" ;;
      nginx-instances) cmdNginxInstances "$1" ;;
      pids) [[ -n "${address[$1]:-}" ]] || die "usage: pids PART"; ip netns pids "$id-$1" ;;
      *) sed -n '2,39p' "$self" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    esac
    ;;
esac
