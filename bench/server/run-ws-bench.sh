#!/usr/bin/env bash
# Runs the WebSocket load client against the test server, over ws and wss:
# ping round trips on 1 and 16 connections, then one 100 MB binary message
# with the server's peak memory. Usage: run-ws-bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

for mode in ws wss; do
  "$build/tests/e2e/kalv_test_server" --data-home "$work/$mode" --$mode > "$work/$mode.out" 2> "$work/$mode.err" &
  server=$!
  for _ in $(seq 1 200); do grep -q '^LISTENING' "$work/$mode.out" && break; sleep 0.05; done
  port=$(awk '/^LISTENING/ {print $2}' "$work/$mode.out")
  sites=$(awk '/^SITES/ {print $2}' "$work/$mode.out")
  printf 'localhost\r\n' > "$sites/allow_list"  # the load client's origin is http://localhost
  tls=(); [ "$mode" = wss ] && tls=(--tls)
  "$build/bench/kalv_ws_load" --port "$port" "${tls[@]}" --connections 1 --requests 20000
  "$build/bench/kalv_ws_load" --port "$port" "${tls[@]}" --connections 16 --requests 5000
  "$build/bench/kalv_ws_load" --port "$port" "${tls[@]}" --big-mb 100 --server-pid "$server"
  kill "$server"; wait "$server" 2>/dev/null || true
done
