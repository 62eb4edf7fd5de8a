#!/usr/bin/env bash
# One client of the parallel benchmark without the service: COUNT runs in a
# row, each SCRIPT piped into the service's `docker run` line (LINE..., with
# MARK where the container's name goes). Prints how many runs did not print
# EXPECTED.
# Usage: direct_loop.sh COUNT EXPECTED SCRIPT MARK LINE...
set -u
count="$1" expected="$2" script="$3" mark="$4"
shift 4
wrong=0
for ((i = 0; i < count; i++)); do
    name="$(</proc/sys/kernel/random/uuid)"
    out="$(printf '%s' "$script" | "${@//"$mark"/"$name"}" 2>&1; echo x)"
    # $(...) drops trailing newlines; the x keeps them.
    if [ "${out%x}" != "$expected" ]; then
        [ "$wrong" -gt 0 ] || printf 'direct run: unexpected output: %s\n' "${out%x}" >&2
        wrong=$((wrong + 1))
    fi
done
echo "$wrong"
