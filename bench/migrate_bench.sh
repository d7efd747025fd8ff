#!/usr/bin/env bash
# Times a migration run over 1000 small files against the sqlite3 shell running
# the same statements in the same transactions (the two version writes of each
# version included), and fails when the run takes more than 1.2 times as long.
#
#   bench/migrate_bench.sh <path to the migrate_bench driver> [versions]
#
# The files live in memory (/dev/shm) unless MIGRATE_BENCH_DIR names another
# place: on a disk, fsync latency swamps the work being compared.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

need_tools hyperfine sqlite3

driver=$(realpath "${1:?usage: $0 <migrate_bench driver> [versions]}")
versions=${2:-1000}
limit=1.2
if [[ -z "${MIGRATE_BENCH_DIR:-}" ]]; then
  if [[ -d /dev/shm && -w /dev/shm ]]; then MIGRATE_BENCH_DIR=/dev/shm; else MIGRATE_BENCH_DIR=${TMPDIR:-/tmp}; fi
fi
TMPDIR="$MIGRATE_BENCH_DIR" make_workdir

mkdir "$work/migrations"
script="$work/script.sql"
table=schema_migrations
{
  echo "select 1;"
  echo "CREATE TABLE IF NOT EXISTS $table (version uint64,dirty bool);CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON $table (version);"
  echo "SELECT version, dirty FROM $table LIMIT 1;"
} >"$script"
for ((v = 1; v <= versions; v++)); do
  if ((v == 1)); then
    sql="CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, version INTEGER);"
  else
    sql="INSERT INTO items (name, version) VALUES ('item $v', $v);
UPDATE items SET name = name || '.' WHERE id = $((v / 2));"
  fi
  printf '%s\n' "$sql" >"$work/migrations/${v}_step.up.sql"
  printf -- '-- %s\n' "$v" >"$work/migrations/${v}_step.down.sql"
  cat >>"$script" <<SQL
begin;DELETE FROM $table;INSERT INTO $table (version, dirty) VALUES ($v, 1);commit;
begin;
$sql
commit;
begin;DELETE FROM $table;INSERT INTO $table (version, dirty) VALUES ($v, 0);commit;
SQL
done

# Both must leave the same state behind.
"$driver" "$work/migrations" "$work/run.db"
sqlite3 "$work/shell.db" <"$script" >/dev/null
for db in run shell; do
  sqlite3 "$work/$db.db" "SELECT version, dirty FROM $table; SELECT count(*), sum(length(name)) FROM items;" >"$work/$db.txt"
done
cmp -s "$work/run.txt" "$work/shell.txt" || { echo "results differ" >&2; diff "$work/run.txt" "$work/shell.txt" >&2; exit 1; }

hyperfine --warmup 2 --runs "${RUNS:-10}" --export-json "$work/times.json" \
  --prepare "rm -f '$work/run.db' '$work/shell.db'" \
  -n migrate "'$driver' '$work/migrations' '$work/run.db'" \
  -n sqlite3 "sqlite3 '$work/shell.db' <'$script' >/dev/null"

python3 - "$work/times.json" "$limit" <<'PY'
import json, sys
results = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
ratio = results["migrate"] / results["sqlite3"]
print(f"migrate {results['migrate']*1000:.1f} ms, sqlite3 {results['sqlite3']*1000:.1f} ms, ratio {ratio:.3f} (limit {sys.argv[2]})")
sys.exit(0 if ratio <= float(sys.argv[2]) else 1)
PY
