#!/usr/bin/env python3
"""Writes cmake/hook-functions.txt: the functions of the program that its hook calls and
`version` run, which the Linux link lays out side by side (see CMakeLists.txt).

    scripts/hook_functions.py [path/to/trace-loom-gui] [output]

The program (default build/release/trace-loom-gui, a Release build) runs each call once to
set up its state and once more under callgrind, in a home made here: a Claude Code transcript,
a Codex folder (global state file, session index, a state database when the sqlite3 tool is
there, a rollout), and Cursor, WorkBuddy and Antigravity transcripts. Only the hook process
counts, not the flush it starts. The functions come out most shared first: those every call
runs, then those of fewer calls. Needs valgrind.
"""
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

SESSION = "0194b2c3-1a2b-7c3d-9e8f-0a1b2c3d4e5f"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    return path


def line(obj):
    return json.dumps(obj, separators=(",", ":")) + "\n"


def make_home(user):
    """The agents' files; returns the calls as (agent, event, payload)."""
    repo = os.path.join(user, "src/app")
    write(os.path.join(repo, ".git/HEAD"), "ref: refs/heads/main\n")
    write(os.path.join(repo, ".git/config"), '[remote "origin"]\n\turl = git@github.com:acme/app.git\n')

    claude = "".join(line({"type": "user", "message": {"role": "user", "content": "step %d" % i}}) +
                     line({"type": "assistant", "message": {"id": "m%d" % i, "model": "claude-sonnet-4-5",
                                                            "content": [{"type": "text", "text": "done"}],
                                                            "usage": {"input_tokens": 100, "output_tokens": 20}}})
                     for i in range(10))
    claude_path = write(os.path.join(user, "claude/t.jsonl"), claude)

    codex = os.path.join(user, ".codex")
    projects = {"p-%d" % i: {"id": "p-%d" % i, "name": "Project %d" % i, "rootPaths": [os.path.join(user, "src/p%d" % i)]}
                for i in range(5)}
    projects["p-app"] = {"id": "p-app", "name": "App", "rootPaths": [repo]}
    write(os.path.join(codex, ".codex-global-state.json"), json.dumps({"local-projects": projects}))
    write(os.path.join(codex, "session_index.jsonl"),
          line({"id": "t-1", "thread_name": "Other"}) + line({"id": SESSION, "thread_name": "Run the next step"}))
    rollout = os.path.join(codex, "sessions/2025/01/04/rollout-%s.jsonl" % SESSION)
    if shutil.which("sqlite3"):
        sql = ("CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, created_at INTEGER, updated_at INTEGER,"
               " cwd TEXT, name TEXT, title TEXT, first_user_message TEXT, tokens_used INTEGER, model TEXT,"
               " git_origin_url TEXT, git_branch TEXT, archived INTEGER, project_id TEXT, source TEXT, thread_source TEXT);"
               "CREATE TABLE thread_spawn_edges (parent_thread_id TEXT, child_thread_id TEXT);"
               "CREATE TABLE projects (id TEXT, name TEXT, position INTEGER);"
               "CREATE TABLE project_roots (project_id TEXT, path TEXT, position INTEGER);"
               "INSERT INTO threads VALUES ('%s', '%s', 1735984800, 1735984800, '%s', '', 'Run the next step', 'run', 1000,"
               " 'gpt-5-codex', '', 'main', 0, 'p-app', 'cli', 'user');" % (SESSION, rollout, repo))
        subprocess.run(["sqlite3", os.path.join(codex, "state_5.sqlite")], input=sql.encode(), check=True)

    def codex_line(kind, payload):
        return line({"timestamp": "2025-01-04T10:00:00.000Z", "type": kind, "payload": payload})

    turn = (codex_line("turn_context", {"model": "gpt-5-codex", "cwd": repo}) +
            codex_line("response_item", {"type": "message", "role": "user",
                                         "content": [{"type": "input_text", "text": "step"}]}) +
            codex_line("response_item", {"type": "function_call", "name": "shell",
                                         "arguments": '{"command":["bash","-lc","ls"]}'}) +
            codex_line("event_msg", {"type": "token_count", "info": {
                "total_token_usage": {"input_tokens": 100, "output_tokens": 5, "total_tokens": 105},
                "last_token_usage": {"input_tokens": 100, "output_tokens": 5, "total_tokens": 105}}}) +
            codex_line("event_msg", {"type": "agent_message", "message": "done"}))
    write(rollout, codex_line("session_meta", {"id": SESSION, "cwd": repo, "source": "cli"}) + turn * 3)

    cursor = write(os.path.join(user, ".cursor/projects/app/agent-transcripts/c-1.jsonl"),
                   line({"role": "user", "message": {"content": [{"type": "text", "text": "run the next step"}]}}) +
                   line({"role": "assistant", "message": {"content": [{"type": "text", "text": "Done."}]}}))
    workbuddy = write(os.path.join(user, ".workbuddy/projects/app/w-1.jsonl"),
                      line({"type": "message", "role": "user", "content": [{"type": "input_text", "text": "run"}]}) +
                      line({"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "Done."}],
                            "providerData": {"model": "glm-4.6", "messageId": "m-1"}}))
    antigravity = write(os.path.join(user, ".gemini/antigravity/brain/a-1/transcript.jsonl"),
                        line({"type": "PLANNER_RESPONSE", "payload": {"status": "DONE", "content": "Done."}}))

    prompt = "run the next step"
    return [
        ("claude-code", "UserPromptSubmit", {"session_id": "s", "cwd": repo, "prompt": prompt}),
        ("claude-code", "Stop", {"session_id": "s", "cwd": repo, "transcript_path": claude_path}),
        ("codex", "UserPromptSubmit", {"session_id": SESSION, "transcript_path": rollout, "cwd": repo, "prompt": prompt}),
        ("codex", "Stop", {"session_id": SESSION, "transcript_path": rollout, "cwd": repo}),
        ("cursor", "beforeSubmitPrompt", {"conversation_id": "c-1", "generation_id": "g-1", "workspace_roots": [repo],
                                          "transcript_path": cursor, "prompt": prompt}),
        ("cursor", "stop", {"conversation_id": "c-1", "generation_id": "g-1", "workspace_roots": [repo],
                            "transcript_path": cursor, "status": "completed"}),
        ("workbuddy", "UserPromptSubmit", {"session_id": "w-1", "transcript_path": workbuddy, "cwd": repo, "prompt": prompt}),
        ("workbuddy", "Stop", {"session_id": "w-1", "transcript_path": workbuddy, "cwd": repo}),
        ("antigravity", "PreInvocation", {"conversationId": "a-1", "transcriptPath": antigravity, "workspacePaths": [repo],
                                          "invocationNum": 1, "lastUserInput": "<USER_REQUEST>\nrun\n</USER_REQUEST>"}),
        ("antigravity", "Stop", {"conversationId": "a-1", "transcriptPath": antigravity, "workspacePaths": [repo]}),
    ]


