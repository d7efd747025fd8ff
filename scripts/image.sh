#!/usr/bin/env bash
# Builds the container image localhost/quillary:<version> with podman, without
# any registry:
#
#   scripts/image.sh [--deb FILE] [--root-only] [OUTDIR]
#
# The package comes from scripts/package.sh OUTDIR unless --deb names one. The
# base is a Debian bookworm root that mmdebstrap makes from this machine's own
# apt sources with the package's runtime dependencies (OUTDIR/rootfs.tar; with
# --root-only, that is all), imported as localhost/quillary-base:<version>;
# deploy/container/Containerfile installs the package on it. podman reads its
# usual configuration, or the files that CONTAINERS_CONF and
# CONTAINERS_STORAGE_CONF name.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

die() {
  echo "image.sh: $*" >&2
  exit 1
}

deb=""
root_only=0
while (($# > 0)); do
  case "$1" in
    --root-only) root_only=1 ;;
    --deb)
      deb="$(realpath -- "${2:?--deb needs a file}")"
      shift
      ;;
    -*) sed -n '2,6p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
out="$(realpath -m -- "${1:-$root/build-package}")"
mkdir -p "$out"
[[ -n "$deb" ]] || deb="$("$root/scripts/package.sh" "$out")"
[[ -f "$deb" ]] || die "$deb is missing"
version="$(dpkg-deb -f "$deb" Version)"

# The package's Depends without their versions: "libc6 (>= 2.34), adduser" to
# "libc6,adduser".
depends="$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/[[:space:]]//g')"
sources=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
own=()
for file in "${sources[@]}"; do
  [[ -s "$file" ]] && own+=("$file")
done
((${#own[@]} > 0)) || die "this machine has no apt sources"
rm -f "$out/rootfs.tar"
mmdebstrap --quiet --variant=essential --include="$depends" bookworm "$out/rootfs.tar" "${own[@]}"
((root_only)) && exit 0

podman import --quiet "$out/rootfs.tar" "localhost/quillary-base:$version" >/dev/null
context="$(mktemp -d "$out/context.XXXXXX")"
trap 'rm -rf "$context"' EXIT
cp "$deb" "$context/quillary.deb"
podman build --quiet --network=none --build-arg "BASE=localhost/quillary-base:$version" \
  -f "$root/deploy/container/Containerfile" -t "localhost/quillary:$version" "$context" >/dev/null
echo "localhost/quillary:$version"
