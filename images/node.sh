# zembo/node: Node.js, with the TypeScript and CoffeeScript compilers.
packages=(nodejs node-typescript coffeescript)

# Node's type definitions for the TypeScript template, so that code may use
# require, process and Node's modules (`import * as fs from "fs"`): Debian has
# none, and tsc knows only the browser's globals without them. @types/node is
# pinned by version and integrity in images/node/package-lock.json (18.18.6,
# for Node 18 and TypeScript 4.8, with no dependencies); npm installs it on the
# host into a scratch folder, running no package scripts, and the package is
# copied into the image, where lang/typescript.json names its folder to tsc
# (--types node --typeRoots /usr/lib/zembo/types).
NODE_TYPES=/usr/lib/zembo/types
configure() {
    local root="$1" scratch="$ZEMBO_STATE/build/node.npm"
    if ! command -v npm >/dev/null 2>&1; then
        ensure_packages npm
    fi
    rm -rf "$scratch"
    mkdir -p "$scratch"
    cp images/node/package.json images/node/package-lock.json "$scratch/"
    (cd "$scratch" && npm ci --ignore-scripts --no-audit --no-fund --no-update-notifier)
    mkdir -p "$root$NODE_TYPES"
    cp -R "$scratch/node_modules/@types/node" "$root$NODE_TYPES/node"
    chmod -R u=rwX,go=rX "$root$NODE_TYPES"
    rm -rf "$scratch"
}
