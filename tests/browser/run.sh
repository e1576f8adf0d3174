#!/usr/bin/env bash
# Runs one browser test: installs playwright-core from the lock file when it
# is missing (never a browser: the tests drive Debian's /usr/bin/chromium),
# then hands over. Arguments: <test.mjs> <its arguments...>
set -euo pipefail
cd "$(dirname "$0")"
# Tests started side by side (ctest -j) install once, not into each other.
exec 9>"${TMPDIR:-/tmp}/ondrix-browser-npm.lock"
flock 9
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
flock -u 9
exec node "$@"
