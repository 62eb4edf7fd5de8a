#!/usr/bin/env bash
# Chromium and the npm packages of the browser test (tests/browser): Debian's
# `chromium` package, and the packages pinned by tests/browser/package-lock.json
# installed into tests/browser/node_modules. The test drives the system
# Chromium; no browser is downloaded. Safe to run again: each step checks first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

# 1. Chromium, node and npm from Debian, and a small CJK font so that the
# service's Chinese messages render in screenshots instead of empty boxes.
ensure_packages chromium fonts-wqy-microhei
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    ensure_packages nodejs npm
fi
say "chromium: $(/usr/bin/chromium --version 2>/dev/null || echo 'not runnable')"

# 2. The npm packages, from the committed lock file. `npm ci` runs when
# node_modules is missing or older than the lock file (npm records what it
# installed in node_modules/.package-lock.json).
dir=tests/browser
stamp="$dir/node_modules/.package-lock.json"
if [ -f "$stamp" ] && [ ! "$dir/package-lock.json" -nt "$stamp" ] \
    && [ ! "$dir/package.json" -nt "$stamp" ]; then
    say "npm packages of $dir: up to date"
else
    say "npm packages of $dir: installing (npm ci)"
    # No browser download, whatever a package's install step would like.
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi
