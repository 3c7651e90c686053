#!/usr/bin/env bash
# Stops what start-cups.sh started, by recorded pid only, and waits for each to end.
# PID 1 on these machines reaps orphans late, so a zombie counts as ended.
BASE=${1:?usage: stop-cups.sh BASE}
alive() { local s; s=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) && [ "$s" != Z ]; }
for name in cupsd ippeveprinter socat dbus; do
  file="$BASE/pids/$name.pid"; [ -f "$file" ] || continue
  pid=$(cat "$file"); rm -f "$file"
  alive "$pid" || continue
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.05; done
  alive "$pid" && kill -9 "$pid" 2>/dev/null
done
exit 0
