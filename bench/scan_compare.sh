#!/usr/bin/env bash
# Times the local session scan as the Sessions tab runs it (POST /api/local/sync/scan of a
# running `trace-loom-gui --headless`) beside the peer ccusage 20 reading the same agent home,
# in interleaved rounds on one machine, and prints the figures and ratios:
#   cold scan wall, bytes read per second, CPU per GiB read, unchanged re-scan, re-scan after one
#   appended line, peak RSS during a cold scan, RSS 20 s after, idle wake-ups per second,
# and whether both report the same token totals for the files both read (Claude Code, Codex).
#
#   bench/scan_compare.sh HOME [--runs N] [--bin PATH] [--peer PATH] [--from YYYY-MM-DD] [--to YYYY-MM-DD]
#
# HOME is an agent home, e.g. one written by bench/gen_agent_home.py (outside the repository):
#   python3 bench/gen_agent_home.py /var/tmp/agent-home --size-mib 2500 --end-date 2026-12-18
# --bin defaults to build/release/trace-loom-gui (scripts/run.sh builds it). The window defaults
# to the 60 days ending on the day of the newest transcript, which holds a generated home whole.
# The script appends one line to the newest Claude Code transcript each round (a prompt without
# tokens, so the token totals stay comparable).
#
# The peer comes from the npm registry; install it once into a folder outside the repository:
#   mkdir -p ~/peer && cd ~/peer && npm install ccusage@20.0.24 @ccusage/ccusage-linux-x64@20.0.24
#   chmod +x node_modules/@ccusage/ccusage-linux-x64/bin/ccusage
# and pass --peer ~/peer/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage (or put `ccusage`
# on PATH). Without it the peer's columns are left out. It runs as
# `ccusage claude daily --offline --json` and `ccusage codex daily --offline --json` with HOME
# set to the agent home. Both read the files from the page cache (warmed first).
#
# It reports; it never fails on a figure. Linux only (/proc).
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'PY'
import argparse, datetime as dt, glob, json, os, shutil, signal, statistics, subprocess, sys, tempfile, time
import urllib.request

ap = argparse.ArgumentParser()
ap.add_argument("home")
ap.add_argument("--runs", type=int, default=3)
ap.add_argument("--bin", default="build/release/trace-loom-gui")
ap.add_argument("--peer", default=None)
ap.add_argument("--from", dest="start", default=None)
ap.add_argument("--to", dest="end", default=None)
a = ap.parse_args()
home = os.path.abspath(a.home)
binary = os.path.abspath(a.bin)
if not os.access(binary, os.X_OK):
    sys.exit("no program at %s: build it first (scripts/run.sh, or cmake --build build/release)" % binary)
peer = a.peer or shutil.which("ccusage")
if peer and not os.access(peer, os.X_OK):
    peer = None
MiB, GiB = 1 << 20, 1 << 30

files = [p for p in glob.glob(home + "/.claude/projects/**/*.jsonl", recursive=True)] + \
        [p for p in glob.glob(home + "/.codex/sessions/**/*.jsonl", recursive=True)]
if not files:
    sys.exit("no transcripts under %s/.claude/projects or %s/.codex/sessions" % (home, home))
tree_bytes = sum(os.path.getsize(p) for p in files)
newest = max(os.path.getmtime(p) for p in files)
end = a.end or dt.datetime.fromtimestamp(newest, dt.timezone.utc).date().isoformat()
start = a.start or (dt.date.fromisoformat(end) - dt.timedelta(days=59)).isoformat()
claude_files = [p for p in files if "/.claude/" in p]
grow = max(claude_files, key=os.path.getmtime) if claude_files else None

def warm():
    for p in files:
        with open(p, "rb") as f:
            while f.read(8 * MiB):
                pass

def proc(pid, name):
    with open("/proc/%d/%s" % (pid, name)) as f:
        return f.read()

def status_kib(pid, key):
    for line in proc(pid, "status").splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0

def cpu_s(pid):
    fields = proc(pid, "stat").rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def rchar(pid):
    for line in proc(pid, "io").splitlines():
        if line.startswith("rchar:"):
            return int(line.split()[1])
    return 0

def switches(pid):
    n = 0
    for st in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(st) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        n += int(line.split()[1])
        except OSError:
            pass
    return n

def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])

