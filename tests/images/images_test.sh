#!/usr/bin/env bash
# The sandbox images as set-up builds them: every image is the shared base
# layer plus a layer of its own, so the engine stores the base once; no image
# carries documentation, manual or info pages, translations, package lists or
# downloaded packages; the dpkg rule that keeps documentation out of later
# installs is in place. Every image that a template of lang/ names is checked,
# and every recipe's image.
#
# usage: images_test.sh SOURCE_DIR
set -uo pipefail
source_dir="$(cd "$1" && pwd)"
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

docker info >/dev/null 2>&1 || { echo "FAILED: the Docker engine does not answer" >&2; exit 1; }

base_layers="$(docker image inspect -f '{{json .RootFS.Layers}}' zembo/base:latest 2>/dev/null)" ||
    { echo "FAILED: no image zembo/base" >&2; exit 1; }
base_layer="$(jq -r 'if length == 1 then .[0] else empty end' <<<"$base_layers")"
[ -n "$base_layer" ] || { echo "FAILED: zembo/base has layers $base_layers, not one" >&2; exit 1; }

images=()
for f in "$source_dir"/images/*.sh; do images+=("zembo/$(basename "$f" .sh)"); done
for f in "$source_dir"/lang/*.json; do images+=("$(jq -r .image "$f")"); done
mapfile -t images < <(printf '%s\n' "${images[@]}" | sort -u)

# What must be empty inside every image (and the rule that keeps it so).
inside='
set -u
for d in /usr/share/doc /usr/share/man /usr/share/info /var/lib/apt/lists /var/cache/apt/archives; do
    [ -d "$d" ] || continue
    left="$(find "$d" -mindepth 1 ! -type d ! -name lock | head -n 3)"
    [ -z "$left" ] || echo "files in $d: $left"
done
left="$(find /usr/share/locale -mindepth 1 -maxdepth 1 ! -name locale.alias | head -n 3)"
[ -z "$left" ] || echo "translations in /usr/share/locale: $left"
grep -qx "path-exclude=/usr/share/doc/\*" /etc/dpkg/dpkg.cfg.d/01-zembo-nodoc ||
    echo "no dpkg path-exclude for documentation"
'

for image in "${images[@]}"; do
    layers="$(docker image inspect -f '{{json .RootFS.Layers}}' "$image" 2>/dev/null)" ||
        { fail "$image: not built"; continue; }
    if [ "$image" != zembo/base ]; then
        [ "$(jq -r '.[0]' <<<"$layers")" = "$base_layer" ] ||
            fail "$image: its first layer is not the base layer"
        [ "$(jq length <<<"$layers")" = 2 ] || fail "$image: $(jq length <<<"$layers") layers, not 2"
    fi
    found="$(docker run --rm --network=none --user=0 "$image" bash -c "$inside" 2>&1)" ||
        fail "$image: the check did not run: $found"
    [ -z "$found" ] || fail "$image: $found"
    echo "$image: checked"
done

echo "${#images[@]} images checked, $failures failures"
[ "$failures" = 0 ]
