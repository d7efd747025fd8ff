#!/usr/bin/env bash
# Installs the Debian packages of the lists named as arguments:
#
#   run     serving: the private MariaDB server and its client (scripts/mariadb.sh), curl
#   build   compiling build/quillary: CMake, Ninja, g++ and the -dev packages it links
#   test    the test suite and the benchmarks: GoogleTest, Google Benchmark, Gumbo, clang 16
#           with clang-format and clang-tidy, Chromium and Node.js, Python's cryptography
#           (scripts/unlock.py), nginx, the sqlite3 shell, and for the several-hosts test
#           Galera, Redis, rsync, iproute2 and VDE (a delayed link); Prometheus (its
#           promtool checks the scraped figures and the alerting rules) and
#           prometheus-cpp (only for the counting benchmark's comparison); for the
#           Debian package and the container image, lintian, mmdebstrap, podman and runc
#   all     the three lists (also what no argument means)
#
# scripts/run.sh asks for "run build", scripts/test.sh for "all". Packages already
# present are left as they are; runs apt-get only when one is missing.
set -euo pipefail

run_packages=(
  mariadb-server mariadb-client
  curl ca-certificates
)
build_packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-stacktrace1.81-dev libboost-context1.81-dev
  libmariadb-dev
  libsqlite3-dev
  libssl-dev
  libhiredis-dev
)
test_packages=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev libgumbo-dev
  clang-16 libclang-rt-16-dev clang-format clang-tidy-16
  chromium
  python3-cryptography
  nginx
  sqlite3 procps
  galera-4 rsync redis-server iproute2 vde2
  prometheus prometheus-cpp-dev
  lintian mmdebstrap podman runc
)

usage() {
  sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

(($# > 0)) || set -- all
packages=()
want_node=0
for list in "$@"; do
  case "$list" in
    run) packages+=("${run_packages[@]}") ;;
    build) packages+=("${build_packages[@]}") ;;
    test)
      packages+=("${test_packages[@]}")
      want_node=1
      ;;
    all)
      packages+=("${run_packages[@]}" "${build_packages[@]}" "${test_packages[@]}")
      want_node=1
      ;;
    *) usage ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

# Node.js may come from elsewhere than Debian, with its own npm; any node and npm on PATH will do.
if ((want_node)) && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]} > 0)); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
