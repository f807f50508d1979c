#!/usr/bin/env python3
"""Deterministic generator of a synthetic AI-coding-agent home directory.

    gen_tree.py OUT_HOME --claude-mb N --codex-mb M --days D [--seed S] [--end-date YYYY-MM-DD]

writes
    OUT_HOME/.claude/projects/<slug>/<session-uuid>.jsonl
    OUT_HOME/.claude/projects/<slug>/<session-uuid>/subagents/agent-<id>.jsonl (+ .meta.json)
    OUT_HOME/.codex/sessions/YYYY/MM/DD/rollout-<YYYY-MM-DDTHH-MM-SS>-<uuid>.jsonl

Record shapes follow the agents' documented transcript formats:
  Claude: user lines (text prompts, tool_result blocks + toolUseResult), assistant responses split over one
  line per content block sharing message.id/requestId and repeating message.usage, tool_use blocks with
  name/input (file_path ...), file-history-snapshot lines, summary and compact_boundary system lines,
  isSidechain sub-agent files.
  Codex: session_meta, turn_context (model), response_item message/reasoning/function_call/
  function_call_output, event_msg user_message/agent_reasoning/agent_message/token_count with cumulative
  total_token_usage and per-request last_token_usage.

Sizes: MB means MiB (2**20 bytes). File sizes follow a skewed distribution: ~35 % of the bytes in a few
files of 50-200 MiB (when the budget allows), the rest log-normal (median ~100 KiB).

File mtimes are set to each file's last record timestamp.
Output is a function of (seed, sizes, days, end date) only: every file has its own RNG seeded from the
plan, so the number of worker processes does not change a byte.  Timestamps lie in the D days that end on
--end-date (default: today, UTC) at 23:59:59Z.

stdout gets a summary (files, bytes, lines, turns, expected token totals, i.e. what a correct tool that
de-duplicates Claude lines by message.id+requestId and sums Codex last_token_usage must report).
--summary-json PATH also writes that summary with per-day totals and one entry per file (path, kind, bytes,
turns, token totals), so a driver can sum exactly the files a tool lists.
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

_dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode

# ----------------------------------------------------------------------------------------------------------
# Shared text pools (built once in the parent, inherited by forked workers; deterministic from the seed)
# ----------------------------------------------------------------------------------------------------------
POOL = ""        # prose/code-like text with newlines, quotes, tabs, backslashes, some non-ASCII
POOL_NUM = ""    # the same text as `cat -n` output (Read tool results)
B64 = ""         # base64-looking text for encrypted reasoning
WORDS = []

SYLL = ["ka", "lo", "mi", "ter", "an", "qu", "is", "po", "re", "du", "ex", "sta", "ion", "ver", "ble", "tra",
        "con", "fig", "na", "mo", "zu", "chi", "pre", "ment", "al", "or", "et", "ul", "gra", "si"]
CODE_TOK = ["def", "return", "const", "let", "=>", "{", "}", "(", ")", ";", "import", "from", "std::vector<int>",
            "if", "else", "for", "while", "nullptr", "auto", "self", "#include", "<string>", "->", "==", "!=",
            "\"quoted\"", "'single'", "C:\\\\Users\\\\dev", "\\n", "TODO:", "// note", "/* c */", "0x1f", "42",
            "é", "—", "→", "日本語", "✓", "ü"]


def build_pools(seed, pool_bytes=6 * MiB):
    global POOL, POOL_NUM, B64, WORDS
    rng = random.Random(seed * 7919 + 17)
    WORDS = ["".join(rng.choice(SYLL) for _ in range(rng.randint(1, 4))) for _ in range(3000)] + CODE_TOK * 8
    lines = []
    size = 0
    while size < pool_bytes:
        indent = "\t" if rng.random() < 0.1 else " " * (4 * rng.randint(0, 3))
        ln = indent + " ".join(rng.choices(WORDS, k=rng.randint(0, 18)))
        lines.append(ln)
        size += len(ln) + 1
    POOL = "\n".join(lines)
    POOL_NUM = "\n".join("%6d\u2192%s" % (i % 5000 + 1, ln) for i, ln in enumerate(lines))
    alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    B64 = "".join(rng.choices(alpha, k=2 * MiB))


def text(rng, n, pool=None):
    pool = pool if pool is not None else POOL
    n = max(1, int(n))
    if n >= len(pool):
        return (pool * (n // len(pool) + 1))[:n]
    o = rng.randrange(0, len(pool) - n)
    return pool[o:o + n]


def b64(rng, n):
    o = rng.randrange(0, len(B64) - n)
    return B64[o:o + n]


B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def b58(rng, k):
    return "".join(rng.choices(B58, k=k))


def uid(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def iso(t):
    ms = int(round((t - math.floor(t)) * 1000))
    if ms == 1000:
        ms = 999
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(math.floor(t))) + ".%03dZ" % ms


def lognorm_size(rng, median, sigma, lo, hi):
    return int(min(hi, max(lo, median * math.exp(rng.gauss(0.0, sigma)))))


class Out:
    """Buffered writer: joins lines in memory and writes ~4 MiB chunks."""

    def __init__(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.f = open(path, "wb", buffering=0)
        self.buf = []
        self.pending = 0
        self.chars = 0          # characters written (~bytes; non-ASCII is rare)
        self.bytes = 0
        self.lines = 0

    def line(self, obj):
        s = _dumps(obj)
        self.buf.append(s)
        self.buf.append("\n")
        n = len(s) + 1
        self.pending += n
        self.chars += n
        self.lines += 1
        if self.pending >= 4 * MiB:
            self.flush()

    def flush(self):
        if self.buf:
            b = "".join(self.buf).encode("utf-8")
            self.f.write(b)
            self.bytes += len(b)
            self.buf = []
            self.pending = 0

    def close(self):
        self.flush()
        self.f.close()


class Stats:
    def __init__(self):
        self.d = {"lines": 0, "bytes": 0, "turns": 0, "api_calls": 0, "tool_calls": 0}
        self.day = {}   # day -> [counters]

    def add_day(self, t, vals):
        day = time.strftime("%Y-%m-%d", time.gmtime(t))
        cur = self.day.get(day)
        if cur is None:
            self.day[day] = list(vals)
        else:
            for i, v in enumerate(vals):
                cur[i] += v


# ----------------------------------------------------------------------------------------------------------
# Claude Code transcripts
# ----------------------------------------------------------------------------------------------------------
CLAUDE_MODELS = [("claude-sonnet-4-5-20250929", 0.55), ("claude-opus-4-5-20251101", 0.25),
                 ("claude-opus-4-1-20250805", 0.08), ("claude-sonnet-4-20250514", 0.07),
                 ("claude-haiku-4-5-20251001", 0.05)]
CLAUDE_VERSIONS = ["2.0.64", "2.0.69", "2.0.74", "2.0.76", "2.1.3", "2.1.9"]
TOOLS = ["Read", "Read", "Read", "Bash", "Bash", "Edit", "Edit", "Grep", "Glob", "Write", "TodoWrite", "Task"]
CLAUDE_KEYS = ("input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens")


def pick_weighted(rng, pairs):
    r = rng.random() * sum(w for _, w in pairs)
    for v, w in pairs:
        r -= w
        if r <= 0:
            return v
    return pairs[-1][0]


def claude_file(spec):
    rng = random.Random(spec["seed"])
    out = Out(spec["path"])
    st = Stats()
    target = spec["target"]
    t0, dur = spec["start"], spec["duration"]
    is_sub = spec["sub"]
    cwd = spec["cwd"]
    sid = spec["session"]
    model = spec["model"]
    one_hour = rng.random() < 0.15
    res_median = 2500 if target < 20 * MiB else 6000
    t_last = [t0]

    def now():
        # timestamps advance with the fraction of the file written, plus small jitter; always monotonic
        t = t0 + dur * min(1.0, out.chars / target) + rng.random() * 0.5
        if t <= t_last[0]:
            t = t_last[0] + 0.001 + rng.random() * 0.05
        t_last[0] = t
        return t

    base = {"parentUuid": None, "isSidechain": is_sub, "userType": "external", "cwd": cwd, "sessionId": sid,
            "version": spec["version"], "gitBranch": spec["branch"]}
    if is_sub:
        base["agentId"] = spec["agent"]
    parent = [None]
    tracked = {}     # file-history-snapshot: files touched so far
    files = ["%s/src/%s.%s" % (cwd, "/".join(rng.choices(WORDS[:400], k=rng.randint(1, 3))),
                               rng.choice(["cpp", "h", "py", "ts", "rs", "md", "json"])) for _ in range(40)]

    def rec(**kw):
        d = dict(base)
        d["parentUuid"] = parent[0]
        d.update(kw)
        return d

    if not is_sub and rng.random() < 0.3:
        out.line({"type": "summary", "summary": text(rng, rng.randint(20, 90)).replace("\n", " "),
                  "leafUuid": uid(rng)})

    ctx = rng.randint(12000, 26000) if not is_sub else rng.randint(5000, 12000)
    first_call = True
    pending_tokens = 0

    while True:
        # ---- a human turn ----
        st.d["turns"] += 1
        u = uid(rng)
        t = now()
        if not is_sub:
            if rng.random() < 0.4:
                f = rng.choice(files)
                v = tracked.get(f, (None, 0))[1] + 1
                tracked[f] = ("%016x@v%d" % (rng.getrandbits(64), v), v)
            backups = {f: {"backupFileName": bn, "version": v, "backupTime": iso(t)} for f, (bn, v) in tracked.items()}
            out.line({"type": "file-history-snapshot", "messageId": u,
                      "snapshot": {"messageId": u, "trackedFileBackups": backups, "timestamp": iso(t)},
                      "isSnapshotUpdate": False})
        plen = lognorm_size(rng, 180, 1.2, 8, 12000)
        prompt = text(rng, plen)
        extra = {}
        if not is_sub and rng.random() < 0.3:
            extra["thinkingMetadata"] = {"level": "high", "disabled": False, "triggers": []}
        out.line(rec(type="user", message={"role": "user", "content": prompt}, uuid=u, timestamp=iso(t), **extra))
        parent[0] = u
        pending_tokens += plen // 4 + 5

        n_calls = min(40, 1 + int(rng.expovariate(1 / 4.0)))
        for k in range(n_calls):
            last = (k == n_calls - 1) or out.chars >= target
            # ---- build the response's content blocks ----
            blocks = []
            out_tok = 0
            if rng.random() < 0.35:
                th = text(rng, lognorm_size(rng, 500, 1.0, 20, 20000))
                blocks.append({"type": "thinking", "thinking": th, "signature": b64(rng, rng.randint(200, 900))})
                out_tok += len(th) // 4
            if last or rng.random() < 0.55:
                tx = text(rng, lognorm_size(rng, 350 if not last else 700, 1.0, 5, 16000))
                blocks.append({"type": "text", "text": tx})
                out_tok += len(tx) // 4
            tool_uses = []
            if not last:
                for _ in range(1 if rng.random() < 0.8 else rng.randint(2, 3)):
                    name = rng.choice(TOOLS)
                    if is_sub and name == "Task":
                        name = "Read"
                    fp = rng.choice(files)
                    if name == "Read":
                        inp = {"file_path": fp}
                        if rng.random() < 0.2:
                            inp["offset"] = rng.randint(1, 400)
                            inp["limit"] = rng.randint(50, 400)
                    elif name == "Bash":
                        inp = {"command": "cd %s && %s" % (cwd, text(rng, rng.randint(10, 160)).replace("\n", " ")),
                               "description": text(rng, rng.randint(10, 60)).replace("\n", " ")}
                    elif name == "Edit":
                        inp = {"file_path": fp, "old_string": text(rng, lognorm_size(rng, 300, 1.0, 5, 8000)),
                               "new_string": text(rng, lognorm_size(rng, 350, 1.0, 5, 9000))}
                    elif name == "Write":
                        inp = {"file_path": fp, "content": text(rng, lognorm_size(rng, 2500, 1.0, 50, 60000))}
                    elif name == "Grep":
                        inp = {"pattern": rng.choice(WORDS[:400]), "path": cwd, "output_mode": "content", "-n": True}
                    elif name == "Glob":
                        inp = {"pattern": "**/*.%s" % rng.choice(["cpp", "h", "py", "ts"]), "path": cwd}
                    elif name == "TodoWrite":
                        inp = {"todos": [{"content": text(rng, rng.randint(10, 80)).replace("\n", " "),
                                          "status": rng.choice(["pending", "in_progress", "completed"]),
                                          "activeForm": text(rng, rng.randint(10, 60)).replace("\n", " ")}
                                         for _ in range(rng.randint(1, 8))]}
                    else:  # Task -> spawns a sub-agent
                        inp = {"description": text(rng, rng.randint(10, 50)).replace("\n", " "),
                               "prompt": text(rng, lognorm_size(rng, 800, 0.8, 50, 8000)),
                               "subagent_type": rng.choice(["general-purpose", "Explore", "Plan"])}
                    tu = {"type": "tool_use", "id": "toolu_01" + b58(rng, 22), "name": name, "input": inp}
                    blocks.append(tu)
                    tool_uses.append((tu, fp))
                    out_tok += 30 + (len(inp.get("content", "")) + len(inp.get("new_string", ""))
                                     + len(inp.get("prompt", ""))) // 4
            if not blocks:
                blocks.append({"type": "text", "text": text(rng, 40)})
            # ---- usage of this API call ----
            if first_call:
                cache_create, cache_read, inp_tok = ctx + pending_tokens, 0, rng.randint(3, 12)
                first_call = False
            elif rng.random() < 0.03:      # cache miss
                cache_create, cache_read, inp_tok = 0, 0, ctx + pending_tokens
            else:
                cache_create, cache_read, inp_tok = pending_tokens, ctx, rng.randint(1, 10)
            out_tok = max(1, out_tok + rng.randint(0, 60))
            ctx += pending_tokens + out_tok
            pending_tokens = 0
            usage = {"input_tokens": inp_tok, "cache_creation_input_tokens": cache_create,
                     "cache_read_input_tokens": cache_read,
                     "cache_creation": {"ephemeral_5m_input_tokens": 0 if one_hour else cache_create,
                                        "ephemeral_1h_input_tokens": cache_create if one_hour else 0},
                     "output_tokens": out_tok, "service_tier": "standard"}
            msg_id = "msg_01" + b58(rng, 22)
            req_id = "req_011C" + b58(rng, 18)
            t = now()
            st.d["api_calls"] += 1
            st.add_day(t, (inp_tok, out_tok, cache_create, cache_read, 1))
            # one transcript line per content block, same message.id / requestId / usage
            for j, blk in enumerate(blocks):
                au = uid(rng)
                final = j == len(blocks) - 1
                out.line(rec(message={"model": model, "id": msg_id, "type": "message", "role": "assistant",
                                      "content": [blk],
                                      "stop_reason": ("tool_use" if tool_uses else "end_turn") if final else None,
                                      "stop_sequence": None, "usage": usage},
                             requestId=req_id, type="assistant", uuid=au, timestamp=iso(t + j * 0.003)))
                parent[0] = au
            # ---- tool results (user lines) ----
            for tu, fp in tool_uses:
                st.d["tool_calls"] += 1
                name = tu["name"]
                remaining = max(400, target - out.chars)
                size = min(lognorm_size(rng, res_median, 1.5, 30, 400 * KiB), remaining)
                is_err = rng.random() < 0.04
                if name == "Read":
                    body = text(rng, size, POOL_NUM)
                    tur = {"type": "text", "file": {"filePath": fp, "content": body, "numLines": body.count("\n") + 1,
                                                    "startLine": 1, "totalLines": body.count("\n") + 1}}
                elif name == "Bash":
                    body = text(rng, size)
                    tur = {"stdout": body, "stderr": "", "interrupted": False, "isImage": False}
                elif name == "Edit":
                    body = "The file %s has been updated. Here's the result of running `cat -n` on a snippet:\n%s" % (
                        fp, text(rng, min(size, 3000), POOL_NUM))
                    tur = {"filePath": fp, "oldString": tu["input"]["old_string"], "newString": tu["input"]["new_string"],
                           "originalFile": text(rng, size), "structuredPatch": [
                               {"oldStart": rng.randint(1, 500), "oldLines": 3, "newStart": rng.randint(1, 500),
                                "newLines": 4, "lines": [" " + text(rng, 40), "-" + text(rng, 40), "+" + text(rng, 40)]}],
                           "userModified": False, "replaceAll": False}
                elif name == "Task":
                    body = text(rng, size)
                    tur = {"status": "completed", "prompt": tu["input"]["prompt"][:200],
                           "content": [{"type": "text", "text": body[:2000]}], "totalDurationMs": rng.randint(5000, 600000),
                           "totalTokens": rng.randint(5000, 90000), "totalToolUseCount": rng.randint(1, 40)}
                else:
                    body = text(rng, min(size, 20000))
                    tur = {"mode": "content", "numFiles": rng.randint(1, 40), "filenames": [], "content": body[:500],
                           "numLines": body.count("\n") + 1}
                if is_err:
                    body = "<tool_use_error>" + text(rng, 120) + "</tool_use_error>"
                    tur = "Error: " + body
                content = body if rng.random() < 0.7 else [{"type": "text", "text": body}]
                ru = uid(rng)
                t = now()
                out.line(rec(type="user", message={"role": "user", "content": [
                    {"tool_use_id": tu["id"], "type": "tool_result", "content": content, "is_error": is_err}]},
                    uuid=ru, timestamp=iso(t), toolUseResult=tur))
                parent[0] = ru
                pending_tokens += len(body) // 4 + 10
            if ctx > 170000:                 # auto-compaction
                t = now()
                su = uid(rng)
                out.line(rec(type="system", subtype="compact_boundary", content="Conversation compacted",
                             isMeta=False, timestamp=iso(t), uuid=su, level="info",
                             compactMetadata={"trigger": "auto", "preTokens": ctx}))
                parent[0] = su
                ctx = rng.randint(15000, 30000)
            if last:
                break
        if out.chars >= target:
            break
    out.close()
    os.utime(spec["path"], (t_last[0], t_last[0]))     # mtime = last record, as on a real machine
    st.d["lines"] = out.lines
    st.d["bytes"] = out.bytes
    return ("claude", spec["sub"], st.d, st.day, spec["path"])


# ----------------------------------------------------------------------------------------------------------
# Codex rollouts
# ----------------------------------------------------------------------------------------------------------
CODEX_MODELS = [("gpt-5-codex", 0.35), ("gpt-5.1-codex", 0.25), ("gpt-5", 0.15), ("gpt-5.1-codex-max", 0.15),
                ("gpt-5.2", 0.10)]
CODEX_VERSIONS = ["0.46.0", "0.53.0", "0.58.0", "0.63.0", "0.77.0"]
CODEX_KEYS = ("input_tokens", "cached_input_tokens", "output_tokens", "reasoning_output_tokens", "total_tokens")


def codex_file(spec):
    rng = random.Random(spec["seed"])
    out = Out(spec["path"])
    st = Stats()
    target = spec["target"]
    t0, dur = spec["start"], spec["duration"]
    cwd = spec["cwd"]
    model = spec["model"]
    t_last = [t0]
    res_median = 2500 if target < 20 * MiB else 6000

    def now():
        t = t0 + dur * min(1.0, out.chars / target) + rng.random() * 0.5
        if t <= t_last[0]:
            t = t_last[0] + 0.001 + rng.random() * 0.05
        t_last[0] = t
        return t

    def ev(t, typ, payload):
        out.line({"timestamp": iso(t), "type": typ, "payload": payload})

    t = now()
    ev(t, "session_meta", {"id": spec["session"], "timestamp": iso(t), "cwd": cwd, "originator": "codex_cli_rs",
                           "cli_version": spec["version"], "instructions": None if rng.random() < 0.6 else text(rng, 1500),
                           "source": "cli", "model_provider": "openai",
                           "git": {"commit_hash": "%040x" % rng.getrandbits(160), "branch": spec["branch"],
                                   "repository_url": spec["repo"]}})
    ev(now(), "response_item", {"type": "message", "role": "user", "content": [{"type": "input_text", "text":
        "<environment_context>\n  <cwd>%s</cwd>\n  <approval_policy>on-request</approval_policy>\n  <sandbox_mode>"
        "workspace-write</sandbox_mode>\n  <network_access>restricted</network_access>\n  <shell>bash</shell>\n"
        "</environment_context>" % cwd}]})
    effort = rng.choice(["low", "medium", "medium", "high"])
    total = {k: 0 for k in CODEX_KEYS}
    ctx = rng.randint(7000, 14000)
    new_tok = 0
    first = True
    resets = int(t0) + 3600
    while True:
        st.d["turns"] += 1
        t = now()
        ev(t, "turn_context", {"cwd": cwd, "approval_policy": "on-request",
                               "sandbox_policy": {"mode": "workspace-write", "network_access": False,
                                                  "exclude_tmpdir_env_var": False, "exclude_slash_tmp": False},
                               "model": model, "effort": effort, "summary": "auto"})
        prompt = text(rng, lognorm_size(rng, 200, 1.2, 8, 12000))
        ev(now(), "response_item", {"type": "message", "role": "user", "content": [{"type": "input_text", "text": prompt}]})
        ev(now(), "event_msg", {"type": "user_message", "message": prompt, "images": []})
        new_tok += len(prompt) // 4 + 8
        if first:
            ev(now(), "event_msg", {"type": "token_count", "info": None, "rate_limits": None})
            first = False
        n_calls = min(60, 1 + int(rng.expovariate(1 / 5.0)))
        for k in range(n_calls):
            last = (k == n_calls - 1) or out.chars >= target
            summ = text(rng, rng.randint(30, 400))
            ev(now(), "response_item", {"type": "reasoning", "summary": [{"type": "summary_text", "text": summ}],
                                        "content": None, "encrypted_content": "gAAAAAB" + b64(rng, rng.randint(400, 4000))})
            ev(now(), "event_msg", {"type": "agent_reasoning", "text": summ})
            out_tok = len(summ) // 4 + rng.randint(20, 900)
            call_id = None
            if not last:
                call_id = "call_" + b58(rng, 24)
                if rng.random() < 0.8:
                    args = {"command": ["bash", "-lc", text(rng, rng.randint(10, 200)).replace("\n", " ")],
                            "workdir": cwd, "timeout_ms": 120000}
                    name = "shell"
                else:
                    args = {"input": "*** Begin Patch\n*** Update File: %s/src/main.cpp\n@@\n%s\n*** End Patch" % (
                        cwd, text(rng, lognorm_size(rng, 600, 1.0, 20, 20000)))}
                    name = "apply_patch"
                arg_s = _dumps(args)
                ev(now(), "response_item", {"type": "function_call", "name": name, "arguments": arg_s, "call_id": call_id})
                out_tok += len(arg_s) // 4
            else:
                msg = text(rng, lognorm_size(rng, 600, 1.0, 10, 12000))
                out_tok += len(msg) // 4
            # usage of this request: input includes cached; reasoning is part of output
            inp = ctx + new_tok
            cached = 0 if k == 0 and st.d["api_calls"] == 0 else (ctx // 256) * 256 if rng.random() > 0.05 else 0
            cached = min(cached, inp)
            reasoning = int(out_tok * rng.uniform(0.2, 0.8))
            lastu = {"input_tokens": inp, "cached_input_tokens": cached, "output_tokens": out_tok,
                     "reasoning_output_tokens": reasoning, "total_tokens": inp + out_tok}
            for kk in CODEX_KEYS:
                total[kk] += lastu[kk]
            ctx = inp + out_tok
            new_tok = 0
            t = now()
            st.d["api_calls"] += 1
            st.add_day(t, (inp, cached, out_tok, reasoning, inp + out_tok, 1))
            ev(t, "event_msg", {"type": "token_count",
                                "info": {"total_token_usage": dict(total), "last_token_usage": lastu,
                                         "model_context_window": 272000},
                                "rate_limits": {"primary": {"used_percent": round(rng.uniform(0, 100), 1),
                                                            "window_minutes": 300, "resets_at": resets},
                                                "secondary": {"used_percent": round(rng.uniform(0, 100), 1),
                                                              "window_minutes": 10080, "resets_at": resets + 86400},
                                                "credits": None, "plan_type": None}})
            if call_id:
                st.d["tool_calls"] += 1
                remaining = max(400, target - out.chars)
                size = min(lognorm_size(rng, res_median, 1.5, 20, 400 * KiB), remaining)
                body = text(rng, size)
                output = _dumps({"output": body, "metadata": {"exit_code": 0 if rng.random() < 0.9 else 1,
                                                               "duration_seconds": round(rng.uniform(0.01, 30), 3)}})
                ev(now(), "response_item", {"type": "function_call_output", "call_id": call_id, "output": output})
                new_tok += len(body) // 4 + 10
            else:
                ev(now(), "event_msg", {"type": "agent_message", "message": msg})
                ev(now(), "response_item", {"type": "message", "role": "assistant",
                                            "content": [{"type": "output_text", "text": msg}]})
            if ctx > 240000:
                ev(now(), "event_msg", {"type": "context_compacted"})
                ctx = rng.randint(20000, 40000)
            if last:
                break
        if out.chars >= target:
            break
    out.close()
    os.utime(spec["path"], (t_last[0], t_last[0]))
    st.d["lines"] = out.lines
    st.d["bytes"] = out.bytes
    return ("codex", False, st.d, st.day, spec["path"])


def run_spec(spec):
    return claude_file(spec) if spec["kind"] == "claude" else codex_file(spec)


# ----------------------------------------------------------------------------------------------------------
# Planning
# ----------------------------------------------------------------------------------------------------------
def plan_sizes(rng, budget, median, sigma, lo, hi_small):
    """Skewed sizes summing to ~budget: a few 50-200 MiB files (~35 % of bytes) when budget allows."""
    sizes = []
    if budget >= 140 * MiB:
        big_budget = int(budget * 0.35)
        while big_budget >= 50 * MiB:
            s = int(50 * MiB * math.exp(rng.random() * math.log(4.0)))   # log-uniform 50..200 MiB
            s = min(s, big_budget)
            sizes.append(s)
            big_budget -= s
        budget -= sum(sizes)
    while budget > 0:
        s = min(lognorm_size(rng, median, sigma, lo, hi_small), budget)
        sizes.append(max(s, lo))
        budget -= s
    return sizes


def slugify(cwd):
    return re.sub(r"[^A-Za-z0-9]", "-", cwd)


def make_plan(a):
    rng = random.Random(a.seed)
    end_day = dt.date.fromisoformat(a.end_date) if a.end_date else dt.datetime.now(dt.timezone.utc).date()
    t_end = dt.datetime(end_day.year, end_day.month, end_day.day, 23, 59, 59, tzinfo=dt.timezone.utc).timestamp()
    span = a.days * 86400.0

    def times(size, big):
        if big:
            d = rng.uniform(1.0, 4.0) * 86400
        else:
            d = min(8 * 3600, max(120, 40 * 60 * math.exp(rng.gauss(0, 1.0)) * (1 + size / (2 * MiB))))
        d = min(d, span * 0.9)
        return t_end - span + rng.random() * (span - d), d

    specs = []
    claude_root = os.path.join(a.out, ".claude", "projects")
    codex_root = os.path.join(a.out, ".codex", "sessions")
    n_proj = 12 if a.claude_mb < 500 else 40
    projects = []
    for i in range(n_proj):
        name = "".join(rng.choice(SYLL) for _ in range(rng.randint(2, 4))) + rng.choice(["", "-app", "_core", ".io", "-gui"])
        cwd = "/home/dev/%s/%s" % (rng.choice(["src", "work", "projects"]), name)
        projects.append({"cwd": cwd, "slug": slugify(cwd), "repo": "https://example.invalid/dev/%s.git" % name,
                         "branches": ["main"] + ["feat/%s" % rng.choice(SYLL) + rng.choice(SYLL) for _ in range(3)] + [""]})
    weights = [1.0 / (i + 1) for i in range(n_proj)]

    def pick_proj():
        return projects[min(n_proj - 1, int(pick_weighted(rng, list(zip(range(n_proj), weights)))))]

    # Claude: main sessions + sub-agents
    sizes = plan_sizes(rng, int(a.claude_mb * MiB), 90 * KiB, 1.5, 3 * KiB, 30 * MiB)
    mains = []
    subs_pending = []
    for s in sizes:
        if s < 20 * MiB and mains and rng.random() < 0.22:
            subs_pending.append(s)
            continue
        p = pick_proj()
        start, d = times(s, s >= 20 * MiB)
        sp = {"kind": "claude", "sub": False, "target": s, "seed": rng.getrandbits(63), "session": uid(rng),
              "cwd": p["cwd"], "branch": rng.choice(p["branches"]), "start": start, "duration": d,
              "version": rng.choice(CLAUDE_VERSIONS), "model": pick_weighted(rng, CLAUDE_MODELS), "slug": p["slug"]}
        sp["path"] = os.path.join(claude_root, p["slug"], sp["session"] + ".jsonl")
        mains.append(sp)
    metas = []
    for s in subs_pending:
        par = mains[rng.randrange(len(mains))]
        aid = "%08x" % rng.getrandbits(32) if rng.random() < 0.5 else "a%016x" % rng.getrandbits(64)
        start = par["start"] + rng.random() * par["duration"] * 0.9
        d = min(max(60, rng.uniform(60, 2400) * (1 + s / (2 * MiB))), t_end - start)
        sp = dict(par)
        sp.update({"sub": True, "target": s, "seed": rng.getrandbits(63), "agent": aid, "start": start,
                   "duration": max(1.0, d),
                   "model": par["model"] if rng.random() < 0.6 else "claude-haiku-4-5-20251001"})
        base = os.path.join(claude_root, par["slug"], par["session"], "subagents", "agent-%s" % aid)
        sp["path"] = base + ".jsonl"
        metas.append((base + ".meta.json", {"agentType": rng.choice(["general-purpose", "Explore", "Plan"]),
                                            "description": "synthetic sub-agent", "toolUseId": "toolu_01" + b58(rng, 22)}))
        specs.append(sp)
    specs.extend(mains)

    # Codex rollouts
    for s in plan_sizes(rng, int(a.codex_mb * MiB), 300 * KiB, 1.6, 4 * KiB, 30 * MiB):
        p = pick_proj()
        start, d = times(s, s >= 20 * MiB)
        sid = uid(rng)
        tt = time.gmtime(start)
        sp = {"kind": "codex", "target": s, "seed": rng.getrandbits(63), "session": sid, "cwd": p["cwd"],
              "branch": rng.choice(p["branches"][:-1]), "repo": p["repo"], "start": start, "duration": d,
              "version": rng.choice(CODEX_VERSIONS), "model": pick_weighted(rng, CODEX_MODELS)}
        sp["path"] = os.path.join(codex_root, time.strftime("%Y/%m/%d", tt),
                                  "rollout-%s-%s.jsonl" % (time.strftime("%Y-%m-%dT%H-%M-%S", tt), sid))
        specs.append(sp)
    return specs, metas


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out", help="OUT_HOME (created)")
    ap.add_argument("--claude-mb", type=float, required=True, help="MiB of Claude transcripts")
    ap.add_argument("--codex-mb", type=float, required=True, help="MiB of Codex rollouts")
    ap.add_argument("--days", type=int, default=30)
    ap.add_argument("--seed", type=int, default=20261218)
    ap.add_argument("--end-date", default=None, help="last day (YYYY-MM-DD, UTC); default today")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 4)
    ap.add_argument("--summary-json", default=None, help="also write the summary with per-day totals here")
    a = ap.parse_args()
    if os.path.exists(os.path.join(a.out, ".claude")) or os.path.exists(os.path.join(a.out, ".codex")):
        sys.exit("refusing to write into an existing tree: %s" % a.out)
    t_start = time.time()
    build_pools(a.seed)
    specs, metas = make_plan(a)
    for path, meta in metas:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            json.dump(meta, f)
    order = sorted(specs, key=lambda s: -s["target"])     # big files first for load balance
    agg = {k: {"files": 0, "bytes": 0, "lines": 0, "turns": 0, "api_calls": 0, "tool_calls": 0, "max_file": 0}
           for k in ("claude_main", "claude_subagent", "codex")}
    days = {"claude": {}, "codex": {}}
    sizes = []
    per_file = []
    with Pool(max(1, a.jobs)) as pool:
        for kind, sub, d, day, path in pool.imap_unordered(run_spec, order, chunksize=1):
            key = "codex" if kind == "codex" else ("claude_subagent" if sub else "claude_main")
            g = agg[key]
            g["files"] += 1
            for k in ("bytes", "lines", "turns", "api_calls", "tool_calls"):
                g[k] += d[k]
            g["max_file"] = max(g["max_file"], d["bytes"])
            sizes.append(d["bytes"])
            ftok = {}
            keys = CODEX_KEYS if kind == "codex" else CLAUDE_KEYS
            for v in day.values():
                for i, k in enumerate(keys):
                    ftok[k] = ftok.get(k, 0) + v[i]
            per_file.append({"path": os.path.abspath(path), "kind": key, "bytes": d["bytes"], "turns": d["turns"],
                             "tokens": ftok})
            dd = days[kind]
            for k, v in day.items():
                cur = dd.setdefault(k, [0] * len(v))
                for i, x in enumerate(v):
                    cur[i] += x
    el = time.time() - t_start

    def tot(kind, keys):
        t = [0] * (len(keys) + 1)
        for v in days[kind].values():
            for i, x in enumerate(v):
                t[i] += x
        return dict(zip(list(keys) + ["unique_requests"], t))

    sizes.sort()
    n = len(sizes)
    summary = {
        "out_home": os.path.abspath(a.out), "seed": a.seed, "days": a.days,
        "end_date": a.end_date or dt.datetime.now(dt.timezone.utc).date().isoformat(),
        "generated_in_s": round(el, 2),
        "total": {"files": n, "bytes": sum(sizes), "lines": sum(g["lines"] for g in agg.values()),
                  "turns": sum(g["turns"] for g in agg.values())},
        "size_distribution_bytes": {"p50": sizes[n // 2], "p90": sizes[int(n * 0.9)], "p99": sizes[int(n * 0.99)],
                                    "max": sizes[-1], "files_ge_50MiB": sum(1 for s in sizes if s >= 50 * MiB)} if n else {},
        "groups": agg,
        "expected_tokens": {"claude_dedup_by_message_id": tot("claude", CLAUDE_KEYS),
                            "codex_sum_of_last_token_usage": tot("codex", CODEX_KEYS)},
    }
    print(json.dumps(summary, indent=1))
    mb = summary["total"]["bytes"] / MiB
    print("# %d files, %.1f MiB, %d lines, %d turns in %.1f s (%.0f MiB/s)" % (
        n, mb, summary["total"]["lines"], summary["total"]["turns"], el, mb / max(el, 1e-9)), file=sys.stderr)
    if a.summary_json:
        full = dict(summary)
        full["per_day"] = {"claude": {k: dict(zip(list(CLAUDE_KEYS) + ["unique_requests"], v)) for k, v in sorted(days["claude"].items())},
                           "codex": {k: dict(zip(list(CODEX_KEYS) + ["requests"], v)) for k, v in sorted(days["codex"].items())}}
        full["files"] = sorted(per_file, key=lambda f: f["path"])
        with open(a.summary_json, "w") as f:
            json.dump(full, f, indent=1)


if __name__ == "__main__":
    main()
