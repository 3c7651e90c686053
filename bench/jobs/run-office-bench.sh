#!/usr/bin/env bash
# Word and Excel documents to a job in CUPS through the program kalv, with a
# cold and a kept-running converter (office_bench.py), on a private cupsd.
#
#   run-office-bench.sh [BUILD_DIR]
#
# Environment: KALV (the program measured; BUILD_DIR/src/kalv), WARM (10).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../..
build=$(cd "${1:-$root/build}" && pwd)
kalv=${KALV:-$build/src/kalv}
# shellcheck disable=SC1091
source "$root/bench/rig-with-kalv.sh"
KALV_CUPS_RIG=$work/cups /usr/bin/python3 "$here/office_bench.py" --kalv "$kalv" --warm "${WARM:-10}"
