#!/usr/bin/env bash
# Builds the Debian package quillary_<version>_amd64.deb into OUTDIR (build-package/ by default):
#
#   scripts/package.sh [--binary FILE] [OUTDIR]
#
# Without --binary it builds the executable first (scripts/build.sh --service
# OUTDIR/build); with it, FILE is packaged as it is. The package holds
#
#   /usr/bin/quillary                          the executable
#   /usr/share/quillary/templates/, static/    the pages and their files
#   /usr/share/quillary/db/                    the migration files and mysql/schema.sql
#   /var/lib/quillary/app/                     the working directory (the quillary user's: main.db)
#   /lib/systemd/system/quillary.service       deploy/systemd/quillary.service with these paths
#   /etc/quillary/quillary.env                 the settings, a conffile, mode 600
#   /usr/share/doc/quillary/examples/          the nginx sites, the Galera, Redis and Prometheus files
#
# and its postinst makes the quillary system user. The runtime dependencies are
# found by dpkg-shlibdeps. lintian, when installed, checks the package and
# fails the build on an error.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

die() {
  echo "package.sh: $*" >&2
  exit 1
}

binary=""
while (($# > 0)); do
  case "$1" in
    --binary)
      binary="$(realpath -- "${2:?--binary needs a file}")"
      shift
      ;;
    -*) sed -n '2,4p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
out="$(realpath -m -- "${1:-$root/build-package}")"
mkdir -p "$out"

if [[ -z "$binary" ]]; then
  "$root/scripts/build.sh" --service "$out/build"
  binary="$out/build/quillary"
fi
[[ -x "$binary" ]] || die "$binary is not an executable"

version="$(sed -n 's/^project(quillary VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")"
[[ -n "$version" ]] || die "no version in CMakeLists.txt"
arch="$(dpkg --print-architecture)"
deb="$out/quillary_${version}_${arch}.deb"
symbols="$out/quillary_${version}_${arch}.debug"

stage="$(mktemp -d "$out/stage.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
pkg="$stage/quillary"
umask 022

# The files, readable by all and owned by root (dpkg-deb --root-owner-group).
# The executable goes in stripped, as Debian ships them; its symbols are kept
# beside the package (quillary_<version>_<arch>.debug) for reading the addresses
# of an exception-recovery entry's stack trace (addr2line -f -e FILE ADDRESS).
install -D -m 755 "$binary" "$pkg/usr/bin/quillary"
objcopy --only-keep-debug "$binary" "$symbols"
chmod 644 "$symbols"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$pkg/usr/bin/quillary"
share="$pkg/usr/share/quillary"
mkdir -p "$share/db/mysql"
cp -R "$root/src/templates" "$root/src/static" "$share/"
cp -R "$root/db/migrations_sqlite" "$share/db/"
install -m 644 "$root/db/mysql/schema.sql" "$share/db/mysql/schema.sql"
find "$share" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +

# The working directory: the service reads templates/ and static/ there and
# ../db/migrations_sqlite beside it, and writes main.db into it.
mkdir -p "$pkg/var/lib/quillary/app"
ln -s /usr/share/quillary/templates "$pkg/var/lib/quillary/app/templates"
ln -s /usr/share/quillary/static "$pkg/var/lib/quillary/app/static"
ln -s /usr/share/quillary/db "$pkg/var/lib/quillary/db"

mkdir -p "$pkg/lib/systemd/system"
{
  echo "# Quillary as a system service, as its Debian package installs it."
  sed -e '1,/^\[Unit\]/{/^#/d}' -e 's|/opt/quillary/app|/var/lib/quillary/app|g' \
    -e 's|/opt/quillary/bin/quillary|/usr/bin/quillary|g' "$root/deploy/systemd/quillary.service"
} >"$pkg/lib/systemd/system/quillary.service"
grep -q /opt/ "$pkg/lib/systemd/system/quillary.service" && die "the unit still names /opt"
chmod 644 "$pkg/lib/systemd/system/quillary.service"
install -D -m 600 "$root/deploy/systemd/quillary.env" "$pkg/etc/quillary/quillary.env"

doc="$pkg/usr/share/doc/quillary"
mkdir -p "$doc/examples/nginx" "$doc/examples/mariadb" "$doc/examples/redis" "$doc/examples/prometheus" \
  "$doc/examples/grafana"
install -m 644 "$root"/deploy/nginx/*.conf "$doc/examples/nginx/"
install -m 644 "$root/deploy/mariadb/galera.cnf" "$doc/examples/mariadb/"
install -m 644 "$root/deploy/redis/quillary.conf" "$doc/examples/redis/"
install -m 644 "$root/deploy/prometheus/alerts.yml" "$doc/examples/prometheus/"
install -m 644 "$root/deploy/grafana/quillary.json" "$doc/examples/grafana/"
{
  cat <<'EOF'
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: quillary

Files: *
Copyright: 2026-2027 the Quillary developers
License: unspecified
 The Quillary developers have not published Quillary under a licence.

Files: usr/share/quillary/static/vendor/diff/*
Copyright: 2009-2015 Kevin Decker
License: BSD-3-clause
EOF
  # The licence's text, each line indented and blank lines as " .".
  sed -n '/^Redistribution/,$p' "$root/src/static/vendor/diff/LICENSE" | sed 's/^$/./; s/^/ /'
} >"$doc/copyright"
chmod 644 "$doc/copyright"
# A native package's changelog: this version, dated by the last commit so that
# the same tree builds the same file.
date="$(git -C "$root" log -1 --format=%aD 2>/dev/null || date -R)"
printf 'quillary (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- Quillary developers <quillary@example.org>  %s\n' \
  "$version" "$version" "$date" | gzip -9n >"$doc/changelog.gz"
chmod 644 "$doc/changelog.gz"

# The control files. dpkg-shlibdeps reads a source package's debian/control,
# so it runs in a scratch tree that has one.
mkdir -p "$pkg/DEBIAN" "$stage/debian"
printf 'Source: quillary\n\nPackage: quillary\nArchitecture: any\n' >"$stage/debian/control"
depends="$(cd "$stage" && dpkg-shlibdeps -O "quillary/usr/bin/quillary" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')"
[[ -n "$depends" ]] || die "dpkg-shlibdeps found no dependencies"
rm -rf "$stage/debian"
cat >"$pkg/DEBIAN/control" <<EOF
Package: quillary
Version: $version
Architecture: $arch
Maintainer: Quillary developers <quillary@example.org>
Installed-Size: $(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
Depends: $depends, adduser
Section: web
Priority: optional
Description: named texts over HTTP, with a JSON API
 Quillary serves posts (named texts) from MySQL or MariaDB through an
 in-process cache, with a JSON API under /api, a rate limit, the history of
 each post and an optional passphrase lock. Several instances share a Galera
 cluster and Redis. The package runs it as the systemd unit quillary.service
 under a system user of its own.
EOF
echo /etc/quillary/quillary.env >"$pkg/DEBIAN/conffiles"
install -m 755 "$root/deploy/debian/postinst" "$pkg/DEBIAN/postinst"
install -m 755 "$root/deploy/debian/postrm" "$pkg/DEBIAN/postrm"

dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" >&2 || die "lintian found errors in $deb"
fi
echo "$deb"
