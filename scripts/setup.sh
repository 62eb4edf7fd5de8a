#!/usr/bin/env bash
# Installs what the service needs and is missing, and skips what is there.
# Safe to run again: every step checks first.
#
#   bash scripts/setup.sh [--without-images]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

with_images=1
case "${1:-}" in
    "") ;;
    --without-images) with_images=0 ;;
    *) echo "setup.sh: unknown argument $1" >&2; exit 2 ;;
esac

# One update of the package lists for the whole set-up, this script's and the
# ones it runs (scripts/lib.sh, update_package_lists). A set-up that runs
# inside another one shares the outer one's.
if [ -z "${ZEMBO_APT_UPDATED:-}" ]; then
    ZEMBO_APT_UPDATED="$(mktemp)"
    export ZEMBO_APT_UPDATED
    trap 'rm -f "$ZEMBO_APT_UPDATED"' EXIT
fi

# 1. Build packages.
packages=(
    build-essential cmake ninja-build pkg-config
    libboost1.81-dev libboost-json1.81-dev
    libre2-dev libyaml-cpp-dev libfmt-dev libgtest-dev libbenchmark-dev
    libsqlite3-dev sqlite3
)
ensure_packages "${packages[@]}"

# 2. The container engine.
bash scripts/engine.sh

# 3. The sandbox images (`--without-images`: the caller builds them itself,
# as `make` does beside the compile).
if [ "$with_images" = 1 ]; then
    bash scripts/images.sh
fi

# 4. The browser test's tools: Debian's Chromium and the npm packages.
bash scripts/browser_setup.sh

# 5. The deployment tests' tools: the two load balancers (their Debian
# services are not started: the test runs its own instances on loopback) and
# lintian for the package.
ensure_packages nginx haproxy lintian
