#!/usr/bin/env bash
# Photos drawn by the program kalv: one print job of 30 full-page 12-megapixel
# JPEG photos, as 30 image files and as one zip group of them, timed to the
# jobs' completion at a private cupsd, with kalv's peak memory, beside the
# same bytes passed through as one raw file (photo_bench.py). Target: under
# 10 s and 300 MB.
#
#   run-photo-bench.sh [BUILD_DIR]
#
# Environment: KALV (the program measured; BUILD_DIR/src/kalv), PHOTOS (30).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
build=$(cd "${1:-$root/build}" && pwd)
kalv=${KALV:-$build/src/kalv}
# shellcheck disable=SC1091
source "$root/bench/rig-with-kalv.sh"

# A queue that takes the PDF as it comes and keeps nothing of it.
lpadmin -p photos -E -v file:/dev/null -P "$root/tests/rig/cups/passthrough.ppd" 2>/dev/null
start_kalv "$kalv" "$work/kalv"
printf 'localhost\r\n' > "$(kalv_sites_folder "$work/kalv")/allow_list"  # the bench client's origin
sleep 1
echo "machine: $(nproc) vCPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$here/photo_bench.py" --port "$kalv_port" --pid "$kalv_pid" --queue photos --photos "${PHOTOS:-30}"
