#!/usr/bin/env bash
# The Debian package and the container image, as an operator gets them:
#
#   tests/package/package_test.sh BUILD_DIR
#
# builds the package from BUILD_DIR/quillary (scripts/package.sh, lintian
# included) and the image (scripts/image.sh: mmdebstrap from this machine's
# apt sources, podman import and build), then, in a network namespace of its
# own, with a throw-away MariaDB server:
#   - installs the package into a fresh copy of the image's root with dpkg and
#     serves from it by the unit's start line: a post written and read, a
#     page, a static file, POST /api/test creating main.db in the working
#     directory as the quillary user;
#   - runs the image with podman (runc, cgroupfs, no ulimits, storage of its
#     own: this test's containers.conf and storage.conf), the password as a
#     mounted file (MYSQL_PASSWORD_FILE), as a user other than root: a post
#     written and read, /ready on the operators' port, an orderly stop.
# The image part says "skipped" where podman cannot run a container here;
# everything after lintian is skipped, and says so, when not run as root.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath -- "${1:?usage: tests/package/package_test.sh BUILD_DIR}")"

work="$(mktemp -d "${TMPDIR:-/tmp}/quillary-package.XXXXXX")"
cleanup() {
  # serve.sh stops what it started; should a container be left, it goes with
  # the storage, which is this test's own.
  if [[ -n "${CONTAINERS_STORAGE_CONF:-}" ]]; then podman rm -f -a >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "package_test: FAILED: $*" >&2
  exit 1
}

echo "--- the package"
deb="$("$root/scripts/package.sh" --binary "$build/quillary" "$work/out")"
echo "$deb"
dpkg-deb -f "$deb" Depends

if [[ "$(id -u)" -ne 0 ]]; then
  # mmdebstrap, chroot and podman's own storage need root.
  echo "not root: the image and serving from the package and the image are skipped"
  exit 0
fi

echo "--- the image"
cat >"$work/containers.conf" <<'EOF'
[containers]
default_ulimits = []

[engine]
cgroup_manager = "cgroupfs"
runtime = "runc"
events_logger = "file"
EOF
cat >"$work/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$work/storage"
runroot = "$work/run"
EOF
export CONTAINERS_CONF="$work/containers.conf" CONTAINERS_STORAGE_CONF="$work/storage.conf"
image=""
if command -v podman >/dev/null && command -v runc >/dev/null; then
  image="$("$root/scripts/image.sh" --deb "$deb" "$work/out")" || fail "scripts/image.sh"
  echo "$image"
else
  # The image's root is still the fresh root of the chroot.
  "$root/scripts/image.sh" --deb "$deb" --root-only "$work/out" || fail "scripts/image.sh --root-only"
fi

# Serving needs port 8080 and a MariaDB port: in a network namespace of its
# own, so that nothing else on the machine is in the way.
unshare -n bash -c 'ip link set lo up && exec "$@"' serve \
  "$root/tests/package/serve.sh" "$work" "$deb" "$image"
echo "package_test: passed"
