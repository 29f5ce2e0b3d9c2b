#!/usr/bin/env bash
# The program's main job as a user meets it: the windowed installer against the stand-in web services on
# 127.0.0.1 (the two builds of run_common.sh). First a new install from the content network into
# "run/Corvida 12/" from the menu of a machine without an installation (the sign-in included), then an update of
# that installation to the second build from the mirror servers, started the way the simulator starts it (its
# folder as the argument).
#
# With a display ($DISPLAY answers xdpyinfo), the window opens on it and the user clicks through both; without
# one, or with CORVIDA_RUN_HEADLESS=1, the same runs under a private X server (xvfb-run) driven by the UI scripts
# in scripts/run_ui/, printing each step and writing a screenshot of every screen to run/screenshots/.
#
# The run keeps the machine's own state out of it: the installer's preferences and its registry of known
# installations live in run/work/data (XDG_DATA_HOME), its log in run/work/desktop (XDG_DESKTOP_DIR), and its home
# folder, where a new installation goes by default, is run/. The sign-in step opens the program's own browser
# window on the stand-in identity service's sign-in page, whose "Sign in" button approves the test user and
# redirects to the program's loopback listener; the UI script presses it and closes the window.
set -euo pipefail
source "$(dirname "$0")/run_common.sh"
installer="$build/app/Installer-f/programs/corvida-installer"
shots="$here/run/screenshots"

windowed=0
if [ "${CORVIDA_RUN_HEADLESS:-}" != 1 ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    windowed=1
fi

mkdir -p "$work/data" "$work/desktop"
export XDG_DATA_HOME="$work/data" XDG_DESKTOP_DIR="$work/desktop"
registry="$work/data/corvida_install_12.txt"

# The UI script of the tree with the run's folders filled in; its path.
ui_script() { # name
    local text
    text=$(<"$here/scripts/run_ui/$1.txt")
    text=${text//@SHOTS@/"$shots"}
    printf '%s\n' "$text" >"$work/$1.txt"
    printf '%s' "$work/$1.txt"
}

# Runs the installer with the stand-in's services and the arguments: on the display, or under xvfb-run with the UI
# script. Its steps are printed as they come (the lines starting "== ", which the UI scripts echo, the
# screenshots and any failed check); the whole output stays in run/work/<script>.out.
run_installer() { # UI script name, arguments...
    local script=$1
    shift
    local out="$work/$script.out" status
    # The home folder is where a new installation goes unless the user picks another place: run/ for this run.
    local command=(env HOME="$here/run" XDG_CACHE_HOME="${XDG_CACHE_HOME:-$HOME/.cache}"
        XDG_CONFIG_HOME="${XDG_CONFIG_HOME:-$HOME/.config}"
        "$installer" --lookup_server="$lookup" --identity_server="$services" --signing_server="$services"
        --ca_bundle="$work/ca/ca.pem" "$@")
    if [ "$windowed" = 1 ]; then
        # The display's X authority stays the user's own.
        command=(env XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}" "${command[@]}")
    else
        command=(xvfb-run -a -s "-screen 0 1280x1024x24" "${command[@]}" --ui_script="$(ui_script "$script")")
    fi
    set +e
    # In the screenshot folder, where the screenshot a failed check takes lands too.
    (cd "$shots" && exec "${command[@]}") 2>&1 | tee "$out" | grep --line-buffered -e '^== ' -e '^Screenshot written: ' -e '^Test failed' \
        -e '^ERROR' | sed -u "s|^Screenshot written: $here/|   screenshot |"
    status=${PIPESTATUS[0]}
    set -e
    if grep -q '^Test failed' "$out"; then
        echo "run: the $script run failed a check (its output: $out)" >&2
        return 1
    fi
    if [ "$status" != 0 ]; then
        echo "run: the installer ended with status $status (its output: $out)" >&2
        return 1
    fi
}

rm -rf "$install" "$shots"
mkdir -p "$shots"
if [ "$windowed" = 1 ]; then
    echo "== The installer opens its window on $DISPLAY. In it:"
    echo "   1. choose \"Install an Corvida Product Purchase\", then \"Launch Login Browser\"; in the browser window"
    echo "      press \"Sign in\" and close it once it says you are signed in; agree to the licence and keep Continue until the install has finished; the installation goes into"
    echo "      $here/run/ as \"Corvida 12\" unless you pick another place;"
    echo "   2. close the window (or Quit); the update of that installation opens next."
fi

echo "== New install of build 100 from the content network"
start_standin 100 tls --auto_approve=0
run_installer new_install
stop_standin
# The installation the new install made: the one line of the run's own registry.
updated=$install
if [ -s "$registry" ]; then
    updated=$(head -n 1 "$registry")
    echo "== The installer registered the installation: $updated"
fi
[ -f "$updated/Corvida 12.bin" ] || { echo "run: the new install left no installation at $updated" >&2; exit 1; }
echo "== It holds: $(cat "$updated/Corvida 12.bin")"

echo
if [ "$windowed" = 1 ]; then
    echo "== The installer opens again, as the simulator starts it, to update $updated: Continue through it, then"
    echo "   close the window."
fi
echo "== Update to build 200 from the mirror servers"
start_standin 200 tls
run_installer update "${updated%/}/"
stop_standin
echo "== It holds: $(cat "$updated/Corvida 12.bin")"
echo
echo "== The installation now:"
(cd "$updated" && find . -type f | sed 's|^\./||' | sort)
if [ "$windowed" = 0 ]; then
    echo
    echo "== Screenshots of every screen in $shots"
fi
echo "== The installer's log: $work/desktop"
