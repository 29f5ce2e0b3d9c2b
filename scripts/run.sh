#!/usr/bin/env bash
# The program's main job. Until the install engine can run an install end to end, this shows the
# program's usage text.
set -euo pipefail
build=${1:-build/release}
exec "$build/app/Installer-f/corvida-installer" --help
