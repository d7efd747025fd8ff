#!/usr/bin/env bash
# A private MariaDB server for development and tests. It keeps everything
# (data, socket, pid file, error log) inside DATADIR and its temporary files in
# DATADIR.tmp, reads no system option files and listens on 127.0.0.1 only, so
# the machine's own server is never touched.
#
#   scripts/mariadb.sh start DATADIR PORT   initialise if needed, start, ensure login and schema
#   scripts/mariadb.sh start-bare DATADIR PORT   initialise and start as a fresh installation:
#                                           no login for the service, no schema, host names looked up
#   scripts/mariadb.sh env DATADIR PORT     print export lines for eval (MYSQL_URL, MYSQL_USER, ...)
#   scripts/mariadb.sh stop DATADIR         stop the server and wait for it to exit
#   scripts/mariadb.sh sql DATADIR "SQL"    run SQL as the server's root through its socket
#
# The login "quillary" gets a random password, generated once and kept beside
# DATADIR in DATADIR.password (mode 600). Only "env" writes it out.
set -euo pipefail

readonly APP_USER=quillary
readonly START_TIMEOUT_S=60
readonly STOP_TIMEOUT_S=60
SCRIPT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly SCHEMA="${SCRIPT_DIR}/../db/mysql/schema.sql"

die() {
  echo "mariadb.sh: $*" >&2
  exit 1
}

usage() {
  sed -n '7,12p' "${BASH_SOURCE[0]}" | sed 's/^# *//' >&2
  exit 2
}

# Sets the paths that belong to one data directory.
setPaths() {
  [[ -n "$1" ]] || die "DATADIR must not be empty"
  DATADIR="$(realpath -m -- "$1")"
  SOCKET="${DATADIR}/mariadb.sock"
  PIDFILE="${DATADIR}/mariadb.pid"
  ERRLOG="${DATADIR}/mariadb.err"
  PWFILE="${DATADIR}.password"
  # Temporary tables of the server's own: their file names hold its pid, which
  # servers in pid namespaces of their own share, so a common /tmp mixes them up.
  TMPFILES="${DATADIR}.tmp"
  OS_USER="$(id -un)"
}

checkPort() {
  [[ "$1" =~ ^[0-9]+$ ]] && (($1 > 0 && $1 < 65536)) || die "invalid PORT '$1'"
}

# Prints the pid of the server running in DATADIR, or fails.
runningPid() {
  local pid
  [[ -f "${PIDFILE}" ]] || return 1
  pid="$(cat "${PIDFILE}" 2>/dev/null)" || return 1
  [[ "${pid}" =~ ^[0-9]+$ ]] || return 1
  kill -0 "${pid}" 2>/dev/null || return 1
  # A stale pid file may name a pid that now belongs to something else.
  [[ "$(cat "/proc/${pid}/comm" 2>/dev/null)" == mariadbd ]] || return 1
  echo "${pid}"
}

rootSql() {
  mariadb --no-defaults --socket="${SOCKET}" --user="${OS_USER}" "$@"
}

ping() {
  mariadb-admin --no-defaults --socket="${SOCKET}" --user="${OS_USER}" \
    --connect-timeout=2 ping >/dev/null 2>&1
}

logTail() {
  if [[ -f "${ERRLOG}" ]]; then
    echo "--- last lines of ${ERRLOG} ---" >&2
    tail -n 25 "${ERRLOG}" >&2
  fi
}

initialise() {
  mkdir -p "${DATADIR}"
  if [[ -d "${DATADIR}/mysql" ]]; then
    return
  fi
  echo "mariadb.sh: initialising ${DATADIR}" >&2
  # --skip-name-resolve and --force: a machine whose host names do not resolve
  # (no localhost in /etc/hosts) can still be set up.
  local out
  mkdir -p "${TMPFILES}"
  if ! out="$(TMPDIR="${TMPFILES}" mariadb-install-db --no-defaults --datadir="${DATADIR}" \
    --user="${OS_USER}" --auth-root-authentication-method=socket \
    --auth-root-socket-user="${OS_USER}" --skip-test-db --skip-name-resolve --force 2>&1)"; then
    echo "${out}" | tail -n 25 >&2
    die "mariadb-install-db failed for ${DATADIR}"
  fi
}

ensurePassword() {
  if [[ ! -s "${PWFILE}" ]]; then
    local pw
    # URL- and SQL-safe characters only, so no quoting issues anywhere.
    pw="$(head -c 24 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=\n')"
    (umask 077 && printf '%s\n' "${pw}" >"${PWFILE}.tmp")
    mv -f "${PWFILE}.tmp" "${PWFILE}"
  fi
  chmod 600 "${PWFILE}"
}

readPassword() {
  [[ -s "${PWFILE}" ]] || die "no password in ${PWFILE}; run 'start' first"
  head -n 1 "${PWFILE}"
}

