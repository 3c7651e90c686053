#!/usr/bin/env bash
# Scanning speed and memory as a page sees them: the program kalv, asked over
# ws for a feeder scan of PAGES A4 colour pages at RESOLUTION dpi from SANE's
# test backend, as JPEG files and as one PDF, each beside scanimage with the
# same device and settings in the same run (JPEG quality 75, scanimage's own).
# The median of RUNS runs of each, interleaved so that the machine's load
# falls on both alike. kalv's peak memory is its peak resident size during the
# scans above its resident size before them.
#
#   run-scan-bench.sh [BUILD_DIR]
#
# Environment: KALV (BUILD_DIR/src/kalv), RUNS (7), PAGES (3), RESOLUTION (300).
# Targets: kalv within 1.2x of scanimage; peak memory under 2x one page's raw
# pixels plus 64 MB.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
build=$(cd "${1:-$root/build}" && pwd)
kalv=${KALV:-$build/src/kalv}
runs=${RUNS:-7}
pages=${PAGES:-3}
resolution=${RESOLUTION:-300}
# shellcheck disable=SC1091
source "$root/bench/rig-with-kalv.sh"

# SANE's test backend only: an A4 page of its colour pattern.
export SANE_CONFIG_DIR=$work/sane
mkdir -p "$SANE_CONFIG_DIR" "$work/out"
echo test > "$SANE_CONFIG_DIR/dll.conf"
grep -v -E '^(geometry_max|br_x|br_y|test-picture) ' /etc/sane.d/test.conf > "$SANE_CONFIG_DIR/test.conf"
printf 'geometry_max 400.0\nbr_x 210.0\nbr_y 297.0\ntest-picture "Color pattern"\n' >> "$SANE_CONFIG_DIR/test.conf"
chmod -R a+rX "$SANE_CONFIG_DIR"

start_kalv "$kalv" "$work/kalv"
printf 'localhost\r\n' > "$(kalv_sites_folder "$work/kalv")/allow_list"

kb() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$kalv_pid/status"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The seconds a command took; nothing when it failed.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1 || return 0
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

# SANE's test backend now and then hangs in a cancel (seen in scanimage as in
# kalv): a run that takes a minute is dropped, not waited for.
scan_kalv() {
  timeout 60 python3 "$here/scan_client.py" "$kalv_port" test:0 "$resolution" "$1" "$pages" 75 | cut -d' ' -f1
}
scan_sane() {
  local format=$1 target=$work/out/page%d.jpg
  [ "$format" = pdf ] && target=$work/out/scan.pdf
  seconds timeout 60 scanimage -d test:0 --source "Automatic Document Feeder" --mode Color --resolution "$resolution" \
    --format="$format" --batch="$target" --batch-count="$pages"
}

scan_kalv 0 > /dev/null  # SANE and the encoders loaded once, as in a running service
idle=$(kb VmRSS)
# Peak resident size from here on (Linux: 5 resets VmHWM).
echo 5 > "/proc/$kalv_pid/clear_refs" 2>/dev/null || true
for name in kalv_jpg sane_jpg kalv_pdf sane_pdf; do : > "$work/$name"; done
for _ in $(seq 1 "$runs"); do
  scan_kalv 0 >> "$work/kalv_jpg" || true
  scan_sane jpeg >> "$work/sane_jpg"
  scan_kalv 3 >> "$work/kalv_pdf" || true
  scan_sane pdf >> "$work/sane_pdf"
done
peak=$(kb VmHWM)

width=$(( resolution * 210 * 100 / 2540 )); height=$(( resolution * 297 * 100 / 2540 ))
page_mb=$(echo "scale=1; $width * $height * 3 / 1048576" | bc)
echo "$pages A4 colour pages at $resolution dpi from the test backend, median of $runs runs"
echo "machine: $(nproc) vCPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for format in jpg pdf; do
  k=$(median < "$work/kalv_$format"); s=$(median < "$work/sane_$format")
  printf '%s: kalv %.3f s, scanimage %.3f s, ratio %.2f (target 1.20)\n' "$format" "$k" "$s" "$(echo "$k / $s" | bc -l)"
done
printf 'memory: kalv idle %.1f MB, peak %.1f MB, peak above idle %.1f MB (target %.1f MB: 2 x %.1f MB page + 64 MB)\n' \
  "$(echo "$idle / 1024" | bc -l)" "$(echo "$peak / 1024" | bc -l)" "$(echo "($peak - $idle) / 1024" | bc -l)" \
  "$(echo "2 * $page_mb + 64" | bc -l)" "$page_mb"
