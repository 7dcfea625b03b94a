#!/usr/bin/env bash
# Runs every fuzz target of a BRENVIK_FUZZ build for a bounded time, all at once, over a copy of
# its seed corpus (the repository's corpus is only read). Fails when any target reports a crash,
# a leak, a time-out or any sanitizer finding; prints the executions of each.
# Usage: tests/fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
seconds=${2:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The targets' own data folders go there too.
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"

names=()
for src in "$here"/*.cpp; do
    name=$(basename "$src" .cpp)
    exe="$build/tests/fuzz/fuzz_$name"
    [[ -x $exe ]] || { echo "fuzz: $exe missing" >&2; exit 1; }
    names+=("$name")
    mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
    # The first folder takes new inputs; the seeds are read only.
    "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" "$here/corpus/$name" \
        >"$work/$name/log" 2>&1 &
    echo $! >"$work/$name/pid"
done

failed=0
for name in "${names[@]}"; do
    if wait "$(cat "$work/$name/pid")"; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$')
        echo "fuzz $name: ${runs:-?} executions, no finding"
    else
        failed=1
        echo "fuzz $name: FAILED" >&2
        tail -n 60 "$work/$name/log" >&2
        for a in "$work/$name/artifacts"/*; do
            [[ -f $a ]] && { echo "input ($a):" >&2; base64 <"$a" | head -c 4000 >&2; echo >&2; }
        done
    fi
done
exit $failed
