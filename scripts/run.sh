#!/usr/bin/env bash
# Builds the assistant alone (Release, no tests) into build/run and starts
# it; extra arguments are passed on (--no-browser, --port N). Installs only
# the packages building and running need.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --build-only
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDRIX_TESTS=OFF >/dev/null
cmake --build build/run --target ondrix-deploy
exec build/run/ondrix-deploy "$@"
