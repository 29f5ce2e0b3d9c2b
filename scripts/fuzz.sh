#!/usr/bin/env bash
# Runs every fuzz target of a fuzzing build (make fuzz) for a bounded time, all at once on the machine's cores,
# each keeping its corpus in <build>/corpus/<target> between runs and starting from its seeds in the tree.
# Findings go to <build>/findings/<target>/; the log of each run to <build>/logs/<target>.log. Prints the
# executions and the coverage each target reached, and fails when any target found something.
#   scripts/fuzz.sh BUILD_DIR [SECONDS]
set -euo pipefail

build=${1:?usage: scripts/fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
list="$build/fuzzers.txt"
if [ ! -s "$list" ]; then
    echo "fuzz: $list lists no fuzz target; build the fuzzing configuration first (make fuzz)" >&2
    exit 1
fi
mkdir -p "$build/corpus" "$build/findings" "$build/logs"

run_one() { # name program seeds
    local name=$1 program=$2 seeds=$3
    mkdir -p "$build/corpus/$name" "$build/findings/$name"
    # A target that exits, leaks or runs out of memory has found something as much as one that crashes.
    if "$program" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 -print_final_stats=1 \
        -artifact_prefix="$build/findings/$name/" "$build/corpus/$name" "$seeds" >"$build/logs/$name.log" 2>&1; then
        echo "ok $name"
    else
        echo "FOUND $name"
    fi
}
export -f run_one
export build seconds

results=$(xargs -P "$(nproc)" -L 1 bash -c 'run_one "$@"' _ <"$list")

status=0
printf '%-16s %12s %8s %8s  %s\n' target executions cov ft result
while read -r name _ _; do
    log="$build/logs/$name.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    if grep -qx "ok $name" <<<"$results"; then
        result=ok
    else
        result="FOUND (see $log and $build/findings/$name/)"
        status=1
    fi
    printf '%-16s %12s %8s %8s  %s\n' "$name" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$result"
done <"$list"
exit $status
