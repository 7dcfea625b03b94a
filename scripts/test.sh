#!/usr/bin/env bash
# Builds and runs every test (installs what is missing first).
# Usage: scripts/test.sh [BUILD_DIR] [extra cmake args...]; CTEST_ARGS narrows the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
"$root/scripts/setup.sh" "$build" "$@"
cd "$build"
ctest --output-on-failure -j "$(nproc)" ${CTEST_ARGS:-}
