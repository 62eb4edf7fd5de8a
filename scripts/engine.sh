#!/usr/bin/env bash
# Makes sure a Docker engine answers the `docker` client.
#
# An engine that already answers is used as it is. Otherwise Debian's docker.io
# is installed when missing and the engine is started: through systemd where
# systemd runs, else as a detached `dockerd` whose log goes to
# $ZEMBO_STATE/dockerd.log. Containers always run with --network=none, so the
# engine is started without the default bridge and without iptables rules.
#
# An engine started here also gets gVisor (Debian's runsc) registered as the
# runtime "runsc" in $DAEMON_JSON, for RUN_RUNTIME=runsc; it is remembered in
# $ZEMBO_STATE/engine.pid, so that a later run adds the runtime to that same
# engine (reloaded with SIGHUP) if it lacks it. An operator's own engine is
# left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

WAIT_SECS="${ZEMBO_ENGINE_WAIT:-60}"
# The Go scheduler's processors for a dockerd started here (empty: Go's default, one per
# processor). Debian 12's dockerd (20.10.24) can deadlock in its network code when
# containers start and end at a high rate: two of its goroutines take the network
# controller's lock and the `none` network's in opposite orders. With one processor
# neither is ever stopped between its two locks, so the deadlock does not happen; the
# engine starts about a fifth fewer containers a second at its busiest.
ENGINE_PROCS="${ZEMBO_ENGINE_GOMAXPROCS-1}"
PIDFILE=/var/run/docker.pid
SOCKET=/var/run/docker.sock
CONTAINERD_PIDFILE=/var/run/docker/containerd/containerd.pid
DAEMON_JSON="${ZEMBO_DAEMON_JSON:-/etc/docker/daemon.json}"
OURS="$ZEMBO_STATE/engine.pid"

# register_gvisor: makes sure $DAEMON_JSON names runsc (needs the packages runsc
# and jq); true when it changed.
register_gvisor() {
    local rc=0
    merge_gvisor_runtime "$DAEMON_JSON" || rc=$?
    case "$rc" in
        0) say "engine: gVisor registered as runtime runsc in $DAEMON_JSON"; return 0 ;;
        1) return 1 ;;
        *) echo "engine.sh: $DAEMON_JSON is not a JSON object; add the runsc runtime by hand" >&2
           exit 1 ;;
    esac
}

# engine_pid: the pid of the running dockerd, or nothing.
engine_pid() {
    if [ -d /run/systemd/system ]; then
        systemctl show -p MainPID --value docker 2>/dev/null | grep -v '^0$' || true
    else
        cat "$PIDFILE" 2>/dev/null || true
    fi
}

if engine_answers; then
    say "engine: running ($(docker version -f '{{.Server.Version}}' 2>/dev/null || echo '?'))"
    pid="$(engine_pid)"
    if [ -n "$pid" ] && [ "$(cat "$OURS" 2>/dev/null || true)" = "$pid" ] &&
       proc_alive "$pid" dockerd; then
        ensure_packages runsc jq
        register_gvisor || exit 0
        # dockerd reloads its runtimes on SIGHUP; running containers are not touched.
        "${SUDO[@]}" kill -HUP "$pid"
        t0=$(date +%s)
        until docker info -f '{{json .Runtimes}}' 2>/dev/null | grep -q '"runsc"'; do
            if [ "$(elapsed_since "$t0")" -ge 20 ]; then
                echo "engine.sh: the engine did not pick up runsc after SIGHUP" >&2
                exit 1
            fi
            sleep 1
        done
        say "engine: reloaded with runtime runsc"
    fi
    exit 0
fi

# Debian's packages; their maintainer scripts must not start the engine with
# the packaged defaults (bridge, iptables): it is started below.
if ! dpkg-query -W -f='${Status}' docker.io 2>/dev/null | grep -q 'install ok installed' ||
   ! dpkg-query -W -f='${Status}' debootstrap 2>/dev/null | grep -q 'install ok installed'; then
    blocker=""
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        blocker=/usr/sbin/policy-rc.d
        printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$blocker" >/dev/null
        "${SUDO[@]}" chmod 0755 "$blocker"
        trap '"${SUDO[@]}" rm -f "$blocker"' EXIT
    fi
    ensure_packages docker.io debootstrap
    if [ -n "$blocker" ]; then
        "${SUDO[@]}" rm -f "$blocker"
        trap - EXIT
    fi
