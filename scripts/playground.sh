#!/usr/bin/env bash
# Builds the playground page's script (web/dist/, from web/package-lock.json,
# lang/ and samples/) and serves web/ on 127.0.0.1:$PLAYGROUND_PORT (8001) next
# to the service on 127.0.0.1:$SERVICE_PORT (8000). When nothing listens on the
# service's port, the built service is started from the repository root in
# the background and stopped again when this script ends (Ctrl-C). The page
# learns the service's address from web/dist/config.js, written here and
# removed again at the end.
#
#   bash scripts/playground.sh        (or: make playground)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
say() { printf "[playground] %s\n" "$*"; }

BUILD="${BUILD:-build}"
SERVICE_PORT="${SERVICE_PORT:-8000}"
PLAYGROUND_PORT="${PLAYGROUND_PORT:-8001}"
binary="$BUILD/src/zembo_code"

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

for port in "$SERVICE_PORT" "$PLAYGROUND_PORT"; do
    [[ "$port" =~ ^[0-9]+$ ]] || { echo "playground.sh: \"$port\" is not a port number" >&2; exit 1; }
done

if listening "$PLAYGROUND_PORT"; then
    echo "playground.sh: port $PLAYGROUND_PORT is taken; choose another with PLAYGROUND_PORT=..." >&2
    exit 1
fi

# Background children of a script ignore Ctrl-C: both are ended here, by pid.
# The page's script: CodeMirror and the languages of lang/, bundled by esbuild.
npm_ci_if_stale web
node web/build.mjs

# The page's default service address (web/playground.html loads this file
# before its script; without it the page starts with 127.0.0.1:8000).
config=web/dist/config.js
config_text="// Written by scripts/playground.sh while it serves the page; removed when it stops.
window.zemboPlayground = {\"service\": \"127.0.0.1:$SERVICE_PORT\"};"

service_pid=""
web_pid=""
cleanup() {
    # Only this run's file: a later run may have written its own since.
    if [ -f "$config" ] && [ "$(cat "$config")" = "$config_text" ]; then
        rm -f "$config"
    fi
    if [ -n "$web_pid" ] && proc_alive "$web_pid"; then
        kill "$web_pid" 2>/dev/null || true
        wait "$web_pid" 2>/dev/null || true
    fi
    if [ -n "$service_pid" ] && proc_alive "$service_pid" zembo_code; then
        say "stopping the service (pid $service_pid)"
        kill "$service_pid" 2>/dev/null || true
        wait "$service_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if listening "$SERVICE_PORT"; then
    say "service: something already listens on 127.0.0.1:$SERVICE_PORT; using it"
else
    [ -x "$binary" ] || { echo "playground.sh: $binary is not built (run: make build)" >&2; exit 1; }
    say "service: starting $binary on 127.0.0.1:$SERVICE_PORT"
    HOST=127.0.0.1 PORT="$SERVICE_PORT" "$binary" &
    service_pid=$!
    for _ in $(seq 100); do
        listening "$SERVICE_PORT" && break
        proc_alive "$service_pid" || { echo "playground.sh: the service ended at start-up" >&2; exit 1; }
        sleep 0.1
    done
    listening "$SERVICE_PORT" || { echo "playground.sh: the service does not listen on $SERVICE_PORT" >&2; exit 1; }
fi

printf '%s\n' "$config_text" >"$config"

cat <<MSG

  Playground:  http://127.0.0.1:$PLAYGROUND_PORT/playground.html
  (or open $(pwd)/web/playground.html directly)
  Service:     127.0.0.1:$SERVICE_PORT (the page's default address)

  Ctrl-C stops the page server$( [ -n "$service_pid" ] && echo " and the service").

MSG
python3 -m http.server "$PLAYGROUND_PORT" --bind 127.0.0.1 --directory web &
web_pid=$!
# `wait` returns at once on a signal, so the traps run without delay.
wait "$web_pid" || true
web_pid=""
