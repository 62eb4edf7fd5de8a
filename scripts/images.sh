#!/usr/bin/env bash
# Builds the sandbox images from Debian packages, one recipe per image in
# images/<name>.sh, loaded as zembo/<name>:latest.
#
#   bash scripts/images.sh                 build the images that are missing or stale
#   bash scripts/images.sh --rebuild       rebuild every image
#   bash scripts/images.sh [--rebuild] NAME...   only these images
#   bash scripts/images.sh --rebuild-base  also redo the cached base root fs
#
# Every image is two layers: the base root file system (debootstrap, minbase,
# with the user `runner`), the same layer in every image so the engine stores
# it once, and the image's own packages on top. The base is made once and kept
# in $ZEMBO_STATE/base with its layer in base.tar; an image's packages are
# installed in a chroot on an overlay of the base, whose upper folder becomes
# the image's layer. An image is stale when its recipe, the files beside it
# (images/<name>/) or the base changed. The package lists are fetched once per
# build, the packages downloaded once into a pool that every build of the run
# installs from, and ZEMBO_IMAGE_JOBS images (default: half the processors, at
# least 2) are built at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

SUITE="${ZEMBO_SUITE:-bookworm}"
MIRROR="${ZEMBO_MIRROR:-http://deb.debian.org/debian}"
PREFIX="zembo"
# A build mostly waits on the network and the disk, and half the processors are
# left to the compile that runs beside it: half of them, at least 2.
JOBS="${ZEMBO_IMAGE_JOBS:-$(( $(nproc) / 2 > 2 ? $(nproc) / 2 : 2 ))}"
[[ "$JOBS" =~ ^[1-9][0-9]*$ ]] || { echo "images.sh: ZEMBO_IMAGE_JOBS must be a positive number" >&2; exit 2; }
RUN_UID=1000 # the unprivileged user `runner` that runs the submitted code

BASE="$ZEMBO_STATE/base"
BASE_MARK="$ZEMBO_STATE/base.done"
BASE_TAR="$ZEMBO_STATE/base.tar"
BASE_ID="$ZEMBO_STATE/base.id" # the base layer's digest, sha256:...
LISTS="$ZEMBO_STATE/build/lists"
# The packages every image of this run downloads, kept until the run ends: a
# package that several images install is fetched once.
POOL="$ZEMBO_STATE/build/archives"
# The base is made again when this changes: the suite, the mirror and the
# shape of the layer (a base from before the shared layer has no base.tar).
BASE_KEY="$SUITE $MIRROR layer-1"

rebuild=0
rebuild_base=0
names=()
for arg in "$@"; do
    case "$arg" in
        --rebuild) rebuild=1 ;;
        --rebuild-base) rebuild=1; rebuild_base=1 ;;
        -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
        -*) echo "images.sh: unknown option $arg" >&2; exit 2 ;;
        *) names+=("$arg") ;;
    esac
