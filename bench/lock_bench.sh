#!/usr/bin/env bash
# Starts a throw-away MariaDB and runs bench/lock_bench.mjs against it: the
# passphrase lock on a 1 MiB text in headless Chromium (opening, saving and
# typing, next to the same text unlocked). Port 8080 must be free.
#
#   bench/lock_bench.sh <path to quillary> [rounds]
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"
binary=$(realpath "${1:?usage: $0 <path to quillary> [rounds]}")
mariadb_port=33317

"$root/scripts/browser-setup.sh"
make_workdir
start_mariadb "$mariadb_port"
node "$root/bench/lock_bench.mjs" "$binary" "$root/src" "${2:-5}"
