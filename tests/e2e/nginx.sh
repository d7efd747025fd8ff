#!/usr/bin/env bash
# Debian's nginx in front of Quillary for the end-to-end tests. The site is
# a file of deploy/nginx taken as it stands, but for its listen lines, which
# become one listen on 127.0.0.1:PORT. It runs inside a minimal main
# configuration that keeps the pid file, the logs and the temporary files in
# DIR; the site's "include snippets/..." finds deploy/nginx through a link.
#
#   tests/e2e/nginx.sh start DIR PORT SITE   write DIR/nginx.conf from deploy/nginx/SITE and start nginx
#   tests/e2e/nginx.sh stop DIR              stop it and wait until it has exited
#
# nginx's own access log is DIR/access.log.
set -euo pipefail
deploy="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../deploy/nginx" && pwd)"

die() {
  echo "nginx.sh: $*" >&2
  exit 1
}

start() {
  local dir="$1" port="$2" site="$deploy/$3"
  [[ -f "$site" ]] || die "no site file $site"
  command -v nginx >/dev/null || die "nginx is not installed (scripts/setup.sh installs it)"
  mkdir -p "$dir"
  # Workers run as nobody when nginx starts as root; they open the temporary files.
  chmod 755 "$dir"
  ln -sfn "$deploy" "$dir/snippets"

  local listens
  listens="$(grep -cE '^\s*listen\s' "$site")" || die "$site has no listen line"
  sed -E -e "0,/^(\s*)listen\s.*;/s//\1listen 127.0.0.1:$port;/" -e '/^\s*listen\s/{/127\.0\.0\.1:/!d}' \
    "$site" >"$dir/site.conf"
  [[ "$(grep -cE "^\s*listen 127\.0\.0\.1:$port;$" "$dir/site.conf")" == 1 ]] ||
    die "could not turn the $listens listen lines of $site into one"

  cat >"$dir/nginx.conf" <<CONF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log info;
events {
  worker_connections 1024;
}
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  include $dir/site.conf;
}
CONF
  nginx -q -t -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" || die "configuration test failed"
  # The master has bound the port when this returns.
  nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
}

stop() {
  local dir="$1" pid
  [[ -f "$dir/nginx.pid" ]] || return 0
  pid="$(cat "$dir/nginx.pid")"
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  die "nginx (pid $pid) did not exit within 10 s"
}

case "${1:-}" in
  start) (($# == 4)) || die "usage: nginx.sh start DIR PORT SITE"; start "$2" "$3" "$4" ;;
  stop) (($# == 2)) || die "usage: nginx.sh stop DIR"; stop "$2" ;;
  *) die "usage: nginx.sh start DIR PORT SITE | stop DIR" ;;
esac
