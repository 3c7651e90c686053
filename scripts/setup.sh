#!/usr/bin/env bash
# Installs every Debian package the project builds, runs and tests with.
# Idempotent and non-interactive; safe to run on a fresh Debian 12 machine.
set -euo pipefail

BUILD_PACKAGES=(
  cmake ninja-build g++ ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libpugixml-dev libspdlog-dev libfmt-dev
  libcups2-dev libdbus-1-dev libcairo2-dev libpango1.0-dev libqpdf-dev libpoppler-glib-dev
  libzip-dev libcurl4-openssl-dev libproxy-dev libfontconfig-dev
  libudev-dev libusb-1.0-0-dev libhidapi-dev libbluetooth-dev libsane-dev
  libzbar-dev libjpeg62-turbo-dev libpng-dev libtiff-dev libwebp-dev libgif-dev
  libopencv-videoio-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  qt6-base-dev
)
# What the service itself runs: certutil puts its certificate authority into
# the browsers' trust stores. LibreOffice turns Word and Excel documents into
# PDF for printing, driven through its Python bridge. Bubblewrap sandboxes the
# helpers that read a page's files (the renderer, LibreOffice).
RUNTIME_PACKAGES=(libnss3-tools ca-certificates libreoffice-writer-nogui libreoffice-calc-nogui python3-uno
                  bubblewrap)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  cups cups-client cups-ipp-utils cups-filters dbus
  sane-utils socat tinyproxy python3 poppler-utils
  umockdev python3-dbusmock qrencode zbar-tools
  chromium chromium-driver firefox-esr nodejs
  clang libclang-rt-dev llvm
  xvfb xauth imagemagick trayer xdotool fonts-dejavu-core
  sslscan testssl.sh openssl util-linux procps iproute2 qpdf
)

# Installing needs root: sudo where there is one; otherwise one line that says
# what to do, rather than "sudo: command not found".
as_root() {
  if [ "$(id -u)" = 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "Packages are missing (${missing[*]}): run $(cd "$(dirname "$0")" && pwd)/setup.sh as root, then run this again." >&2
    exit 1
  fi
}

packages=("${BUILD_PACKAGES[@]}" "${RUNTIME_PACKAGES[@]}")
[ "${1:-}" = "--build-only" ] || packages+=("${TEST_PACKAGES[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -q
  as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# Firefox is driven through puppeteer-core from npm. Debian's nodejs comes
# without npm; a node from elsewhere may bring its own.
if [ "${1:-}" != "--build-only" ] && ! command -v npm >/dev/null; then
  missing=(npm)
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -q --no-install-recommends npm
fi
