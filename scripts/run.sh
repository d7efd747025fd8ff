#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service on port 8080.
# Without MYSQL_URL it starts a private MariaDB server whose data stays in
# .local/mariadb (posts survive a restart); with MYSQL_URL set it uses that
# server and the MYSQL_* settings as they are.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/setup.sh run build
scripts/build.sh --service

if [ -z "${MYSQL_URL:-}" ]; then
  port="${QUILLARY_MARIADB_PORT:-33306}"
  scripts/mariadb.sh start "$root/.local/mariadb" "$port"
  eval "$(scripts/mariadb.sh env "$root/.local/mariadb" "$port")"
  echo "MariaDB is running on 127.0.0.1:$port with its data in .local/mariadb" >&2
  echo "(stop it with: scripts/mariadb.sh stop .local/mariadb)" >&2
fi

echo "Quillary listens on http://localhost:8080" >&2
cd "$root/src"
exec "$root/build/quillary"
