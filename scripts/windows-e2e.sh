#!/usr/bin/env bash
# Runs trace-loom-gui.exe under wine the way a user and an agent do: version, a Claude Code
# prompt hook that queues its event, an install into a user home whose path holds a blank and
# Chinese characters (then the hook line written there, through the console copy), doctor, and
# a flush of the queue over https to a fake reporting server on the Linux side.
# Called by scripts/windows-test.sh with the wine prefix and server already up.
#
#   TL_WINE_EXE=build/windows/trace-loom-gui.exe scripts/windows-e2e.sh BUILD_DIR
set -uo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/windows}
exe=${TL_WINE_EXE:-$PWD/$dir/trace-loom-gui.exe}
status=0
say() { echo "windows e2e: $*"; }
fail() {
  say "FAILED: $*"
  status=1
}

work=$PWD/$dir/e2e
rm -rf "$work"
mkdir -p "$work"
# Windows paths of the Unix folders, as the program sees them (wine's Z: drive).
winpath() { winepath -w "$1" 2>/dev/null; }

data=$work/data
home="$work/user home 用户"
mkdir -p "$data" "$home"
export KESTREL_METRIC_HOME
KESTREL_METRIC_HOME=$(winpath "$data")
user_profile=$(winpath "$home")
unset KESTREL_METRIC_SERVER_URL KESTREL_METRIC_API_KEY CLAUDE_CONFIG_DIR || true
# wine sets USERPROFILE to its own user's folder whatever the environment says; cmd's "set"
# gives the program the fixture's home instead.
with_home() { wine cmd /c set "USERPROFILE=$user_profile" '&&' "$@"; }
exe_w=$(winpath "$exe")

# 1. version
out=$(wine "$exe" version </dev/null 2>&1)
if [[ "$out" =~ [0-9]+\.[0-9]+\.[0-9]+ ]]; then say "version: $out"; else fail "version printed \"$out\""; fi

# 2. a Claude Code prompt hook: "{}" on standard output and one event in the queue.
queued() { find "$data/queue" -type f -name '*.json' 2>/dev/null | wc -l; }
payload='{"session_id":"s-wine-1","transcript_path":"","cwd":"C:\\\\work\\\\proj","hook_event_name":"UserPromptSubmit","prompt":"你好 wine"}'
before=$(queued)
out=$(printf '%s' "$payload" | wine "$exe" hook --agent claude-code --event UserPromptSubmit 2>"$work/hook.err" | tr -d '\r')
after=$(queued)
if [ "$out" = "{}" ]; then say "hook printed {}"; else fail "hook printed \"$out\" ($(head -c 300 "$work/hook.err"))"; fi
if [ "$after" -gt "$before" ]; then say "hook queued an event ($after in the queue)"; else fail "hook queued nothing"; fi

