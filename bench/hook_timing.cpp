// Times the built `hook` command end to end against a bare process start. In every round, one
// after the other with the same starter: `/bin/true`, `trace-loom-gui version`, the Claude Code
// hook (UserPromptSubmit; Stop on a 100 MB transcript of which 10 lines are new), the prompt and
// stop hooks of Cursor, WorkBuddy and Antigravity (small transcripts) and the Codex hook (Prompt
// and Stop with a 2,000-thread state database and a 20 MB rollout of which one turn is new).
// The hooks run with the default policy, so each call queues its event and starts the detached
// flush as a user's does. Prints, per row, the median, the spread (10th to 90th
// percentile, min and max) and the ratio of the median to `/bin/true`'s. Several executables
// may be given (each with its own data home), so a before/after comparison runs interleaved; each
// round starts with the next of them.
// It reports figures and never fails.
//
//   hook_timing [--runs N] [--gap-ms MS] [path/to/trace-loom-gui ...]   (default: build/ci/trace-loom-gui)
//
// --gap-ms waits that long before each timed start of a round (0 by default: back to back). An
// agent calls its hook once per prompt and per finished turn, seconds apart, so each call's
// detached flush has ended before the next call starts; back to back, every call also shares
// the disk and a core with the previous call's flush.
//
// The starter is posix_spawn (no copy of this process) with pipes for the standard streams,
// timed from the spawn to the reaped exit. The last rows time `/bin/true` through
// platform::Run, the project's own starter, with and without 100 MB held by the harness, and
// through posix_spawn with it held: a starter that forks copies the harness's page tables on
// every start, which is what inflated the earlier whole-command figures (the hook's Stop call
// was reported at about twice its cost); it is not the hook's cost.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "hook_fixtures.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "testutil/testutil.h"

extern char** environ;

using namespace tl;

namespace {

using Clock = std::chrono::steady_clock;

struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=value
  std::string input;
};

