#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test the program.
# Idempotent: runs apt-get only when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  nlohmann-json3-dev libcpp-httplib-dev libboost1.81-dev libssh-dev libssl-dev
  libopencv-dev libzip-dev libarchive-dev libpugixml-dev libpcre2-dev libwebkit2gtk-4.1-dev libgtk-3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg xdg-utils 7zip zip unzip zlib1g-dev
  xvfb xauth openssh-server openssh-client procps wrk libxtst-dev libarchive-tools
  chromium fonts-wqy-microhei fonts-noto-color-emoji
)
# Node.js for the page tests: a machine's own Node.js (with npm) is used when present.
if ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
  fi
  echo "[install-deps] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -y
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The page tests' browser driver, from the npm registry at the locked version.
browser_tests="$(dirname "$0")/../tests/browser"
if [ ! -d "$browser_tests/node_modules/playwright-core" ]; then
  echo "[install-deps] installing the page tests' browser driver"
  (cd "$browser_tests" && npm ci --no-audit --no-fund)
fi
