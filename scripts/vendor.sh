#!/usr/bin/env bash
# Brings the front-end libraries that the pages load from npm into
# src/static/vendor/, each with its licence. The copies are committed, so the
# service runs and installs without node or npm; run this again only to change
# a version, and commit what it changed.
#
#   diff   line differences for the editor's History panel (BSD-3-Clause)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
readonly DIFF_VERSION=9.0.0

command -v npm >/dev/null || { echo "vendor.sh: npm is missing (scripts/setup.sh test installs it)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# npm checks the package against the registry's integrity record.
(cd "$work" && npm pack "diff@${DIFF_VERSION}" --silent >/dev/null && tar xzf "diff-${DIFF_VERSION}.tgz")

out="$root/src/static/vendor/diff"
mkdir -p "$out"
install -m 644 "$work/package/dist/diff.min.js" "$out/diff.min.js"
install -m 644 "$work/package/LICENSE" "$out/LICENSE"
printf 'diff %s, from npm (dist/diff.min.js and LICENSE)\n' "$DIFF_VERSION" >"$out/VERSION"
echo "vendor.sh: diff ${DIFF_VERSION} in ${out#"$root"/}" >&2
