#!/bin/sh
# GoogleTest stays in the test programs.
#   googletest_confined.sh <listing> <nm>
#
# The listing (written at configure time, corvida_googletest_confined) has a line for each library that is not test
# support ("library FILE"), each program outside the test suites ("program FILE"), and each such program that links
# GoogleTest or a library only test builds have ("links PROGRAM LIBRARY"). A library must need no symbol of
# GoogleTest (its namespace testing::), a program must hold none, and no program may link either: a build without
# tests (make run, make bench) would not link it.
listing=$1 nm=$2
[ -r "$listing" ] || { echo "no listing at $listing"; exit 1; }
failed=0 libraries=0 programs=0

# The demangled GoogleTest symbols among nm's lines: the namespace testing, not a name that ends in "testing".
googletest_symbols() {
    grep -E '(^|[^A-Za-z0-9_])testing::' | sed 's/^ *[0-9a-f]* *[A-Za-z] //' | sort -u | head -n 5
}

while read -r kind first second; do
    case $kind in
    library)
        libraries=$((libraries + 1))
        [ -e "$first" ] || { echo "missing library: $first"; failed=1; continue; }
        found=$("$nm" -C -u "$first" 2>/dev/null | googletest_symbols)
        if [ -n "$found" ]; then
            printf '%s needs GoogleTest; only test support may assert with it (corvida_test_support_library):\n%s\n' \
                "$first" "$found"
            failed=1
        fi ;;
    program)
        programs=$((programs + 1))
        [ -e "$first" ] || { echo "missing program: $first"; failed=1; continue; }
        found=$("$nm" -C "$first" 2>/dev/null | googletest_symbols)
        if [ -n "$found" ]; then
            printf '%s is no test program but carries GoogleTest:\n%s\n' "$first" "$found"
            failed=1
        fi ;;
    links)
        echo "$first is no test program but links $second, which only test programs may link"
        failed=1 ;;
    esac
done < "$listing"

if [ "$libraries" -lt 20 ] || [ "$programs" -lt 10 ]; then
    echo "only $libraries libraries and $programs programs listed in $listing"
    exit 1
fi
[ $failed = 0 ] || exit 1
echo "GoogleTest stays in the tests: $libraries libraries need none of it, $programs programs hold and link none"
