#!/usr/bin/env bash
# Builds the assistant (Release) and starts it; extra arguments are passed on
# (--no-browser, --port N).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --build-only
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target ondrix-deploy
exec build/release/ondrix-deploy "$@"
