#!/usr/bin/env bash
# Runs the page test: installs playwright-core from the lock file when it is
# missing (never a browser: the test drives Debian's /usr/bin/chromium), then
# hands over to the test. Arguments: <screenshot dir> <server command...>
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node page_test.mjs "$@"
