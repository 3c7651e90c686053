#!/usr/bin/env bash
# Print speed as a page sees it: the program kalv, reached over ws as a page
# reaches it, printing 1 KB raw jobs into the test rig's private cupsd, each
# figure beside libcups alone doing the same on the same queue in the same run
# (kalv_ws_print_load). Then the same with 500 more raw queues, added with
# lpadmin while kalv runs, and kalv's start-up time and idle memory.
#
#   run-print-bench.sh [BUILD_DIR]
#
# Environment: KALV (the program measured; BUILD_DIR/src/kalv), QUEUE
# (rawsock), JOBS (100), CONNECTIONS (8), EXTRA_QUEUES (500; 0 skips that
# run), SETTLE (seconds after adding them, 10), RESTARTS (10; 0 skips the
# start-up timing).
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

start_kalv "$kalv" "$work/kalv"
printf 'localhost\r\n' > "$(kalv_sites_folder "$work/kalv")/allow_list"  # the load client's origin
sleep 3
echo "kalv idle after start: RSS $(resident_mb "$kalv_pid") MB, $(ls "/proc/$kalv_pid/task" | wc -l) threads"
echo "machine: $(nproc) vCPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo

run_load() {
  "$load" --port "$kalv_port" --queue "$queue" --jobs "$jobs_count" --connections "$connections" --label "$1"
}
run_load "$(lpstat -p | grep -c '^printer') queues"

if [ "$extra_queues" -gt 0 ]; then
  for i in $(seq -w 1 "$extra_queues"); do lpadmin -p "bulk$i" -E -v file:/dev/null -m raw 2>/dev/null; done
  # kalv hears of each added queue; measured once that has passed, as a page
  # printing later would find it.
  sleep "${SETTLE:-10}"
  run_load "$(lpstat -p | grep -c '^printer') queues" | tail -n +2
fi
echo
echo "kalv after the load: RSS $(resident_mb "$kalv_pid") MB, $(ls "/proc/$kalv_pid/task" | wc -l) threads"
kill "$kalv_pid"; wait "$kalv_pid" 2>/dev/null || true; kalv_pid=

if [ "$restarts" -gt 0 ]; then
  echo
  python3 "$root/bench/shell/restart_timing.py" --kalv "$kalv" --restarts "$restarts" || true
fi
