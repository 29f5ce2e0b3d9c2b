#!/bin/sh
# Every header of the tree compiles alone. Unity batches hide a header that leans on what an earlier file of its
# batch included; here each header is the only include of a translation unit of its own, compiled with
# -fsyntax-only (no code, no sanitizers) and the include paths and definitions of the targets of its folder.
# Run as a test (corvida_headers_alone_test in cmake/corvida.cmake):
#   headers_alone.sh [--shard <k>/<n>] <top of the tree> <work folder> <compiler> [<compiler launcher>] [-- <file>...]
# With --shard, only every n-th unit from the k-th on (k counted from 0) is compiled: the test is split into n
# shards that run side by side, each with its own lists and reports in the work folder.
#
# The work folder holds flags/<folder>/flags.txt, one argument a line, written by CMake for each folder whose
# targets compile; a header takes the file of its own folder or of the nearest folder above it. The generated
# units go to src/ there. The headers are found when the test runs, so a new header is checked without
# configuring again. Files named after "--" are checked instead (a source file too: what a build without unity
# batches would say about it).
#
# A header whose first line of code includes another header compiles that header alone as well: nothing comes
# before it in the unit. Such a leading header gets no unit of its own, which spares about a quarter of the work;
# when a unit fails, the headers it leads with are compiled alone too, so that the report names the one at fault.
#
# Prints each header that fails with the compiler's first lines about it, and fails when any does.
set -eu

# compile <file>: compiles the unit of one file; on failure writes its report to failed/ and answers 1.
compile() {
    file=$1
    folder=$(dirname "$file")
    while [ "$folder" != . ] && [ ! -f "$HEADERS_ALONE_WORK/flags/$folder/flags.txt" ]; do
        folder=$(dirname "$folder")
    done
    flags=$HEADERS_ALONE_WORK/flags/$folder/flags.txt
    unit=$HEADERS_ALONE_WORK/src/$file.cpp
    line="#include \"$file\""
    # Rewritten only when it changes, so that a compiler cache can answer for an unchanged header.
    if [ ! -f "$unit" ] || [ "$(cat "$unit")" != "$line" ]; then
        mkdir -p "$(dirname "$unit")"
        printf '%s\n' "$line" >"$unit"
    fi
    set --
    while IFS= read -r argument; do
        [ -n "$argument" ] && set -- "$@" "$argument"
    done <"$flags"
    # shellcheck disable=SC2086 # the launcher is a command or nothing
    if ! output=$($HEADERS_ALONE_LAUNCHER "$HEADERS_ALONE_CXX" "-I$HEADERS_ALONE_SOURCE" "$@" -fsyntax-only "$unit" 2>&1)
    then
        report=$HEADERS_ALONE_FAILED/$(printf '%s' "$file" | tr '/' '%')
        {
            printf '%s does not compile alone:\n' "$file"
            printf '%s\n' "$output" | head -n 15
        } >"$report"
        return 1
    fi
    return 0
}

if [ "${1:-}" = --one ]; then
    # One file, in a process of its own (run by xargs below). The context comes from the environment.
    if compile "$2"; then
        exit 0
    fi
    # The headers it leads with, each alone, in case the fault is theirs.
    leader=$2
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        leader=$(awk -v file="$leader" '$1 == file { print $2; exit }' "$HEADERS_ALONE_LEADING")
        [ -n "$leader" ] || break
        compile "$leader" || true
    done
    exit 1
fi

shard_index=0
shard_count=1
if [ "${1:-}" = --shard ]; then
    shard_index=${2%/*}
    shard_count=${2#*/}
    shift 2
