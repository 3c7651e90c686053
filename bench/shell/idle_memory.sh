#!/usr/bin/env bash
# What the program kalv keeps resident while idle, and why: started as a user
# would (start-kalv.sh) against the test rig's private cupsd, left alone for
# IDLE seconds, then its resident memory split into anonymous and file pages,
# and the mappings holding the most of it, summed per file.
#
#   idle_memory.sh [BUILD_DIR]
#
# Environment: KALV (the program measured; BUILD_DIR/src/kalv), IDLE (5),
# TOP (25 mappings listed). The target: VmRSS at most 40 MB.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
build=$(cd "${1:-$root/build}" && pwd)
kalv=${KALV:-$build/src/kalv}
idle=${IDLE:-5}
top=${TOP:-25}
# shellcheck disable=SC1091
source "$root/bench/rig-with-kalv.sh"
start_kalv "$kalv" "$work/kalv"
sleep "$idle"

status=/proc/$kalv_pid/status
field_mb() { awk -v name="$1:" '$1 == name { printf "%.1f", $2 / 1024 }' "$status"; }
echo "kalv idle ${idle} s after start: VmRSS $(field_mb VmRSS) MB (anonymous $(field_mb RssAnon) MB," \
     "files $(field_mb RssFile) MB), $(ls "/proc/$kalv_pid/task" | wc -l) threads"
echo
echo "resident KB per mapping (anonymous mappings as [anon]):"
awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6) ? $6 : "[anon]"; sub(".*/", "", name); next }
  /^Rss:/ { rss[name] += $2 }
  END { for (n in rss) if (rss[n] > 0) printf "%8d  %s\n", rss[n], n }
' "/proc/$kalv_pid/smaps" | sort -rn | head -n "$top"
