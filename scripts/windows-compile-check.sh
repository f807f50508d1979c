#!/usr/bin/env bash
# Compiles every Windows-only source (src/**/*_windows.cpp) with Debian's mingw-w64 cross
# compiler, without linking, so the Windows side stays buildable before the full Windows build
# exists. Header-only libraries of the host (fmt, nlohmann) are lent to the cross compiler one
# folder at a time, never the host's whole include tree.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx="${TL_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "windows-compile-check: $cxx not found (scripts/deps.sh installs g++-mingw-w64-x86-64-posix)" >&2
  exit 1
fi
inc="$(mktemp -d)"
trap 'rm -rf "$inc"' EXIT
for d in fmt nlohmann; do ln -s "/usr/include/$d" "$inc/$d"; done
status=0
mapfile -t files < <(find src -name '*_windows.cpp' | sort)
for f in "${files[@]}"; do
  if ! "$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -Werror -Wno-cast-function-type \
      -DFMT_HEADER_ONLY -DUNICODE -D_UNICODE -isystem "$inc" -Isrc "$f"; then
    echo "windows-compile-check: $f failed" >&2
    status=1
  fi
done
echo "windows-compile-check: ${#files[@]} files checked"
exit $status
