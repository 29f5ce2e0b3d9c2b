#!/usr/bin/env bash
# Runs one installer flow as a user meets it: the windowed installer of a build tree, driven by its UI script
# (app/Installer-f/programs/tests/ui_flows/<flow>.txt) under an X server of the run's own, against the stand-in web
# services on 127.0.0.1, then checks what the flow left on disk: the installation file by file against the
# build the stand-in served, the folders of a stopped or refused install, the preference files.
#
#   scripts/ui_flow.sh BUILD_DIR FLOW [OUT_DIR [LANG]]
#
# Everything the run touches is its own: the X server (Xvfb picks a free display and says which), the stand-in
# (free ports, read from its first line), the home folder, the XDG folders where the installer keeps its
# preferences, its registry of installations and its log, and the temporary folder; so flows run side by side.
# OUT_DIR/FLOW (default BUILD_DIR/ui_flows/FLOW) keeps the screenshots, the installer's output and its log. All
# processes started here end, and the work folder goes, on every way out.
#
# LANG (or the environment's UI_FLOW_LANG when the argument is absent), a language code other than en ("de",
# "ja"...), runs the flow in that language: the installer gets "--lang=LANG --missing_strings", the texts the
# UI script looks for on screen become that language's through its translation file (corvida-flow-lang of the
# build tree; texts typed, paths and product names stay), the preference files expected on disk name the
# language's index, and the run fails when the installer recorded texts without a translation ("Untranslated
# Strings.txt"), which it lists. The outputs then go to OUT_DIR/FLOW.LANG (screenshots in its screenshots/).
# UI_FLOW_LANG_TOOL names another corvida-flow-lang than the build tree's (for a build tree without one).
#
# The exit status is 0 when the installer ended by itself with status 0, its output holds no failed check
# ("Test failed") and the folders are as the flow expects; 77 when the flow needs what this machine lacks (a
# mount namespace for the small disk); 1 otherwise, with the reason on standard error.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 BUILD_DIR FLOW [OUT_DIR [LANG]]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
flow=$2
lang=${4:-${UI_FLOW_LANG:-en}}
src=$(cd "$(dirname "$0")/.." && pwd)
script_source="$src/app/Installer-f/programs/tests/ui_flows/$flow.txt"
out="${3:-$build/ui_flows}/$flow"
[ "$lang" = en ] || out="$out.$lang"
installer="$build/app/Installer-f/programs/corvida-installer"
mkbuild="$build/tools/corvida-mkbuild"
standin="$build/tools/corvida-standin"
flow_lang=${UI_FLOW_LANG_TOOL:-$build/tools/corvida-flow-lang}
[ -f "$script_source" ] || { echo "ui_flow: no UI script $script_source" >&2; exit 2; }
programs=("$installer" "$mkbuild" "$standin")
[ "$lang" = en ] || programs+=("$flow_lang")
for program in "${programs[@]}"; do
    [ -x "$program" ] || { echo "ui_flow: $program is not built" >&2; exit 2; }
done
# The language's index: the value of its "_lang" preference.
lang_index=0
if [ "$lang" != en ]; then
    lang_index=$("$flow_lang" --index="$lang") || exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ui_flow.$flow.XXXXXX")
