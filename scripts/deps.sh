#!/usr/bin/env bash
# Installs what building and testing need, with apt-get, only when missing.
# Sourced by the other scripts; quiet when everything is present.

# qvoro_install PKG...: installs the packages that are not installed yet.
qvoro_install() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Everything the library, its tools and its tests need.
qvoro_deps() {
  qvoro_install cmake ninja-build g++ clang pkg-config binutils \
    libgtest-dev libgmock-dev libbenchmark-dev libusb-1.0-0-dev libeigen3-dev libzip-dev \
    libcli11-dev libpng-dev libcivetweb-dev libjs-three \
    pybind11-dev python3-dev python3-pybind11 python3-numpy python3-pytest python3-matplotlib doxygen \
    libopenni2-dev # tests only: an independent reader and writer of recordings
}

# The viewer's browser test: Chromium, Node.js and puppeteer-core (pinned by
# tests/tools/view/package-lock.json), installed next to the test script.
qvoro_browser_deps() {
  qvoro_install chromium
  command -v npm >/dev/null || qvoro_install nodejs npm
  [ -d tests/tools/view/node_modules/puppeteer-core ] ||
    npm ci --prefix tests/tools/view --no-audit --no-fund --loglevel=error
}