// Runs the command to its end; the wall time in ms, or a negative value when it failed.
double SpawnTimed(const Command& c) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  std::vector<char*> argv, envp;
  for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : c.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);

  auto start = Clock::now();
  pid_t pid = -1;
  int e = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (e != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return -1;
  }
  // The payloads are small: written whole before reading (a pipe holds 64 KiB).
  size_t off = 0;
  while (off < c.input.size()) {
    ssize_t n = ::write(in[1], c.input.data() + off, c.input.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(in[1]);
  char buf[4096];
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double RunTimed(const std::string& program) {
  platform::RunSpec spec;
  spec.program = program;
  auto start = Clock::now();
  auto r = platform::Run(spec);
  auto end = Clock::now();
  if (!r || r->exit_code != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

struct Row {
  std::string name;
  std::vector<double> ms;
  bool failed = false;
};

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = size_t(p * double(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// One executable's hook calls, with its own data home so that each keeps its own offsets.
struct Subject {
  std::string binary;
  std::unique_ptr<testutil::TempDir> data;
  std::vector<std::string> env;
  size_t rowVersion = 0, rowClaudePrompt = 0, rowClaudeStop = 0, rowCodexPrompt = 0, rowCodexStop = 0;
  std::vector<size_t> rowOthers;  // one per entry of `others`, in order
};

// A hook call of the agents whose transcripts stay small here.
struct OtherCall {
  std::string name, agent, event, payload;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  int gapMs = 0;
  std::vector<std::string> binaries;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::stoi(argv[++i]));
    } else if (a == "--gap-ms" && i + 1 < argc) {
      gapMs = std::max(0, std::stoi(argv[++i]));
    } else {
      auto abs = platform::AbsPath(a);
      binaries.push_back(abs ? *abs : a);
    }
  }
  if (binaries.empty()) binaries.push_back(platform::AbsPath("build/ci/trace-loom-gui").value_or("build/ci/trace-loom-gui"));

  testutil::TempDir user;
  const std::string transcript = user.Path("claude/transcript.jsonl");
  {
    // Built and written in a scope of its own, so the harness holds no 100 MB while it times.
    std::string chunk;
    for (int i = 0; i < 1000; ++i) chunk += bench::ClaudeAssistantLine(i);
    std::string big;
    big.reserve((100u << 20) + chunk.size());
    while (big.size() < (100u << 20)) big += chunk;
    user.Write("claude/transcript.jsonl", big);
  }
  if (!bench::WriteCodexFolder(user)) return 0;
  int codexTurn = 0;
  std::string rollout;
  {
    std::string big = bench::CodexSessionMetaLine(user.Path("src/app"));
    while (big.size() < (20u << 20)) big += bench::CodexTurnLines(codexTurn++);
    rollout = user.Write(std::string(".codex/sessions/2025/01/04/rollout-") + bench::kCodexSession + ".jsonl", big);
  }
  const std::string repo = user.Path("src/app");
  const std::string path = platform::Getenv("PATH");

  const std::string claudePrompt = json::Marshal(json::Value{
      {"session_id", "bench"}, {"cwd", repo}, {"prompt", "run the next step"}, {"hook_event_name", "UserPromptSubmit"}});
  const std::string claudeStop = json::Marshal(
      json::Value{{"session_id", "bench"}, {"transcript_path", transcript}, {"cwd", repo}, {"hook_event_name", "Stop"}});
  auto codexPayload = [&](const char* event) {
    json::Value v = {{"session_id", bench::kCodexSession}, {"transcript_path", rollout}, {"cwd", repo},
                     {"hook_event_name", event}, {"model", "gpt-5-codex"}};
    if (std::string(event) == "UserPromptSubmit") v["prompt"] = "run the next step";
    return json::Marshal(v);
  };
  const std::string codexPrompt = codexPayload("UserPromptSubmit");
  const std::string codexStop = codexPayload("Stop");

  // Cursor, WorkBuddy and Antigravity, each with a short transcript of one finished turn.
  const std::string cursorTranscript = user.Write(
      ".cursor/projects/app/agent-transcripts/c-1.jsonl",
      R"({"role":"user","message":{"content":[{"type":"text","text":"run the next step"}]}})" "\n"
      R"({"role":"assistant","message":{"content":[{"type":"text","text":"Done."}]}})" "\n");
  const std::string workbuddyTranscript = user.Write(
      ".workbuddy/projects/app/w-1.jsonl",
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"run the next step"}]})" "\n"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Done."}],"providerData":{"model":"glm-4.6","messageId":"m-1"}})" "\n");
  const std::string antigravityTranscript = user.Write(
      ".gemini/antigravity/brain/a-1/transcript.jsonl",
      R"({"type":"PLANNER_RESPONSE","payload":{"status":"DONE","content":"Done.","usage":{"inputTokens":100,"outputTokens":20}}})" "\n");
  auto cursorPayload = [&](const char* event) {
    json::Value v = {{"conversation_id", "c-1"}, {"generation_id", "g-1"}, {"hook_event_name", event},
                     {"workspace_roots", {repo}}, {"transcript_path", cursorTranscript}};
    if (std::string(event) == "beforeSubmitPrompt") v["prompt"] = "run the next step";
    if (std::string(event) == "stop") v["status"] = "completed";
    return json::Marshal(v);
  };
  auto workbuddyPayload = [&](const char* event) {
    json::Value v = {{"session_id", "w-1"}, {"transcript_path", workbuddyTranscript}, {"cwd", repo},
                     {"hook_event_name", event}, {"model", "glm-4.6"}};
    if (std::string(event) == "UserPromptSubmit") v["prompt"] = "run the next step";
    return json::Marshal(v);
  };
  auto antigravityPayload = [&](const char* event) {
    json::Value v = {{"conversationId", "a-1"}, {"hookEventName", event}, {"transcriptPath", antigravityTranscript},
                     {"workspacePaths", {repo}}, {"modelName", "gemini-3-pro"}};
    if (std::string(event) == "PreInvocation") {
      v["invocationNum"] = 1;
      v["lastUserInput"] = "<USER_REQUEST>\nrun the next step\n</USER_REQUEST>";
    }
    return json::Marshal(v);
  };
  const std::vector<OtherCall> others = {
      {"cursor beforeSubmitPrompt", "cursor", "beforeSubmitPrompt", cursorPayload("beforeSubmitPrompt")},
      {"cursor stop", "cursor", "stop", cursorPayload("stop")},
      {"workbuddy UserPromptSubmit", "workbuddy", "UserPromptSubmit", workbuddyPayload("UserPromptSubmit")},
      {"workbuddy Stop", "workbuddy", "Stop", workbuddyPayload("Stop")},
      {"antigravity PreInvocation", "antigravity", "PreInvocation", antigravityPayload("PreInvocation")},
      {"antigravity Stop", "antigravity", "Stop", antigravityPayload("Stop")},
  };

  std::vector<Row> rows;
  auto addRow = [&](std::string name) {
    rows.push_back(Row{std::move(name), {}, false});
    return rows.size() - 1;
  };
  const size_t rowTrue = addRow("/bin/true");
  std::vector<Subject> subjects;
  for (size_t i = 0; i < binaries.size(); ++i) {
    Subject s;
    s.binary = binaries[i];
    s.data = std::make_unique<testutil::TempDir>();
    s.env = {"KESTREL_METRIC_HOME=" + s.data->path(), "HOME=" + user.path(), "USERPROFILE=" + user.path(),
             "PATH=" + path};
    std::string tag = binaries.size() > 1 ? " [" + std::to_string(i + 1) + "]" : "";
    s.rowVersion = addRow("version" + tag);
    s.rowClaudePrompt = addRow("claude-code UserPromptSubmit" + tag);
    s.rowClaudeStop = addRow("claude-code Stop, 100 MB, 10 new lines" + tag);
    for (const auto& o : others) s.rowOthers.push_back(addRow(o.name + tag));
    s.rowCodexPrompt = addRow("codex UserPromptSubmit, 2,000 threads" + tag);
    s.rowCodexStop = addRow("codex Stop, 2,000 threads, 1 new turn" + tag);
    // The first calls read the whole transcript and rollout and save their offsets.
    for (const std::string* input : {&claudeStop, &codexStop}) {
      bool codex = input == &codexStop;
      Command c{{s.binary, "hook", "--agent", codex ? "codex" : "claude-code", "--event", "Stop"}, s.env, *input};
      if (SpawnTimed(c) < 0) std::fprintf(stderr, "the first hook call of %s failed\n", s.binary.c_str());
    }
    subjects.push_back(std::move(s));
  }
  // Counted, not timed: the sqlite3 runs of one Codex call, through a wrapper that logs each.
  testutil::TempDir tools;
  const std::string realSQLite = platform::LookPath("sqlite3").value_or("");
  const std::string runLog = tools.Path("runs.log");
  if (!realSQLite.empty()) {
    std::string wrapper = tools.Write("bin/sqlite3", "#!/bin/sh\necho run >> '" + runLog + "'\nexec '" + realSQLite + "' \"$@\"\n");
    (void)platform::Chmod(wrapper, 0755);
  }
  for (size_t i = 0; i < subjects.size() && !realSQLite.empty(); ++i) {
    (void)platform::WriteFile(runLog, "");
    std::vector<std::string> env = subjects[i].env;
    for (auto& e : env) {
      if (e.starts_with("PATH=")) e = "PATH=" + tools.Path("bin") + ":" + path;
    }
    (void)SpawnTimed(Command{{subjects[i].binary, "hook", "--agent", "codex", "--event", "UserPromptSubmit"}, env, codexPrompt});
    auto logged = platform::ReadFile(runLog).value_or("");
    std::printf("[%zu] sqlite3 runs of one Codex UserPromptSubmit call: %zu\n", i + 1,
                size_t(std::count(logged.begin(), logged.end(), '\n')));
  }

  const size_t rowTrueRun = addRow("/bin/true through platform::Run");
  const size_t rowTrueRunHeld = addRow("/bin/true through platform::Run, 100 MB held");
  const size_t rowTrueHeld = addRow("/bin/true, 100 MB held");

  auto record = [&](size_t row, double ms) {
    if (ms < 0) {
      rows[row].failed = true;
    } else {
      rows[row].ms.push_back(ms);
    }
  };
  const std::vector<std::string> noEnv = {"PATH=" + path};
  auto spaced = [&](const Command& c) {
    if (gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    return SpawnTimed(c);
  };
  for (int run = 0; run < runs; ++run) {
    std::string fresh;
    for (int i = 0; i < 10; ++i) fresh += bench::ClaudeAssistantLine(run * 10 + i);
    (void)platform::AppendFile(transcript, fresh);
    (void)platform::AppendFile(rollout, bench::CodexTurnLines(codexTurn++));

    record(rowTrue, spaced(Command{{"/bin/true"}, noEnv, ""}));
    // Each round starts with the next executable: the one that runs second in a round runs on
    // what the first left warm (and beside its flush), which a fixed order gives to one of them.
    for (size_t k = 0; k < subjects.size(); ++k) {
      auto& s = subjects[(run + k) % subjects.size()];
      record(s.rowVersion, spaced(Command{{s.binary, "version"}, s.env, ""}));
      record(s.rowClaudePrompt,
             spaced(Command{{s.binary, "hook", "--agent", "claude-code", "--event", "UserPromptSubmit"}, s.env, claudePrompt}));
      record(s.rowClaudeStop,
             spaced(Command{{s.binary, "hook", "--agent", "claude-code", "--event", "Stop"}, s.env, claudeStop}));
      for (size_t i = 0; i < others.size(); ++i) {
        const auto& o = others[i];
        record(s.rowOthers[i], spaced(Command{{s.binary, "hook", "--agent", o.agent, "--event", o.event}, s.env, o.payload}));
      }
      record(s.rowCodexPrompt,
             spaced(Command{{s.binary, "hook", "--agent", "codex", "--event", "UserPromptSubmit"}, s.env, codexPrompt}));
      record(s.rowCodexStop, spaced(Command{{s.binary, "hook", "--agent", "codex", "--event", "Stop"}, s.env, codexStop}));
    }
    record(rowTrueRun, RunTimed("/bin/true"));
    {
      // What the landed harness held while it timed (its transcript text): only a starter
      // that forks the harness pays for it.
      std::string held(100u << 20, 'x');
      record(rowTrueRunHeld, RunTimed("/bin/true"));
      record(rowTrueHeld, SpawnTimed(Command{{"/bin/true"}, noEnv, ""}));
    }
  }

  std::vector<double> base = rows[rowTrue].ms;
  std::sort(base.begin(), base.end());
  const double baseMedian = Percentile(base, 0.5);
  for (size_t i = 0; i < binaries.size(); ++i) std::printf("[%zu] %s\n", i + 1, binaries[i].c_str());
  std::printf("%-46s %9s %9s %9s %9s %9s %8s\n", "", "median", "p10", "p90", "min", "max", "x true");
  for (auto& r : rows) {
    if (r.ms.empty()) {
      std::printf("%-46s   (every run failed)\n", r.name.c_str());
      continue;
    }
    std::sort(r.ms.begin(), r.ms.end());
    double median = Percentile(r.ms, 0.5);
    std::printf("%-46s %7.2fms %7.2fms %7.2fms %7.2fms %7.2fms %7.2fx%s\n", r.name.c_str(), median, Percentile(r.ms, 0.1),
                Percentile(r.ms, 0.9), r.ms.front(), r.ms.back(), baseMedian > 0 ? median / baseMedian : 0.0,
                r.failed ? "  (some runs failed)" : "");
  }
  std::printf("(%d interleaved rounds%s; the flush each queued event starts runs detached in the background)\n", runs,
              gapMs > 0 ? (", " + std::to_string(gapMs) + " ms before each start").c_str() : "");
  // Each call is meant to queue its event: a row whose calls queued nothing measures less.
  for (size_t i = 0; i < subjects.size(); ++i) {
    auto entries = platform::ReadDir(subjects[i].data->Path("queue"));
    size_t n = 0;
    if (entries) {
      for (const auto& e : *entries) n += e.name.ends_with(".json");
    }
    std::printf("[%zu] events queued: %zu (%zu hook calls a round, and 3 before)\n", i + 1, n, 4 + others.size());
  }
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