class Desktop:
    def __init__(self):
        self.data = tempfile.mkdtemp(prefix="scan-compare-")
        env = dict(os.environ, HOME=home, KESTREL_METRIC_HOME=self.data)
        self.p = subprocess.Popen([binary, "--headless", "--lang", "en"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        gui = os.path.join(self.data, "gui.json")
        for _ in range(600):
            try:
                with open(gui) as f:
                    g = json.load(f)
                if g.get("pid") == self.p.pid:
                    self.url, self.token = g["url"].rstrip("/"), g["token"]
                    return
            except (OSError, ValueError):
                pass
            if self.p.poll() is not None:
                sys.exit("the program ended before it wrote gui.json")
            time.sleep(0.05)
        sys.exit("no gui.json from the program")

    def scan(self):
        body = json.dumps({"start_date": start, "end_date": end, "tz_offset_min": 0}).encode()
        req = urllib.request.Request(self.url + "/api/local/sync/scan", data=body, method="POST",
                                     headers={"Content-Type": "application/json", "X-Local-Token": self.token})
        t0 = time.perf_counter()
        with urllib.request.urlopen(req, timeout=600) as r:
            data = r.read()
        return time.perf_counter() - t0, data

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        shutil.rmtree(self.data, ignore_errors=True)

def ours_round():
    d = Desktop()
    pid = d.p.pid
    time.sleep(1.0)
    r = {"rss_start": status_kib(pid, "VmRSS") / 1024}
    c0, b0 = cpu_s(pid), rchar(pid)
    r["cold"], data = d.scan()
    r["cpu"], r["read"] = cpu_s(pid) - c0, rchar(pid) - b0
    r["peak"] = status_kib(pid, "VmHWM") / 1024
    answer = json.loads(data)
    r["items"], r["answer_bytes"] = answer.get("total", 0), len(data)
    r["tokens"] = {}
    for s in answer.get("sessions", []):
        t = r["tokens"].setdefault(s["agent_type"], {})
        for k, v in s.get("tokens", {}).items():
            t[k] = t.get(k, 0) + v
    time.sleep(1.2)  # past the one second in which a changed file is neither looked up nor stored
    r["rescan"], _ = d.scan()
    if grow:
        with open(grow, "rb") as f:
            f.seek(-min(os.path.getsize(grow), 64 * 1024), os.SEEK_END)
            last = json.loads(f.read().splitlines()[-1])
        line = {"type": "user", "sessionId": last.get("sessionId", ""), "cwd": last.get("cwd", "/"),
                "message": {"role": "user", "content": "one more question"}, "uuid": "appended-%d" % time.time_ns(),
                "timestamp": end + "T23:00:00.000Z"}
        with open(grow, "a") as f:
            f.write(json.dumps(line, separators=(",", ":")) + "\n")
        r["append"], _ = d.scan()
    t_end = time.time()
    time.sleep(max(0.0, 20 - (time.time() - t_end)))
    r["rss_20s"] = status_kib(pid, "VmRSS") / 1024
    s0 = switches(pid)
    time.sleep(10)
    r["wakeups"] = (switches(pid) - s0) / 10
    d.stop()
    return r

def peer_round():
    out = {"wall": 0.0, "cpu": 0.0, "peak": 0.0, "tokens": {}}
    env = dict(os.environ, HOME=home)
    for agent in ("claude", "codex"):
        t0 = time.perf_counter()
        p = subprocess.Popen([peer, agent, "daily", "--offline", "--json"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        data = p.stdout.read()
        _, status, ru = os.wait4(p.pid, 0)
        out["wall"] += time.perf_counter() - t0
        out["cpu"] += ru.ru_utime + ru.ru_stime
        out["peak"] = max(out["peak"], ru.ru_maxrss / 1024)
        try:
            out["tokens"][agent] = json.loads(data).get("totals", {})
        except ValueError:
            out["tokens"][agent] = {}
    return out

print("agent home: %s (%d transcripts, %.0f MiB), window %s..%s, program %s" % (
    home, len(files), tree_bytes / MiB, start, end, binary))
print("peer: %s" % (peer or "not installed (see the head of this script)"))
print("load average before: %s, %d CPUs" % (load(), os.cpu_count()))
warm()
ours, theirs = [], []
for i in range(a.runs):
    ours.append(ours_round())
    if peer:
        theirs.append(peer_round())
    print("round %d done, load %s" % (i + 1, load()), flush=True)

def med(rows, key):
    return statistics.median(r[key] for r in rows)

cold = med(ours, "cold")
read = med(ours, "read")
print()
print("| figure | ours | peer | ratio or share | goal |")
print("|---|---|---|---|---|")
if theirs:
    pw, pc = med(theirs, "wall"), med(theirs, "cpu")
    print("| cold scan, wall | %.3f s | %.3f s | %.2f x the peer's | <= 0.5 x |" % (cold, pw, cold / pw))
    ob, pb = read / cold, tree_bytes / pw
    print("| bytes read per second | %.2f GiB/s (%.0f MiB read) | %.2f GiB/s (%.0f MiB) | %.2f x the peer's | >= 2 x |" % (
        ob / GiB, read / MiB, pb / GiB, tree_bytes / MiB, ob / pb))
    print("| CPU of a cold scan | %.2f s (%.2f s/GiB) | %.2f s (%.2f s/GiB) | | <= 1 s per GiB |" % (
        med(ours, "cpu"), med(ours, "cpu") / (read / GiB), pc, pc / (tree_bytes / GiB)))
else:
    print("| cold scan, wall | %.3f s | - | | |" % cold)
    print("| bytes read per second | %.2f GiB/s (%.0f MiB read) | - | | |" % (read / cold / GiB, read / MiB))
    print("| CPU of a cold scan | %.2f s (%.2f s/GiB) | - | | <= 1 s per GiB |" % (
        med(ours, "cpu"), med(ours, "cpu") / (read / GiB)))
rs = med(ours, "rescan")
print("| unchanged re-scan | %.1f ms | - | %.1f %% of the cold scan | <= 5 %% and <= 50 ms |" % (rs * 1000, 100 * rs / cold))
if grow:
    ap_ = med(ours, "append")
    print("| re-scan after one appended line | %.1f ms | - | %.1f %% of the cold scan | <= 10 %% |" % (
        ap_ * 1000, 100 * ap_ / cold))
print("| peak RSS during a cold scan | %.0f MiB | %s | | <= 100 MiB |" % (
    med(ours, "peak"), "%.0f MiB" % med(theirs, "peak") if theirs else "-"))
print("| RSS 20 s after the scans | %.0f MiB (start-up %.0f MiB) | - | | <= 60 MiB |" % (
    med(ours, "rss_20s"), med(ours, "rss_start")))
print("| idle wake-ups | %.1f a second | - | | <= 5 a second |" % med(ours, "wakeups"))
print()
print("items listed: %d, answer %.1f MiB; load average after: %s" % (
    ours[-1]["items"], ours[-1]["answer_bytes"] / MiB, load()))
for i, r in enumerate(ours):
    print("round %d: cold %.3f s, re-scan %.1f ms, appended %.1f ms, cpu %.2f s, peak %.0f MiB, 20 s after %.0f MiB%s" % (
        i + 1, r["cold"], r["rescan"] * 1000, r.get("append", 0) * 1000, r["cpu"], r["peak"], r["rss_20s"],
        ", peer %.3f s" % theirs[i]["wall"] if theirs else ""))

if theirs:
    # The scan leaves out transcripts over 50 MiB (52,428,800 bytes) and the Claude Code
    # sub-agent files below a session's subagents/ folder (its discovery reads the project
    # folders' own transcripts): the peer's totals for the files both read come from a mirror of
    # the home, hard links to the other files only.
    limit = 52428800
    def both(p):
        return 1 <= os.path.getsize(p) <= limit and "/subagents/" not in p
    mirror = tempfile.mkdtemp(prefix=".scan-compare-mirror-", dir=os.path.dirname(home))
    for p in files:
        if both(p):
            q = os.path.join(mirror, os.path.relpath(p, home))
            os.makedirs(os.path.dirname(q), exist_ok=True)
            try:
                os.link(p, q)
            except OSError:
                shutil.copy2(p, q)
    saved, home = home, mirror
    common = peer_round()["tokens"]
    home = saved
    shutil.rmtree(mirror, ignore_errors=True)
    print("files both read: %d of %d (%.0f MiB)" % (sum(1 for p in files if both(p)), len(files),
                                                  sum(os.path.getsize(p) for p in files if both(p)) / MiB))
    # Ours counts Codex input with its cached part; the peer counts the uncached part only.
    ok = True
    mine = ours[-1]["tokens"]
    for agent, ours_key in (("claude", "claude-code"), ("codex", "codex")):
        t, m = common.get(agent, {}), mine.get(ours_key, {})
        pairs = [("input", m.get("input_tokens", 0) - (m.get("cache_read_tokens", 0) if agent == "codex" else 0),
                  t.get("inputTokens", 0)),
                 ("output", m.get("output_tokens", 0), t.get("outputTokens", 0)),
                 ("cache read", m.get("cache_read_tokens", 0), t.get("cacheReadTokens", 0))]
        if agent == "claude":
            pairs.append(("cache creation", m.get("cache_creation_tokens", 0), t.get("cacheCreationTokens", 0)))
        diffs = ["%s ours %d peer %d" % (n, x, y) for n, x, y in pairs if x != y]
        ok = ok and not diffs
        print("tokens, %s: %s" % (agent, "the same (%s)" % ", ".join("%s %d" % (n, x) for n, x, _ in pairs)
                                  if not diffs else "DIFFER: " + "; ".join(diffs)))
    print("token totals: %s" % ("the same for both" if ok else "differ"))
PY
