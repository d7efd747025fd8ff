#!/usr/bin/env bash
# Starts a throw-away MariaDB and runs bench/lock_bench.mjs against it: the
# passphrase lock on a 1 MiB text in headless Chromium (opening, saving and
# typing, next to the same text unlocked). Port 8080 must be free.
#
#   bench/lock_bench.sh <path to quillary> [rounds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
binary=$(realpath "${1:?usage: $0 <path to quillary> [rounds]}")
"$root/scripts/browser-setup.sh"
work=$(mktemp -d)
port=33317
"$root/scripts/mariadb.sh" start "$work/data" "$port" >/dev/null
trap '"$root/scripts/mariadb.sh" stop "$work/data" >/dev/null; rm -rf "$work"' EXIT
eval "$("$root/scripts/mariadb.sh" env "$work/data" "$port")"
node "$root/bench/lock_bench.mjs" "$binary" "$root/src" "${2:-5}"
