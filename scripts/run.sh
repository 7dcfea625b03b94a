#!/usr/bin/env bash
# Builds and starts the monitor (installs what is missing first).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
# Only the program: tests and benchmarks are built by scripts/test.sh.
BUILD_TARGETS=${BUILD_TARGETS:-quorvel} "$root/scripts/setup.sh" "$build"
if [[ -x $build/src/brenvik/quorvel ]]; then
    exec "$build/src/brenvik/quorvel"
fi
echo "built; the program quorvel is not part of the build yet ($build/src/brenvik/quorvel)"
