#!/usr/bin/env bash
# Browser test of the monitor page: the real program under headless Chromium.
# Usage: run.sh QUORVEL_EXE BUILD_DIR [TEST_FILE [ARGS...]] (the monitor page test by default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ! -d $here/node_modules/playwright-core ]]; then
    (cd "$here" && npm ci --no-audit --no-fund --silent)
fi
test=${3:-page.test.mjs}
exec node "$here/$test" "$1" "$2" "${@:4}"
