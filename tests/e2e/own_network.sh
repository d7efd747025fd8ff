#!/usr/bin/env bash
# Runs an end-to-end test in network and process namespaces of its own, so that
# tests run side by side although each one's service listens on port 8080. The
# namespace has its own loopback and its own MariaDB server, started from a
# copy of a prepared data directory: a test empties, stops and pauses the
# server it uses. Every process the test starts (the service, MariaDB, nginx,
# Redis, Chromium) ends with it, however it ends. Needs root.
#
#   tests/e2e/own_network.sh prepare TEMPLATE        initialise TEMPLATE: a stopped server with login and schema
#   tests/e2e/own_network.sh run TEMPLATE COMMAND... run COMMAND in namespaces of its own with a copy of TEMPLATE
#
# COMMAND sees the variables the test command sets for the shared server
# (MYSQL_URL ..., QUILLARY_TEST_MARIADB_DATADIR and _PORT), naming its own.
# A COMMAND that only lists a test program's tests runs as it stands.
set -euo pipefail
mariadb="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/mariadb.sh"
self="$(realpath "${BASH_SOURCE[0]}")"
readonly port=33307

die() {
  echo "own_network.sh: $*" >&2
  exit 1
}

isolated() { unshare --net --pid --fork --mount-proc -- "$self" "$@"; }

prepare() {
  local template="$1"
  rm -rf "$template"
  mkdir -p "$template"
  isolated inside-prepare "$template"
}

run() {
  local template="$1"
  shift
  [[ " $* " == *" --gtest_list_tests "* ]] && exec "$@"
  [[ -f "$template/data.password" ]] || die "no prepared server in $template"
  copy="$(mktemp -d "${TMPDIR:-/tmp}/quillary-e2e.XXXXXX")"
  # The namespaces are gone, and with them every process in them, when isolated returns.
  trap 'rm -rf "$copy"' EXIT
  cp -a --sparse=always "$template/data" "$template/data.password" "$copy/"
  isolated inside-run "$copy" "$@"
}

insidePrepare() {
  ip link set lo up
  "$mariadb" start "$1/data" "$port"
  "$mariadb" stop "$1/data"
}

insideRun() {
  local dir="$1"
  shift
  ip link set lo up
  "$mariadb" start "$dir/data" "$port"
  eval "$("$mariadb" env "$dir/data" "$port")"
  export QUILLARY_TEST_MARIADB_DATADIR="$dir/data" QUILLARY_TEST_MARIADB_PORT="$port"
  # Not exec: this shell is the namespace's first process, which must stay to
  # collect the processes whose parents have gone (MariaDB among them).
  "$@"
}

case "${1:-}" in
  prepare) (($# == 2)) || die "usage: own_network.sh prepare TEMPLATE"; prepare "$2" ;;
  run) (($# >= 3)) || die "usage: own_network.sh run TEMPLATE COMMAND..."; shift; run "$@" ;;
  inside-prepare) insidePrepare "$2" ;;
  inside-run) shift; insideRun "$@" ;;
  *) die "usage: own_network.sh prepare TEMPLATE | run TEMPLATE COMMAND..." ;;
esac
