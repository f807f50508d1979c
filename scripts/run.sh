#!/usr/bin/env bash
# Sets up a fresh Debian machine with what the Linux program needs, builds it and starts the
# desktop application. On Linux there is no notification area: the program runs with
# --headless (the Control Center server without tray or window), and this script prints the
# Control Center's address once the program has written gui.json. Ctrl+C stops the program in
# order. Extra arguments go to the program (for example --port 8765).
#
# The terminal gets one line per step and the address; everything else (apt, the source
# libraries, the compilers, the program's own output) goes to build/run.log.
set -euo pipefail
cd "$(dirname "$0")/.."

mkdir -p build
log=build/run.log
: >"$log"
started=$(date +%s)

say() { echo "run: $*"; }
# Runs one step with its output in the log, its time after its line; on failure shows the
# log's end and stops.
step() {
  local what=$1 t0
  shift
  t0=$(date +%s)
  printf 'run: %s ... ' "$what"
  echo "== $what" >>"$log"
  if ! "$@" >>"$log" 2>&1 </dev/null; then
    echo "failed"
    say "the end of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
  echo "$(($(date +%s) - t0)) s"
}

say "full log in $log"
step "checking the Debian packages and source libraries (the first run installs them)" ./scripts/deps.sh run
# A machine with ccache compiles again only what changed (CCACHE_DISABLE=1 turns it off).
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
step "configuring build/release" cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTL_BUILD_TESTS=OFF -DTL_BUILD_BENCH=OFF "${launcher[@]}"
step "building trace-loom-gui" cmake --build build/release -j "${TL_JOBS:-$(nproc 2>/dev/null || echo 4)}"

home="${KESTREL_METRIC_HOME:-}"
home="${home#"${home%%[![:space:]]*}"}"
home="${home%"${home##*[![:space:]]}"}"
if [ -z "$home" ]; then home="$HOME/.kestrel-metric"; fi
gui_json="$home/gui.json"

# A JSON member of gui.json (strings and integers only, which is all it holds).
member() {
  sed -n "s/^ *\"$1\": *\"\{0,1\}\([^\",]*\)\"\{0,1\},\{0,1\}$/\1/p" "$gui_json" 2>/dev/null | head -n 1
}

# Query escaping as the program does it: unreserved characters stay, the rest is %XX.
query_escape() {
  local s=$1 out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case "$c" in
      [a-zA-Z0-9.~_-]) out+="$c" ;;
      " ") out+="+" ;;
      *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf '%s' "$out"
}

# The address that opens the page, from what the program wrote to gui.json.
page_address() {
  echo "$(member url)/?token=$(query_escape "$(member token)")"
}

say "starting trace-loom-gui --headless (data home $home)"
echo "== trace-loom-gui --headless $*" >>"$log"
build/release/trace-loom-gui --headless "$@" >>"$log" 2>&1 </dev/null &
pid=$!
stop() {
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exit 0
}
trap stop INT TERM

# Wait for this process's gui.json (a stale file of an earlier run names another pid).
for _ in $(seq 1 300); do
  if [ -f "$gui_json" ] && [ "$(member pid)" = "$pid" ]; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" && code=0 || code=$?
    if [ "$code" -eq 0 ] && [ -f "$gui_json" ]; then
      say "the desktop application already runs for this data home"
      echo "Control Center: $(page_address)"
    else
      say "the program stopped (exit code $code); the end of $log:" >&2
      tail -n 30 "$log" >&2
    fi
    exit "$code"
  fi
  sleep 0.1
done
if [ "$(member pid)" != "$pid" ]; then
  say "the program wrote no gui.json in $home" >&2
  stop
fi
say "ready after $(($(date +%s) - started)) s; Ctrl+C stops it"
echo "Control Center: $(page_address)"
wait "$pid"
