#!/usr/bin/env bash
# Installs the browser tests' npm packages (playwright-core, and axe-core for the
# accessibility checks) in tests/e2e/browser.
# Does nothing when node_modules already matches the lock file. The browser
# itself is Debian's chromium, installed by scripts/setup.sh.
set -euo pipefail
dir="$(cd "$(dirname "$0")/../tests/e2e/browser" && pwd)"
cd "$dir"

command -v npm >/dev/null || { echo "browser-setup.sh: npm is missing (scripts/setup.sh installs it)" >&2; exit 1; }

if [[ -f package-lock.json ]]; then
  want="$(sha256sum package.json package-lock.json | sha256sum | cut -d' ' -f1)"
  stamp=node_modules/.quillary-installed
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" && -d node_modules/playwright-core ]]; then
    exit 0
  fi
  npm ci --no-audit --no-fund --loglevel=error
  printf '%s\n' "$want" >"$stamp"
else
  npm install --no-audit --no-fund --loglevel=error
fi
