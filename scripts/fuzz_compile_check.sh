#!/usr/bin/env bash
# Checks that every source the fuzz targets use compiles with clang, as `make fuzz` compiles it (the same
# configuration, flags and sanitizers), without making code or linking: each compile of the fuzzing build runs
# with -fsyntax-only through the compiler cache, so a repeated check costs little. A source that builds with GCC
# alone (the test builds) would otherwise break `make fuzz` unseen. The files the build generates to be included
# (the shader digests, the Unicode roles table) are taken from a build that has made them, since they do not depend
# on the compiler; sources the build generates (embedded resources) are left out.
#   scripts/fuzz_compile_check.sh BUILD_DIR GENERATED_INCLUDE_DIRS [JOBS]
# GENERATED_INCLUDE_DIRS: one folder, or several joined by ':'.
set -euo pipefail

build=${1:?usage: scripts/fuzz_compile_check.sh BUILD_DIR GENERATED_INCLUDE_DIRS [JOBS]}
generated_dirs=${2:?usage: scripts/fuzz_compile_check.sh BUILD_DIR GENERATED_INCLUDE_DIRS [JOBS]}
jobs=${3:-1}
source=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)
generated_includes=""
IFS=: read -r -a generated_list <<<"$generated_dirs"
for dir in "${generated_list[@]}"; do
    generated_includes="$generated_includes -I$(realpath -m "$dir")"
done

# Configured afresh each time (quick once made), so that the commands follow the tree's build files.
if ! CC=clang CXX=clang++ cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVIDA_SANITIZE=address,undefined -DCORVIDA_FUZZING=ON -DCORVIDA_BUILD_TESTS=OFF >"$build/configure.log" 2>&1; then
    cat "$build/configure.log" >&2
    echo "fuzz compile check: the fuzzing build could not be configured with clang" >&2
    exit 1
fi

# Each C++ compile of the fuzz targets and the libraries they link: the object and its dependency file give way to
# -fsyntax-only, and the generated files' folders go last on the include path.
commands="$build/syntax_commands.txt"
ninja -C "$build" -t commands corvida_fuzzers \
    | grep -E ' -c [^ ]+\.(cpp|cxx|cc)$' \
    | grep -vE " -c $build/[^ ]*_resources\.cpp$" \
    | sed -E "s# -MD -MT [^ ]+ -MF [^ ]+##; s# -o [^ ]+ -c #$generated_includes -fsyntax-only #" >"$commands"
count=$(wc -l <"$commands")
if [ "$count" -eq 0 ]; then
    echo "fuzz compile check: the fuzzing build lists no compile command" >&2
    exit 1
fi

failures="$build/failures"
rm -rf "$failures"
mkdir -p "$failures"
check_one() { # "number command": the command as ninja runs it, through the shell
    local number=${1%% *} command=${1#* }
    if (cd "$build" && sh -c "$command") >"$failures/$number.log" 2>&1; then
        rm -f "$failures/$number.log"
    else
        printf '%s\n' "$command" >>"$failures/$number.log"
    fi
}
export -f check_one
export build failures

nl -ba -w1 -s' ' "$commands" | xargs -d '\n' -n 1 -P "$jobs" bash -c 'check_one "$0"'
broken=$(find "$failures" -name '*.log' | wc -l)
if [ "$broken" -ne 0 ]; then
    cat "$failures"/*.log >&2
    echo "fuzz compile check: $broken of $count sources of the fuzz targets do not compile with clang" >&2
    exit 1
fi
echo "fuzz compile check: $count sources of the fuzz targets compile with clang"
