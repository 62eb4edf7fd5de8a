#!/usr/bin/env bash
# One client of the parallel benchmark without the service: COUNT runs in a
# row, each the template's script piped into `docker run` with the service's
# arguments. Prints how many runs did not print EXPECTED.
# Usage: direct_loop.sh COUNT IMAGE MEMORY CPUSET FILE CMD CODE EXPECTED
set -u
count="$1" image="$2" memory="$3" cpuset="$4" file="$5" cmd="$6" code="$7" expected="$8"
wrong=0
for ((i = 0; i < count; i++)); do
    name="$(</proc/sys/kernel/random/uuid)"
    delimiter="$(</proc/sys/kernel/random/uuid)"
    # prev_cmd (none), the code in a here-document, cmd, then the (empty) input.
    out="$(printf '\ncat>%s<<\\%s\n%s\n%s\n%s\n' "$file" "$delimiter" "$code" "$delimiter" "$cmd" |
        docker run --name="$name" --rm --network=none --dns=0.0.0.0 --memory="$memory" \
            --cpus=1 --memory-swap="$memory" --cpuset-cpus="$cpuset" --pids-limit=256 \
            --cap-drop=ALL --security-opt=no-new-privileges --read-only \
            --tmpfs=/box:rw,exec,nosuid,nodev,size=67108864,uid=1000,gid=1000,mode=0755 \
            --tmpfs=/tmp:rw,exec,nosuid,nodev,size=67108864,uid=1000,gid=1000,mode=1777 \
            --shm-size=67108864 --ulimit=nofile=1024:1024 -i "$image" /bin/bash 2>&1; echo x)"
    # $(...) drops trailing newlines; the x keeps them.
    if [ "${out%x}" != "$expected" ]; then
        [ "$wrong" -gt 0 ] || printf 'direct run: unexpected output: %s\n' "${out%x}" >&2
        wrong=$((wrong + 1))
    fi
done
echo "$wrong"
