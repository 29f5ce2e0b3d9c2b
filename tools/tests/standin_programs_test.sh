#!/usr/bin/env bash
# The two programs as scripts use them: corvida-mkbuild makes a build, corvida-standin serves it and names
# its ports on the first line of its output, and ends cleanly on SIGTERM.
set -euo pipefail
standin=$1
mkbuild=$2

work=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/err" ] && cat "$work/err" >&2; exit 1; }

"$standin" --help >/dev/null || fail "--help"
set +e
"$standin" --no_such_option 2>/dev/null; [ $? -eq 2 ] || fail "an unknown option must give status 2"
"$mkbuild" --root="$work/x" --build=abc 2>/dev/null; [ $? -eq 2 ] || fail "a bad --build must give status 2"
set -e

mkdir -p "$work/tree/Data"
printf 'hello' >"$work/tree/a.txt"
printf 'data' >"$work/tree/Data/b.txt"
"$mkbuild" --root="$work/root" --build=10:"$work/tree" --pack=Data/:folder --default_pack=raw >/dev/null \
    || fail "corvida-mkbuild"
[ -f "$work/root/build_10/directory.txt.zip" ] && [ -f "$work/root/build_10/Data.zip" ] \
    && [ -f "$work/root/server_list_12.txt" ] || fail "the build folder is incomplete"

"$standin" --root="$work/root" --ca_dir="$work/ca" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 200); do [ -s "$work/out" ] && break; sleep 0.05; done
line=$(head -n1 "$work/out")
[[ $line =~ ^listening\ http=([0-9]+)\ https=([0-9]+)$ ]] || fail "first line: '$line'"
http=${BASH_REMATCH[1]}
https=${BASH_REMATCH[2]}
[ "$https" -gt 0 ] || fail "no HTTPS port with --ca_dir"
[ -f "$work/ca/ca.pem" ] || fail "no CA certificate in --ca_dir"

get() { # path -> the whole reply, headers included
    exec 3<>"/dev/tcp/127.0.0.1/$http"
    printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$1" >&3
    cat <&3
    exec 3<&-
}
list=$(get /_lookup_12_/server_list_12.txt)
grep -q "^SERVER 127.0.0.1:$http" <<<"$list" || fail "server list: $list"
grep -q "^FULL https://127.0.0.1:$https/cdn/build_10" <<<"$list" || fail "server list: $list"
get /mirrors/m1/build_10/a.txt | head -n1 | grep -q ' 200 ' || fail "mirror file"
get /cdn/build_10/a.txt | head -n1 | grep -q ' 403 ' || fail "unsigned content-network URL"

kill -TERM "$pid"
wait "$pid" || fail "corvida-standin did not end cleanly on SIGTERM"
pid=
echo "ok"
