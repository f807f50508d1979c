#!/usr/bin/env python3
"""Writes a synthetic agent home of a chosen size for the scan benchmark (bench/scan_compare.sh).

    gen_agent_home.py OUT_HOME --size-mib 2560 [--codex-share 0.2] [--days 30]
                      [--end-date YYYY-MM-DD] [--seed N] [--jobs N] [--summary-json PATH]

It writes, under OUT_HOME:
    .claude/projects/<slug>/<session>.jsonl                       Claude Code sessions
    .claude/projects/<slug>/<session>/subagents/agent-<id>.jsonl  their sub-agents (+ .meta.json)
    .codex/sessions/YYYY/MM/DD/rollout-<time>-<session>.jsonl     Codex rollouts

The lines look like the agents' own: Claude user prompts and tool results (with toolUseResult),
assistant responses written as one line per content block that repeat message.id, requestId and
usage, tool_use blocks with their input, file-history-snapshot, summary and compact_boundary lines;
Codex session_meta, turn_context, response_item messages, reasoning, function calls and their
output, event_msg user and agent messages and token_count with the cumulative total and the
request's last_token_usage.

File sizes are skewed as on a real machine: about a third of the bytes in a few files of 50-200 MiB
(when the size allows), the rest log-normal around 100 KiB. Every file has its own random stream,
so the output depends only on the arguments, not on --jobs. A file's modification time is its last
record's time. Timestamps fall in the --days days that end on --end-date (UTC, default today).

stdout gets a summary: files, bytes, and the token totals a reader must report (Claude requests
counted once per message.id + requestId, Codex the sum of last_token_usage).
"""
import argparse
import datetime as dt
import json
import math
import os
import random
import re
import sys
import time
import uuid
from multiprocessing import Pool

MiB = 1 << 20
KiB = 1 << 10
dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode

SYLLABLES = ["ra", "to", "ne", "kel", "am", "vo", "is", "pu", "de", "lin", "ox", "sar", "eum", "vek", "bri",
             "tal", "mon", "dra", "fi", "go", "zet", "chu", "pro", "nar", "el", "ur", "ot", "ik", "gle", "sy"]
CODE = ["fn", "return", "const", "var", "=>", "{", "}", "(", ")", ";", "#include", "<vector>", "std::string",
        "if", "else", "for", "while", "null", "auto", "this", "->", "==", "!=", "\"text\"", "'c'",
        "C:\\\\work\\\\repo", "\\t", "FIXME:", "// why", "/* x */", "0xff", "7", "ä", "–", "←", "中文", "✔"]
TEXT = ""
NUMBERED = ""
NOISE = ""
WORDS = []


def build_text(seed):
    """Shared text every worker slices from: prose and code with quotes, tabs, backslashes and
    some non-ASCII, the same as `cat -n` output, and base64-like noise for encrypted fields."""
    global TEXT, NUMBERED, NOISE, WORDS
    rng = random.Random(seed * 31 + 5)
    WORDS = ["".join(rng.choice(SYLLABLES) for _ in range(rng.randint(1, 4))) for _ in range(2500)] + CODE * 6
    lines, size = [], 0
    while size < 5 * MiB:
        ln = (" " * (2 * rng.randint(0, 4))) + " ".join(rng.choices(WORDS, k=rng.randint(0, 16)))
        lines.append(ln)
        size += len(ln) + 1
    TEXT = "\n".join(lines)
    NUMBERED = "\n".join("%6d\u2192%s" % (i % 4000 + 1, ln) for i, ln in enumerate(lines))
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    NOISE = "".join(rng.choices(alphabet, k=2 * MiB))


