#!/usr/bin/env bash
# Browser tests of the monitor page: the real program under headless Chromium.
# Usage: run.sh QUORVEL_EXE BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ! -d $here/node_modules/playwright-core ]]; then
    (cd "$here" && npm ci --no-audit --no-fund --silent)
fi
status=0
node "$here/page.test.mjs" "$1" "$2" || status=1
node "$here/osc.test.mjs" "$1" "$2" || status=1
exit $status
