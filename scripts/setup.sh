#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Packages already present are left as they are; runs apt-get only when one is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-stacktrace1.81-dev libboost-context1.81-dev
  libmariadb-dev mariadb-server mariadb-client
  libsqlite3-dev sqlite3
  libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libgumbo-dev
  clang-16 libclang-rt-16-dev clang-format clang-tidy-16
  chromium
  curl ca-certificates procps
  nginx
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

# Node.js may come from elsewhere than Debian, with its own npm; any node and npm on PATH will do.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]} > 0)); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
