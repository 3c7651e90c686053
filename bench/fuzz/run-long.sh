#!/usr/bin/env bash
# Runs the fuzz targets for as long as asked: each until it has made the given
# number of executions or the hours have passed, whichever comes first, all
# targets at once on as many cores (KALV_FUZZ_JOBS, default all). The corpus
# each target grows is kept in BUILD_DIR/fuzz-long and carried on by the next
# run; the committed seeds are only read.
#
#   bench/fuzz/run-long.sh [--executions N] [--hours H] [--build BUILD_DIR] [TARGET...]
#
# Defaults: 10000000 executions, at most 24 hours, build folder build-fuzz
# beside the project's build/. Prints the executions of each target and exits
# non-zero on any finding (fuzz/run-fuzz.sh names the input and the log).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

executions=10000000
hours=24
build=$root/build-fuzz
while [ $# -gt 0 ]; do
  case $1 in
    --executions) executions=$2; shift 2 ;;
    --hours) hours=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
seconds=$(awk -v h="$hours" 'BEGIN { s = int(h * 3600); print (s > 0 ? s : 1) }')

KALV_FUZZ_RUNS=$executions KALV_FUZZ_WORK=$build/fuzz-long KALV_FUZZ_KEEP_CORPUS=1 \
  exec bash "$root/fuzz/run-fuzz.sh" "$build" "$seconds" "$@"
