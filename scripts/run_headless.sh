#!/usr/bin/env bash
# The program's main job, end to end on this machine: makes two builds of the product with the build fixture,
# serves them from the stand-in web services on 127.0.0.1, installs the first build into "run/Corvida 12/" and
# then updates it to the second, showing what was added, changed and deleted, and the analytics session each
# run uploads (the run allows analytics). Then it installs the second build from the content network into
# "run/Corvida 12 (content network)/": the program prints the identity service's sign-in address, and this
# script plays the user's browser with curl (the stand-in approves its test user at once and redirects to the
# program's loopback listener). The services are stopped at the end, also when a step fails.
set -euo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$here" && cd "$build" && pwd)
install="$here/run/Corvida 12"
work="$here/run/work"
mkbuild="$build/tools/corvida-mkbuild"
standin="$build/tools/corvida-standin"
headless="$build/app/Installer-f/corvida-headless-install"

rm -rf "$work"
mkdir -p "$work/tree_100" "$work/tree_200" "$work/root" "$work/logs"

# Two builds of a small product: build 200 changes some files, adds some and drops some (with a folder that
# the update leaves empty).
make_tree() { # folder, build
    local t=$1 b=$2
    mkdir -p "$t/Aircraft/Glider" "$t/Resources/plugins" "$t/Scenery/+40-080" "$t/Output"
    printf 'Corvida 12 build %s\n' "$b" > "$t/Corvida 12.bin"
    head -c 300000 /dev/urandom > "$t/Aircraft/Glider/Glider.acf"
    printf 'glider livery, unchanged\n' > "$t/Aircraft/Glider/livery.txt"
    printf 'read me for build %s\n' "$b" > "$t/Read Me.txt"
    head -c 200000 /dev/zero | tr '\0' 'x' > "$t/Scenery/+40-080/+44-074.scn"
    if [ "$b" = 100 ]; then
        printf 'an old plugin\n' > "$t/Resources/plugins/old_plugin.plugin"
        printf 'kept until build 200\n' > "$t/Resources/retired.txt"
    else
        mkdir -p "$t/Aircraft/Jet"
        head -c 150000 /dev/urandom > "$t/Aircraft/Jet/Jet.acf"
        printf 'new in build 200\n' > "$t/Resources/new_file.txt"
    fi
}
make_tree "$work/tree_100" 100
make_tree "$work/tree_200" 200
cp "$work/tree_100/Aircraft/Glider/livery.txt" "$work/tree_200/Aircraft/Glider/livery.txt"
cp "$work/tree_100/Scenery/+40-080/+44-074.scn" "$work/tree_200/Scenery/+40-080/+44-074.scn"
rmdir "$work/tree_100/Output" "$work/tree_200/Output"

"$mkbuild" --root="$work/root" --build="100:$work/tree_100" --build="200:$work/tree_200" \
    --pack=Aircraft/:folder --pack="Read Me.txt:raw" --default_pack=file >/dev/null

standin_pid=
stop_standin() {
    if [ -n "$standin_pid" ]; then
        kill "$standin_pid" 2>/dev/null || true
        wait "$standin_pid" 2>/dev/null || true
        standin_pid=
    fi
}
trap stop_standin EXIT

# Starts the stand-in with one build's server list and sets $lookup to its address; with a second argument
# "tls" also its HTTPS listener (the identity and signing services and the content network), whose address
# goes to $services.
start_standin() { # build number [tls]
    stop_standin
    local out="$work/standin_$1.out"
    local tls=()
    [ "${2:-}" = tls ] && tls=(--ca_dir="$work/ca")
    "$standin" --port=0 --root="$work/root" --server_list="$work/root/server_list_12_$1.txt" \
        --request_log="$work/requests_$1.jsonl" "${tls[@]}" >"$out" 2>&1 &
    standin_pid=$!
    local port=
    for _ in $(seq 1 100); do
        port=$(sed -n 's/^listening http=\([0-9]*\).*/\1/p' "$out" | head -n 1)
        [ -n "$port" ] && break
        sleep 0.1
    done
    services="https://127.0.0.1:$(sed -n 's/^listening http=[0-9]* https=\([0-9]*\).*/\1/p' "$out" | head -n 1)"
    if [ -z "$port" ]; then
        echo "run: the stand-in services did not start:" >&2
        cat "$out" >&2
        exit 1
    fi
    lookup="http://127.0.0.1:$port"
    echo "== Stand-in services at $lookup serve build $1"
}

