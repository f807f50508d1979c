#!/usr/bin/env bash
# Runs the browser tests of the Control Center page against a built program:
#   tests/browser/run.sh build/ci/trace-loom-gui
# playwright-core comes pinned from package-lock.json (npm ci, no install scripts, so no browser
# is ever downloaded); the browser is Debian's chromium on PATH, or TL_CHROMIUM.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 path/to/trace-loom-gui" >&2
  exit 2
fi
bin=$1
if [ ! -x "$bin" ]; then
  echo "browser tests: $bin is not an executable" >&2
  exit 1
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "browser tests: $tool is missing (scripts/deps.sh installs it)" >&2
    exit 1
  fi
done

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error </dev/null

export TL_BINARY="$bin"
export TL_SHOTS_DIR="${TL_SHOTS_DIR:-$(dirname "$bin")/browser-shots}"
exec node --test --test-concurrency=2 ./*.test.mjs
