#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent and quick when everything is already there; never asks a question.
set -euo pipefail

packages=(
  cmake ninja-build pkgconf g++ git
  nlohmann-json3-dev libsimdjson-dev libcpp-httplib-dev libssl-dev libre2-dev
  libpugixml-dev zlib1g-dev libfmt-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 hyperfine
  g++-mingw-w64-x86-64-posix
  libbrotli-dev dpkg-dev xz-utils
  openssl
)
# The Windows cross build and its run under wine (scripts/windows-test.sh): the mingw zlib,
# wine with a private X server for the tray's cases, the Unicode tables re2's sources
# regenerate, dpkg-source for the source packages.
packages+=(libz-mingw-w64-dev wine wine64 xvfb xauth unicode-data dpkg-dev)
# tclsh generates the sqlite3 amalgamation for the tests' Windows sqlite3.exe (scripts/sources.sh).
packages+=(tcl)

# The browser tests (tests/browser): Debian's Chromium, a font with Chinese glyphs for the page's
# screenshots, and Node with npm unless a node is already there (a node from elsewhere conflicts
# with Debian's npm, so it is left alone).
packages+=(chromium fonts-wqy-microhei)
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "deps: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq </dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# The static Linux build's libraries that Debian ships only as shared objects, built from their
# source packages into build/_deps (quick and offline once built).
"$(dirname "$0")/sources.sh" linux
"$(dirname "$0")/sources.sh" mingw
