#!/usr/bin/env bash
# Runs the WebSocket load client against the program kalv on its main port,
# over ws and wss: ping round trips on 1 and 16 connections, then one 100 MB
# binary message with the server's peak memory. Usage: run-ws-bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
work=$(mktemp -d)
chmod 755 "$work"  # kalv may run as a test user: see start-kalv.sh
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

source "$(dirname "$0")/../../tests/e2e/start-kalv.sh"
start_kalv "$build/src/kalv" "$work/kalv"
sites=$(kalv_sites_folder "$work/kalv")
mkdir -p "$sites"
printf 'localhost\r\n' > "$sites/allow_list"  # the load client's origin is http://localhost
for mode in ws wss; do
  tls=(); [ "$mode" = wss ] && tls=(--tls)
  "$build/bench/kalv_ws_load" --port "$kalv_port" "${tls[@]}" --connections 1 --requests 20000
  "$build/bench/kalv_ws_load" --port "$kalv_port" "${tls[@]}" --connections 16 --requests 5000
  "$build/bench/kalv_ws_load" --port "$kalv_port" "${tls[@]}" --big-mb 100 --server-pid "$kalv_pid"
done
