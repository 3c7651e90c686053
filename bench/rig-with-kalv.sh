# Sourced by the benchmark scripts (which set `root`): a private cupsd in a
# temporary folder `work`, its environment, start_kalv, and a cleanup that
# stops kalv and the cupsd and removes the folder on exit.
work=$(mktemp -d)
chmod 755 "$work"  # kalv may run as a test user: see start-kalv.sh
cleanup() {
  if [ -n "${kalv_pid:-}" ]; then kill "$kalv_pid" 2>/dev/null || true; wait "$kalv_pid" 2>/dev/null || true; fi
  "$root/tests/rig/cups/stop-cups.sh" "$work/cups" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$root/tests/rig/cups/start-cups.sh" "$work/cups" >/dev/null
# shellcheck disable=SC1091
source "$work/cups/rig.env"
# shellcheck disable=SC1091
source "$root/tests/e2e/start-kalv.sh"
