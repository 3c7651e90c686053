#!/usr/bin/env bash
# Stops what start-proxy.sh BASE started, by the process ids it recorded.
BASE=${1:?usage: stop-proxy.sh BASE}
for file in "$BASE"/pids/*.pid; do
  [ -f "$file" ] || continue
  pid=$(cat "$file")
  kill "$pid" 2>/dev/null
  # Gone, or a zombie that init has not reaped yet: either way it has ended.
  for _ in $(seq 1 100); do
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || break
    [ "$state" = Z ] && break
    sleep 0.02
  done
  kill -9 "$pid" 2>/dev/null
  rm -f "$file"
done
exit 0
