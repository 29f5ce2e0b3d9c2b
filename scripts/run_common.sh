# What both runs of the program's main job share (sourced by run.sh and run_headless.sh, with the build folder as
# $1): two builds of a small product made with the build fixture into run/work/root, and the stand-in web services
# on 127.0.0.1 that serve them, stopped when the run ends, also when a step fails.
build=${1:-build/release}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$here" && cd "$build" && pwd)
install="$here/run/Corvida 12"
work="$here/run/work"
mkbuild="$build/tools/corvida-mkbuild"
standin="$build/tools/corvida-standin"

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
# goes to $services. Further arguments go to the stand-in as they are.
start_standin() { # build number [tls [stand-in options...]]
    stop_standin
    local out="$work/standin_$1.out"
    local tls=()
    [ "${2:-}" = tls ] && tls=(--ca_dir="$work/ca")
    "$standin" --port=0 --root="$work/root" --server_list="$work/root/server_list_12_$1.txt" \
        --request_log="$work/requests_$1.jsonl" "${tls[@]}" "${@:3}" >"$out" 2>&1 &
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

