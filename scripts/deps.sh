#!/usr/bin/env bash
# Installs the Debian packages and builds the source libraries that the build needs.
# Idempotent and quick when everything is already there; never asks a question.
#
#   scripts/deps.sh          everything: the build, the tests, the benchmarks, the Windows cross
#                            build and its run under wine, the browser tests (the test command)
#   scripts/deps.sh run      only what the Linux program needs to build and run (the run command)
set -euo pipefail

scope=${1:-all}
case $scope in
  all | run) ;;
  *) echo "deps: unknown scope $scope (all or run)" >&2; exit 2 ;;
esac

# The Linux program itself, built statically (cmake/Dependencies.cmake): the compilers and
# build tools, the header-only and static libraries Debian ships, and what scripts/sources.sh
# needs to unpack the source packages of the others (dpkg-source, xz). tclsh generates the
# sqlite3 amalgamation of the source builds (the program reads the agents' databases through
# the SQLite built into it). lld lays out the program's text in the hook's order (CMakeLists.txt).
packages=(
  cmake ninja-build pkgconf g++ lld
  nlohmann-json3-dev libssl-dev libre2-dev libpugixml-dev zlib1g-dev libfmt-dev libutf8proc-dev
  libbrotli-dev dpkg-dev xz-utils tcl
)

if [ "$scope" = all ]; then
  # The tests and benchmarks (the sqlite3 tool builds the tests' databases), and the
  # shared-library build of the sanitizers (Debian's simdjson, cpp-httplib and SQLite instead
  # of the source builds).
  packages+=(git libsimdjson-dev libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev hyperfine openssl sqlite3 libsqlite3-dev)
  # The Windows cross build and its run under wine (scripts/windows-test.sh): the mingw
  # compilers and zlib, wine with a private X server for the tray's cases, the Unicode tables
  # re2's sources regenerate.
  packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 xvfb xauth unicode-data)
  # The browser tests (tests/browser): Debian's Chromium, a font with Chinese glyphs for the
  # page's screenshots, and Node with npm unless a node is already there (a node from elsewhere
  # conflicts with Debian's npm, so it is left alone).
  packages+=(chromium fonts-wqy-microhei)
  if ! command -v node >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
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

# The libraries that Debian ships only as shared objects (or not for the target at all), built
# from their source packages into build/_deps (quick and offline once built).
"$(dirname "$0")/sources.sh" linux
if [ "$scope" = all ]; then
  "$(dirname "$0")/sources.sh" mingw
fi
