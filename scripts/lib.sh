# Shared helpers for the set-up scripts (sourced, not run).

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else SUDO=(sudo); fi

say() { printf '[setup] %s\n' "$*"; }

# The package lists are updated at most once per set-up, and only when a
# package is missing. setup.sh runs the other set-up scripts as child
# processes: it names a file in ZEMBO_APT_UPDATED, which they inherit, and the
# first update writes into it. A script run on its own updates at most once.
package_lists_updated=0

update_package_lists() {
    if [ "$package_lists_updated" = 1 ] ||
       { [ -n "${ZEMBO_APT_UPDATED:-}" ] && [ -s "$ZEMBO_APT_UPDATED" ]; }; then
        return 0
    fi
    say "updating the package lists"
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    package_lists_updated=1
    if [ -n "${ZEMBO_APT_UPDATED:-}" ]; then
        echo updated >"$ZEMBO_APT_UPDATED"
    fi
}

# ensure_packages PKG...: installs the Debian packages that are not installed yet.
ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        say "packages: all ${#@} present"
        return 0
    fi
    say "installing: ${missing[*]}"
    update_package_lists
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Where the engine log, the cached base root file system and the image build
# scratch live.
ZEMBO_STATE="${ZEMBO_STATE:-/var/lib/zembo}"

# engine_answers: true when the docker client reaches a working engine.
engine_answers() {
    timeout 20 docker info >/dev/null 2>&1
}

# proc_alive PID [NAME]: true when PID is a live (not zombie) process, and,
# when NAME is given, one whose command name is NAME (pids get reused).
proc_alive() {
    local pid="$1" name="${2:-}" stat
    [[ "$pid" =~ ^[0-9]+$ ]] || return 1
    stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || return 1
    # The state letter follows the parenthesised command name.
    stat="${stat##*) }"
    [ "${stat%% *}" != Z ] || return 1
    [ -z "$name" ] || [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ]
}

# pid_alive FILE [NAME]: true when FILE holds the pid of a live process
# (named NAME, when given).
pid_alive() {
    proc_alive "$(cat "$1" 2>/dev/null || true)" "${2:-}"
}

# elapsed_since START: seconds elapsed since START (from `date +%s`).
elapsed_since() {
    echo $(( $(date +%s) - $1 ))
}

# npm_ci_if_stale DIR: installs DIR's npm packages from its committed lock file
# when DIR/node_modules is missing or older than package.json or the lock file
# (npm records what it installed in node_modules/.package-lock.json).
npm_ci_if_stale() {
    local dir="$1" stamp="$1/node_modules/.package-lock.json"
    if [ -f "$stamp" ] && [ ! "$dir/package-lock.json" -nt "$stamp" ] \
        && [ ! "$dir/package.json" -nt "$stamp" ]; then
        say "npm packages of $dir: up to date"
        return 0
    fi
    say "npm packages of $dir: installing (npm ci)"
    # No browser download, whatever a package's install step would like.
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
}

# gVisor's runtime as the engine knows it: runs never have a network, and runsc
# refuses --network=none containers unless it is told so itself.
GVISOR_RUNTIME_JSON='{"path": "/usr/bin/runsc", "runtimeArgs": ["--network=none"]}'

# merge_gvisor_runtime FILE: adds the runtime "runsc" to the engine
# configuration FILE (created when missing), keeping every other key and an
# existing "runsc" entry as they are. Returns 0 when FILE changed, 1 when it
# already had the runtime, 2 when FILE is not a JSON object (left untouched).
merge_gvisor_runtime() {
    local file="$1" current merged
    current='{}'
    if "${SUDO[@]}" test -s "$file"; then
        current="$("${SUDO[@]}" cat "$file")"
    fi
    if ! jq -e 'type == "object"' <<<"$current" >/dev/null 2>&1; then
        return 2
    fi
    if jq -e '.runtimes.runsc != null' <<<"$current" >/dev/null; then
        return 1
    fi
    merged="$(jq --argjson rt "$GVISOR_RUNTIME_JSON" '.runtimes.runsc = $rt' <<<"$current")"
    "${SUDO[@]}" mkdir -p "$(dirname "$file")"
    printf '%s\n' "$merged" | "${SUDO[@]}" tee "$file.zembo-new" >/dev/null
    "${SUDO[@]}" mv "$file.zembo-new" "$file"
    return 0
}
