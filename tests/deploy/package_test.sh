#!/usr/bin/env bash
# The Debian package from build to purge: built with CPack, inspected, installed
# with dpkg, its service started the way its unit starts it (no systemd runs
# here: the unit's User, SupplementaryGroups, WorkingDirectory and ExecStart
# are applied with setpriv), asked for a run, the unit checked with
# systemd-analyze verify, an edited conffile kept over a reinstall, and the
# package purged. The machine is left as it was: the package must not be
# installed before, and the system user is deleted if the test's install
# created it.
#
# usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
source_dir="$(cd "$2" && pwd)"
pkg=zembo-code
unit=/lib/systemd/system/zembo-code.service
work="$(mktemp -d /tmp/zembo-package.XXXXXX)"
service_pid=""
user_existed=0
getent passwd zembo-code >/dev/null && user_existed=1

fail() { echo "FAILED: $*" >&2; exit 1; }
step() { printf '\n== %s\n' "$*"; }

cleanup() {
    set +e
    [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
    if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q installed; then
        dpkg_locked --purge "$pkg" >/dev/null
    fi
    if [ "$user_existed" = 0 ] && getent passwd zembo-code >/dev/null; then
        deluser --quiet --system zembo-code >/dev/null 2>&1
        getent group zembo-code >/dev/null && delgroup --quiet zembo-code >/dev/null 2>&1
    fi
    [ "${made_home:-0}" = 1 ] && rm -rf "$home"
    rm -rf "$work"
}
trap cleanup EXIT

# dpkg ARGS...: other engineers' apt runs may hold the dpkg lock for a while.
dpkg_locked() {
    local i
    for i in $(seq 1 60); do
        if dpkg "$@" 2>"$work/dpkg.err"; then return 0; fi
        grep -q 'lock' "$work/dpkg.err" || { cat "$work/dpkg.err" >&2; return 1; }
        sleep 2
    done
    cat "$work/dpkg.err" >&2
    return 1
}

if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    trap - EXIT
    fail "$pkg is installed already: this test installs and purges it, remove it first"
fi

step "build the package (cpack -G DEB)"
cmake --build "$build" --target zembo_code zembo_changelog >"$work/build.log" 2>&1 \
    || { cat "$work/build.log"; fail "building the service"; }
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/out/zembo-code_*.deb)"
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"

step "inspect it (dpkg-deb)"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb" >"$work/contents"
cat "$work/contents"
for path in ./usr/bin/zembo_code ./etc/zembo_code/logging.yaml ./etc/zembo_code/.env \
        ./etc/zembo_code/lang/bash.json ./lib/systemd/system/zembo-code.service \
        ./usr/sbin/zembo-code-images ./usr/share/zembo-code/scripts/images.sh \
        ./usr/share/zembo-code/scripts/lib.sh ./usr/share/zembo-code/images/bash.sh; do
    grep -q " $path\$" "$work/contents" || fail "$path is not in the package"
