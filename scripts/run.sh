#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds the program and starts the Control Center.
# Extra arguments go to the program (for example --headless --port 8765).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTL_BUILD_TESTS=OFF -DTL_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc 2>/dev/null || echo 4)"
exec build/release/trace-loom-gui "$@"
