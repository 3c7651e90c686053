#!/usr/bin/env bash
# Installs what the project needs, builds it and starts the service.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALV_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh" --build-only
KALV_CMAKE_ARGS="-DKALV_BUILD_TESTS=OFF -DKALV_BUILD_BENCH=OFF" bash "$root/scripts/build.sh"
if [ -x "$build/src/kalv" ]; then
  # Without a display the service runs headless: no tray, no windows.
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
  fi
  # kalv stores settings given as --Key=value and ends; here they are stored
  # first and the service is started with them.
  settings=() others=()
  for argument in "$@"; do
    case "${argument,,}" in
      --port=*|--proxyhost=*|--proxyport=*|--proxyuser=*|--proxypass=*|--proxyauth=*|--proxyautodetect=*)
        settings+=("$argument") ;;
      *) others+=("$argument") ;;
    esac
  done
  if [ ${#settings[@]} -gt 0 ]; then "$build/src/kalv" "${settings[@]}"; fi
  exec "$build/src/kalv" ${others[@]+"${others[@]}"}
fi
echo "Built the libraries; the service executable 'kalv' is not part of this build yet." >&2
