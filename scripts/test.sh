#!/usr/bin/env bash
# Builds the assistant and runs the whole test suite: unit, API, end-to-end
# (real sshd hosts on the bench) and browser tests in a Release build, then
# the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DONDRIX_TESTS=ON >/dev/null
cmake --build build/release -j "$jobs"
# Benchmarks give figures, not verdicts; they are run by hand (README).
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 900 -LE benchmark

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DONDRIX_SANITIZE=ON -DONDRIX_TESTS=ON >/dev/null
cmake --build build/asan -j "$jobs" --target unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -L unit --output-on-failure -j "$jobs"
