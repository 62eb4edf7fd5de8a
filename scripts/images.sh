#!/usr/bin/env bash
# Builds the sandbox images from Debian packages, one recipe per image in
# images/<name>.sh, imported as zembo/<name>:latest.
#
#   bash scripts/images.sh                 build the images that are missing
#   bash scripts/images.sh --rebuild       rebuild every image
#   bash scripts/images.sh [--rebuild] NAME...   only these images
#   bash scripts/images.sh --rebuild-base  also redo the cached base root fs
#
# The base root file system (debootstrap, minbase) is made once and kept in
# $ZEMBO_STATE/base; each image installs its packages into a copy of it in a
# chroot and is then imported into the engine with `docker import`. The package
# lists are fetched once per build, and ZEMBO_IMAGE_JOBS images (default 2)
# are built at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

SUITE="${ZEMBO_SUITE:-bookworm}"
MIRROR="${ZEMBO_MIRROR:-http://deb.debian.org/debian}"
PREFIX="zembo"
JOBS="${ZEMBO_IMAGE_JOBS:-2}"
[[ "$JOBS" =~ ^[1-9][0-9]*$ ]] || { echo "images.sh: ZEMBO_IMAGE_JOBS must be a positive number" >&2; exit 2; }
RUN_UID=1000 # the unprivileged user `runner` that runs the submitted code

rebuild=0
rebuild_base=0
names=()
for arg in "$@"; do
    case "$arg" in
        --rebuild) rebuild=1 ;;
        --rebuild-base) rebuild=1; rebuild_base=1 ;;
        -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
        -*) echo "images.sh: unknown option $arg" >&2; exit 2 ;;
        *) names+=("$arg") ;;
    esac
done

