#!/usr/bin/env bash
# The serving half of tests/package/package_test.sh, run by it in a network
# namespace of its own:
#
#   tests/package/serve.sh WORK DEB IMAGE
#
# WORK holds out/rootfs.tar and the podman configuration; IMAGE is empty when
# podman is not installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$1" deb="$2" image="$3"

fail() {
  echo "package_test: FAILED: $*" >&2
  exit 1
}

service=""
container=""
cleanup() {
  if [[ -n "$service" ]]; then kill "$service" 2>/dev/null || true; fi
  if [[ -n "$container" ]]; then podman rm -f "$container" >/dev/null 2>&1 || true; fi
  "$root/scripts/mariadb.sh" stop "$work/mariadb" >/dev/null 2>&1 || true
}
trap cleanup EXIT

# Waits until GET `url` answers at all, for at most 10 seconds.
waitForUrl() {
  local deadline=$((SECONDS + 10))
  until curl -s -o /dev/null "$1"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# Writes a post and reads it back through the JSON API.
writeAndRead() {
  local name="$1" content="$2" answer
  answer="$(curl -s -w ' %{http_code}' -F "name=$name" -F "content=$content" \
    http://127.0.0.1:8080/api/post)"
  [[ "$answer" == *' 200' ]] || fail "writing $name: $answer"
  answer="$(curl -s -X GET -F "name=$name" http://127.0.0.1:8080/api/post)"
  [[ "$answer" == *"\"content\":\"$content\""* ]] || fail "reading $name: $answer"
}

"$root/scripts/mariadb.sh" start "$work/mariadb" 33308 >/dev/null
eval "$("$root/scripts/mariadb.sh" env "$work/mariadb" 33308)"

echo "--- the package in a fresh root, served by the unit's start line"
chroot="$work/chroot"
mkdir "$chroot"
tar -C "$chroot" -xf "$work/out/rootfs.tar"
cp "$deb" "$chroot/tmp/quillary.deb"
chroot "$chroot" dpkg -i /tmp/quillary.deb >/dev/null || fail "dpkg -i"
chroot "$chroot" getent passwd quillary >/dev/null || fail "no quillary user"
# Owners by the names of the root's own users.
owner() { chroot "$chroot" stat -c %U:%a "$1"; }
[[ "$(owner /var/lib/quillary/app)" == quillary:750 ]] ||
  fail "the working directory is $(owner /var/lib/quillary/app)"
[[ "$(owner /etc/quillary/quillary.env)" == root:600 ]] || fail "quillary.env"
# shellcheck disable=SC2016 # dpkg-query's own ${field} syntax
chroot "$chroot" dpkg-query -W -f='${Conffiles}\n' quillary | grep -q /etc/quillary/quillary.env ||
  fail "quillary.env is not a conffile"
unit="$chroot/lib/systemd/system/quillary.service"
directory="$(sed -n 's/^WorkingDirectory=//p' "$unit")"
command="$(sed -n 's/^ExecStart=//p' "$unit")"
user="$(sed -n 's/^User=//p' "$unit")"
chroot --userspec="$user:$user" "$chroot" env -i MYSQL_URL="$MYSQL_URL" MYSQL_USER="$MYSQL_USER" \
  MYSQL_PASSWORD="$MYSQL_PASSWORD" /bin/sh -c "cd $directory && exec $command" \
  >"$work/chroot.log" 2>&1 &
service=$!
waitForUrl http://127.0.0.1:8080/api/health || fail "the packaged service did not start: $(cat "$work/chroot.log")"
writeAndRead packaged "from the package"
curl -sf http://127.0.0.1:8080/packaged | grep -q 'from the package' || fail "the post's page"
curl -sf -o /dev/null http://127.0.0.1:8080/static/editor/main.js || fail "a static file"
[[ "$(curl -s -X POST http://127.0.0.1:8080/api/test)" == null ]] || fail "POST /api/test"
[[ "$(owner "$directory/main.db")" == quillary:* ]] || fail "main.db"
kill -TERM "$service"
wait "$service" || fail "the packaged service stopped with status $?"
service=""
echo "served from the package: a post written and read, a page, a static file, main.db made"

echo "--- the image under podman"
if [[ -z "$image" ]]; then
  echo "podman or runc is not installed: the image test is skipped"
  exit 0
fi
if ! probe="$(podman run --rm --network=host "$image" true 2>&1)"; then
  echo "podman cannot run a container here ($probe): the image test is skipped"
  exit 0
fi
printf '%s' "$MYSQL_PASSWORD" | podman secret create quillary_mysql_password - >/dev/null
container="$(podman run -d --network=host --secret quillary_mysql_password \
  -e MYSQL_URL="$MYSQL_URL" -e MYSQL_USER="$MYSQL_USER" \
  -e MYSQL_PASSWORD_FILE=/run/secrets/quillary_mysql_password "$image")"
waitForUrl http://127.0.0.1:8080/api/health || fail "the image did not start: $(podman logs "$container" 2>&1)"
writeAndRead contained "from the image"
[[ "$(curl -s http://127.0.0.1:9464/ready)" == ready ]] || fail "/ready on the operators' port"
uid="$(podman exec "$container" id -u)"
[[ "$uid" != 0 ]] || fail "the image runs as root"
podman stop -t 15 "$container" >/dev/null
status="$(podman inspect -f '{{.State.ExitCode}}' "$container")"
[[ "$status" == 0 ]] || fail "the container stopped with status $status, not in order"
echo "served from the image as uid $uid: a post written and read, /ready, an orderly stop"
