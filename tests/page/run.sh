#!/usr/bin/env bash
# Browser tests of the monitor page: the real program under headless Chromium.
# Usage: run.sh QUORVEL_EXE BUILD_DIR [TEST_FILE [ARGS...]] (the monitor and OSC tests by default)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ! -d $here/node_modules/playwright-core ]]; then
    (cd "$here" && npm ci --no-audit --no-fund --silent)
fi
if [[ $# -ge 3 ]]; then
    exec node "$here/$3" "$1" "$2" "${@:4}"
fi
status=0
node "$here/page.test.mjs" "$1" "$2" || status=1
node "$here/osc.test.mjs" "$1" "$2" || status=1
exit $status
