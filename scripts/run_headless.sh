#!/usr/bin/env bash
# The program's main job through the headless installer, end to end on this machine: serves the two builds of
# run_common.sh from the stand-in web services on 127.0.0.1, installs the first build into "run/Corvida 12/" and
# then updates it to the second, showing what was added, changed and deleted, and the analytics session each
# run uploads (the run allows analytics). Then it installs the second build from the content network into
# "run/Corvida 12 (content network)/": the program prints the identity service's sign-in address, and this
# script plays the user's browser with curl (the stand-in approves its test user at once and redirects to the
# program's loopback listener). The services are stopped at the end, also when a step fails.
set -euo pipefail
source "$(dirname "$0")/run_common.sh"
headless="$build/app/Installer-f/programs/corvida-headless-install"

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
