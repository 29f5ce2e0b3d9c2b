#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the stand-in services need.
# Idempotent: when every package is present (and Mesa's Vulkan driver is new enough) nothing is fetched.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libssl-dev openssl libcurl4-openssl-dev libjsoncpp-dev
    zlib1g-dev libminizip-dev libcpp-httplib-dev libzstd-dev
    libboost-dev ccache
    # The linker of the test builds (cmake/corvida.cmake).
    mold
    zip unzip iputils-ping traceroute
    # The whole-process benchmarks: the child's resource use (GNU time) and the scripted alternatives (curl).
    time curl
    # The window system (X11 with its keyboard, monitor and cursor extensions), dialogs, the web view (WebKitGTK),
    # and the X server the graphics tests start for themselves.
    libx11-dev libxkbcommon-dev libxkbcommon-x11-dev libxrandr-dev libxcursor-dev libxfixes-dev libxtst-dev xvfb xauth libgtk-3-dev libwebkit2gtk-4.1-dev
    # Vulkan: the loader and headers, volk, the tools, the shader compiler.
    libvulkan-dev libvulkan-volk-dev vulkan-tools glslc vulkan-validationlayers
    # Images, fonts and texture compression.
    libpng-dev libjpeg62-turbo-dev libfreetype-dev libstb-dev fonts-noto-core fonts-noto-cjk fonts-dejavu-core
    fonts-roboto-unhinted
    # make run: whether a display answers (xdpyinfo); without one it runs under xvfb-run.
    x11-utils
    # The UI flow runs (scripts/ui_flow.sh): a free port for each installer's local web server.
    python3-minimal
    # A common media tool that reads the movies the screen captures write.
    mediainfo
    # The start-up tests count the system files a run opens.
    strace
)

# make fuzz builds the fuzz targets with clang's libFuzzer.
if [ "${1:-}" = fuzz ]; then
    packages+=(clang libclang-rt-14-dev)
fi

# The Vulkan driver is Mesa's CPU driver (lavapipe) from the backports suite: bookworm's own 22.3 lacks what the
# renderer needs of a device (dynamic indexing of sampled image arrays, clustered subgroup operations).
mesa_package=mesa-vulkan-drivers
mesa_suite=bookworm-backports
mesa_min_major=25
mesa_sources=/etc/apt/sources.list.d/corvida-backports.sources

installed_version() { # package; prints its version when installed, nothing otherwise
    local status
    status=$(dpkg-query -W -f='${Status}\t${Version}' "$1" 2>/dev/null) || return 0
    case "$status" in
        "install ok installed"$'\t'*) printf '%s\n' "${status#*$'\t'}" ;;
    esac
}

missing=()
for p in "${packages[@]}"; do
    if [ -z "$(installed_version "$p")" ]; then
        missing+=("$p")
    fi
done

# The world map's geographic data (resources/skins draws the map from it at the build): Natural Earth's
# public-domain land and countries as TopoJSON, from the npm package world-atlas, in a fixed folder. npm itself
# comes from Debian when the machine has none.
world_atlas_package=world-atlas@2.0.2
world_atlas_prefix=/usr/local/share/corvida/world-atlas
world_atlas_file=$world_atlas_prefix/node_modules/world-atlas/countries-50m.json
atlas_needed=false
if [ ! -f "$world_atlas_file" ]; then
    atlas_needed=true
    if ! command -v npm >/dev/null 2>&1; then
        missing+=(npm)
    fi
fi