# 3. install for Claude Code into the user home with a blank and Chinese characters, then run
# the hook line written there.
out=$(with_home "$exe_w" install --targets claude-code </dev/null 2>&1)
settings="$home/.claude/settings.json"
if [ -f "$settings" ]; then
  say "install wrote $settings"
  line=$(python3 -c 'import json,sys
d=json.load(open(sys.argv[1],encoding="utf-8"))
for e in d.get("hooks",{}).get("UserPromptSubmit",[]):
  for h in e.get("hooks",[]):
    print(h["command"]); sys.exit(0)' "$settings")
  say "hook line: $line"
  mapfile -t argv < <(python3 -c 'import shlex,sys; print("\n".join(shlex.split(sys.argv[1])))' "$line")
  console=${argv[0]}
  console_unix=$(winepath -u "$console" 2>/dev/null)
  if [ -n "$console_unix" ] && [ -f "$console_unix" ]; then
    sub=$(x86_64-w64-mingw32-objdump -p "$console_unix" | sed -nE 's/^Subsystem[[:space:]]+[0-9a-f]+[[:space:]]+\((.*)\)/\1/p')
    say "subsystem of $(basename "$console_unix"): $sub"
    [ "$sub" = "Windows CUI" ] || fail "the console copy is not a console image"
  else
    fail "the hook line names no file: $line"
  fi
  before=$(queued)
  out=$(printf '%s' "${payload/s-wine-1/s-wine-2}" | wine "${argv[@]}" 2>"$work/hook2.err")
  after=$(queued)
  if [ "$after" -gt "$before" ]; then say "the installed hook line queued an event"; else fail "the installed hook line queued nothing (out \"$out\", $(head -c 300 "$work/hook2.err"))"; fi
else
  fail "install wrote no $settings: $out"
fi

# 4. doctor prints its lines (its exit status reports problems, such as no server configured).
out=$(with_home "$exe_w" doctor </dev/null 2>&1)
lines=$(printf '%s\n' "$out" | grep -c .)
if [ "$lines" -ge 3 ]; then say "doctor printed $lines lines"; else fail "doctor printed \"$out\""; fi

# 5. a flush uploads the queue over https, by the name localhost, to a fake reporting server on
# the Linux side. Its certificate is made for this run: refused while Windows does not trust it,
# then imported into wine's CurrentUser\Root, the store the program's https client takes its
# trusted roots from, and the same flush goes through.
tls=$work/tls
mkdir -p "$tls"
importer=$work/import_root_cert.exe
flush_to() {
  KESTREL_METRIC_SERVER_URL="https://localhost:$1" KESTREL_METRIC_API_KEY=k-wine \
    wine "$exe" flush --once </dev/null 2>&1 | tr -d '\r'
}
if ! openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost" -addext "basicConstraints=critical,CA:TRUE" \
    -keyout "$tls/key.pem" -out "$tls/cert.pem" >/dev/null 2>&1 ||
   ! openssl x509 -in "$tls/cert.pem" -outform DER -out "$tls/cert.der"; then
  fail "openssl could not make the test certificate"
elif ! x86_64-w64-mingw32-gcc -municode -O1 -o "$importer" tests/windows/import_root_cert.c -lcrypt32 2>"$work/importer.err"; then
  fail "the certificate importer does not build: $(head -c 300 "$work/importer.err")"
else
  rm -f "$tls/port" "$work/uploaded.jsonl"
  python3 tests/windows/fake_reporting_server.py "$tls/cert.pem" "$tls/key.pem" "$tls/port" \
    "$work/uploaded.jsonl" k-wine </dev/null >/dev/null 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 150); do [ -s "$tls/port" ] && break; sleep 0.1; done
  port=$(cat "$tls/port" 2>/dev/null || true)
  if [ -z "$port" ]; then
    fail "the fake reporting server did not start: $(head -c 300 "$work/server.err")"
  else
    before=$(queued)
    out=$(flush_to "$port")
    if [ "$(queued)" -eq "$before" ] && [ ! -s "$work/uploaded.jsonl" ]; then
      say "an untrusted certificate is refused: $out"
    else
      fail "a flush to a server whose certificate Windows does not trust went through: $out"
    fi
    if ! wine "$importer" "$(winpath "$tls/cert.der")" </dev/null >"$work/import.out" 2>&1; then
      fail "the certificate import failed: $(head -c 300 "$work/import.out")"
    else
      out=$(flush_to "$port")
      after=$(queued)
      sent=$(grep -c . "$work/uploaded.jsonl" 2>/dev/null || true)
      if [ "${sent:-0}" -ge 1 ] && [ "$after" -lt "$before" ] && grep -q '"s-wine-' "$work/uploaded.jsonl"; then
        say "flush over https to localhost, trusted through CurrentUser\\Root: $out ($sent event(s) at the server)"
      else
        fail "flush over https uploaded ${sent:-0} event(s), queue $before -> $after: $out"
      fi
    fi
  fi
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
fi

exit "$status"
