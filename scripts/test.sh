#!/usr/bin/env bash
# Installs what is missing, builds, starts a throw-away MariaDB server and runs
# the whole test suite: a check that scripts/run.sh builds the service alone,
# the format and static checks, the unit and end-to-end tests of the Release
# build, the test of several instances on a Galera cluster, Redis and nginx (in
# network namespaces of its own, so it needs root and is skipped without), the
# Debian package and the container image built and served from, the
# unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# server, rate-limiter and Redis tests under ThreadSanitizer, and the template
# and exchange fuzzers for a bounded time. Exits non-zero when anything fails.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="${JOBS:-$(nproc)}"

scripts/setup.sh all || exit 1
scripts/browser-setup.sh || exit 1

step() { echo; echo "=== $*"; }

step "Release build"
JOBS="$jobs" scripts/build.sh || exit 1

failed=0
step "What scripts/run.sh builds: the executable and its libraries alone"
# A fresh directory configured as scripts/run.sh has it: no test is a target,
# and what the executable needs comes from none of the tests' or benchmarks' files.
rm -rf build-service
if scripts/build.sh --service --configure-only build-service; then
  strays="$( (ninja -C build-service -t targets all; ninja -C build-service -t commands quillary) |
    grep -E 'tests/|bench/|gtest|gmock|gumbo')"
  if [[ -n "$strays" ]]; then
    echo "the service-only build holds more than the service:" >&2
    head -n 20 <<<"$strays" >&2
    failed=1
  else
    echo "$(ninja -C build-service -t commands quillary | wc -l) commands build the executable; no test or benchmark is configured"
  fi
else
  failed=1
fi
rm -rf build-service
step "Format and static checks"
JOBS="$jobs" scripts/lint.sh || failed=1

step "Sanitizer build of the unit tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLARY_SANITIZE=ON \
  -DQUILLARY_E2E=OFF >/dev/null || exit 1
cmake --build build-asan -j "$jobs" || exit 1

tsan_tests=(web/web_server_test net/net_blocking_pool_test ratelimit/ratelimit_limiter_test
  ratelimit/ratelimit_store_test web/web_rate_limit_test redis/redis_client_test
  redis/redis_pubsub_test ratelimit/ratelimit_redis_store_test net/net_event_loop_facilities_test
  metrics/metrics_metrics_test metrics/metrics_listener_test sqldb/sqldb_kept_connections_test)
step "ThreadSanitizer build of the server and rate-limiter tests"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLARY_SANITIZE_THREAD=ON \
  -DQUILLARY_E2E=OFF >/dev/null || exit 1
cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]##*/}" || exit 1

step "Fuzzer build"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
  -DQUILLARY_FUZZ=ON -DQUILLARY_E2E=OFF >/dev/null || exit 1
cmake --build build-fuzz -j "$jobs" --target tmpl_fuzz exchange_fuzz || exit 1

datadir="$(mktemp -d "${TMPDIR:-/tmp}/quillary-mariadb.XXXXXX")"
port="${QUILLARY_TEST_MARIADB_PORT:-33307}"
cleanup() {
  scripts/mariadb.sh stop "$datadir/data" >/dev/null 2>&1 || true
  rm -rf "$datadir"
}
trap cleanup EXIT

step "Throw-away MariaDB on 127.0.0.1:$port"
scripts/mariadb.sh start "$datadir/data" "$port" || exit 1
eval "$(scripts/mariadb.sh env "$datadir/data" "$port")"
export QUILLARY_TEST_MARIADB_DATADIR="$datadir/data"
export QUILLARY_TEST_MARIADB_PORT="$port"

step "Unit and end-to-end tests (Release)"
ctest --test-dir build --output-on-failure -j "$jobs" -LE cluster || failed=1

step "Several instances on a Galera cluster, Redis and nginx (Release)"
ctest --test-dir build --output-on-failure -L cluster || failed=1

step "The Debian package and the container image (Release)"
# Builds both, installs the package into a fresh root and serves from it, and
# runs the image under podman (reported as skipped where podman cannot run);
# in a network namespace of its own, so it needs root and is skipped without.
# Needs Debian's mirror for mmdebstrap.
tests/package/package_test.sh build || failed=1

step "Unit tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || failed=1

step "Server and rate-limiter tests under the thread sanitizer"
for test in "${tsan_tests[@]}"; do
  TSAN_OPTIONS=halt_on_error=1 "build-tsan/tests/$test" || failed=1
done

step "Template and exchange fuzzers"
ctest --test-dir build-fuzz --output-on-failure -j 2 -R '^(tmpl|exchange)_fuzz$' || failed=1

if [ "$failed" -ne 0 ]; then
  echo "Some tests failed." >&2
  exit 1
fi
echo "All tests passed."