# Starts the server on PORT; with a second argument "resolve", it looks host
# names up as a stock server does.
launch() {
  local port="$1" names=(--skip-name-resolve)
  [[ "${2:-}" == resolve ]] && names=()
  rm -f "${SOCKET}" "${PIDFILE}"
  mkdir -p "${TMPFILES}"
  # setsid: the server must outlive the shell (and process group) that started it.
  # Unless asked to, no host names are looked up: logins come by socket (root) or by
  # TCP from 127.0.0.1.
  setsid mariadbd --no-defaults --datadir="${DATADIR}" --user="${OS_USER}" \
    --bind-address=127.0.0.1 --port="${port}" --socket="${SOCKET}" \
    --pid-file="${PIDFILE}" --log-error="${ERRLOG}" --tmpdir="${TMPFILES}" \
    --max-allowed-packet=64M --skip-log-bin "${names[@]}" \
    </dev/null >>"${ERRLOG}" 2>&1 &
  local pid=$!
  local waited=0
  until ping; do
    if ! kill -0 "${pid}" 2>/dev/null; then
      logTail
      die "mariadbd exited during start-up (port ${port}, data ${DATADIR})"
    fi
    if ((waited >= START_TIMEOUT_S * 4)); then
      logTail
      die "mariadbd did not answer within ${START_TIMEOUT_S} s (port ${port}, data ${DATADIR})"
    fi
    sleep 0.25
    waited=$((waited + 1))
  done
}

ensureLoginAndSchema() {
  local pw
  pw="$(readPassword)"
  # Fed through stdin so the password never shows in a process listing.
  rootSql <<SQL
CREATE USER IF NOT EXISTS '${APP_USER}'@'localhost' IDENTIFIED BY '${pw}';
CREATE USER IF NOT EXISTS '${APP_USER}'@'%' IDENTIFIED BY '${pw}';
ALTER USER '${APP_USER}'@'localhost' IDENTIFIED BY '${pw}';
ALTER USER '${APP_USER}'@'%' IDENTIFIED BY '${pw}';
GRANT ALL ON \`quillary\`.* TO '${APP_USER}'@'localhost';
GRANT ALL ON \`quillary\`.* TO '${APP_USER}'@'%';
SQL
  rootSql <"${SCHEMA}"
}

cmdStart() {
  (($# == 2)) || usage
  setPaths "$1"
  checkPort "$2"
  [[ -f "${SCHEMA}" ]] || die "schema file ${SCHEMA} is missing"
  if runningPid >/dev/null; then
    ping || die "the server in ${DATADIR} runs but does not answer on ${SOCKET}"
  else
    initialise
    launch "$2"
  fi
  ensurePassword
  ensureLoginAndSchema
  echo "mariadb.sh: server in ${DATADIR} is up (127.0.0.1:$2, pid $(runningPid))" >&2
}

cmdStartBare() {
  (($# == 2)) || usage
  setPaths "$1"
  checkPort "$2"
  [[ -d "${DATADIR}/mysql" ]] && die "${DATADIR} holds a server already; a bare one starts fresh"
  initialise
  launch "$2" resolve
  echo "mariadb.sh: bare server in ${DATADIR} is up (127.0.0.1:$2, pid $(runningPid))" >&2
}

cmdEnv() {
  (($# == 2)) || usage
  setPaths "$1"
  checkPort "$2"
  local pw
  pw="$(readPassword)"
  printf 'export MYSQL_URL=127.0.0.1:%s\n' "$2"
  printf 'export MYSQL_USER=%s\n' "${APP_USER}"
  printf 'export MYSQL_PASSWORD=%s\n' "${pw}"
  printf 'export MYSQL_DATABASE=\n'
}

cmdStop() {
  (($# == 1)) || usage
  setPaths "$1"
  local pid
  if ! pid="$(runningPid)"; then
    echo "mariadb.sh: no server runs in ${DATADIR}" >&2
    return 0
  fi
  # A server that a test left stopped (SIGSTOP) must run to act on the TERM.
  kill -CONT "${pid}"
  kill -TERM "${pid}"
  local waited=0
  while kill -0 "${pid}" 2>/dev/null; do
    if ((waited >= STOP_TIMEOUT_S * 4)); then
      logTail
      die "mariadbd (pid ${pid}) did not exit within ${STOP_TIMEOUT_S} s"
    fi
    sleep 0.25
    waited=$((waited + 1))
  done
  echo "mariadb.sh: server in ${DATADIR} stopped" >&2
}

cmdSql() {
  (($# == 2)) || usage
  setPaths "$1"
  runningPid >/dev/null || die "no server runs in ${DATADIR}"
  rootSql --batch --skip-column-names -e "$2"
}

(($# >= 1)) || usage
command="$1"
shift
case "${command}" in
  start) cmdStart "$@" ;;
  start-bare) cmdStartBare "$@" ;;
  env) cmdEnv "$@" ;;
  stop) cmdStop "$@" ;;
  sql) cmdSql "$@" ;;
  *) usage ;;
esac
