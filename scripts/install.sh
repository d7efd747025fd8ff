#!/usr/bin/env bash
# Installs the built service under PREFIX, the layout that
# deploy/systemd/quillary.service runs:
#
#   PREFIX/bin/quillary                           the executable (from build/, see scripts/build.sh)
#   PREFIX/app/templates/, PREFIX/app/static/     the working directory's pages and files
#   PREFIX/db/migrations_sqlite/                  the migration files, ../db from the working directory
#   PREFIX/db/mysql/schema.sql                    the posts' table
#   PREFIX/lib/systemd/system/quillary.service    the unit, with its paths under PREFIX
#
# Running it again upgrades: everything above is replaced, and nothing else in
# PREFIX/app is touched, so main.db stays as it is (nor is MySQL ever reached).
#
#   scripts/install.sh PREFIX
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

die() {
  echo "install.sh: $*" >&2
  exit 1
}

(($# == 1)) || { echo "usage: scripts/install.sh PREFIX" >&2; exit 2; }
prefix="$(realpath -m -- "$1")"
# The prefix is written into the unit, where blanks or quotes would change its meaning.
[[ "$prefix" =~ ^[A-Za-z0-9/._+-]+$ ]] || die "PREFIX may hold only letters, digits and / . _ + -"
binary="$root/build/quillary"
[[ -x "$binary" ]] || die "$binary is missing: build it first with scripts/build.sh"

# Puts a copy of the directory $1 in place of $2; the old copy goes only once
# the new one is complete, so a running service finds one or the other.
replaceDir() {
  local from="$1" to="$2"
  rm -rf "$to.new" "$to.old"
  cp -R "$from" "$to.new"
  chmod -R u=rwX,go=rX "$to.new"
  if [[ -e "$to" ]]; then mv -T "$to" "$to.old"; fi
  mv -T "$to.new" "$to"
  rm -rf "$to.old"
}

# Files are installed readable by all and writable by the installer only; the
# service's own user needs to write nothing but main.db.
umask 022
mkdir -p "$prefix/bin" "$prefix/app" "$prefix/db/mysql" "$prefix/lib/systemd/system"

# A new name and a rename: a running process keeps its old file.
install -m 755 "$binary" "$prefix/bin/.quillary.new"
mv -f "$prefix/bin/.quillary.new" "$prefix/bin/quillary"

replaceDir "$root/src/templates" "$prefix/app/templates"
replaceDir "$root/src/static" "$prefix/app/static"
replaceDir "$root/db/migrations_sqlite" "$prefix/db/migrations_sqlite"
install -m 644 "$root/db/mysql/schema.sql" "$prefix/db/mysql/schema.sql"

sed "s|/opt/quillary|$prefix|g" "$root/deploy/systemd/quillary.service" \
  >"$prefix/lib/systemd/system/.quillary.service.new"
chmod 644 "$prefix/lib/systemd/system/.quillary.service.new"
mv -f "$prefix/lib/systemd/system/.quillary.service.new" "$prefix/lib/systemd/system/quillary.service"

echo "install.sh: installed into $prefix" >&2
