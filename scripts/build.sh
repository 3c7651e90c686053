#!/usr/bin/env bash
# Configures and builds the project into build/ (or $KALV_BUILD_DIR) with Ninja.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALV_BUILD_DIR:-$root/build}
# Let ccache share results between clones of the project on this machine.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja ${KALV_CMAKE_ARGS:-}
cmake --build "$build" -j "$(nproc)"
