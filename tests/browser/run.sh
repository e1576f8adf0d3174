#!/usr/bin/env bash
# Runs one browser test: installs playwright-core from the lock file when it
# is missing (never a browser: the tests drive Debian's /usr/bin/chromium),
# then hands over. Arguments: <test.mjs> <its arguments...>
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node "$@"