def piece(rng, n, pool=None):
    pool = TEXT if pool is None else pool
    n = max(1, int(n))
    if n >= len(pool):
        return (pool * (n // len(pool) + 1))[:n]
    o = rng.randrange(0, len(pool) - n)
    return pool[o:o + n]


def one_line(rng, n):
    return piece(rng, n).replace("\n", " ")


def noise(rng, n):
    o = rng.randrange(0, len(NOISE) - n)
    return NOISE[o:o + n]


def lognormal(rng, median, sigma, lo, hi):
    return int(min(hi, max(lo, median * math.exp(rng.gauss(0.0, sigma)))))


def new_id(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def b58(rng, k):
    return "".join(rng.choices("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz", k=k))


def stamp(t):
    ms = min(999, int(round((t - math.floor(t)) * 1000)))
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(math.floor(t))) + ".%03dZ" % ms


def weighted(rng, pairs):
    r = rng.random() * sum(w for _, w in pairs)
    for v, w in pairs:
        r -= w
        if r <= 0:
            return v
    return pairs[-1][0]


class Writer:
    """Collects lines and writes them in chunks of a few MiB; counts what it wrote."""

    def __init__(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.f = open(path, "wb", buffering=0)
        self.parts, self.pending, self.chars, self.lines, self.bytes = [], 0, 0, 0, 0

    def put(self, obj):
        s = dumps(obj)
        self.parts.append(s)
        self.parts.append("\n")
        self.pending += len(s) + 1
        self.chars += len(s) + 1
        self.lines += 1
        if self.pending >= 4 * MiB:
            self.flush()

    def flush(self):
        if self.parts:
            b = "".join(self.parts).encode("utf-8")
            self.f.write(b)
            self.bytes += len(b)
            self.parts, self.pending = [], 0

    def close(self):
        self.flush()
        self.f.close()


class Clock:
    """Record times that advance with the share of the file written: monotonic, with jitter."""

    def __init__(self, rng, out, start, duration, target):
        self.rng, self.out, self.start, self.duration, self.target = rng, out, start, duration, target
        self.last = start

    def __call__(self):
        t = self.start + self.duration * min(1.0, self.out.chars / self.target) + self.rng.random() * 0.4
        if t <= self.last:
            t = self.last + 0.001 + self.rng.random() * 0.04
        self.last = t
        return t


CLAUDE_MODELS = [("claude-sonnet-4-5-20250929", 0.5), ("claude-opus-4-5-20251101", 0.3),
                 ("claude-haiku-4-5-20251001", 0.1), ("claude-sonnet-4-20250514", 0.1)]
CLAUDE_TOOLS = ["Read", "Read", "Bash", "Bash", "Edit", "Edit", "Grep", "Glob", "Write", "TodoWrite", "Task"]
CLAUDE_KEYS = ("input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens")
CODEX_MODELS = [("gpt-5-codex", 0.4), ("gpt-5.1-codex", 0.3), ("gpt-5", 0.2), ("gpt-5.2", 0.1)]
CODEX_KEYS = ("input_tokens", "cached_input_tokens", "output_tokens", "reasoning_output_tokens", "total_tokens")


def claude_tool_input(rng, name, path, cwd):
    if name == "Read":
        return {"file_path": path}
    if name == "Bash":
        return {"command": "cd %s && %s" % (cwd, one_line(rng, rng.randint(10, 150))),
                "description": one_line(rng, rng.randint(10, 50))}
    if name == "Edit":
        return {"file_path": path, "old_string": piece(rng, lognormal(rng, 300, 1.0, 5, 8000)),
                "new_string": piece(rng, lognormal(rng, 350, 1.0, 5, 9000))}
    if name == "Write":
        return {"file_path": path, "content": piece(rng, lognormal(rng, 2500, 1.0, 50, 60000))}
    if name == "Grep":
        return {"pattern": rng.choice(WORDS[:300]), "path": cwd, "output_mode": "content"}
    if name == "Glob":
        return {"pattern": "**/*.%s" % rng.choice(["cpp", "h", "py", "ts"]), "path": cwd}
    if name == "TodoWrite":
        return {"todos": [{"content": one_line(rng, rng.randint(10, 70)), "status": "pending",
                           "activeForm": one_line(rng, rng.randint(10, 50))} for _ in range(rng.randint(1, 6))]}
    return {"description": one_line(rng, rng.randint(10, 40)), "prompt": piece(rng, lognormal(rng, 700, 0.8, 50, 8000)),
            "subagent_type": rng.choice(["general-purpose", "Explore", "Plan"])}


def claude_tool_result(rng, name, path, size, inp):
    if name == "Read":
        body = piece(rng, size, NUMBERED)
        return body, {"type": "text", "file": {"filePath": path, "content": body, "numLines": body.count("\n") + 1,
                                               "startLine": 1, "totalLines": body.count("\n") + 1}}
    if name == "Edit":
        body = "The file %s has been updated.\n%s" % (path, piece(rng, min(size, 3000), NUMBERED))
        return body, {"filePath": path, "oldString": inp["old_string"], "newString": inp["new_string"],
                      "originalFile": piece(rng, size), "userModified": False, "replaceAll": False}
    body = piece(rng, size if name in ("Bash", "Task") else min(size, 20000))
    if name == "Bash":
        return body, {"stdout": body, "stderr": "", "interrupted": False, "isImage": False}
    return body, {"mode": "content", "numFiles": rng.randint(1, 30), "content": body[:500]}


def claude_file(spec):
    rng = random.Random(spec["seed"])
    out = Writer(spec["path"])
    target = spec["target"]
    now = Clock(rng, out, spec["start"], spec["duration"], target)
    sub, cwd = spec["sub"], spec["cwd"]
    totals = dict.fromkeys(CLAUDE_KEYS, 0)
    requests = turns = 0
    base = {"parentUuid": None, "isSidechain": sub, "userType": "external", "cwd": cwd,
            "sessionId": spec["session"], "version": "2.0.76", "gitBranch": spec["branch"]}
    if sub:
        base["agentId"] = spec["agent"]
    parent = [None]
    paths = ["%s/src/%s.%s" % (cwd, "/".join(rng.choices(WORDS[:300], k=rng.randint(1, 3))),
                               rng.choice(["cpp", "h", "py", "ts", "md"])) for _ in range(30)]
    result_median = 2500 if target < 20 * MiB else 6000

    def record(**kw):
        d = dict(base)
        d["parentUuid"] = parent[0]
        d.update(kw)
        return d

    if not sub and rng.random() < 0.3:
        out.put({"type": "summary", "summary": one_line(rng, rng.randint(20, 80)), "leafUuid": new_id(rng)})
    context = rng.randint(10000, 25000)
    fresh = 0
    first = True
    while True:
        turns += 1
        u = new_id(rng)
        t = now()
        if not sub:
            out.put({"type": "file-history-snapshot", "messageId": u, "isSnapshotUpdate": False,
                     "snapshot": {"messageId": u, "trackedFileBackups": {}, "timestamp": stamp(t)}})
        prompt = piece(rng, lognormal(rng, 180, 1.2, 8, 12000))
        out.put(record(type="user", message={"role": "user", "content": prompt}, uuid=u, timestamp=stamp(t)))
        parent[0] = u
        fresh += len(prompt) // 4 + 5
        calls = min(40, 1 + int(rng.expovariate(1 / 4.0)))
        for k in range(calls):
            last = k == calls - 1 or out.chars >= target
            blocks, out_tokens, uses = [], 0, []
            if rng.random() < 0.35:
                th = piece(rng, lognormal(rng, 500, 1.0, 20, 20000))
                blocks.append({"type": "thinking", "thinking": th, "signature": noise(rng, rng.randint(200, 800))})
                out_tokens += len(th) // 4
            if last or rng.random() < 0.55:
                tx = piece(rng, lognormal(rng, 700 if last else 350, 1.0, 5, 16000))
                blocks.append({"type": "text", "text": tx})
                out_tokens += len(tx) // 4
            if not last:
                for _ in range(1 if rng.random() < 0.8 else rng.randint(2, 3)):
                    name = rng.choice(CLAUDE_TOOLS)
                    if sub and name == "Task":
                        name = "Read"
                    path = rng.choice(paths)
                    inp = claude_tool_input(rng, name, path, cwd)
                    use = {"type": "tool_use", "id": "toolu_01" + b58(rng, 22), "name": name, "input": inp}
                    blocks.append(use)
                    uses.append((use, path))
                    out_tokens += 30
            if first:
                usage = {"input_tokens": rng.randint(3, 12), "cache_creation_input_tokens": context + fresh,
                         "cache_read_input_tokens": 0}
                first = False
            elif rng.random() < 0.03:
                usage = {"input_tokens": context + fresh, "cache_creation_input_tokens": 0,
                         "cache_read_input_tokens": 0}
            else:
                usage = {"input_tokens": rng.randint(1, 10), "cache_creation_input_tokens": fresh,
                         "cache_read_input_tokens": context}
            usage["output_tokens"] = max(1, out_tokens + rng.randint(0, 60))
            usage["service_tier"] = "standard"
            context += fresh + usage["output_tokens"]
            fresh = 0
            msg_id, req_id = "msg_01" + b58(rng, 22), "req_011C" + b58(rng, 18)
            t = now()
            requests += 1
            for key in CLAUDE_KEYS:
                totals[key] += usage[key]
            for j, block in enumerate(blocks):
                au = new_id(rng)
                final = j == len(blocks) - 1
                out.put(record(message={"model": spec["model"], "id": msg_id, "type": "message", "role": "assistant",
                                        "content": [block],
                                        "stop_reason": ("tool_use" if uses else "end_turn") if final else None,
                                        "stop_sequence": None, "usage": usage},
                               requestId=req_id, type="assistant", uuid=au, timestamp=stamp(t + j * 0.003)))
                parent[0] = au
            for use, path in uses:
                size = min(lognormal(rng, result_median, 1.5, 30, 400 * KiB), max(400, target - out.chars))
                body, result = claude_tool_result(rng, use["name"], path, size, use["input"])
                content = body if rng.random() < 0.7 else [{"type": "text", "text": body}]
                ru = new_id(rng)
                out.put(record(type="user", message={"role": "user", "content": [
                    {"tool_use_id": use["id"], "type": "tool_result", "content": content, "is_error": False}]},
                    uuid=ru, timestamp=stamp(now()), toolUseResult=result))
                parent[0] = ru
                fresh += len(body) // 4 + 10
            if context > 170000:
                su = new_id(rng)
                out.put(record(type="system", subtype="compact_boundary", content="Conversation compacted",
                               isMeta=False, timestamp=stamp(now()), uuid=su, level="info",
                               compactMetadata={"trigger": "auto", "preTokens": context}))
                parent[0] = su
                context = rng.randint(15000, 30000)
            if last:
                break
        if out.chars >= target:
            break
    out.close()
    os.utime(spec["path"], (now.last, now.last))
    return "claude", out.bytes, out.lines, turns, requests, totals


def codex_file(spec):
    rng = random.Random(spec["seed"])
    out = Writer(spec["path"])
    target = spec["target"]
    now = Clock(rng, out, spec["start"], spec["duration"], target)
    cwd = spec["cwd"]
    requests = turns = 0

    def event(t, kind, payload):
        out.put({"timestamp": stamp(t), "type": kind, "payload": payload})

    t = now()
    event(t, "session_meta", {"id": spec["session"], "timestamp": stamp(t), "cwd": cwd, "originator": "codex_cli_rs",
                              "cli_version": "0.63.0", "instructions": None, "source": "cli",
                              "model_provider": "openai",
                              "git": {"commit_hash": "%040x" % rng.getrandbits(160), "branch": spec["branch"],
                                      "repository_url": spec["repo"]}})
    event(now(), "response_item", {"type": "message", "role": "user", "content": [
        {"type": "input_text", "text": "<environment_context>\n  <cwd>%s</cwd>\n</environment_context>" % cwd}]})
    total = dict.fromkeys(CODEX_KEYS, 0)
    context = rng.randint(7000, 14000)
    fresh = 0
    result_median = 2500 if target < 20 * MiB else 6000
    while True:
        turns += 1
        event(now(), "turn_context", {"cwd": cwd, "approval_policy": "on-request", "model": spec["model"],
                                      "effort": "medium", "summary": "auto"})
        prompt = piece(rng, lognormal(rng, 200, 1.2, 8, 12000))
        event(now(), "response_item", {"type": "message", "role": "user",
                                       "content": [{"type": "input_text", "text": prompt}]})
        event(now(), "event_msg", {"type": "user_message", "message": prompt, "images": []})
        fresh += len(prompt) // 4 + 8
        calls = min(60, 1 + int(rng.expovariate(1 / 5.0)))
        for k in range(calls):
            last = k == calls - 1 or out.chars >= target
            summary = piece(rng, rng.randint(30, 400))
            event(now(), "response_item", {"type": "reasoning", "summary": [{"type": "summary_text", "text": summary}],
                                           "content": None,
                                           "encrypted_content": "gAAAAAB" + noise(rng, rng.randint(400, 4000))})
            event(now(), "event_msg", {"type": "agent_reasoning", "text": summary})
            out_tokens = len(summary) // 4 + rng.randint(20, 800)
            call_id = None
            if not last:
                call_id = "call_" + b58(rng, 24)
                if rng.random() < 0.8:
                    name, args = "shell", {"command": ["bash", "-lc", one_line(rng, rng.randint(10, 200))],
                                           "workdir": cwd, "timeout_ms": 120000}
                else:
                    name, args = "apply_patch", {"input": "*** Begin Patch\n*** Update File: %s/src/main.cpp\n@@\n%s\n"
                                                          "*** End Patch" % (cwd, piece(rng, lognormal(rng, 600, 1.0, 20, 20000)))}
                arguments = dumps(args)
                event(now(), "response_item", {"type": "function_call", "name": name, "arguments": arguments,
                                               "call_id": call_id})
                out_tokens += len(arguments) // 4
            else:
                message = piece(rng, lognormal(rng, 600, 1.0, 10, 12000))
                out_tokens += len(message) // 4
            inp = context + fresh
            cached = min(inp, 0 if requests == 0 or rng.random() < 0.05 else (context // 256) * 256)
            reasoning = int(out_tokens * rng.uniform(0.2, 0.8))
            last_usage = {"input_tokens": inp, "cached_input_tokens": cached, "output_tokens": out_tokens,
                          "reasoning_output_tokens": reasoning, "total_tokens": inp + out_tokens}
            for key in CODEX_KEYS:
                total[key] += last_usage[key]
            context, fresh = inp + out_tokens, 0
            requests += 1
            event(now(), "event_msg", {"type": "token_count",
                                       "info": {"total_token_usage": dict(total), "last_token_usage": last_usage,
                                                "model_context_window": 272000},
                                       "rate_limits": {"primary": {"used_percent": 12.5, "window_minutes": 300}}})
            if call_id:
                size = min(lognormal(rng, result_median, 1.5, 20, 400 * KiB), max(400, target - out.chars))
                body = piece(rng, size)
                event(now(), "response_item", {"type": "function_call_output", "call_id": call_id,
                                               "output": dumps({"output": body, "metadata": {"exit_code": 0}})})
                fresh += len(body) // 4 + 10
            else:
                event(now(), "event_msg", {"type": "agent_message", "message": message})
                event(now(), "response_item", {"type": "message", "role": "assistant",
                                               "content": [{"type": "output_text", "text": message}]})
            if context > 240000:
                event(now(), "event_msg", {"type": "context_compacted"})
                context = rng.randint(20000, 40000)
            if last:
                break
        if out.chars >= target:
            break
    out.close()
    os.utime(spec["path"], (now.last, now.last))
    return "codex", out.bytes, out.lines, turns, requests, total


def write_file(spec):
    return claude_file(spec) if spec["kind"] == "claude" else codex_file(spec)


def skewed_sizes(rng, budget, median, sigma, lo, hi):
    sizes = []
    if budget >= 140 * MiB:
        big = int(budget * 0.35)
        while big >= 50 * MiB:
            s = min(int(50 * MiB * math.exp(rng.random() * math.log(4.0))), big)
            sizes.append(s)
            big -= s
        budget -= sum(sizes)
    while budget > 0:
        s = min(lognormal(rng, median, sigma, lo, hi), budget)
        sizes.append(max(s, lo))
        budget -= s
    return sizes


def plan(a):
    rng = random.Random(a.seed)
    end_day = dt.date.fromisoformat(a.end_date) if a.end_date else dt.datetime.now(dt.timezone.utc).date()
    t_end = dt.datetime(end_day.year, end_day.month, end_day.day, 23, 59, 59, tzinfo=dt.timezone.utc).timestamp()
    span = a.days * 86400.0

    def when(size):
        if size >= 20 * MiB:
            d = rng.uniform(1.0, 4.0) * 86400
        else:
            d = min(8 * 3600, max(120, 40 * 60 * math.exp(rng.gauss(0, 1.0)) * (1 + size / (2 * MiB))))
        d = min(d, span * 0.9)
        return t_end - span + rng.random() * (span - d), d

    total = int(a.size_mib * MiB)
    codex_budget = int(total * a.codex_share)
    claude_budget = total - codex_budget
    projects = []
    for _ in range(12 if claude_budget < 500 * MiB else 40):
        name = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4))) + rng.choice(["", "-app", "_lib", "-cli"])
        cwd = "/home/dev/%s/%s" % (rng.choice(["src", "work", "code"]), name)
        projects.append({"cwd": cwd, "slug": re.sub(r"[^A-Za-z0-9]", "-", cwd),
                         "repo": "https://example.invalid/dev/%s.git" % name,
                         "branches": ["main", "feat/" + rng.choice(SYLLABLES) * 2, "fix/" + rng.choice(SYLLABLES)]})
    weights = list(zip(range(len(projects)), [1.0 / (i + 1) for i in range(len(projects))]))

    def project():
        return projects[weighted(rng, weights)]

    root = os.path.join(a.out, ".claude", "projects")
    specs, mains, later, metas = [], [], [], []
    for s in skewed_sizes(rng, claude_budget, 90 * KiB, 1.5, 3 * KiB, 30 * MiB):
        if s < 20 * MiB and mains and rng.random() < 0.22:
            later.append(s)
            continue
        p = project()
        start, d = when(s)
        sp = {"kind": "claude", "sub": False, "target": s, "seed": rng.getrandbits(63), "session": new_id(rng),
              "cwd": p["cwd"], "branch": rng.choice(p["branches"]), "start": start, "duration": d,
              "model": weighted(rng, CLAUDE_MODELS)}
        sp["path"] = os.path.join(root, p["slug"], sp["session"] + ".jsonl")
        mains.append(sp)
    for s in later:
        owner = mains[rng.randrange(len(mains))]
        agent = "a%016x" % rng.getrandbits(64)
        start = owner["start"] + rng.random() * owner["duration"] * 0.9
        sp = dict(owner)
        sp.update({"sub": True, "target": s, "seed": rng.getrandbits(63), "agent": agent, "start": start,
                   "duration": max(1.0, min(max(60, rng.uniform(60, 2400) * (1 + s / (2 * MiB))), t_end - start))})
        stem = os.path.join(root, os.path.basename(os.path.dirname(owner["path"])), owner["session"], "subagents",
                            "agent-" + agent)
        sp["path"] = stem + ".jsonl"
        metas.append((stem + ".meta.json", {"agentType": "general-purpose", "description": "synthetic sub-agent"}))
        specs.append(sp)
    specs.extend(mains)
    codex_root = os.path.join(a.out, ".codex", "sessions")
    for s in skewed_sizes(rng, codex_budget, 300 * KiB, 1.6, 4 * KiB, 30 * MiB):
        p = project()
        start, d = when(s)
        sid = new_id(rng)
        tt = time.gmtime(start)
        sp = {"kind": "codex", "target": s, "seed": rng.getrandbits(63), "session": sid, "cwd": p["cwd"],
              "branch": rng.choice(p["branches"]), "repo": p["repo"], "start": start, "duration": d,
              "model": weighted(rng, CODEX_MODELS)}
        sp["path"] = os.path.join(codex_root, time.strftime("%Y/%m/%d", tt), "rollout-%s-%s.jsonl" % (
            time.strftime("%Y-%m-%dT%H-%M-%S", tt), sid))
        specs.append(sp)
    return specs, metas


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out", help="the home to write (must not hold .claude or .codex yet)")
    ap.add_argument("--size-mib", type=float, required=True, help="total MiB of transcripts")
    ap.add_argument("--codex-share", type=float, default=0.2, help="share of the bytes in Codex rollouts")
    ap.add_argument("--days", type=int, default=30)
    ap.add_argument("--end-date", default=None, help="last day, YYYY-MM-DD (UTC); default today")
    ap.add_argument("--seed", type=int, default=35)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    ap.add_argument("--summary-json", default=None)
    a = ap.parse_args()
    if any(os.path.exists(os.path.join(a.out, d)) for d in (".claude", ".codex")):
        sys.exit("refusing to write into an existing agent home: %s" % a.out)
    began = time.time()
    build_text(a.seed)
    specs, metas = plan(a)
    for path, meta in metas:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            json.dump(meta, f)
    summary = {"out_home": os.path.abspath(a.out), "days": a.days, "seed": a.seed,
               "end_date": a.end_date or dt.datetime.now(dt.timezone.utc).date().isoformat(),
               "files": {"claude": 0, "codex": 0}, "bytes": {"claude": 0, "codex": 0}, "lines": 0, "turns": 0,
               "requests": {"claude": 0, "codex": 0},
               "tokens": {"claude": dict.fromkeys(CLAUDE_KEYS, 0), "codex": dict.fromkeys(CODEX_KEYS, 0)}}
    with Pool(max(1, a.jobs)) as pool:
        for kind, nbytes, lines, turns, requests, totals in pool.imap_unordered(
                write_file, sorted(specs, key=lambda s: -s["target"]), chunksize=1):
            summary["files"][kind] += 1
            summary["bytes"][kind] += nbytes
            summary["lines"] += lines
            summary["turns"] += turns
            summary["requests"][kind] += requests
            for k, v in totals.items():
                summary["tokens"][kind][k] += v
    summary["seconds"] = round(time.time() - began, 1)
    print(json.dumps(summary, indent=1))
    if a.summary_json:
        with open(a.summary_json, "w") as f:
            json.dump(summary, f, indent=1)


if __name__ == "__main__":
    main()
