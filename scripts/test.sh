#!/usr/bin/env bash
# Sets up a fresh Debian machine and runs every test: the warnings-as-errors build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build, each with all unit and e2e tests.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step's wall time, so that a slow run shows which step grew.
step_start=$SECONDS
took() {
  echo "== took $((SECONDS - step_start)) s: $1"
  step_start=$SECONDS
}

./scripts/deps.sh
took "deps"

jobs=$(nproc 2>/dev/null || echo 4)
status=0

# A throwaway release-signing key for the test build, made in the build folder and never
# committed: the build trusts its public half, the self-update tests sign manifests with it.
update_test_key() {
  local dir=$1
  mkdir -p "$dir"
  if [ ! -s "$dir/update-test-key.pem" ]; then
    openssl genpkey -algorithm ed25519 -out "$dir/update-test-key.pem" 2>/dev/null
  fi
  openssl pkey -in "$dir/update-test-key.pem" -pubout -outform DER 2>/dev/null | tail -c 32 | od -An -v -tx1 | tr -d ' \n'
}

run_suite() {
  local dir=$1 flags=$2; shift 2
  local update_key
  update_key=$(update_test_key "$dir")
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTL_WERROR=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
    -DTL_UPDATE_PUBLIC_KEYS="$update_key" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  took "build $dir"
  echo "== tests: $dir"
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 </dev/null; then
    status=1
  fi
  took "tests $dir"
}

# The builds are most of the run's time. Line tables (-g1) are all a failure's backtrace needs
# and compile in a fifth less time than full debugging information; the sanitizers run well at
# -O1, which halves their build's compile time against -O2.
run_suite build/ci "-O2 -g1 -DNDEBUG"
run_suite build/asan "-O1 -g1 -DNDEBUG" -DTL_SANITIZE=ON -DTL_STATIC=OFF -DTL_BUILD_BENCH=OFF

# The program loads no shared library but glibc's C library and the loader: anything else in
# ldd's list means a dependency slipped back to its shared form, or (libm) a math function came
# in that is neither in the static math archive nor loaded lazily.
echo "== ldd: build/ci/trace-loom-gui"
extra=$(ldd build/ci/trace-loom-gui 2>&1 | grep -vE '^\s*(linux-vdso\.so|/lib64/ld-linux|libc\.so)' || true)
if [ -n "$extra" ]; then
  echo "$extra"
  echo "ldd: libraries beyond libc and the loader"
  status=1
fi

if [ -d tests/browser ] && [ -f tests/browser/run.sh ]; then
  echo "== tests: browser"
  if ! tests/browser/run.sh build/ci/trace-loom-gui </dev/null; then status=1; fi
  took "browser"
fi

# The Windows program: the mingw-w64 cross build, its imports, its unit tests and a few runs
# under wine (skipped, with a message, only where wine cannot start).
echo "== windows: cross build and tests under wine"
if ! ./scripts/windows-test.sh build/windows </dev/null; then status=1; fi
took "windows"
echo "== total $SECONDS s"

if [ "$status" -eq 0 ]; then echo "ALL TESTS PASSED"; else echo "SOME TESTS FAILED"; fi
exit "$status"
