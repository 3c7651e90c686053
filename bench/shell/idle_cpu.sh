#!/usr/bin/env bash
# Idle CPU of the program kalv over the rig's private cupsd: first with
# nothing watched, then with one job held on a stopped queue, watched by the
# page that sent it (after the printers pull's 30 s of interest in the job
# has passed). Prints each as a percentage of one core over SECONDS (30).
#
#   idle_cpu.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
build=$(cd "${1:-$root/build}" && pwd)
seconds=${SECONDS_MEASURED:-30}
# shellcheck disable=SC1091
source "$root/bench/rig-with-kalv.sh"
start_kalv "${KALV:-$build/src/kalv}" "$work/kalv"
printf 'localhost\r\n' > "$(kalv_sites_folder "$work/kalv")/allow_list"  # the page's origin

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$kalv_pid/stat"; }
measure() {
  local before after
  before=$(cpu_ticks); sleep "$seconds"; after=$(cpu_ticks)
  awk -v t="$((after - before))" -v hz="$(getconf CLK_TCK)" -v s="$seconds" -v what="$1" \
    'BEGIN { printf "%-32s %.2f %% of a core\n", what, t * 100 / hz / s }'
}

sleep 5
measure "nothing watched"

cupsdisable "${QUEUE:-rawsock}"
python3 - "$kalv_port" "${QUEUE:-rawsock}" "$((seconds + 45))" "$root/tests/e2e/browser" <<'PY' &
import json, struct, sys, time
sys.path.insert(0, sys.argv[4])
from wsclient import Connection
page = Connection(int(sys.argv[1]), "http://localhost")
data = b"held job\n"
header = json.dumps({"type": 1, "name": sys.argv[2]}).encode()
page.send_binary(b"cpj\x02" + struct.pack("<I", len(data)) + data + header + b"\x00\x00" + b"held0001")
time.sleep(int(sys.argv[3]))
PY
page_pid=$!
sleep 36
measure "one held job watched"
kill "$page_pid" 2>/dev/null || true