# Default order: bash first (the smallest, and the one the tests need first),
# then the other recipes by name.
if [ ${#names[@]} -eq 0 ]; then
    names=(bash)
    for f in images/*.sh; do
        n="$(basename "$f" .sh)"
        [ "$n" = bash ] || names+=("$n")
    done
fi
for n in "${names[@]}"; do
    [ -f "images/$n.sh" ] || { echo "images.sh: no recipe images/$n.sh" >&2; exit 2; }
done

if ! engine_answers; then
    echo "images.sh: the Docker engine does not answer (run: bash scripts/engine.sh)" >&2
    exit 1
fi

image_present() {
    docker image inspect "$PREFIX/$1:latest" >/dev/null 2>&1
}

todo=()
for n in "${names[@]}"; do
    if [ "$rebuild" = 0 ] && image_present "$n"; then
        say "image $PREFIX/$n: present"
    else
        todo+=("$n")
    fi
done
[ ${#todo[@]} -gt 0 ] || exit 0

ensure_packages debootstrap
"${SUDO[@]}" mkdir -p "$ZEMBO_STATE/build"

# From here on the work is done as root (chroot, mount, device nodes).
if [ ${#SUDO[@]} -gt 0 ]; then
    exec "${SUDO[@]}" env ZEMBO_STATE="$ZEMBO_STATE" ZEMBO_SUITE="$SUITE" \
        ZEMBO_MIRROR="$MIRROR" ZEMBO_IMAGE_JOBS="$JOBS" PATH="$PATH" \
        bash "$0" $([ "$rebuild" = 1 ] && echo --rebuild) \
        $([ "$rebuild_base" = 1 ] && echo --rebuild-base) "${todo[@]}"
fi

# One build at a time (make run and make test may both get here).
exec 9>"$ZEMBO_STATE/build/.lock"
if ! flock -n 9; then
    say "images: another build is running, waiting for it"
    flock 9
    # It may have built what we were about to build.
    if [ "$rebuild" = 0 ]; then
        left=()
        for n in "${todo[@]}"; do image_present "$n" || left+=("$n"); done
        todo=("${left[@]+"${left[@]}"}")
        [ ${#todo[@]} -gt 0 ] || { say "images: built by the other run"; exit 0; }
    fi
fi

BASE="$ZEMBO_STATE/base"
BASE_MARK="$ZEMBO_STATE/base.done"

# Mounts made inside a build root, undone on any exit.
mounted=()
cleanup() {
    local m
    for m in "${mounted[@]+"${mounted[@]}"}"; do
        umount -l "$m" 2>/dev/null || true
    done
    mounted=()
}
trap cleanup EXIT

# in_root ROOT CMD...: runs CMD inside ROOT with a clean environment.
in_root() {
    local root="$1"; shift
    chroot "$root" /usr/bin/env -i \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# Common to every image: the user `runner` (uid 1000) with its home and work
# folder /box, no documentation, no service starts inside the chroot.
prepare_base() {
    local root="$1"
    in_root "$root" groupadd -g "$RUN_UID" runner
    in_root "$root" useradd -u "$RUN_UID" -g "$RUN_UID" -d /box -M -s /bin/bash runner
    install -d -o "$RUN_UID" -g "$RUN_UID" -m 0755 "$root/box"
    cat >"$root/etc/dpkg/dpkg.cfg.d/01-zembo-nodoc" <<'EOF'
path-exclude=/usr/share/doc/*
path-exclude=/usr/share/man/*
path-exclude=/usr/share/info/*
path-exclude=/usr/share/locale/*
path-include=/usr/share/locale/locale.alias
EOF
    rm -rf "$root"/usr/share/doc/* "$root"/usr/share/man/* "$root"/usr/share/info/*
    find "$root/usr/share/locale" -mindepth 1 -maxdepth 1 ! -name locale.alias -exec rm -rf {} +
    cat >"$root/etc/apt/apt.conf.d/01-zembo" <<'EOF'
APT::Install-Recommends "false";
APT::Install-Suggests "false";
Acquire::Retries "3";
EOF
    apt_clean "$root"
}

# apt_clean ROOT: drops the package caches and lists.
apt_clean() {
    local root="$1"
    in_root "$root" apt-get clean
    rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/*.bin \
        "$root"/var/cache/debconf/*-old "$root"/var/log/apt/* "$root"/var/log/dpkg.log
}

build_base() {
    local t0 tmp
    t0=$(date +%s)
    tmp="$BASE.tmp"
    rm -rf "$tmp"
    say "base root fs ($SUITE, minbase): debootstrap... (about a minute)"
    if ! debootstrap --variant=minbase "$SUITE" "$tmp" "$MIRROR" \
            >"$ZEMBO_STATE/build/base.log" 2>&1; then
        tail -n 20 "$ZEMBO_STATE/build/base.log" >&2
        echo "images.sh: debootstrap failed (log: $ZEMBO_STATE/build/base.log)" >&2
        exit 1
    fi
    prepare_base "$tmp"
    rm -rf "$BASE"
    mv "$tmp" "$BASE"
    echo "$SUITE $MIRROR" >"$BASE_MARK"
    say "base root fs: done in $(elapsed_since "$t0")s"
}

# fetch_lists: fetches the package lists into the base once, so that every
# image copied from it installs without fetching them again.
fetch_lists() {
    local t0 log="$ZEMBO_STATE/build/lists.log"
    t0=$(date +%s)
    say "package lists: fetching..."
    cp -L /etc/resolv.conf "$BASE/etc/resolv.conf"
    if ! in_root "$BASE" apt-get update -q >"$log" 2>&1; then
        : >"$BASE/etc/resolv.conf"
        tail -n 20 "$log" >&2
        echo "images.sh: fetching the package lists failed (log: $log)" >&2
        exit 1
    fi
    : >"$BASE/etc/resolv.conf"
    say "package lists: fetched in $(elapsed_since "$t0")s"
}

# build_image NAME: copies the base, runs the recipe's package installation
# and set-up in a chroot and imports the result.
build_image() {
    local name="$1" t0 root log ref
    t0=$(date +%s)
    root="$ZEMBO_STATE/build/$name"
    log="$ZEMBO_STATE/build/$name.log"
    ref="$PREFIX/$name:latest"

    # Recipe variables and hook, read in a clean state for every image.
    local packages=() image_env=()
    unset -f configure 2>/dev/null || true
    # shellcheck source=/dev/null
    source "images/$name.sh"

    say "image $PREFIX/$name: building... (packages: ${packages[*]:-none}; log: $log)"
    rm -rf "$root"
    cp -a "$BASE" "$root"
    : >"$log"
    # The root is thrown away if the build fails: dpkg need not sync each file.
    echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/02-zembo-build"

    mount -t proc proc "$root/proc"
    mounted+=("$root/proc")
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 0755 "$root/usr/sbin/policy-rc.d"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    # Documentation is not installed, but some maintainer scripts
    # (update-alternatives for java) link into the manual folders.
    mkdir -p "$root"/usr/share/man/man{1..8}

    if ! {
        if [ ${#packages[@]} -gt 0 ]; then
            in_root "$root" apt-get install -y -q "${packages[@]}"
        fi &&
        if declare -F configure >/dev/null; then
            configure "$root"
        fi
    } >>"$log" 2>&1; then
        tail -n 30 "$log" >&2
        echo "images.sh: building $ref failed (log: $log)" >&2
        exit 1
    fi

    apt_clean "$root"
    rm -f "$root/usr/sbin/policy-rc.d" "$root/etc/dpkg/dpkg.cfg.d/02-zembo-build"
    : >"$root/etc/resolv.conf"
    cleanup
    # Nothing of the build stays behind in the image's scratch folders.
    rm -rf "$root"/tmp/* "$root"/var/tmp/* "$root"/root/.cache

    local changes=(
        --change 'WORKDIR /box'
        --change 'USER runner'
        --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
        --change 'ENV HOME=/box'
        --change 'ENV LANG=C.UTF-8'
        --change "LABEL zembo.recipe=$(sha256sum "images/$name.sh" | cut -c1-16)"
        --change 'CMD ["/bin/bash"]'
    )
    local e
    for e in "${image_env[@]+"${image_env[@]}"}"; do
        changes+=(--change "ENV $e")
    done
    say "image $PREFIX/$name: importing..."
    local old_id
    old_id="$(docker image inspect -f '{{.Id}}' "$ref" 2>/dev/null || true)"
    tar -C "$root" --numeric-owner --one-file-system -c . \
        | docker import "${changes[@]}" - "$ref" >>"$log"
    rm -rf "$root"
    # A rebuilt image leaves its predecessor untagged; drop it unless a
    # container still uses it.
    if [ -n "$old_id" ] && [ "$old_id" != "$(docker image inspect -f '{{.Id}}' "$ref")" ]; then
        docker rmi "$old_id" >/dev/null 2>&1 || true
    fi

    local size
    size=$(docker image inspect -f '{{.Size}}' "$ref")
    say "image $PREFIX/$name: built in $(elapsed_since "$t0")s ($(( size / 1000000 )) MB)"
}

if [ "$rebuild_base" = 1 ] || [ ! -f "$BASE_MARK" ] || [ ! -d "$BASE" ] \
        || [ "$(cat "$BASE_MARK")" != "$SUITE $MIRROR" ]; then
    build_base
else
    say "base root fs: present ($BASE)"
fi

fetch_lists

# The builds, JOBS at a time, each in a subshell of its own (its mounts, its
# exit). After a failure no further build starts; those under way finish.
declare -A running=() # pid -> image name
failed=()
reap_one() {
    local pid rc=0
    wait -n -p pid "${!running[@]}" || rc=$?
    [ "$rc" = 0 ] || failed+=("${running[$pid]}")
    unset "running[$pid]"
}
for n in "${todo[@]}"; do
    while [ ${#running[@]} -ge "$JOBS" ]; do reap_one; done
    [ ${#failed[@]} = 0 ] || break
    ( trap cleanup EXIT; build_image "$n" ) &
    running[$!]="$n"
done
while [ ${#running[@]} -gt 0 ]; do reap_one; done
rm -rf "$BASE"/var/lib/apt/lists/*
if [ ${#failed[@]} -gt 0 ]; then
    echo "images.sh: failed to build: ${failed[*]}" >&2
    exit 1
fi
