#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALV_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
KALV_CMAKE_ARGS="-DKALV_BUILD_TESTS=ON -DKALV_BUILD_BENCH=ON" bash "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