fi

# wait_for_engine PID: waits until the engine answers; PID (may be empty) is
# the engine process, whose death ends the wait early.
wait_for_engine() {
    local pid="$1" t0
    t0=$(date +%s)
    until engine_answers; do
        if [ -n "$pid" ] && ! proc_alive "$pid"; then
            return 1
        fi
        if [ "$(elapsed_since "$t0")" -ge "$WAIT_SECS" ]; then
            return 1
        fi
        sleep 1
    done
    say "engine: answering after $(elapsed_since "$t0")s"
}

# remember_engine PID: marks the engine as started here.
remember_engine() {
    "${SUDO[@]}" mkdir -p "$ZEMBO_STATE"
    echo "$1" | "${SUDO[@]}" tee "$OURS" >/dev/null
}

# gvisor_for_new_engine: registers gVisor with the engine about to be started.
gvisor_for_new_engine() {
    ensure_packages runsc jq
    register_gvisor || true
}

if [ -d /run/systemd/system ]; then
    gvisor_for_new_engine
    say "engine: starting docker.service through systemd"
    "${SUDO[@]}" systemctl start docker
    wait_for_engine "" || {
        "${SUDO[@]}" systemctl status docker --no-pager >&2 || true
        echo "engine.sh: the engine does not answer after ${WAIT_SECS}s" >&2
        exit 1
    }
    remember_engine "$(engine_pid)"
    exit 0
fi

# stop_stuck_engine PID: an engine started here that runs but no longer answers
# leaves its goroutines' stacks (dockerd's and its containerd's, on SIGUSR1) in
# $ZEMBO_STATE for whoever looks into it, and is then stopped: SIGTERM, and
# SIGKILL to it and its containerd if they are still there after 30 s.
stop_stuck_engine() {
    local pid="$1" t0 stacks="" containerd
    containerd="$(cat "$CONTAINERD_PIDFILE" 2>/dev/null || true)"
    local lines
    lines="$(wc -l <"$ZEMBO_STATE/dockerd.log" 2>/dev/null || echo 0)"
    # A stopped engine is continued first, so that it gets the signals below.
    "${SUDO[@]}" kill -CONT "$pid" 2>/dev/null || true
    "${SUDO[@]}" kill -USR1 "$pid" 2>/dev/null || true
    if proc_alive "$containerd" containerd; then "${SUDO[@]}" kill -USR1 "$containerd" || true; fi
    t0=$(date +%s)
    while [ -z "$stacks" ] && [ "$(elapsed_since "$t0")" -lt 10 ]; do
        sleep 1
        stacks="$(tail -n +"$((lines + 1))" "$ZEMBO_STATE/dockerd.log" 2>/dev/null |
            sed -nE 's/.*goroutine stacks written to ([^ "]+).*/\1/p' | head -n 1)"
    done
    if [ -n "$stacks" ] && [ -f "$stacks" ]; then
        local kept
        kept="$ZEMBO_STATE/engine-stacks-$(date -u +%Y%m%dT%H%M%SZ).log"
        "${SUDO[@]}" mv "$stacks" "$kept"
        echo "engine.sh: the stuck engine's goroutines: $kept (containerd's: in $ZEMBO_STATE/dockerd.log)" >&2
    fi
    "${SUDO[@]}" kill -TERM "$pid" 2>/dev/null || true
    t0=$(date +%s)
    while proc_alive "$pid" dockerd && [ "$(elapsed_since "$t0")" -lt 30 ]; do sleep 1; done
    if proc_alive "$pid" dockerd; then "${SUDO[@]}" kill -KILL "$pid" || true; fi
    if proc_alive "$containerd" containerd; then "${SUDO[@]}" kill -KILL "$containerd" || true; fi
    t0=$(date +%s)
    while { proc_alive "$pid" dockerd || proc_alive "$containerd" containerd; } &&
          [ "$(elapsed_since "$t0")" -lt 10 ]; do
        sleep 1
    done
    # containerd writes its stacks to the engine's log and to a file of its own in the
    # temporary folder, which the log makes one copy too many.
    if [ -n "$containerd" ]; then
        "${SUDO[@]}" rm -f "${TMPDIR:-/tmp}/containerd.$containerd.stacks.log"
    fi
}