fi
if [ $# -lt 3 ]; then
    echo "usage: headers_alone.sh [--shard <k>/<n>] <top of the tree> <work folder> <compiler> [<launcher>] [-- <file>...]" >&2
    exit 2
fi
HEADERS_ALONE_SOURCE=$(cd "$1" && pwd)
HEADERS_ALONE_WORK=$2
HEADERS_ALONE_CXX=$3
shift 3
HEADERS_ALONE_LAUNCHER=
if [ $# -gt 0 ] && [ "$1" != -- ]; then
    HEADERS_ALONE_LAUNCHER=$1
    shift
fi
[ $# -gt 0 ] && [ "$1" = -- ] && shift
# What one run (one shard) writes: its lists and its reports.
tag=
[ "$shard_count" -gt 1 ] && tag=.$shard_index
HEADERS_ALONE_LEADING=$HEADERS_ALONE_WORK/leading$tag.txt
HEADERS_ALONE_FAILED=$HEADERS_ALONE_WORK/failed$tag
export HEADERS_ALONE_SOURCE HEADERS_ALONE_WORK HEADERS_ALONE_CXX HEADERS_ALONE_LAUNCHER HEADERS_ALONE_LEADING \
    HEADERS_ALONE_FAILED

if [ ! -f "$HEADERS_ALONE_WORK/flags/flags.txt" ]; then
    echo "no compile flags in $HEADERS_ALONE_WORK/flags: configure the build first" >&2
    exit 2
fi

# Headers that are not meant to compile alone, with the reason: "<path> <reason>" a line.
not_alone=$(cat <<'EOF'
EOF
)

list=$HEADERS_ALONE_WORK/files$tag.txt
cd "$HEADERS_ALONE_SOURCE"
if [ $# -gt 0 ]; then
    printf '%s\n' "$@" >"$list"
    : >"$HEADERS_ALONE_LEADING"
    total=$#
else
    # Hidden folders and build trees (any folder with a CMakeCache.txt) are not the tree's sources.
    find . \( -name '.?*' -o -type d -exec test -e '{}/CMakeCache.txt' ';' \) -prune \
        -o -type f \( -name '*.h' -o -name '*.hpp' \) -print | sed 's|^\./||' | LC_ALL=C sort >"$list.all"
    printf '%s\n' "$not_alone" | awk 'NF { print $1 }' | LC_ALL=C sort >"$list.skip"
    LC_ALL=C comm -23 "$list.all" "$list.skip" >"$list.checked"
    total=$(wc -l <"$list.checked")
    # "<header> <the header its first line of code includes>", for every header that starts with an include of
    # the tree (a name without a folder lies beside the header).
    # shellcheck disable=SC2046 # the list holds paths without spaces
    awk 'FNR == 1 { done = 0 }
        done { next }
        /^[ \t]*#[ \t]*pragma[ \t]+once/ { next }
        /^[ \t]*#/ {
            done = 1
            if (match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]+"/)) {
                name = substr($0, RSTART, RLENGTH)
                sub(/^[^"]*"/, "", name)
                sub(/"$/, "", name)
                if (name !~ /\//) {
                    folder = FILENAME
                    sub(/[^\/]*$/, "", folder)
                    name = folder name
                }
                print FILENAME, name
            }
        }' $(cat "$list.checked") | LC_ALL=C sort >"$HEADERS_ALONE_LEADING"
    awk '{ print $2 }' "$HEADERS_ALONE_LEADING" | LC_ALL=C sort -u >"$list.led"
    LC_ALL=C comm -23 "$list.checked" "$list.led" | awk -v k="$shard_index" -v n="$shard_count" '(NR - 1) % n == k' >"$list"
    rm -f "$list.all" "$list.skip" "$list.checked" "$list.led"
fi

rm -rf "$HEADERS_ALONE_FAILED"
mkdir -p "$HEADERS_ALONE_FAILED"
jobs=${CORVIDA_HEADER_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 4 ] && jobs=4
count=$(wc -l <"$list")
# xargs answers 123 when some of its commands failed; the reports say which.
status=0
xargs -P "$jobs" -n 1 sh "$0" --one <"$list" || status=$?

failed=$(find "$HEADERS_ALONE_FAILED" -type f | LC_ALL=C sort)
if [ -n "$failed" ]; then
    for report in $failed; do
        cat "$report"
        echo
    done
    echo "$(printf '%s\n' "$failed" | wc -l) of $total files do not compile alone:"
    for report in $failed; do
        printf '  %s\n' "$(basename "$report" | tr '%' '/')"
    done
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "the checks did not run (xargs answered $status)" >&2
    exit 1
fi
if [ "$shard_count" -gt 1 ]; then
    echo "shard $shard_index of $shard_count: $count units compile alone (of the tree's $total files)"
else
    echo "$total files compile alone ($count units)"
fi
