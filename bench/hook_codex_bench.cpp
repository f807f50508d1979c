// Times the built `hook` command end to end as Codex runs it, with the metadata a long-used
// Codex install carries: a global state file with projects, a session index and a state
// database of 2,000 threads (so every call runs the database queries), and a 20 MB rollout file
// of which only one turn's records are new. Reports the median and the spread over repeated
// runs; it never fails.
//
//   hook_codex_bench [--benchmark_repetitions=N]   (TL_BINARY names the executable; default:
//                                                   trace-loom-gui beside the bench folder)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/json.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "testutil/testutil.h"
#include "hook_fixtures.h"

using namespace tl;

namespace {

constexpr const char* kSession = bench::kCodexSession;

std::string Binary() {
  if (auto env = platform::Getenv("TL_BINARY"); !env.empty()) return env;
  auto self = platform::Executable();
  if (!self) return "trace-loom-gui";
  return platform::JoinPath(platform::DirName(platform::DirName(*self)), "trace-loom-gui" + platform::ExeSuffix());
}

std::string TurnLines(int turn) { return bench::CodexTurnLines(turn); }

struct Setup {
  testutil::TempDir data, user;
  std::string rollout;
  std::string repo;
  int turn = 0;
  bool ok = false;

  Setup() {
    repo = user.Path("src/app");
    // Nothing leaves the machine: events are only queued.
    data.Write("policy.json", R"({"frontend_enabled": true, "upload_mode": "manual"})" "\n");

    if (!bench::WriteCodexFolder(user)) return;

    std::string big = bench::CodexSessionMetaLine(repo);
    while (big.size() < (20u << 20)) big += TurnLines(turn++);
    rollout = user.Write(std::string(".codex/sessions/2025/01/04/rollout-") + kSession + ".jsonl", big);
    ok = true;
  }

  platform::RunSpec Hook(const std::string& event, const json::Value& payload) const {
    platform::RunSpec spec;
    spec.program = Binary();
    spec.args = {"hook", "--agent", "codex", "--event", event};
    spec.env = {{"KESTREL_METRIC_HOME", data.path()}, {"HOME", user.path()}, {"USERPROFILE", user.path()},
                {"PATH", platform::Getenv("PATH")}};
    spec.stdin_data = json::Marshal(payload);
    spec.timeout = std::chrono::seconds(60);
    return spec;
  }

  json::Value Payload(const std::string& hookEvent) const {
    return {{"session_id", kSession}, {"transcript_path", rollout}, {"cwd", repo}, {"hook_event_name", hookEvent},
            {"model", "gpt-5-codex"}};
  }
};

Setup& Shared() {
  static auto* s = [] {
    auto* setup = new Setup();
    // The first Stop folds the whole rollout and saves the offset and the total.
    if (setup->ok) (void)platform::Run(setup->Hook("Stop", setup->Payload("Stop")));
    return setup;
  }();
  return *s;
}

void BM_CodexHookPrompt(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("setup failed");
  json::Value payload = s.Payload("UserPromptSubmit");
  payload["prompt"] = "run the next step";
  auto spec = s.Hook("UserPromptSubmit", payload);
  for (auto _ : state) {
    auto r = platform::Run(spec);
    if (!r || r->exit_code != 0) return state.SkipWithError("hook failed");
  }
}

void BM_CodexHookStop(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("setup failed");
  auto spec = s.Hook("Stop", s.Payload("Stop"));
  for (auto _ : state) {
    state.PauseTiming();
    (void)platform::AppendFile(s.rollout, TurnLines(s.turn++));
    state.ResumeTiming();
    auto r = platform::Run(spec);
    if (!r || r->exit_code != 0) return state.SkipWithError("hook failed");
  }
}

// A sub-agent thread of the database (t-8, spawned by t-0) folded into its root: after the first
// call its state file keeps the threads of its ancestry, which later calls read again by id.
void BM_CodexHookSubagentPrompt(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("setup failed");
  json::Value payload = {{"session_id", "t-8"}, {"cwd", s.repo}, {"hook_event_name", "UserPromptSubmit"},
                         {"model", "gpt-5-codex"}, {"prompt", "run the next step"}};
  auto spec = s.Hook("UserPromptSubmit", payload);
  (void)platform::Run(spec);
  for (auto _ : state) {
    auto r = platform::Run(spec);
    if (!r || r->exit_code != 0) return state.SkipWithError("hook failed");
  }
}

// Whole-process timings: wall-clock time, a fixed number of runs, aggregates only.
BENCHMARK(BM_CodexHookPrompt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(6)->ReportAggregatesOnly(true);
BENCHMARK(BM_CodexHookStop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(6)->ReportAggregatesOnly(true);
BENCHMARK(BM_CodexHookSubagentPrompt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(6)->ReportAggregatesOnly(true);

}  // namespace