pids=()
cleanup() {
    local status=$?
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

fail() {
    echo "ui_flow $flow: $*" >&2
    exit 1
}

rm -rf "$out"
mkdir -p "$out/screenshots" "$work/home" "$work/data" "$work/desktop" "$work/config" "$work/cache" "$work/tmp" \
    "$work/bin" "$work/root"
home="$work/home"
registry="$work/data/corvida_install_12.txt"

# The UI script in the run's language: the texts it looks for on screen translated (the tool names those the
# language's file does not know; they stay as written).
script_text=$script_source
if [ "$lang" != en ]; then
    script_text="$out/$flow.$lang.txt"
    # The translation file the installer embeds: the one in the resources of the tree it was built from.
    build_source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
    resources=()
    [ -n "$build_source" ] && resources=(--resources="$build_source/resources")
    "$flow_lang" --lang="$lang" "${resources[@]}" "$script_source" "$script_text" 2>"$out/flow_lang.err" \
        || fail "the UI script could not be put into $lang: $(cat "$out/flow_lang.err")"
fi

# ---- The X server -----------------------------------------------------------------------------------------------

# Xvfb writes its display number to the descriptor once it accepts connections.
mkfifo "$work/xvfb.fifo"
exec 3<>"$work/xvfb.fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
pids+=($!)
display=
read -r -t 60 -u 3 display || true
exec 3>&-
[ -n "$display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.out")"
export DISPLAY=":$display"

# ---- The builds -------------------------------------------------------------------------------------------------

# Three small builds of the product: 200 replaces the program and the read-me, adds a jet and drops a file; 300
# (the beta) changes the program again and drops the livery. With "scenery", the scenery tiles of four regions
# come with every build.
make_tree() { # folder, build, [scenery]
    local t=$1 b=$2
    mkdir -p "$t/Aircraft/Glider" "$t/Resources"
    printf 'Corvida 12 build %s\n' "$b" >"$t/Corvida 12.bin"
    head -c 4000 /dev/urandom >"$t/Aircraft/Glider/Glider.acf"
    printf 'read me for build %s\n' "$b" >"$t/Read Me.txt"
    [ "$b" = 300 ] || printf 'glider livery\n' >"$t/Aircraft/Glider/livery.txt"
    if [ "$b" = 100 ]; then
        printf 'kept until build 200\n' >"$t/Resources/retired.txt"
    else
        mkdir -p "$t/Aircraft/Jet"
        head -c "${jet_bytes:-3000}" /dev/urandom >"$t/Aircraft/Jet/Jet.acf"
    fi
    if [ "${3:-}" = scenery ]; then
        local nav="$t/Global Scenery/Corvida 12 Global Scenery/Earth nav data"
        mkdir -p "$nav/+40-080" "$nav/+40+000" "$nav/+10-010" "$nav/-40+020"
        head -c 3000 /dev/urandom >"$nav/+40-080/+45-075.dsf" # Eastern United States
        head -c 3000 /dev/urandom >"$nav/+40+000/+45+005.dsf" # Western Europe
        head -c 2000 /dev/urandom >"$nav/+10-010/+15-005.dsf" # Northwestern Africa
        head -c 2000 /dev/urandom >"$nav/-40+020/-35+025.dsf" # Southern Africa
    fi
}

# The builds named (of 100, 200 and 300, oldest first), each made from the one before it (unchanged files keep
# their bytes), served from $work/root.
make_builds() { # [scenery] build...
    local kind=
    if [ "$1" = scenery ]; then
        kind=scenery
        shift
    fi
    local args=() b previous=
    for b in "$@"; do
        make_tree "$work/tree_$b" "$b" "$kind"
        if [ -n "$previous" ]; then
            cp "$work/tree_$previous/Aircraft/Glider/Glider.acf" "$work/tree_$b/Aircraft/Glider/Glider.acf"
            [ "$previous" = 200 ] && cp "$work/tree_200/Aircraft/Jet/Jet.acf" "$work/tree_$b/Aircraft/Jet/Jet.acf"
            if [ -n "$kind" ]; then
                cp -r "$work/tree_$previous/Global Scenery/." "$work/tree_$b/Global Scenery/"
            fi
        fi
        args+=(--build="$b:$work/tree_$b")
        previous=$b
    done
    "$mkbuild" --root="$work/root" "${args[@]}" --pack=Aircraft/:folder --pack="Read Me.txt:raw" \
        --default_pack=file >/dev/null
}

# The scenery of the build's tree that a new install of it holds by default: the tiles of the preset regions the
# map opens with (here Eastern United States and Western Europe), not the two African ones; that tree, made once,
# is printed.
nav="Global Scenery/Corvida 12 Global Scenery/Earth nav data"
default_scenery_tree() { # build
    local t="$work/default_scenery_$1"
    if [ ! -d "$t" ]; then
        cp -r "$work/tree_$1" "$t"
        rm -r "$t/$nav/+10-010" "$t/$nav/-40+020"
    fi
    echo "$t"
}

# The build's tree without its scenery, as a demo installs it; printed.
without_scenery_tree() { # build
    local t="$work/no_scenery_$1"
    if [ ! -d "$t" ]; then
        cp -r "$work/tree_$1" "$t"
        rm -r "$t/Global Scenery/Corvida 12 Global Scenery"
    fi
    echo "$t"
}

# The server list naming a final build and a beta build; the manifest is the newest build's.
write_server_list() { # final build, beta build
    sed -e "s|^FINAL build_[0-9]*\$|FINAL build_$1|" -e "s|^FINAL_VERSION .*|FINAL_VERSION $1|" \
        -e "s|^BETA_VERSION .*|BETA_VERSION $2|" -e "s|^BETA \(.*\)/build_[0-9]*\$|BETA \1/build_$2|" \
        "$work/root/server_list_12_300.txt" >"$work/server_list.txt"
}

# An installation of a build, as an earlier install left it.
install_build() { # folder, build
    mkdir -p "$1"
    cp -r "$work/tree_$2/." "$1/"
}

# ---- The stand-in services --------------------------------------------------------------------------------------

lookup=
services=
# Starts the stand-in on free ports with the options given (faults, the server list); with HTTPS (the identity
# and signing services and the content network), whose test authority the installer trusts.
start_standin() { # options...
    mkfifo "$work/standin.fifo"
    exec 4<>"$work/standin.fifo"
    "$standin" --port=0 --root="$work/root" --ca_dir="$work/ca" --request_log="$out/requests.jsonl" "$@" \
        >&4 2>"$work/standin.err" &
    pids+=($!)
    local line=
    read -r -t 60 -u 4 line || true
    exec 4>&-
    [[ "$line" =~ ^listening\ http=([0-9]+)\ https=([0-9]+) ]] || fail "the stand-in did not start: $(cat "$work/standin.err")"
    lookup="http://127.0.0.1:${BASH_REMATCH[1]}"
    services="https://127.0.0.1:${BASH_REMATCH[2]}"
}

# The sign-in shows the identity service in the installer's own browser window; nothing of a run may open the
# desktop's browser, so this opener, first on PATH, only names what it is given.
install_browser() {
    cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
echo "xdg-open: \$1"
EOF
    chmod +x "$work/bin/xdg-open"
}

# ---- The installer ----------------------------------------------------------------------------------------------

# The UI script with the run's places filled in: @SHOTS@ the screenshot folder, @HOME@ the home folder (with
# its trailing slash), @INSTALL@ the installation the flow works on (with its trailing slash), @PORT@ the port
# the local web server is told to take.
ui_script() {
    local text
    text=$(<"$script_text")
    text=${text//@SHOTS@/"$out/screenshots"}
    text=${text//@HOME@/"$home/"}
    text=${text//@INSTALL@/"${installation:-}"}
    text=${text//@PORT@/"${web_port:-}"}
    text=${text//@EUROPE@/"$(map_point 18 13)"}
    text=${text//@SOUTH@/"$(map_point 20 5)"}
    text=${text//@EAST_US@/"$(map_point 10 12)"}
    text=${text//@AFRICA@/"$(map_point 17 10)"}
    printf '%s\n' "$text" >"$work/$flow.txt"
}

# The world map of the scenery screen in the window of 800 by 700 the installer opens: its lower left corner in
# the toolkit's coordinates (from the bottom of the window up).
map_left=240
map_bottom=256
# The toolkit's point at the middle of one of the map's cells of 15 pixels (column from the left, row from the
# bottom of the world, three rows below the map's edge), as "x y".
map_point() { # column, row
    echo "$((map_left + $1 * 15 + 7)) $((map_bottom + ($2 - 3) * 15 + 7))"
}

# A port of 127.0.0.1 that nothing listens on now, for the installer's local web server (the sign-in's
# redirect comes to it), which otherwise takes a fixed port that flows side by side would share. A flow sets
# web_port to give the server a port of its choice instead.
web_port=
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Runs the installer with the UI script and the arguments until it ends by itself; the command runs inside
# `wrap` when that is set (the small disk's namespace).
installer_status=
run_installer() { # arguments...
    ui_script
    # The CPU renderer draws with few threads: flows run side by side.
    local command=(env LP_NUM_THREADS=2 HOME="$home" XDG_DATA_HOME="$work/data" XDG_DESKTOP_DIR="$work/desktop"
        XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" TMPDIR="$work/tmp" PATH="$work/bin:$PATH"
        "$installer" --lookup_server="$lookup" --identity_server="$services" --signing_server="$services"
        --ca_bundle="$work/ca/ca.pem" --telnet_port=0 --web_server_port="${web_port:-$(free_port)}" --ui_script="$work/$flow.txt"
        "${lang_options[@]}" "$@")
    (cd "$out/screenshots" && exec "${wrap[@]}" "${command[@]}") >"$out/installer.out" 2>&1 &
    local installer_pid=$!
    pids+=("$installer_pid")
    installer_status=0
    wait "$installer_pid" || installer_status=$?
    cp -r "$work/desktop" "$out/desktop" 2>/dev/null || true
}
wrap=()
# Another language: chosen on the command line, every text without a translation recorded.
lang_options=()
[ "$lang" = en ] || lang_options=(--lang="$lang" --missing_strings)

# ---- The checks -------------------------------------------------------------------------------------------------

# The folder holds exactly the tree's files with the same bytes, and besides them one file for each of the
# patterns given (shell patterns of paths inside the folder).
expect_tree() { # folder, tree, patterns of extra files...
    local folder=${1%/} tree=$2
    shift 2
    [ -d "$folder" ] || fail "no installation at $folder"
    local files=() f pattern
    mapfile -t files < <(cd "$folder" && find . -type f | sed 's|^\./||')
    while IFS= read -r f; do
        [ -f "$folder/$f" ] || fail "$folder holds no $f"
        cmp -s "$tree/$f" "$folder/$f" || fail "$folder/$f differs from the build's"
    done < <(cd "$tree" && find . -type f | sed 's|^\./||')
    for f in "${files[@]}"; do
        [ -f "$tree/$f" ] && continue
        for pattern in "$@"; do
            # shellcheck disable=SC2053 # the pattern matches as a pattern
            [[ "$f" == $pattern ]] && continue 2
        done
        fail "$folder holds $f, which is not the build's"
    done
    for pattern in "$@"; do
        for f in "${files[@]}"; do
            # shellcheck disable=SC2053
            [[ "$f" == $pattern ]] && continue 2
        done
        fail "$folder holds no $pattern"
    done
}

expect_file() { # path, content
    [ -f "$1" ] || fail "no file $1"
    [ "$(cat "$1")" = "$2" ] || fail "$1 holds \"$(cat "$1")\", not \"$2\""
}

# The installer records the texts it showed without a translation in its base folder, the working folder of the
# run (the screenshot folder); in another language than English there must be none. Listed as soon as the run
# ends, so that a failed check of the script shows them too.
untranslated="$out/screenshots/Untranslated Strings.txt"
list_untranslated() {
    [ "$lang" != en ] && [ -s "$untranslated" ] || return 0
    echo "ui_flow $flow: the installer showed texts that $lang does not translate ($untranslated):" >&2
    cat "$untranslated" >&2
}

# The installer ended by itself, every check of its script passed, and it ran at least one.
expect_clean_report() {
    list_untranslated
    if grep -q '^Test failed' "$out/installer.out"; then
        fail "a check of the UI script failed:
$(grep -A2 '^Test failed' "$out/installer.out")"
    fi
    [ "$installer_status" = 0 ] || fail "the installer ended with status $installer_status (output: $out/installer.out)
$(tail -n 30 "$out/installer.out")"
    grep -q '^Test succeeded' "$out/installer.out" || fail "the UI script checked nothing"
    if [ "$lang" != en ] && [ -s "$untranslated" ]; then
        fail "$(wc -l <"$untranslated") text(s) without a translation into $lang (listed above)"
    fi
}

new_install_prefs=("Output/preferences/Corvida Analytics.prf" "Output/preferences/Corvida.prf")
# The preference files of a new installation: analytics as the user allowed them, the language of the run.
expect_new_install_prefs() { # installation
    expect_file "$1/Output/preferences/Corvida Analytics.prf" $'I\n10 Version\n_send_analytics 2'
    expect_file "$1/Output/preferences/Corvida.prf" $'I\n10 Version\n_lang '"$lang_index"
}

# ---- The flows --------------------------------------------------------------------------------------------------

# Every request to the mirror servers' paths that start with the prefix answers the fault (JSON of the stand-in's
# fault rules) for as long as the run lasts.
mirror_fault() { # mirror number, path prefix below the mirror, rule's other fields
    printf -- '--fault={"path":"/mirrors/m%s/%s*","count":0,%s}' "$1" "$2" "$3"
}

case "$flow" in
content_network_install)
    # A machine without an installation: the menu, the purchase, the sign-in, into the home folder, with the
    # scenery of the regions the map opens with.
    make_builds scenery 100
    start_standin
    install_browser
    run_installer
    expect_clean_report
    expect_tree "$home/Corvida 12" "$(default_scenery_tree 100)" "${new_install_prefs[@]}" \
        "Global Scenery/installer_receipt.json" "Output/store/*"
    expect_new_install_prefs "$home/Corvida 12"
    expect_file "$registry" "$home/Corvida 12/"
    ;;
demo_install)
    # The free demo from the mirrors, into a folder named by the user; a demo holds no scenery.
    make_builds scenery 100
    start_standin
    run_installer
    expect_clean_report
    expect_tree "$home/Corvida 12 demo" "$(without_scenery_tree 100)" "${new_install_prefs[@]}" \
        "Global Scenery/installer_receipt.json"
    expect_file "$home/Corvida 12 demo/Output/preferences/Corvida.prf" $'I\n10 Version\n_lang '"$lang_index"
    ;;
update_final | update_beta | mirror_fails)
    # An installation of build 100, updated as the simulator starts the installer (its folder the argument), to
    # the final build 200 or, with the beta box ticked, to the beta 300; with the first mirror failing, from the
    # second.
    make_builds 100 200 300
    write_server_list 200 300
    faults=()
    [ "$flow" = mirror_fails ] && faults=("$(mirror_fault 1 build_200/ '"kind":"cut","at":0')")
    start_standin --server_list="$work/server_list.txt" "${faults[@]}"
    installation="$home/Corvida 12/"
    install_build "$installation" 100
    run_installer "$installation"
    expect_clean_report
    expect_tree "$installation" "$work/tree_$([ "$flow" = update_beta ] && echo 300 || echo 200)"
    if [ "$flow" = mirror_fails ]; then
        # The update came from the second mirror.
        grep -q '"path":"/mirrors/m2/build_200/Aircraft/Jet.zip".*"status":200' "$out/requests.jsonl" \
            || fail "the second mirror did not serve the update"
    fi
    ;;
update_modified)
    # An installation of build 100 whose read-me (replaced by build 200) and retired file (dropped by build 200)
    # the user changed: the script overwrites the read-me and keeps the retired file when the installer asks.
    make_builds 100 200
    start_standin
    installation="$home/Corvida 12/"
    install_build "$installation" 100
    printf 'my own notes\n' >"$installation/Read Me.txt"
    printf 'my own edits\n' >"$installation/Resources/retired.txt"
    run_installer "$installation"
    expect_clean_report
    expect_tree "$installation" "$work/tree_200" "Resources/retired.txt"
    expect_file "$installation/Resources/retired.txt" "my own edits"
    if grep -rq "Kept the changed file" "$out/desktop"; then
        fail "the log says a changed file was kept unasked"
    fi
    ;;
servers_fail)
    # Every mirror refuses the build's files: the update writes none of them.
    make_builds 100 200
    start_standin "$(mirror_fault 1 build_200/ '"kind":"status","status":503')" \
        "$(mirror_fault 2 build_200/ '"kind":"status","status":503')"
    installation="$home/Corvida 12/"
    install_build "$installation" 100
    run_installer "$installation"
    expect_clean_report
    expect_tree "$installation" "$work/tree_100"
    ;;
second_copy)
    # One installation known already, elsewhere than the home folder, with all the scenery; the second copy goes
    # into the home folder, with the scenery of the regions the map opens with, and is known besides the first.
    make_builds scenery 100
    start_standin
    install_browser
    first="$work/first/Corvida 12/"
    install_build "$first" 100
    # A full installation, not a demo.
    mkdir -p "$first/Resources/bitmaps/Earth Orbit Textures"
    for i in $(seq 1 50); do : >"$first/Resources/bitmaps/Earth Orbit Textures/orbit_$i.dds"; done
    printf '%s\n' "$first" >"$registry"
    run_installer
    expect_clean_report
    expect_tree "$home/Corvida 12" "$(default_scenery_tree 100)" "${new_install_prefs[@]}" \
        "Global Scenery/installer_receipt.json" "Output/store/*"
    expect_tree "$first" "$work/tree_100" "Resources/bitmaps/Earth Orbit Textures/orbit_*.dds"
    expect_file "$registry" "$first"$'\n'"$home/Corvida 12/"
    ;;
aborted_install)
    # The aircraft never come from the mirrors or the content network; the user stops the demo install once and
    # the full install twice, then leaves on the licence. Each stop takes the partial installation away, and with
    # it its line in the known installations; the line of an installation on a drive that is not there now stays.
    make_builds scenery 100
    start_standin "$(mirror_fault 1 build_100/Aircraft '"kind":"delay","seconds":300')" \
        "$(mirror_fault 2 build_100/Aircraft '"kind":"delay","seconds":300')" \
        '--fault={"path":"/cdn/build_100/Aircraft*","count":0,"kind":"delay","seconds":300}'
    install_browser
    printf '%s\n' "$work/unplugged/Corvida 12/" >"$registry"
    run_installer
    expect_clean_report
    [ ! -e "$home/Corvida 12" ] || fail "the stopped install left $home/Corvida 12: $(cd "$home" && find .)"
    expect_file "$registry" "$work/unplugged/Corvida 12/"
    ;;
cancelled_licence)
    # The installer ends on the licence of a new install: nothing of the install is on disk or known.
    make_builds scenery 100
    start_standin
    install_browser
    run_installer
    expect_clean_report
    [ ! -e "$home/Corvida 12" ] || fail "the cancelled install left $home/Corvida 12: $(cd "$home" && find .)"
    [ ! -s "$registry" ] || fail "the cancelled install is known: $(cat "$registry")"
    ;;
busy_port)
    # Another program holds the local web server's port (here the stand-in's own): the notice says so before
    # the menu, the user answers it, and the installer goes on.
    make_builds 100
    start_standin
    web_port=${lookup##*:}
    run_installer
    expect_clean_report
    grep -rq "Could not bind to port $web_port" "$out/desktop" || fail "the log does not name the taken port"
    # The notice's modal frames keep the installer's pace, as its own frames after the first do: a dialog
    # waiting for its answer does not spin.
    counts=$(grep -rhoE 'Frames drawn: [0-9]+ \(presented: [0-9]+\); modal frames: [0-9]+ \(drawn: [0-9]+\); paced: [0-9]+' \
        "$out/desktop" | tail -n 1 | tr -cs '0-9' ' ' || true)
    read -r drawn _ modal _ paced <<<"$counts"
    [ -n "${paced:-}" ] || fail "the log does not count the frames"
    [ "$modal" -gt 0 ] || fail "the notice drew no modal frame"
    [ "$paced" -eq $((drawn - 1 + modal)) ] \
        || fail "$paced frames paced, not every frame after the first ($drawn drawn) and every modal frame ($modal)"
    ;;
full_disk)
    # The installation lies on a disk of 64 KB (a file system of the run's own mount namespace) and the update
    # brings a file of 200 KB: the disk-space screen refuses, and the installation stays as it was.
    jet_bytes=200000 make_builds 100 200
    start_standin
    if ! unshare -rm true 2>/dev/null; then
        echo "ui_flow $flow: skipped, no mount namespace here" >&2
        exit 77
    fi
    disk="$work/disk"
    installation="$disk/Corvida 12/"
    mkdir -p "$disk" "$work/after"
    # Inside the namespace: the small disk mounted, the installation put on it, the installer run, and what it
    # left copied out for the checks.
    cat >"$work/on_small_disk.sh" <<'EOF'
