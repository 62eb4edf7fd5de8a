#!/usr/bin/env bash
# Chromium and the npm packages of the browser test, the playground page and the
# API description's check: Debian's `chromium` package, and the packages pinned
# by the lock files of tests/browser (playwright-core), web/ (CodeMirror,
# esbuild) and tests/openapi (the OpenAPI and JSON Schema validators), installed
# into their node_modules. The test drives the system Chromium; no browser is
# downloaded. Safe to run again: each step checks first.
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

# 2. The npm packages, from the committed lock files: the test's own
# (playwright-core) and the playground's (CodeMirror and esbuild, which the test
# builds the page with).
npm_ci_if_stale tests/browser
npm_ci_if_stale web
# 3. The validators that check docs/openapi.yaml and the second API's answers.
npm_ci_if_stale tests/openapi