new_enough() { # version; true when its release (after any epoch) is mesa_min_major or later
    local major=${1#*:}
    major=${major%%.*}
    [[ "$major" =~ ^[0-9]+$ ]] && [ "$major" -ge "$mesa_min_major" ]
}

mesa_version=$(installed_version "$mesa_package")
mesa_needed=false
if ! new_enough "$mesa_version"; then
    mesa_needed=true
fi

if [ ${#missing[@]} -eq 0 ] && [ "$mesa_needed" = false ] && [ "$atlas_needed" = false ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    if [ ${#missing[@]} -ne 0 ]; then
        echo "setup: these Debian packages are missing: ${missing[*]}" >&2
    fi
    if [ "$mesa_needed" = true ]; then
        echo "setup: $mesa_package ${mesa_min_major}.x from $mesa_suite is needed" \
            "(installed: ${mesa_version:-none})" >&2
    fi
    if [ "$atlas_needed" = true ]; then
        echo "setup: the world map's data $world_atlas_file is missing (npm package $world_atlas_package)" >&2
    fi
    echo "setup: run 'make setup' as root (or install them with apt-get)" >&2
    exit 1
fi

# Prints the URIs and Signed-By of the machine's own entry for the Debian archive ("bookworm"), one field a
# line as "URIs: ..." and "Signed-By: ..." (a key written into the field keeps its continuation lines), so
# that the backports suite comes from the same mirror under the same key.
debian_archive_entry() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        if [ ! -f "$f" ] || [ "$f" = "$mesa_sources" ]; then
            continue
        fi
        awk '
            function flush() {
                if (types ~ /(^|[ \t])deb([ \t]|$)/ && suites ~ /(^|[ \t])bookworm([ \t]|$)/ &&
                    enabled !~ /^[ \t]*no[ \t]*$/ && uris != "" && !done) {
                    print "URIs:" uris
                    if (signed != "") print "Signed-By:" signed
                    done = 1
                }
                types = suites = uris = signed = enabled = ""; field = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/ { if (field == "signed-by") signed = signed "\n" $0; next }
            {
                name = tolower(substr($0, 1, index($0, ":") - 1)); value = substr($0, index($0, ":") + 1)
                field = name
                if (name == "types") types = value
                else if (name == "suites") suites = value
                else if (name == "uris") uris = value
                else if (name == "signed-by") signed = value
                else if (name == "enabled") enabled = value
            }
            END { flush() }
        ' "$f"
    done
    if [ -f /etc/apt/sources.list ]; then
        # One-line form: deb [options] uri suite components...
        awk '
            $1 != "deb" { next }
            {
                opts = ""; i = 2
                if ($2 ~ /^\[/) {
                    while (i <= NF) { opts = opts " " $i; if ($i ~ /\]$/) { i++; break } i++ }
                }
                if ($(i + 1) != "bookworm") next
                print "URIs: " $i
                if (match(opts, /signed-by=[^] ]+/)) print "Signed-By: " substr(opts, RSTART + 10, RLENGTH - 10)
                exit
            }
        ' /etc/apt/sources.list
    fi
}

export DEBIAN_FRONTEND=noninteractive
apt_install=(apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300)

if [ "$mesa_needed" = true ] && ! grep -qsE -- "^[^#]*[[:space:]]$mesa_suite([[:space:]]|$)" /etc/apt/sources.list \
    /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; then
    entry=$(debian_archive_entry | awk '/^URIs:/ { if (seen++) exit } { print }')
    if ! grep -q '^URIs:' <<<"$entry"; then
        echo "setup: no Debian archive entry for bookworm in /etc/apt/sources.list(.d); cannot enable $mesa_suite" >&2
        exit 1
    fi
    echo "setup: enabling $mesa_suite in $mesa_sources"
    tmp=$(mktemp "$mesa_sources.XXXXXX")
    {
        echo "# Written by Corvida's setup: Mesa's Vulkan CPU driver comes from this suite."
        echo "Types: deb"
        printf '%s\n' "$entry" | grep '^URIs:'
        echo "Suites: $mesa_suite"
        echo "Components: main"
        printf '%s\n' "$entry" | sed -n '/^Signed-By:/,$p'
    } >"$tmp"
    chmod 0644 "$tmp"
    mv "$tmp" "$mesa_sources"
fi

apt-get update -qq
if [ ${#missing[@]} -ne 0 ]; then
    echo "setup: installing ${missing[*]}"
    "${apt_install[@]}" "${missing[@]}"
fi
if [ "$mesa_needed" = true ]; then
    echo "setup: installing $mesa_package from $mesa_suite (installed: ${mesa_version:-none})"
    "${apt_install[@]}" -t "$mesa_suite" "$mesa_package"
    mesa_version=$(installed_version "$mesa_package")
    if ! new_enough "$mesa_version"; then
        echo "setup: $mesa_package is ${mesa_version:-not installed} after installing from $mesa_suite;" \
            "${mesa_min_major}.x is needed" >&2
        exit 1
    fi
fi
if [ "$atlas_needed" = true ]; then
    echo "setup: installing $world_atlas_package into $world_atlas_prefix"
    mkdir -p "$world_atlas_prefix"
    npm install --prefix "$world_atlas_prefix" --no-audit --no-fund --no-update-notifier "$world_atlas_package"
    if [ ! -f "$world_atlas_file" ]; then
        echo "setup: $world_atlas_file is missing after installing $world_atlas_package" >&2
        exit 1
    fi
fi