#!/bin/sh
disk=$1 tree=$2 after=$3
shift 3
mount -t tmpfs -o size=64k tmpfs "$disk" || exit 1
mkdir -p "$disk/Corvida 12" && cp -r "$tree/." "$disk/Corvida 12/" || exit 1
"$@"
status=$?
cp -r "$disk/Corvida 12/." "$after/" || exit 1
exit $status
EOF
    wrap=(unshare -rm sh "$work/on_small_disk.sh" "$disk" "$work/tree_100" "$work/after")
    run_installer "$installation"
    expect_clean_report
    expect_tree "$work/after" "$work/tree_100"
    ;;
scenery)
    # The installation holds the program's files and the tile of Southern Africa; the map adds Western Europe,
    # Eastern United States and Northwestern Africa and takes Southern Africa off.
    make_builds scenery 100
    start_standin
    install_browser
    installation="$home/Corvida 12/"
    install_build "$installation" 100
    (cd "$installation/Global Scenery/Corvida 12 Global Scenery/Earth nav data" && rm -r +40-080 +40+000 +10-010)
    # The folder a new install leaves for the simulator's own files (the sign-in keeps its store there).
    mkdir -p "$installation/Output/preferences"
    printf 'I\n10 Version\n_lang 0\n' >"$installation/Output/preferences/Corvida.prf"
    run_installer "SCN$installation"
    expect_clean_report
    rm -r "$work/tree_100/$nav/-40+020"
    # The sign-in's browser keeps its data below the installation's Output/ folder.
    expect_tree "$installation" "$work/tree_100" "Output/preferences/Corvida.prf" "Output/store/*" "Output/browser/*"
    ;;
settings)
    # The popup from the menu of a machine without an installation; the diagnostics' report lies on the
    # desktop.
    make_builds 100
    start_standin
    run_installer
    expect_clean_report
    report="$work/desktop/Corvida Network Diagnostics.txt"
    [ -s "$report" ] || fail "no diagnostics report at $report"
    grep -q "$lookup" "$report" || fail "the diagnostics report does not name the stand-in's server list"
    ;;
*)
    fail "no such flow"
    ;;
esac
if [ "$lang" = en ]; then
    echo "ui_flow $flow: passed"
else
    echo "ui_flow $flow in $lang: passed"
fi
