#!/usr/bin/env bash
# The Windows step of CI: the mingw-w64 cross build (Release) of trace-loom-gui.exe and its unit
# tests, a look at the .exe's imports and subsystem, then the unit tests and a few runs of the
# program under wine. Everything stays in the build folder (the wine prefix too).
#
#   scripts/windows-test.sh [BUILD_DIR]     (default build/windows)
#
# The step skips itself, with a message, only when wine cannot start on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${1:-build/windows}
jobs=${TL_JOBS:-$(nproc 2>/dev/null || echo 4)}
started=$(date +%s)
status=0

say() { echo "windows: $*"; }
finish() {
  say "step took $(($(date +%s) - started)) s"
}
trap finish EXIT

mkdir -p "$dir"

# ---- per-thread objects: MinGW's runtime runs a thread_local's destructor after it has handed
# the storage back, which frees whatever the reused memory holds as each thread ends. Such objects
# come from platform::ThreadKept; a thread_local is only of a type without a destructor.
tls=$(grep -rnE '\bthread_local\b' src bench --include='*.cpp' --include='*.h' | grep -vE '^[^:]+:[0-9]+:\s*//' |
      grep -vE '\bthread_local (static )?(const )?(bool|char|int|unsigned|long|double|float|size_t|u?int(8|16|32|64)_t|[A-Za-z_:]+ ?\*) ' |
      grep -v '^src/platform/thread_kept.h:' || true)
if [ -n "$tls" ]; then
  echo "$tls"
  say "a thread_local of a type that may have a destructor: use platform::ThreadKept"
  status=1
fi

export WINEPREFIX="$root/$dir/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko download prompt: nothing here needs .NET or the HTML engine.
export WINEDLLOVERRIDES="mscoree,mshtml="

if ! command -v wine >/dev/null 2>&1 || ! wine --version >/dev/null 2>&1; then
  say "wine cannot start on this machine; the Windows step is skipped"
  exit "$status"
fi

# ---- the cross build
./scripts/sources.sh mingw
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTL_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" ${TL_WINDOWS_CMAKE_ARGS:-} >/dev/null
cmake --build "$dir" -j "$jobs"
exe=$root/$dir/trace-loom-gui.exe

# ---- the wine prefix, made once; the server is started here with its streams detached, so
# that CTest's pipes never reach it (a test would wait for the server to linger out).
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "creating the wine prefix"
  wineboot --init </dev/null >/dev/null 2>&1 || true
fi
wineserver -k >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1 &
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
cleanup_wine() {
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  finish
}
trap cleanup_wine EXIT
sys32=$WINEPREFIX/drive_c/windows/system32
# The tests' own sqlite3.exe (scripts/sources.sh builds it) is on the Windows processes' search
# path, as the user's is on theirs: the database readers' cases run it.
WINEPATH=$(winepath -w "$root/build/_deps/mingw/bin" 2>/dev/null || true)
export WINEPATH

# ---- imports and subsystem: every DLL the .exe loads is one Windows itself ships.
subsystem_of() { x86_64-w64-mingw32-objdump -p "$1" | sed -nE 's/^Subsystem[[:space:]]+[0-9a-f]+[[:space:]]+\((.*)\)/\1/p'; }
check_imports() {
  local bin=$1 dll bad=0
  for dll in $(x86_64-w64-mingw32-objdump -p "$bin" | sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p' | sort -u); do
    if [ -z "$(find "$sys32" -maxdepth 1 -iname "$dll" -print -quit)" ]; then
      say "$(basename "$bin") imports $dll, which is no system DLL"
      bad=1
    fi
  done
  return $bad
}
say "imports of trace-loom-gui.exe: $(x86_64-w64-mingw32-objdump -p "$exe" | sed -nE 's/^[[:space:]]*DLL Name: (.*)$/\1/p' | sort -u | tr '\n' ' ')"
check_imports "$exe" || status=1
sub=$(subsystem_of "$exe")
say "subsystem of trace-loom-gui.exe: $sub"
[ "$sub" = "Windows GUI" ] || { say "trace-loom-gui.exe is not a GUI image"; status=1; }

# ---- the unit tests. The tray's cases need a notification area: wine's virtual desktop on a
# private X server gives one (plain Xvfb has none).
if command -v Xvfb >/dev/null 2>&1; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
  sleep 1
  wine explorer /desktop=tl,1024x768 </dev/null >/dev/null 2>&1 &
fi
# The cases listed in tests/windows/known-failures.txt do not pass under wine yet: they run
# apart and are reported, the step fails on any other case.
known=$(grep -vE '^\s*(#|$)' tests/windows/known-failures.txt 2>/dev/null | sed -E 's/[][\.*^$()+?{}|]/\\&/g' |
        sed -E 's/^(.*)$/^\1$/' | paste -sd'|' || true)
say "unit tests under wine"
# A case that fails once is run once more: wine under a loaded machine stretches the timing
# of the few cases that poll (the retry shows in the output).
if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 --repeat until-pass:2 ${known:+-E "$known"} </dev/null; then status=1; fi
cp "$dir/Testing/Temporary/LastTest.log" "$dir/Testing/Temporary/LastTest.main.log" 2>/dev/null || true
if [ -n "$known" ]; then
  say "the cases known not to pass under wine yet (tests/windows/known-failures.txt), not counted:"
  ctest --test-dir "$dir" -j "$jobs" --timeout 120 -R "$known" </dev/null 2>&1 | grep -E 'tests passed|tests failed' || true
fi
# A skipped case says why; those reasons are listed once each.
if [ -f "$dir/Testing/Temporary/LastTest.main.log" ]; then
  reasons=$(tr -d '\r' <"$dir/Testing/Temporary/LastTest.main.log" | grep -A1 -E ': Skipped$' | grep -vE ': Skipped$|^--$' | sort | uniq -c || true)
  if [ -n "$reasons" ]; then
    say "skipped under wine, and why:"
    echo "$reasons"
  fi
fi

# ---- the program under wine
if ! TL_WINE_EXE="$exe" ./scripts/windows-e2e.sh "$dir"; then status=1; fi

if [ "$status" -eq 0 ]; then say "passed"; else say "FAILED"; fi
exit "$status"
