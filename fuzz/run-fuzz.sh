#!/usr/bin/env bash
# Builds the fuzz targets with clang in a build folder of their own and runs
# each for a while from a copy of its committed seed corpus.
#
#   fuzz/run-fuzz.sh BUILD_DIR SECONDS [TARGET...]   build, then run each target SECONDS
#   fuzz/run-fuzz.sh --build-only BUILD_DIR          build only
#   fuzz/run-fuzz.sh --no-build BUILD_DIR SECONDS [TARGET...]   run what is built
#
# Exits non-zero when a target finds anything (a crash, a sanitizer report, a
# leak, a broken check, an input slower than KALV_FUZZ_TIMEOUT seconds or
# above the memory limit); the input is kept in the work folder and named at
# the end. Prints the executions of each target. The committed corpus is only
# ever read.
#
# Environment:
#   KALV_FUZZ_JOBS         targets run at the same time (default: the number of cores)
#   KALV_FUZZ_RUNS         also stop a target after this many executions
#   KALV_FUZZ_WORK         work folder (default BUILD_DIR/fuzz-run); emptied first
#                          unless KALV_FUZZ_KEEP_CORPUS=1, which carries on from
#                          the corpus a previous run grew there
#   KALV_FUZZ_TIMEOUT      seconds one input may take (default 10)
#   KALV_FUZZ_TMPDIR       where the targets write job files (default /dev/shm when
#                          writable: three times the executions of a disk)
#   KALV_FUZZ_ARGS         more libFuzzer options for every target
#   KALV_FUZZ_CMAKE_ARGS   more options for configuring BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build_only=0
no_build=0
case ${1:-} in
  --build-only) build_only=1; shift ;;
  --no-build) no_build=1; shift ;;
esac
if [ $# -lt 1 ] || { [ $build_only = 0 ] && [ $# -lt 2 ]; }; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
build=$(mkdir -p "$1" && cd "$1" && pwd)
seconds=${2:-0}
shift $(( build_only ? 1 : 2 ))

for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "run-fuzz: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# Let ccache share results between clones of the project on this machine.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
if [ $no_build = 1 ]; then
  :
elif [ ! -f "$build/CMakeCache.txt" ]; then
  # Build type None: the units no target reaches compile at -O0 without debug
  # information (fast); the fuzzed units bring their own -O1 with line tables.
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=None -DKALV_FUZZ=ON -DKALV_BUILD_TESTS=OFF -DKALV_BUILD_BENCH=OFF \
    ${KALV_FUZZ_CMAKE_ARGS:-} >/dev/null
fi
[ $no_build = 1 ] || cmake --build "$build" --target kalv_fuzzers -j "$(nproc)"
[ $build_only = 1 ] && exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets <"$build/fuzz/targets.txt"
fi
work=${KALV_FUZZ_WORK:-$build/fuzz-run}
jobs=${KALV_FUZZ_JOBS:-$(nproc)}
symbolizer=$(command -v llvm-symbolizer || true)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1${symbolizer:+:external_symbolizer_path=$symbolizer}}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The targets' private folders go into one of this run's own, removed at the
# end even when a target crashed and left its folder behind.
tmp_base=${KALV_FUZZ_TMPDIR:-}
if [ -z "$tmp_base" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp_base=/dev/shm; else tmp_base=${TMPDIR:-/tmp}; fi
fi
TMPDIR=$(mktemp -d "$tmp_base/kalv-fuzz-run-XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

# One target: its corpus copy, its artifacts and its log in work/TARGET.
run_target() {
  local target=$1 dir=$work/$1
  # What an earlier run found stays, under kept-findings, when this run starts afresh.
  if [ -d "$dir/artifacts" ] && [ -n "$(ls -A "$dir/artifacts")" ]; then
    mkdir -p "$work/kept-findings/$target"
    mv "$dir/artifacts/"* "$work/kept-findings/$target/"
    [ -f "$dir/log" ] && mv "$dir/log" "$work/kept-findings/$target/log.$(date +%Y%m%d-%H%M%S)"
  fi
  if [ "${KALV_FUZZ_KEEP_CORPUS:-0}" != 1 ] || [ ! -d "$dir/corpus" ]; then
    rm -rf "$dir/corpus"
    mkdir -p "$dir/corpus"
    cp "$root/fuzz/corpus/$target/"* "$dir/corpus/"
  fi
  mkdir -p "$dir/artifacts"
  local options=(-max_total_time="$seconds" -timeout="${KALV_FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048
                 -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
  [ -n "${KALV_FUZZ_RUNS:-}" ] && options+=(-runs="$KALV_FUZZ_RUNS")
  local status=0
  # shellcheck disable=SC2086
  (cd "$dir" && "$build/fuzz/kalv_fuzz_$target" "${options[@]}" ${KALV_FUZZ_ARGS:-} "$dir/corpus" \
    >"$dir/log" 2>&1) || status=$?
  echo "$status" >"$dir/status"
}

# Executions and the outcome of one target, from its log and artifacts.
report_target() {
  local target=$1 status=$2 dir=$work/$1 executions rate findings
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  [ -n "$executions" ] || executions=$(grep -o '^#[0-9]*' "$dir/log" | tail -1 | tr -d '#')
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  findings=$(find "$dir/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | sort)
  if [ "$status" = 0 ] && [ -z "$findings" ]; then
    printf '%-18s %12s executions %8s/s  corpus %5s  ok\n' "$target" "${executions:-?}" "${rate:-?}" \
      "$(find "$dir/corpus" -type f | wc -l)"
    return 0
  fi
  printf '%-18s %12s executions  FINDING (exit %s)\n' "$target" "${executions:-?}" "$status"
  for input in $findings; do echo "  input: $input"; done
  echo "  log:   $dir/log"
  grep -E -m 20 'ERROR: |SUMMARY: |kalv fuzz: | #[0-9]+ 0x' "$dir/log" | sed 's/^/    /' || true
  return 1
}

mkdir -p "$work"
for target in "${targets[@]}"; do
  [ -x "$build/fuzz/kalv_fuzz_$target" ] || { echo "run-fuzz: no target $target" >&2; exit 2; }
done
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$work/$target/status"
  run_target "$target" &
done
wait

failed=0
echo "fuzzing: ${seconds}s per target${KALV_FUZZ_RUNS:+ or $KALV_FUZZ_RUNS executions}, work folder $work"
for target in "${targets[@]}"; do
  report_target "$target" "$(cat "$work/$target/status" 2>/dev/null || echo lost)" || failed=1
done
exit $failed
