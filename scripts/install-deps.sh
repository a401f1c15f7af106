#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# With --windows also the MinGW-w64 cross compiler, Wine and what building the
# Windows libraries from Debian's source packages needs (scripts/windows-deps.sh).
# With --packaging what scripts/package.sh needs besides (wixl, zip, ...).
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev libboost-system1.81-dev
  libcurl4-openssl-dev libssl-dev
  libre2-dev libutf8proc-dev libsqlite3-dev libjemalloc-dev
  nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  bash openssl procps curl
  # The inspector page's browser test: headless Chromium, driven from Node;
  # tests/browser/npm_modules.sh installs puppeteer-core with npm (below).
  chromium nodejs
)

windows_packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64
  dpkg-dev unicode-data python3-six make perl tcl
)

# scripts/package.sh and its checks: the MSI (wixl, msibuild), the zip, the
# Debian package's library dependencies and the manual page.
packaging_packages=(
  wixl msitools zip unzip dpkg-dev file man-db groff-base
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
updated=0

apt_update_once() {
  if [ "$updated" -eq 0 ]; then
    $SUDO apt-get update
    updated=1
  fi
}

install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt_update_once
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# `apt-get source` needs source stanzas for the same suites as the binary ones.
enable_deb_src() {
  local sources=/etc/apt/sources.list.d/debian.sources
  if [ -f "$sources" ] && ! grep -q '^Types:.*deb-src' "$sources"; then
    $SUDO sed -i 's/^Types: deb$/Types: deb deb-src/' "$sources"
    updated=0
    apt_update_once
  fi
}

install_missing "${packages[@]}"
# Debian's nodejs comes without npm, which is its own package; a Node.js from
# elsewhere brings its own npm and conflicts with Debian's.
if ! command -v npm >/dev/null 2>&1; then
  install_missing npm
fi
if [ "${1:-}" = "--packaging" ]; then
  install_missing "${packaging_packages[@]}"
fi
if [ "${1:-}" = "--windows" ]; then
  install_missing "${windows_packages[@]}"
  enable_deb_src
fi