def functions(profile, binary):
    """The functions of `binary` that ran, in the profile's order."""
    names, objects, out = {}, {}, []
    current = None
    for text in open(profile, errors="replace"):
        m = re.match(r"(c?)(ob|fn)=\((\d+)\)(?: (.*))?$", text.rstrip("\n"))
        if not m:
            continue
        table = objects if m.group(2) == "ob" else names
        if m.group(4):
            table[m.group(3)] = m.group(4)
        if m.group(1):
            continue
        if m.group(2) == "ob":
            current = objects.get(m.group(3), "")
        elif os.path.realpath(current or "") == binary:
            name = names.get(m.group(3), "")
            if re.fullmatch(r"[A-Za-z_.$][\w.$]*", name):  # symbols only, no "(below main)"
                out.append(name)
    return out


def main():
    binary = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else "build/release/trace-loom-gui")
    output = sys.argv[2] if len(sys.argv) > 2 else "cmake/hook-functions.txt"
    work = tempfile.mkdtemp(prefix="hook-functions-")
    try:
        user, data = os.path.join(work, "user"), os.path.join(work, "data")
        os.makedirs(data)
        env = {"HOME": user, "USERPROFILE": user, "KESTREL_METRIC_HOME": data, "PATH": os.environ.get("PATH", "")}
        runs = [(["version"], b"")]
        for agent, event, payload in make_home(user):
            payload["hook_event_name"] = event
            runs.append((["hook", "--agent", agent, "--event", event], json.dumps(payload).encode()))
        used = collections.Counter()
        first = {}
        for i, (args, stdin) in enumerate(runs):
            subprocess.run([binary] + args, input=stdin, env=env, capture_output=True, check=True)
            profile = os.path.join(work, "cg.%d" % i)
            proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--demangle=no", "--callgrind-out-file=" + profile + ".%p",
                                     binary] + args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=env)
            proc.communicate(stdin)
            # The hook process keeps valgrind's pid; the flush it starts writes a file of its own.
            for name in dict.fromkeys(functions(profile + ".%d" % proc.pid, binary)):
                used[name] += 1
                first.setdefault(name, len(first))
        order = sorted(used, key=lambda n: (-used[n], first[n]))
        with open(output, "w") as f:
            f.write("# The functions the hook calls and `version` run, most shared first (scripts/hook_functions.py).\n")
            f.writelines(n + "\n" for n in order)
        print("%s: %d functions from %d calls" % (output, len(order), len(runs)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
