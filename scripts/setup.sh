#!/usr/bin/env bash
# Installs what the service needs and is missing, and skips what is there.
# Safe to run again: every step checks first.
#
#   bash scripts/setup.sh [--host-only]
#
# --host-only: the host's packages and the engine only; the caller builds the
# images and installs the npm packages itself, as `make` does beside the
# compile.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

host_only=0
case "${1:-}" in
    "") ;;
    --host-only) host_only=1 ;;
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

# 1. The host's packages, in one install: the build's (SQLite for the store,
# and its shell; libpq for a shared store, and PostgreSQL's server, which its
# tests start themselves in a temporary folder: they use no Debian cluster);
# the image builder's (debootstrap, jq, attr); the browser test's (Debian's
# Chromium, and a small CJK font so that the service's Chinese messages render
# in screenshots); the deployment tests' (the two load balancers, whose Debian
# services are not started: the test runs its own instances on loopback, and
# lintian for the package). The later steps, which may run side by side, then
# find theirs installed and install nothing.
packages=(
    build-essential cmake ninja-build pkg-config
    libboost1.81-dev libboost-json1.81-dev
    libre2-dev libyaml-cpp-dev libfmt-dev libgtest-dev libbenchmark-dev
    libsqlite3-dev sqlite3 libpq-dev postgresql libssl-dev openssl
    debootstrap jq attr
    chromium fonts-wqy-microhei
    nginx haproxy lintian
)
ensure_packages "${packages[@]}"

# 2. The container engine.
bash scripts/engine.sh

[ "$host_only" = 0 ] || exit 0

# 3. The sandbox images.
bash scripts/images.sh

# 4. The npm packages of the browser test, the playground and the API
# description's check (and node and npm, where they are missing).
bash scripts/browser_setup.sh
