#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the stand-in services need.
# Idempotent: when every package is present nothing is fetched.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    libssl-dev openssl libcurl4-openssl-dev libjsoncpp-dev
    zlib1g-dev libminizip-dev libcpp-httplib-dev libzstd-dev
    libboost-dev ccache
    zip unzip iputils-ping traceroute
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these Debian packages are missing: ${missing[*]}" >&2
    echo "setup: run 'make setup' as root (or install them with apt-get)" >&2
    exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
