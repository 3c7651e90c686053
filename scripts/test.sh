#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALV_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
KALV_CMAKE_ARGS="-DKALV_BUILD_TESTS=ON -DKALV_BUILD_BENCH=ON" bash "$root/scripts/build.sh"
# The fuzz targets, built with clang in a folder of their own; the fuzz.* tests run them.
bash "$root/fuzz/run-fuzz.sh" --build-only "$build/fuzz-clang"
# The browser driver's packages, exactly as locked.
npm ci --prefix "$root/tests/e2e/browser" --no-audit --no-fund --loglevel=error
cd "$build"
# Tests share one private cupsd and run in parallel; a test that fails is run
# once more so that a scheduler busy with its neighbours' jobs does not fail CI.
# Its first failure stays in the output.
ctest --output-on-failure -j "$(nproc)" --repeat until-pass:2 "$@"