# The analytics uploads the stand-in received, from its request log, with the status it answered.
show_analytics() { # build number
    local uploads
    uploads=$(grep -F '"path":"/_lookup_12_/analytics.html"' "$work/requests_$1.jsonl" 2>/dev/null || true)
    if [ -z "$uploads" ]; then
        echo "== No analytics session reached the stand-in"
        return
    fi
    echo "$uploads" | sed -n 's/.*"status":\([0-9]*\).*/== Analytics session uploaded to the stand-in (HTTP \1)/p'
}

install_build() { # build number
    start_standin "$1"
    "$headless" --lookup_server="$lookup" --install_folder="$install" --log_folder="$work/logs" \
        --no_known_installs --allow_analytics | grep -v -e '^Checksum Reader:' -e '^Checksum calc:' \
        -e '^Start time:' -e '^end time:' -e ': [0-9.]*% wait input' || return 1
    stop_standin
    show_analytics "$1"
}

echo "== Installing build 100 into $install"
rm -rf "$install"
install_build 100
echo
echo "== Updating to build 200"
install_build 200
echo
echo "== The installation now:"
(cd "$install" && find . -type f | sed 's|^\./||' | sort)

# The content network: the program signs the account in through the printed address, which curl opens as the
# user's browser would, following the identity service's redirect to the program's loopback listener. The
# account's store lives in a data folder of the run's own, so every run signs in afresh.
cn_install="$here/run/Corvida 12 (content network)"
echo
echo "== Installing build 200 from the content network into $cn_install"
rm -rf "$cn_install" "$work/data"
start_standin 200 tls
cn_out="$work/content_network.out"
XDG_DATA_HOME="$work/data" "$headless" --content_network --lookup_server="$lookup" \
    --identity_server="$services" --signing_server="$services" --ca_bundle="$work/ca/ca.pem" \
    --install_folder="$cn_install" --log_folder="$work/logs" --no_known_installs --sign_in_wait=60 \
    >"$cn_out" 2>&1 &
cn_pid=$!
address=
for _ in $(seq 1 300); do
    address=$(sed -n '/^To sign in, open this address in a browser:/{n;s/^ *//;p;q}' "$cn_out")
    [ -n "$address" ] && break
    kill -0 "$cn_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$address" ]; then
    wait "$cn_pid" || true
    echo "run: the program printed no sign-in address:" >&2
    cat "$cn_out" >&2
    exit 1
fi
echo "== The program asks the user to open: ${address%%\?*}?..."
echo "== Opening it with curl as the browser"
curl -sS -L --cacert "$work/ca/ca.pem" -o /dev/null -w '== The loopback listener answered HTTP %{http_code}\n' "$address"
status=0
wait "$cn_pid" || status=$?
grep -v -e '^Checksum Reader:' -e '^Checksum calc:' -e '^Start time:' -e '^end time:' -e ': [0-9.]*% wait input' \
    -e '^To sign in, open this address' -e '^  https://' "$cn_out" || true
[ "$status" = 0 ] || { echo "run: the content-network install failed ($status)" >&2; exit 1; }
signed=$(grep -c -F '"path":"/v1/sim-download"' "$work/requests_200.jsonl" || true)
fetched=$(grep -c -F '"path":"/cdn/' "$work/requests_200.jsonl" || true)
echo "== The signing service signed $signed request(s); the content network served $fetched file(s)"
stop_standin
