#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang in ./build-fuzz and runs each
# for SECONDS seconds, starting from its seeds in fuzz/corpus/<target>/.
# Prints one line per target and ends non-zero when any target crashed (a
# sanitizer report, a broken property, an uncaught exception, a time-out or
# running out of memory).
#
#     bash scripts/fuzz.sh [SECONDS] [TARGET...]     # default 60 s, all targets
#
# The inputs a run finds are kept in build-fuzz/corpus/<target>/, not in the
# repository, and later runs go on from them. A crashing input is saved as
# build-fuzz/artifacts/<target>-crash-<hash> (or -timeout-, -oom-); replay it with
#     build-fuzz/fuzz/fuzz_<target> build-fuzz/artifacts/<file>
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

seconds="${1:-60}"
shift || true
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2; }

all_targets=()
for source in fuzz/*.cpp; do
    all_targets+=("$(basename "$source" .cpp)")
done
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

note() { printf '[fuzz] %s\n' "$*"; }

ensure_packages clang libclang-rt-14-dev

# The libraries get the fuzzer's coverage hooks without its main; the targets
# add the main themselves (fuzz/CMakeLists.txt). clang 14 cannot emit the
# `function` check of UndefinedBehaviorSanitizer for coroutines (the HTTP
# server's): "Cannot represent a difference across sections".
SAN="-fsanitize=address,undefined -fno-sanitize=function -fno-omit-frame-pointer"
SAN+=" -fno-sanitize-recover=undefined"
start="$(date +%s)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $SAN" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DZEMBO_FUZZ=ON -DZEMBO_BENCH=OFF -DBUILD_TESTING=OFF -DZEMBO_WERROR=ON >/dev/null
build_targets=()
for target in "${targets[@]}"; do build_targets+=("fuzz_$target"); done
cmake --build build-fuzz -j "${JOBS:-$(nproc)}" --target "${build_targets[@]}"
note "built ${#targets[@]} target(s) in $(elapsed_since "$start") s; ${seconds} s each"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir -p build-fuzz/artifacts
failed=()
for target in "${targets[@]}"; do
    corpus="build-fuzz/corpus/$target"
    log="build-fuzz/fuzz-$target.log"
    mkdir -p "$corpus"
    # Seeds are copied, not used in place: the run adds its findings to the
    # scratch corpus only.
    if [ -d "fuzz/corpus/$target" ]; then
        cp -n fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
    fi
    before="$(find "$corpus" -type f | wc -l)"
    dict=()
    [ -f "fuzz/$target.dict" ] && dict=("-dict=fuzz/$target.dict")
    rc=0
    "build-fuzz/fuzz/fuzz_$target" "$corpus" "${dict[@]}" -max_total_time="$seconds" \
        -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="build-fuzz/artifacts/$target-" >"$log" 2>&1 || rc=$?
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    after="$(find "$corpus" -type f | wc -l)"
    if [ "$rc" -eq 0 ]; then
        note "$target: ${runs:-?} runs, corpus $before -> $after inputs, no crash"
    else
        artifact="$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)"
        note "$target: CRASH after ${runs:-?} runs (exit $rc): ${artifact:-see $log}"
        grep -m1 -E 'ERROR: |runtime error|property does not hold|deadly signal' "$log" >&2 || true
        failed+=("$target")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    note "FAILED: ${failed[*]} (logs in build-fuzz/fuzz-<target>.log)"
    exit 1
fi
note "all ${#targets[@]} target(s) ran ${seconds} s each without a crash" \
    "($(elapsed_since "$start") s in all)"