# No systemd: run dockerd ourselves. An engine that is still starting is
# waited for instead of started twice. One started here that stays silent is
# stopped and started afresh; an operator's own is left to the operator.
if pid_alive "$PIDFILE" dockerd; then
    pid="$(cat "$PIDFILE")"
    say "engine: dockerd (pid $pid) is running but not answering yet; waiting"
    if wait_for_engine "$pid"; then exit 0; fi
    if [ "$(cat "$OURS" 2>/dev/null || true)" != "$pid" ]; then
        echo "engine.sh: dockerd (pid $pid) runs but does not answer; stop it and retry" >&2
        exit 1
    fi
    echo "engine.sh: dockerd (pid $pid), started here, does not answer after ${WAIT_SECS}s; restarting it" >&2
    stop_stuck_engine "$pid"
    if proc_alive "$pid" dockerd; then
        echo "engine.sh: dockerd (pid $pid) does not end, even on SIGKILL" >&2
        exit 1
    fi
fi

# Leftovers of an engine that was killed: a pid file whose process is gone
# stops dockerd from starting, and a socket nobody answers on is in the way.
for f in "$PIDFILE:dockerd" "$CONTAINERD_PIDFILE:containerd"; do
    name="${f##*:}"; f="${f%:*}"
    if [ -e "$f" ] && ! pid_alive "$f" "$name"; then
        say "engine: removing stale $f"
        "${SUDO[@]}" rm -f "$f"
    fi
done
if [ -S "$SOCKET" ]; then
    say "engine: removing stale $SOCKET"
    "${SUDO[@]}" rm -f "$SOCKET"
fi

# Without systemd nobody may have mounted the control groups the engine needs
# (cgroup v2 unified, or the v1 hierarchies).
if ! grep -qE '^[^ ]+ /sys/fs/cgroup(/[^ ]*)? (cgroup|cgroup2) ' /proc/mounts; then
    say "engine: mounting the control groups"
    if grep -q cgroup2 /proc/filesystems && "${SUDO[@]}" mount -t cgroup2 cgroup2 /sys/fs/cgroup 2>/dev/null; then
        :
    else
        "${SUDO[@]}" mountpoint -q /sys/fs/cgroup ||
            "${SUDO[@]}" mount -t tmpfs -o uid=0,gid=0,mode=0755 cgroup /sys/fs/cgroup
        for ss in $(awk '!/^#/ { if ($4 == 1) print $1 }' /proc/cgroups); do
            "${SUDO[@]}" mkdir -p "/sys/fs/cgroup/$ss"
            "${SUDO[@]}" mountpoint -q "/sys/fs/cgroup/$ss" ||
                "${SUDO[@]}" mount -n -t cgroup -o "$ss" cgroup "/sys/fs/cgroup/$ss" || true
        done
    fi
fi

gvisor_for_new_engine
"${SUDO[@]}" mkdir -p "$ZEMBO_STATE"
LOG="$ZEMBO_STATE/dockerd.log"
say "engine: starting dockerd (log: $LOG)"
# Detached from this shell and its terminal, so that the engine outlives the
# make that started it.
procs=()
[ -z "$ENGINE_PROCS" ] || procs=(GOMAXPROCS="$ENGINE_PROCS")
pid="$("${SUDO[@]}" env LOG="$LOG" "${procs[@]}" \
    PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
    bash -c 'setsid nohup dockerd --bridge=none --iptables=false </dev/null >>"$LOG" 2>&1 & echo $!')"

if ! wait_for_engine "$pid"; then
    tail -n 30 "$LOG" >&2 || true
    echo "engine.sh: dockerd did not answer within ${WAIT_SECS}s (log: $LOG)" >&2
    exit 1
fi
remember_engine "$(engine_pid)"
