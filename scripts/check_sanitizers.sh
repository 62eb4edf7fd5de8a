#!/usr/bin/env bash
# Builds the project and its tests under AddressSanitizer + UndefinedBehavior-
# Sanitizer in ./build-asan and runs the whole suite there, then builds the
# threaded parts (runner, HTTP service, logging) under ThreadSanitizer in
# ./build-tsan and runs their tests. Ends non-zero on a failed build, a failed
# test or any sanitizer report.
#
# Every sanitized process (test programs, the service that the tests start,
# programs run at build time) writes its reports to files in one directory
# instead of stderr: a report from a process whose failure no test looks at
# (a service killed at the end of a test) still fails the check, and tests that
# compare the service's stderr are not disturbed by it.
#
#     bash scripts/check_sanitizers.sh          # both phases
#     bash scripts/check_sanitizers.sh asan     # one of them: asan or tsan
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

phases=("$@")
[ ${#phases[@]} -gt 0 ] || phases=(asan tsan)

JOBS="${JOBS:-$(nproc)}"
# Tests that may run side by side: as many at a time as the machine has
# processors, at least two.
CTEST_JOBS="${CTEST_JOBS:-$(( JOBS > 2 ? JOBS : 2 ))}"
CTEST_FLAGS=(--output-on-failure)

# -O1 keeps the sanitized tests quick; line tables (-g1) are enough for
# symbolized reports and compile much faster than full debug information.
# g++ 12 warns "may be used uninitialized" inside libstdc++'s <regex> once
# AddressSanitizer instruments it (a false positive of the instrumented code);
# the ordinary build keeps that warning as an error.
OPT_FLAGS="-O1 -g1"
ASAN_CXX="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
ASAN_CXX+=" -Wno-maybe-uninitialized"
ASAN_LD="-fsanitize=address,undefined"
# g++ 12 warns that ThreadSanitizer does not model std::atomic_thread_fence,
# which Boost.Asio's handler hand-off uses (-Wtsan): nothing this project can
# change, and the hand-off also goes through the scheduler's mutex, which it does model.
TSAN_CXX="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan"
TSAN_LD="-fsanitize=thread"

reports="$(mktemp -d "${TMPDIR:-/tmp}/zembo-sanitizers.XXXXXX")"
trap 'rm -rf "$reports"' EXIT
failed=()

note() { printf '[sanitizers] %s\n' "$*"; }

# configure DIR CXXFLAGS LDFLAGS [CMAKE ARGS...]
configure() {
    local dir="$1" cxx="$2" ld="$3"
    shift 3
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$OPT_FLAGS" -DCMAKE_CXX_FLAGS="$cxx" \
        -DCMAKE_EXE_LINKER_FLAGS="$ld" -DCMAKE_SHARED_LINKER_FLAGS="$ld" \
        -DZEMBO_WERROR=ON -DZEMBO_BENCH=OFF -DZEMBO_FUZZ=OFF "$@" >/dev/null
}

# run_ctest DIR [CTEST ARGS...]: the tests of DIR (a build directory or one of
# its subdirectories) as `make test` runs them: the parallel ones first, then
# those labelled `serial` alone. SKIP_LABELS (a ctest label regex) leaves
# tests out of both.
SKIP_LABELS=""
run_ctest() {
    local dir="$1"
    shift
    local ok=0 parallel_exclude="serial" serial_exclude=()
    if [ -n "$SKIP_LABELS" ]; then
        parallel_exclude="serial|$SKIP_LABELS"
        serial_exclude=(-LE "$SKIP_LABELS")
    fi
    ctest --test-dir "$dir" "${CTEST_FLAGS[@]}" -j"$CTEST_JOBS" -LE "$parallel_exclude" "$@" || ok=1
    if ctest --test-dir "$dir" -N -L serial "${serial_exclude[@]}" "$@" |
        grep -q 'Total Tests: [1-9]'; then
        ctest --test-dir "$dir" "${CTEST_FLAGS[@]}" -L serial "${serial_exclude[@]}" "$@" || ok=1
    fi
    return $ok
}

# check_reports NAME: prints and counts the reports written so far, then clears them.
check_reports() {
    local name="$1" files
    files="$(find "$reports" -type f | sort)"
    [ -n "$files" ] || return 0
    local file
    while IFS= read -r file; do
        printf '\n===== %s: %s =====\n' "$name" "$(basename "$file")"
        cat "$file"
    done <<<"$files"
    failed+=("$name: $(wc -l <<<"$files") sanitizer report(s)")
    rm -f "$reports"/*
}

asan_phase() {
    local start
    start="$(date +%s)"
    ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1"
    export ASAN_OPTIONS+=":strict_init_order=1:log_path=$reports/asan"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
    export LSAN_OPTIONS="log_path=$reports/lsan"
    note "asan: configuring build-asan"
    configure build-asan "$ASAN_CXX" "$ASAN_LD"
    note "asan: building everything"
    if ! cmake --build build-asan -j "$JOBS"; then
        failed+=("asan: build")
        check_reports asan-build
        return
    fi
    note "asan: built in $(elapsed_since "$start") s; running the whole suite"
    local tests_start
    tests_start="$(date +%s)"
    # Tests labelled `nosan` (the language matrix, runtime variants, packaging)
    # check the system around the service, not its memory or threads. What the
    # sanitizers watch is the service's and the runner's own code on every path a
    # run takes, and a few languages take them all: bash and sh (the first API,
    # the engine tests, the limits and hostile code), python and c (the second
    # API's build and runs, hostile code, the warm pool) and java (a file name
    # from the code). Every other template runs only in the ordinary build.
    SKIP_LABELS="nosan"
    run_ctest build-asan || failed+=("asan: tests")
    SKIP_LABELS=""
    check_reports asan
    note "asan: tests ran in $(elapsed_since "$tests_start") s; phase $(elapsed_since "$start") s"
    unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
}

tsan_phase() {
    local start
    start="$(date +%s)"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
    note "tsan: configuring build-tsan"
    configure build-tsan "$TSAN_CXX" "$TSAN_LD"
    # Only what the threaded tests need: the service, the runner's tests, the
    # tests that drive the service over HTTP, and the logging tests.
    note "tsan: building the service and the threaded tests"
    if ! cmake --build build-tsan -j "$JOBS" \
        --target zembo_code runner/all tests/all log_tests; then
        failed+=("tsan: build")
        check_reports tsan-build
        return
    fi
    note "tsan: built in $(elapsed_since "$start") s; running the tests"
    local tests_start
    tests_start="$(date +%s)"
    # The playground's browser test checks a page, not the server's threads;
    # `nosan` tests are left out as under ASan.
    SKIP_LABELS="browser|nosan"
    run_ctest build-tsan/runner || failed+=("tsan: runner tests")
    run_ctest build-tsan/tests || failed+=("tsan: service tests")
    run_ctest build-tsan/config/tests -L log || failed+=("tsan: logging tests")
    SKIP_LABELS=""
    check_reports tsan
    note "tsan: tests ran in $(elapsed_since "$tests_start") s; phase $(elapsed_since "$start") s"
    unset TSAN_OPTIONS
}

for phase in "${phases[@]}"; do
    case "$phase" in
        asan) asan_phase ;;
        tsan) tsan_phase ;;
        *) echo "unknown phase: $phase (asan or tsan)" >&2; exit 2 ;;
    esac
done

if [ ${#failed[@]} -gt 0 ]; then
    printf '[sanitizers] FAILED: %s\n' "${failed[@]}" >&2
    exit 1
fi
note "${phases[*]}: no failure, no report"
