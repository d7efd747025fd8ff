#!/usr/bin/env bash
# Builds in Release mode into build/, or into the directory named last; the
# executable is quillary there.
#
#   scripts/build.sh [--service] [--configure-only] [DIR]
#
# Without options it builds every target, the tests too where their packages
# are installed. --service builds only the executable and what it links, with
# neither the tests nor the benchmarks configured (what scripts/run.sh
# serves). --configure-only stops before the build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
tests=ON
build_args=()
build=1
while (($# > 0)); do
  case "$1" in
    --service)
      tests=OFF
      build_args+=(--target quillary)
      ;;
    --configure-only) build=0 ;;
    -*) sed -n '2,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
dir="${1:-build}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLARY_TESTS="$tests" \
  -DQUILLARY_BENCH="$tests" >/dev/null
((build)) || exit 0
cmake --build "$dir" -j "$jobs" "${build_args[@]}"