done
all_names=0
# Default order: bash first (the smallest, and the one the tests need first),
# then the other recipes by name.
if [ ${#names[@]} -eq 0 ]; then
    all_names=1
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

base_ready() {
    [ "$rebuild_base" = 0 ] && [ -d "$BASE" ] && [ -s "$BASE_TAR" ] && [ -s "$BASE_ID" ] &&
        [ "$(cat "$BASE_MARK" 2>/dev/null)" = "$BASE_KEY" ]
}

# recipe_hash NAME: what an image was built from: its recipe, the files beside
# it and the base layer. Stored in the image's label zembo.recipe.
recipe_hash() {
    local name="$1"
    {
        cat "images/$name.sh"
        if [ -d "images/$name" ]; then
            find "images/$name" -type f ! -path '*/node_modules/*' -print0 | sort -z |
                xargs -0 -r sha256sum
        fi
        cat "$BASE_ID" 2>/dev/null || echo "no base"
    } | sha256sum | cut -c1-16
}

# image_current NAME: the image is there and was built from what is here now.
image_current() {
    [ "$(docker image inspect -f '{{index .Config.Labels "zembo.recipe"}}' \
        "$PREFIX/$1:latest" 2>/dev/null)" = "$(recipe_hash "$1")" ]
}

todo=()
for n in "${names[@]}"; do
    if [ "$rebuild" = 0 ] && image_current "$n"; then
        say "image $PREFIX/$n: present"
    else
        todo+=("$n")
    fi
done
[ ${#todo[@]} -gt 0 ] || exit 0

ensure_packages debootstrap jq attr
"${SUDO[@]}" mkdir -p "$ZEMBO_STATE/build"

# From here on the work is done as root (chroot, mount, device nodes).
if [ ${#SUDO[@]} -gt 0 ]; then
    exec "${SUDO[@]}" env ZEMBO_STATE="$ZEMBO_STATE" ZEMBO_SUITE="$SUITE" \
        ZEMBO_MIRROR="$MIRROR" ZEMBO_IMAGE_JOBS="$JOBS" PATH="$PATH" \
        bash "$0" $([ "$rebuild" = 1 ] && echo --rebuild) \
        $([ "$rebuild_base" = 1 ] && echo --rebuild-base) \
        $([ "$all_names" = 0 ] && echo "${todo[@]}")
fi

# One build at a time (make run and make test may both get here).
exec 9>"$ZEMBO_STATE/build/.lock"
if ! flock -n 9; then
    say "images: another build is running, waiting for it"
    flock 9
    # It may have built what we were about to build.
    if [ "$rebuild" = 0 ]; then
        left=()
        for n in "${todo[@]}"; do image_current "$n" || left+=("$n"); done
        todo=("${left[@]+"${left[@]}"}")
        [ ${#todo[@]} -gt 0 ] || { say "images: built by the other run"; exit 0; }
    fi
fi

# Mounts made inside a build root, undone (innermost first) on any exit.
mounted=()
cleanup() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -l "${mounted[$i]}" 2>/dev/null || true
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
# folder /box; no documentation, manual or info pages and no translations,
# now or from any later install (the C.UTF-8 locale is libc's own, in
# /usr/lib/locale); no recommended packages; no service starts inside the chroot.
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
path-exclude=/usr/share/lintian/*
path-exclude=/usr/share/linda/*
EOF
    rm -rf "$root"/usr/share/doc/* "$root"/usr/share/man/* "$root"/usr/share/info/* \
        "$root"/usr/share/lintian/*
    find "$root/usr/share/locale" -mindepth 1 -maxdepth 1 ! -name locale.alias -exec rm -rf {} +
    cat >"$root/etc/apt/apt.conf.d/01-zembo" <<'EOF'
APT::Install-Recommends "false";
APT::Install-Suggests "false";
Acquire::Retries "3";
EOF
    apt_clean "$root"
    : >"$root/etc/resolv.conf"
}

# apt_clean ROOT: drops the package caches and lists.
apt_clean() {
    local root="$1"
    in_root "$root" apt-get clean
    rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/*.bin \
        "$root"/var/cache/debconf/*-old "$root"/var/lib/dpkg/*-old \
        "$root"/var/log/apt/* "$root"/var/log/dpkg.log "$root"/var/log/alternatives.log
}

# image_arch: the engine's name for this machine's architecture.
image_arch() {
    case "$(dpkg --print-architecture)" in
        amd64) echo amd64 ;;
        arm64) echo arm64 ;;
        armhf) echo arm ;;
        i386) echo 386 ;;
        ppc64el) echo ppc64le ;;
        *) dpkg --print-architecture ;;
    esac
}

# load_image REF LABEL DIR LAYER...: loads an image made of the given layer
# files (tar, in DIR, bottom first) into the engine as REF, with the settings
# every image has, the recipe's image_env and the label zembo.recipe=LABEL.
# DIR is removed afterwards.
load_image() {
    local ref="$1" label="$2" dir="$3"
    shift 3
    local layers=("$@") created diff_ids=() l
    created="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
    for l in "${layers[@]}"; do
        if [ "$l" = base.tar ]; then
            diff_ids+=("$(cat "$BASE_ID")")
        else
            diff_ids+=("sha256:$(sha256sum "$dir/$l" | cut -d' ' -f1)")
        fi
    done
    jq -n --arg arch "$(image_arch)" --arg created "$created" --arg recipe "$label" \
        --arg ref "$ref" \
        --argjson env "$(printf '%s\n' PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME=/box LANG=C.UTF-8 "${image_env[@]+"${image_env[@]}"}" | jq -R . | jq -s .)" \
        --argjson diff_ids "$(printf '%s\n' "${diff_ids[@]}" | jq -R . | jq -s .)" \
        --argjson layers "$(printf '%s\n' "${layers[@]}" | jq -R . | jq -s .)" '{
            architecture: $arch, os: "linux", created: $created,
            config: {Env: $env, Cmd: ["/bin/bash"], WorkingDir: "/box", User: "runner",
                     Labels: {"zembo.recipe": $recipe}},
            rootfs: {type: "layers", diff_ids: $diff_ids},
            history: [$layers[] | {created: $created, created_by: (if . == "base.tar"
                then "scripts/images.sh: the base root fs" else "scripts/images.sh: \($ref)" end)}]
        }' >"$dir/config.json"
    printf '%s\n' "${layers[@]}" | jq -R . | jq -s --arg ref "$ref" \
        '[{Config: "config.json", RepoTags: [$ref], Layers: .}]' >"$dir/manifest.json"
    local old_id
    old_id="$(docker image inspect -f '{{.Id}}' "$ref" 2>/dev/null || true)"
    # The base layer is sent with every image (DIR holds a link to it, which tar
    # follows); the engine keeps the copy it has.
    tar -C "$dir" -ch manifest.json config.json "${layers[@]}" | docker load -q >/dev/null
    rm -rf "$dir"
    # A rebuilt image leaves its predecessor untagged; drop it unless a
    # container still uses it.
    if [ -n "$old_id" ] && [ "$old_id" != "$(docker image inspect -f '{{.Id}}' "$ref")" ]; then
        docker rmi "$old_id" >/dev/null 2>&1 || true
    fi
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
    rm -rf "$BASE" "$BASE_TAR" "$BASE_ID" "$BASE_MARK"
    mv "$tmp" "$BASE"
    tar -C "$BASE" --numeric-owner --one-file-system -cf "$BASE_TAR.tmp" .
    echo "sha256:$(sha256sum "$BASE_TAR.tmp" | cut -d' ' -f1)" >"$BASE_ID"
    mv "$BASE_TAR.tmp" "$BASE_TAR"
    echo "$BASE_KEY" >"$BASE_MARK"
    load_base
    say "base root fs: done in $(elapsed_since "$t0")s ($(( $(stat -c %s "$BASE_TAR") / 1000000 )) MB)"
}

# load_base: the base alone as zembo/base, so that the shared layer has a name.
load_base() {
    local dir="$ZEMBO_STATE/build/base.load" image_env=()
    rm -rf "$dir"
    mkdir -p "$dir"
    ln -s "$BASE_TAR" "$dir/base.tar"
    load_image "$PREFIX/base:latest" base "$dir" base.tar
}

# fetch_lists: fetches the package lists once into $LISTS, which every image
# built in this run copies. The base itself stays as its layer has it.
fetch_lists() {
    local t0 log="$ZEMBO_STATE/build/lists.log" root="$ZEMBO_STATE/build/lists.root"
    t0=$(date +%s)
    say "package lists: fetching..."
    rm -rf "$LISTS" "$root"
    mkdir -p "$LISTS" "$root".{upper,work} "$root"
    mount -t overlay overlay -o "lowerdir=$BASE,upperdir=$root.upper,workdir=$root.work" "$root"
    mounted+=("$root")
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    if ! in_root "$root" apt-get update -q >"$log" 2>&1; then
        tail -n 20 "$log" >&2
        echo "images.sh: fetching the package lists failed (log: $log)" >&2
        exit 1
    fi
    cp -a "$root/var/lib/apt/lists/." "$LISTS/"
    rm -rf "$LISTS/partial" "$LISTS/lock"
    cleanup
    rm -rf "$root" "$root".{upper,work}
    say "package lists: fetched in $(elapsed_since "$t0")s"
}

# layer_from_upper UPPER: turns an overlay's upper folder into an image layer,
# in place. Overlay marks a deleted path with a 0:0 character device and a
# folder that hides the lower one's contents with the attribute
# trusted.overlay.opaque; an image layer says the same with ".wh." entries.
layer_from_upper() {
    local upper="$1" f
    while IFS= read -r -d '' f; do
        if [ "$(stat -c '%t:%T' "$f")" = 0:0 ]; then
            rm -f "$f"
            : >"$(dirname "$f")/.wh.$(basename "$f")"
        fi
    done < <(find "$upper" -type c -print0)
    # getfattr fails when no file has the attribute, the usual case.
    { getfattr -R -P --absolute-names -n trusted.overlay.opaque "$upper" 2>/dev/null || true; } |
        awk '/^# file: /{f = substr($0, 9)} /^trusted.overlay.opaque="y"/{print f}' |
        while IFS= read -r f; do
            : >"$f/.wh..wh..opq"
        done
}

# build_image NAME: installs the recipe's packages and runs its set-up in a
# chroot on an overlay of the base, and loads the base and the overlay's
# changes as the image.
build_image() {
    local name="$1" t0 root upper log ref label
    t0=$(date +%s)
    root="$ZEMBO_STATE/build/$name"
    upper="$root.upper"
    log="$ZEMBO_STATE/build/$name.log"
    ref="$PREFIX/$name:latest"
    label="$(recipe_hash "$name")"

    # Recipe variables and hook, read in a clean state for every image.
    local packages=() image_env=()
    unset -f configure 2>/dev/null || true
    # shellcheck source=/dev/null
    source "images/$name.sh"

    say "image $PREFIX/$name: building... (packages: ${packages[*]:-none}; log: $log)"
    rm -rf "$root" "$upper" "$root.work" "$root.load"
    mkdir -p "$root" "$upper" "$root.work"
    : >"$log"
    # No redirected folders or metadata-only copies: every change in the
    # upper folder is a whole file, as an image layer wants it.
    mount -t overlay overlay \
        -o "lowerdir=$BASE,upperdir=$upper,workdir=$root.work,redirect_dir=off,metacopy=off,index=off" \
        "$root"
    mounted+=("$root")
    # The root is thrown away if the build fails: dpkg need not sync each file.
    echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/02-zembo-build"
    cp -a "$LISTS/." "$root/var/lib/apt/lists/"

    mount -t proc proc "$root/proc"
    mounted+=("$root/proc")
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 0755 "$root/usr/sbin/policy-rc.d"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    # Documentation is not installed, but some maintainer scripts
    # (update-alternatives for java) link into the manual folders.
    mkdir -p "$root"/usr/share/man/man{1..8}

    # The packages come from the pool, mounted into the root for the install only.
    # Downloads into it take turns (one image's at a time, under the pool's lock), so
    # two builds never write one file; the install then reads what is there, and
    # apt's own lock on the folder, which a download elsewhere may hold, is not taken.
    local pool_mount="$root/var/cache/zembo-pool"
    local from_pool=(-o Dir::Cache::Archives=/var/cache/zembo-pool/)
    mkdir -p "$pool_mount"
    mount --bind "$POOL" "$pool_mount"
    mounted+=("$pool_mount")
    if ! {
        if [ ${#packages[@]} -gt 0 ]; then
            ( flock 8 && in_root "$root" apt-get install -y -q --download-only "${from_pool[@]}" \
                "${packages[@]}" ) 8>"$POOL.lock" &&
            in_root "$root" apt-get install -y -q "${from_pool[@]}" -o Debug::NoLocking=true \
                "${packages[@]}"
        fi &&
        umount "$pool_mount" && rmdir "$pool_mount" &&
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
    rm -rf "$root"/usr/share/man/*
    # Nothing of the build stays behind in the image's scratch folders.
    rm -rf "$root"/tmp/* "$root"/var/tmp/* "$root"/root/.cache
    cleanup
    rmdir "$root"
    rm -rf "$root.work"

    layer_from_upper "$upper"
    mkdir -p "$root.load"
    tar -C "$upper" --numeric-owner -cf "$root.load/layer.tar" .
    rm -rf "$upper"
    ln -s "$BASE_TAR" "$root.load/base.tar"
    local layer_size
    layer_size=$(stat -c %s "$root.load/layer.tar")
    say "image $PREFIX/$name: loading..."
    load_image "$ref" "$label" "$root.load" base.tar layer.tar

    local size
    size=$(docker image inspect -f '{{.Size}}' "$ref")
    say "image $PREFIX/$name: built in $(elapsed_since "$t0")s ($(( size / 1000000 )) MB, of which $(( layer_size / 1000000 )) MB its own)"
}

if base_ready; then
    say "base root fs: present ($BASE)"
    docker image inspect "$PREFIX/base:latest" >/dev/null 2>&1 || load_base
else
    build_base
    # Every image holds the base: with a new one, all of them are stale.
    if [ "$all_names" = 1 ]; then
        todo=("${names[@]}")
    fi
fi

fetch_lists
rm -rf "$POOL"
mkdir -p "$POOL/partial"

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
rm -rf "$LISTS" "$POOL" "$POOL.lock"
if [ ${#failed[@]} -gt 0 ]; then
    echo "images.sh: failed to build: ${failed[*]}" >&2
    exit 1
fi
