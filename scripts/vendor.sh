#!/usr/bin/env bash
# Brings the front-end libraries that the pages load from npm into
# src/static/vendor/, each with its licence. The copies are committed, so the
# service runs and installs without node or npm; run this again only to change
# a version, and commit what it changed.
#
#   diff         line differences for the editor's History panel (BSD-3-Clause)
#   markdown-it  Markdown for the editor's Preview (MIT)
#   dompurify    sanitises the Preview's HTML (Apache-2.0 or MPL-2.0)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
readonly DIFF_VERSION=9.0.0
readonly MARKDOWN_IT_VERSION=14.1.0
readonly DOMPURIFY_VERSION=3.5.3

command -v npm >/dev/null || { echo "vendor.sh: npm is missing (scripts/setup.sh test installs it)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Brings package $1 at version $2 into src/static/vendor/$1/: the file $3 of
# the package, and its LICENSE. npm checks the package against the registry's
# integrity record.
vendor() {
  local package=$1 version=$2 file=$3
  (cd "$work" && rm -rf package && npm pack "${package}@${version}" --silent >/dev/null &&
    tar xzf "${package}-${version}.tgz")
  local out="$root/src/static/vendor/${package}"
  mkdir -p "$out"
  install -m 644 "$work/package/${file}" "$out/$(basename "$file")"
  install -m 644 "$work/package/LICENSE" "$out/LICENSE"
  printf '%s %s, from npm (%s and LICENSE)\n' "$package" "$version" "$file" >"$out/VERSION"
  echo "vendor.sh: ${package} ${version} in ${out#"$root"/}" >&2
}

vendor diff "$DIFF_VERSION" dist/diff.min.js
vendor markdown-it "$MARKDOWN_IT_VERSION" dist/markdown-it.min.js
vendor dompurify "$DOMPURIFY_VERSION" dist/purify.min.js