done
# Every template, image recipe and file beside a recipe of the tree is in it.
for f in "$source_dir"/lang/*.json; do
    grep -q " ./etc/zembo_code/lang/$(basename "$f")\$" "$work/contents" || fail "$f is not in the package"
done
while IFS= read -r f; do
    rel="${f#"$source_dir"/images/}"
    grep -q " ./usr/share/zembo-code/images/$rel\$" "$work/contents" || fail "$f is not in the package"
done < <(find "$source_dir/images" -type f ! -path '*/node_modules/*')
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for d in docker.io adduser libc6 libstdc++6 libre2 libyaml-cpp libfmt; do
    grep -q "$d" <<<"$depends" || fail "Depends lacks $d"
done

step "lintian"
if command -v lintian >/dev/null; then
    # Left open on purpose: the project states no licence yet (so no
    # copyright file), the maintainer address is the packager's to set
    # (ZEMBO_MAINTAINER), and there are no manual pages.
    lintian --tag-display-limit 0 \
        --suppress-tags no-copyright-file,no-manual-page \
        "$deb" 2>&1 | { grep -v 'root privileges' || true; } | tee "$work/lintian.txt"
    if grep -q '^E:' "$work/lintian.txt"; then fail "lintian reports errors"; fi
else
    fail "lintian is missing (scripts/setup.sh installs it)"
fi

step "install (dpkg -i)"
dpkg_locked -i "$deb"
getent passwd zembo-code >/dev/null || fail "no user zembo-code after the install"
id -nG zembo-code | grep -qw docker || fail "zembo-code is not in the group docker"
for f in $(cat "$work/conffiles"); do [ -f "$f" ] || fail "conffile $f not installed"; done
# Read whole before it is searched: `grep -q` stops at the first match, and a
# writer still writing then dies of SIGPIPE, which pipefail reports as a failure.
installed_conffiles="$(dpkg-query -W -f='${Conffiles}\n' "$pkg")"
grep -q '/etc/zembo_code/lang/bash.json' <<<"$installed_conffiles" \
    || fail "the templates are not conffiles"

step "systemd-analyze verify"
verify_status=0
systemd-analyze verify "$unit" >"$work/verify.txt" 2>&1 || verify_status=$?
cat "$work/verify.txt"
[ "$verify_status" = 0 ] || fail "systemd-analyze verify: status $verify_status"
# docker.service is not a unit here (the engine runs without systemd): that
# is the one remark allowed.
if grep -v 'docker.service' "$work/verify.txt" >"$work/verify-rest.txt" && [ -s "$work/verify-rest.txt" ]; then
    fail "systemd-analyze verify complains about the unit"
fi

step "start the service as its unit does"
value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
exec_start="$(value ExecStart)"
workdir="$(value WorkingDirectory)"
user="$(value User)"
group="$(value Group)"
groups="$(value SupplementaryGroups)"
env_value() { sed -n "s/^Environment=$1=//p" "$unit" | tail -n 1; }
home="$(env_value HOME)"
state_dir="$(env_value STATE_DIR)"
echo "ExecStart=$exec_start WorkingDirectory=$workdir User=$user Group=$group SupplementaryGroups=$groups"
# A port nothing listens on, claimed as the C++ tests claim theirs (see
# tests/service_process.cpp): from below the kernel's ephemeral range, with a
# lock on a file named after it that descriptor 9 holds until this script ends.
port=""
mkdir -p /tmp/zembo-test-ports
chmod 1777 /tmp/zembo-test-ports 2>/dev/null || true  # every user's tests share it
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range
for ((candidate = 10000; candidate < ephemeral_low; candidate++)); do
    exec 9>>"/tmp/zembo-test-ports/$candidate" || continue
    if flock -n 9 && python3 -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))' "$candidate" 2>/dev/null; then
        port="$candidate"
        break
    fi
    exec 9>&-
done
[ -n "$port" ] || fail "no free port below $ephemeral_low"
# What systemd makes of RuntimeDirectory=, the service's HOME.
[ -n "$home" ] || fail "the unit sets no HOME"
# What systemd makes of StateDirectory=; postinst makes it too.
[ -n "$state_dir" ] || fail "the unit sets no STATE_DIR"
[ "$(stat -c %U "$state_dir")" = "$user" ] || fail "$state_dir does not belong to $user"
made_home=0
if [ ! -d "$home" ]; then
    install -d -o "$user" -g "$group" -m 0755 "$home"
    made_home=1
fi
(cd "$workdir" && exec setpriv --reuid="$user" --regid="$group" --groups="$groups" \
    --no-new-privs --inh-caps=-all --bounding-set=-all \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME="$home" STATE_DIR="$state_dir" PORT="$port" $exec_start) >"$work/service.log" 2>&1 9>&- &
service_pid=$!
# Until it listens: a minute at most, far past a loaded machine's start-up.
listening=0
for i in $(seq 1 600); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && { listening=1; break; }
    kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.log"; fail "the service ended"; }
    sleep 0.1
done
[ "$listening" = 1 ] || { cat "$work/service.log"; fail "the service does not listen on $port"; }
[ "$(ps -o user= -p "$service_pid")" = "$user" ] || fail "the service does not run as $user"
# On a loaded machine a run may pass the template's 5 s: that one is asked
# again, up to three times; any other answer is final.
expected='{"code":0,"msg":"success","data":{"stderr":"","stdout":"Hello, zembo!\n1000\n"}}'
for attempt in 1 2 3; do
    answer="$(curl -s --max-time 30 -H 'content-type: application/json' \
        -d '{"lang":"bash","code":"read n; echo \"Hello, $n!\"; id -u","input":"zembo\n"}' \
        "http://127.0.0.1:$port/api/run")"
    echo "answer $attempt: $answer"
    [ "$answer" = '{"code":1,"msg":"运行超时","data":null}' ] || break
done
[ "$answer" = "$expected" ] || { cat "$work/service.log"; fail "unexpected answer"; }
grep -q "listening on 127.0.0.1:$port" "$work/service.log" || fail "no listening record"
[ -f "$state_dir/submissions.sqlite3" ] || fail "no submissions' store in $state_dir"
kill "$service_pid"; wait "$service_pid" 2>/dev/null || true; service_pid=""
if [ "$made_home" = 1 ]; then rm -rf "$home"; made_home=0; fi

step "an edited conffile survives a reinstall"
echo ' ' >>/etc/zembo_code/lang/bash.json
sum="$(md5sum </etc/zembo_code/lang/bash.json)"
dpkg_locked -i --force-confold "$deb" >/dev/null
[ "$(md5sum </etc/zembo_code/lang/bash.json)" = "$sum" ] || fail "the edit was overwritten"

step "purge"
dpkg_locked --purge "$pkg"
for path in /usr/bin/zembo_code /etc/zembo_code "$unit" /usr/share/zembo-code /usr/sbin/zembo-code-images \
    /var/lib/zembo-code; do
    [ ! -e "$path" ] || fail "$path is left after the purge"
done
echo "package test: passed"
