#!/usr/bin/env bash
# make bench: installs the load tools, builds the intake benchmark in
# ./build-bench (Release) and runs every benchmark against ./build's service.
# Arguments (benchmark names) are passed to bench.py; see its docstring.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

# 1. Debian's wrk (load generator) and nginx (the reference server).
ensure_packages wrk nginx

# 2. The Google Benchmark program, in a Release build of its own.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEMBO_BENCH=ON \
    -DBUILD_TESTING=OFF -DZEMBO_WERROR=ON >/dev/null
cmake --build build-bench --target intake_bench

# 3. The benchmarks (Debian's Python, standard library only).
exec /usr/bin/python3 -B bench/bench.py build/src/zembo_code build-bench/bench/intake_bench "$@"
