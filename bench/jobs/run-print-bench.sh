#!/usr/bin/env bash
# Print speed as a page sees it: the program kalv, reached over ws as a page
# reaches it, printing 1 KB raw jobs into the test rig's private cupsd, each
# figure beside libcups alone doing the same on the same queue in the same run
# (kalv_ws_print_load), bursts of 100 jobs at once from one page and from 4
# pages on a scheduler that takes 100 clients among them. Then the same with
# 500 more raw queues, added with
# lpadmin (each program started once they are there), and kalv's start-up time
# and idle memory.
#
#   run-print-bench.sh [BUILD_DIR]
#
# Environment: KALV (the program measured; BUILD_DIR/src/kalv), BASELINE (an
# earlier build of kalv, measured the same way on the same scheduler right
# before KALV at each step, for a before/after table from one run), QUEUE
# (rawsock), JOBS (100), CONNECTIONS (8), EXTRA_QUEUES (500; 0 skips that
# run), SETTLE (seconds after adding them, 10), RESTARTS (10; 0 skips the
# start-up timing), DRAWN_RUNS (15; 0 skips the drawn files: a 36-page PDF and
# a 12-megapixel JPEG to the job in CUPS through the renderer, beside the same
# drawn in-process as before, kalv_pdf_compose_bench; targets 80 and 250 ms).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
build=$(cd "${1:-$root/build}" && pwd)
kalv=${KALV:-$build/src/kalv}
queue=${QUEUE:-rawsock}
jobs_count=${JOBS:-100}
connections=${CONNECTIONS:-8}
extra_queues=${EXTRA_QUEUES:-500}
restarts=${RESTARTS:-10}
load=$build/bench/jobs/kalv_ws_print_load
# shellcheck disable=SC1091
source "$root/bench/rig-with-kalv.sh"

resident_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
# User and system CPU seconds the process has used so far.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }

programs=("$kalv")
labels=("kalv")
if [ -n "${BASELINE:-}" ]; then
  programs=("$BASELINE" "$kalv")
  labels=("before" "after")
fi

# Starts program $1 in a fresh folder, the load client's origin allowed.
start_program() {
  rm -rf "$work/kalv"
  start_kalv "$1" "$work/kalv"
  printf 'localhost\r\n' > "$(kalv_sites_folder "$work/kalv")/allow_list"  # the load client's origin
  sleep 3
}

stop_program() {
  kill "$kalv_pid"; wait "$kalv_pid" 2>/dev/null || true; kalv_pid=
}

# One load run of every program on the queues there are now.
run_loads() {
  local queues i
  queues=$(lpstat -p | grep -c '^printer')
  for i in "${!programs[@]}"; do
    start_program "${programs[$i]}"
    echo "${labels[$i]}, $queues queues: idle after start: RSS $(resident_mb "$kalv_pid") MB, $(ls "/proc/$kalv_pid/task" | wc -l) threads; load average $(cut -d' ' -f1-3 /proc/loadavg)"
    "$load" --port "$kalv_port" --queue "$queue" --jobs "$jobs_count" --connections "$connections" \
      --label "${labels[$i]} $queues q" | tail -n +2 | tee -a "$work/table"
    echo "${labels[$i]}, $queues queues: after the load: RSS $(resident_mb "$kalv_pid") MB, $(ls "/proc/$kalv_pid/task" | wc -l) threads, CPU $(cpu_seconds "$kalv_pid") s since start"
    stop_program
  done
}

echo "machine: $(nproc) vCPUs"
run_loads
if [ "$extra_queues" -gt 0 ]; then
  for i in $(seq -w 1 "$extra_queues"); do lpadmin -p "bulk$i" -E -v file:/dev/null -m raw 2>/dev/null; done
  # Each program starts with the queues there; measured once they have
  # settled, as a page printing later would find them.
  sleep "${SETTLE:-10}"
  run_loads
fi
echo
printf "%-12s %-44s %10s %10s %-6s %7s\n" "run" "figure" "kalv" "floor" "unit" "ratio"
cat "$work/table"

if [ "$restarts" -gt 0 ]; then
  for i in "${!programs[@]}"; do
    echo
    echo "${labels[$i]}:"
    python3 "$root/bench/shell/restart_timing.py" --kalv "${programs[$i]}" --restarts "$restarts" || true
  done
fi

drawn_runs=${DRAWN_RUNS:-15}
if [ "$drawn_runs" -gt 0 ]; then
  echo
  "$build/bench/jobs/kalv_pdf_compose_bench" --base "$work/drawn" --runs "$drawn_runs"
fi
